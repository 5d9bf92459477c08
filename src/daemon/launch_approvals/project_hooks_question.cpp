#include "daemon/launch_approvals/project_hooks_question.hpp"

#include <string_view>

namespace ow::daemon::launch_approvals {

namespace {

// The command whole: Yes approves every byte of it. Its further lines are indented, so that
// none of them can pass for another hook's "- " line.
std::string command_text(std::string_view command) {
  std::string out;
  out.reserve(command.size());
  for (const char c : command) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

}  // namespace

std::string project_hooks_question(const std::filesystem::path& file, const std::vector<hooks::HookEntry>& entries) {
  std::string text = "Run the hooks defined by " + file.string() + "? They run as bash with your rights.";
  for (const hooks::HookEntry& entry : entries) {
    text += "\n- " + entry.name + ": event " + entry.event + ", matcher " +
            (entry.matcher ? *entry.matcher : std::string("(any)")) + ", command " + command_text(entry.handler);
  }
  return text;
}

}  // namespace ow::daemon::launch_approvals
