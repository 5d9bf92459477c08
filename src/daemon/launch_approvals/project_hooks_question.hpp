// The text of the question that asks to run a project's own hooks file: what runs, as written
// (nothing is expanded, so no secret from the environment reaches the question).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "daemon/hooks/hook_dispatcher.hpp"

namespace ow::daemon::launch_approvals {

// "Run the hooks defined by {path}? They run as bash with your rights." then one line per
// entry: its name, event, matcher and whole command (its further lines indented by four spaces).
std::string project_hooks_question(const std::filesystem::path& file, const std::vector<hooks::HookEntry>& entries);

}  // namespace ow::daemon::launch_approvals
