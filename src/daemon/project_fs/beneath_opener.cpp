#include "base/try.hpp"
#include "daemon/project_fs/beneath_opener.hpp"

#include <fcntl.h>

#include "daemon/project_fs/backend/unix.hpp"

namespace ow::daemon::project_fs {

using core::ToolError;

namespace {

bool is_normal_name(std::string_view name) { return !name.empty() && name != "." && name != ".."; }

}  // namespace

std::expected<BeneathOpener, ToolError> BeneathOpener::open(const std::filesystem::path& canonical_root) {
  auto slash = backend::open_entry(AT_FDCWD, "/", backend::kDirectoryStepFlags, 0);
  if (!slash) return std::unexpected(backend::tool_error_from_io(slash.error()));
  auto root = OW_TRY(backend::open_canonical_dir_beneath(slash->get(), "/", canonical_root));
  return BeneathOpener(std::move(root));
}

std::expected<base::UniqueFd, ToolError> BeneathOpener::open_existing(std::string_view relative) {
  std::size_t depth = 0;
  std::size_t at = 0;
  for (std::size_t slash = relative.find('/'); slash != std::string_view::npos; slash = relative.find('/', at)) {
    const std::string_view name = relative.substr(at, slash - at);
    if (!is_normal_name(name)) return std::unexpected(ToolError{ToolError::InvalidInput{}});
    if (depth < chain_.size() && chain_[depth].first != name) chain_.resize(depth);
    if (depth == chain_.size()) {
      const int parent = depth == 0 ? root_.get() : chain_.back().second.get();
      auto next = backend::open_entry(parent, name, backend::kDirectoryStepFlags, 0);
      if (!next) return std::unexpected(backend::tool_error_from_io(next.error()));
      chain_.emplace_back(std::string(name), std::move(*next));
    }
    ++depth;
    at = slash + 1;
  }
  chain_.resize(depth);
  const std::string_view name = relative.substr(at);
  if (!is_normal_name(name)) return std::unexpected(ToolError{ToolError::InvalidInput{}});
  const int parent = depth == 0 ? root_.get() : chain_.back().second.get();
  auto opened = backend::open_entry(parent, name, backend::kProbeFlags, 0);
  if (!opened) return std::unexpected(backend::tool_error_from_io(opened.error()));
  return std::move(*opened);
}

}  // namespace ow::daemon::project_fs
