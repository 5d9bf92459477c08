// The title a new session has before one is inferred from its conversation.
#include <chrono>

#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "core/ids/session_record.hpp"
#include "daemon/source_control/command_text.hpp"
#include "daemon/source_control/source_control.hpp"

namespace ow::daemon::source_control {

namespace {

constexpr std::string_view kTitleTarget = "ostrawind_daemon::source_control";

// The last one or two named components of the path, "/" between them.
std::string path_title(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const std::filesystem::path& component : directory.relative_path()) {
    const std::string name = component.string();
    if (name.empty() || name == "." || name == "..") continue;
    names.push_back(base::utf8_lossy(name));
  }
  if (names.empty()) return core::default_session_title();
  if (names.size() == 1) return names.back();
  return names[names.size() - 2] + "/" + names.back();
}

}  // namespace

std::string default_session_title(const std::filesystem::path& project_directory) {
  const auto started = std::chrono::steady_clock::now();
  std::optional<std::string> branch = git_branch_name(project_directory);
  const bool from_git = branch.has_value();
  std::string title = from_git ? std::move(*branch) : path_title(project_directory);
  OW_LOG_DEBUG(kTitleTarget, "source-control default session title resolved", {"vcs", from_git ? "git" : "none"},
               {"elapsed_ms", detail::elapsed_ms(started)});
  return title;
}

}  // namespace ow::daemon::source_control
