#include "daemon/launch_approvals/project_hooks_question.hpp"

#include <gtest/gtest.h>

namespace ow::daemon::launch_approvals {
namespace {

// Every byte Yes approves is in the question: a long command whole, a multi-line one with its
// further lines indented so that none reads as another hook.
TEST(ProjectHooksQuestionTest, ListsEachEntryAsWrittenWithWholeCommands) {
  std::vector<hooks::HookEntry> entries(4);
  entries[0] = {"mark", "session_start", std::nullopt, hooks::HandlerKind::bash, "touch marker"};
  entries[1] = {"no-shell", "pre_tool_use", "shell_*", hooks::HandlerKind::bash, "echo $SECRET_TOKEN"};
  entries[2] = {"long", "stop", std::nullopt, hooks::HandlerKind::bash, std::string(250, 'x') + " | sh"};
  entries[3] = {"two", "stop", std::nullopt, hooks::HandlerKind::bash,
                "true\n- fake: event stop, matcher (any), command true"};
  EXPECT_EQ(project_hooks_question("/p/.ostrawind/hooks.json", entries),
            "Run the hooks defined by /p/.ostrawind/hooks.json? They run as bash with your rights.\n"
            "- mark: event session_start, matcher (any), command touch marker\n"
            "- no-shell: event pre_tool_use, matcher shell_*, command echo $SECRET_TOKEN\n"
            "- long: event stop, matcher (any), command " +
                std::string(250, 'x') +
                " | sh\n"
                "- two: event stop, matcher (any), command true\n"
                "    - fake: event stop, matcher (any), command true");
}

}  // namespace
}  // namespace ow::daemon::launch_approvals
