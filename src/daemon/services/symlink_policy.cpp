#include "daemon/services/symlink_policy.hpp"

#include "base/log/log.hpp"
#include "base/utf8.hpp"

namespace ow::daemon::services {

void warn_skipped(const SymlinkSkipNotice& notice) {
  OW_LOG_WARN("ostrawind_daemon::symlink_policy",
              "Skipped symlinked config/context file. Set daemon.follow_symlinks_for_configs = true to follow "
              "symlinks during config discovery.",
              {"path", notice.path}, {"description", notice.description});
}

std::optional<SymlinkSkipNotice> FilesystemSymlinkPolicy::check_symlink(const std::filesystem::path& path,
                                                                        const std::string& description,
                                                                        bool follow) const {
  std::error_code error;
  if (follow || !std::filesystem::is_symlink(std::filesystem::symlink_status(path, error))) return std::nullopt;
  return SymlinkSkipNotice{base::utf8_lossy(path.native()), description};
}

}  // namespace ow::daemon::services
