#include "daemon/launch_approvals/project_hooks_question.hpp"

#include "daemon/interrogatives/pending_interrogatives.hpp"

namespace ow::daemon::launch_approvals {

std::string project_hooks_question(const std::filesystem::path& file, const std::vector<hooks::HookEntry>& entries) {
  std::string text = "Run the hooks defined by " + file.string() + "? They run as bash with your rights.";
  for (const hooks::HookEntry& entry : entries) {
    text += "\n- " + entry.name + ": event " + entry.event + ", matcher " +
            (entry.matcher ? *entry.matcher : std::string("(any)")) + ", command " +
            interrogatives::clip_summary(entry.handler);
  }
  return text;
}

}  // namespace ow::daemon::launch_approvals
