// The session's scratch directory, outside the project: created one component at a time from
// descriptors that never follow a link, and held open, so a directory swapped for a link after
// start-up is noticed instead of followed.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/file_ops.hpp"
#include "core/ids/session_id.hpp"

namespace ow::daemon::protections {

class ScratchSpace {
 public:
  // Nothing when the feature is off. Every directory created on the way has mode 0700.
  static std::expected<std::optional<std::shared_ptr<ScratchSpace>>, base::FileError> initialize(
      const std::filesystem::path& sessions_root, const core::SessionId& session_id, bool enabled);

  const std::filesystem::path& path() const { return path_; }
  int directory_fd() const { return directory_->get(); }
  const std::shared_ptr<base::UniqueFd>& directory() const { return directory_; }
  // The path, only while it still names the directory held open.
  std::optional<std::filesystem::path> verified_path() const;

 private:
  ScratchSpace(std::filesystem::path path, std::shared_ptr<base::UniqueFd> directory)
      : path_(std::move(path)), directory_(std::move(directory)) {}
  std::filesystem::path path_;
  std::shared_ptr<base::UniqueFd> directory_;
};

// Whether `<session_dir>/scratch` holds anything worth keeping the session for: any entry but
// an empty regular file.
std::expected<bool, base::FileError> has_user_content(const std::filesystem::path& session_dir);

}  // namespace ow::daemon::protections
