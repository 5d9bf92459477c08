#include "providers/copilot/working_directory.hpp"

#include "base/errno_text.hpp"
#include "base/random.hpp"
#include "providers/copilot/errors.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

namespace ow::providers::copilot {
namespace fs = std::filesystem;

PrivateWorkingDirectory::~PrivateWorkingDirectory() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::expected<std::shared_ptr<PrivateWorkingDirectory>, ProviderError> create_private_working_directory(const fs::path& parent) {
  const fs::path path = parent / fmt::format("ostrawind-copilot-{:x}", base::random_u64());
  // mkdir refuses an existing path, a symbolic link included, so the directory is always ours.
  if (::mkdir(path.c_str(), 0700) != 0) {
    const int error = errno;
    return std::unexpected(typed_error("copilot_working_directory_unavailable",
                                       "Ostrawind could not create its private Copilot session working directory " + path.string() + ": " +
                                           base::os_error_text(error)));
  }
  return std::make_shared<PrivateWorkingDirectory>(path);
}

std::expected<std::shared_ptr<PrivateWorkingDirectory>, ProviderError> WorkingDirectorySlot::acquire() {
  std::lock_guard lock(mutex_);
  std::error_code error;
  if (held_ && fs::is_directory(fs::symlink_status(held_->path(), error))) return held_;
  fs::path parent = parent_;
  if (parent.empty()) {
    parent = fs::temp_directory_path(error);
    if (error)
      return std::unexpected(typed_error("copilot_working_directory_unavailable",
                                         "Ostrawind could not create its private Copilot session working directory under the system's "
                                         "temporary directory: " + base::os_error_text(error)));
  }
  auto created = create_private_working_directory(parent);
  if (!created) return std::unexpected(std::move(created.error()));
  held_ = std::move(*created);
  return held_;
}

}  // namespace ow::providers::copilot
