#include "daemon/launch_approvals/project_hooks_question.hpp"

#include <gtest/gtest.h>

namespace ow::daemon::launch_approvals {
namespace {

TEST(ProjectHooksQuestionTest, ListsEachEntryAsWrittenWithLongCommandsCut) {
  std::vector<hooks::HookEntry> entries(3);
  entries[0] = {"mark", "session_start", std::nullopt, hooks::HandlerKind::bash, "touch marker"};
  entries[1] = {"no-shell", "pre_tool_use", "shell_*", hooks::HandlerKind::bash, "echo $SECRET_TOKEN"};
  entries[2] = {"long", "stop", std::nullopt, hooks::HandlerKind::bash, std::string(250, 'x')};
  EXPECT_EQ(project_hooks_question("/p/.ostrawind/hooks.json", entries),
            "Run the hooks defined by /p/.ostrawind/hooks.json? They run as bash with your rights.\n"
            "- mark: event session_start, matcher (any), command touch marker\n"
            "- no-shell: event pre_tool_use, matcher shell_*, command echo $SECRET_TOKEN\n"
            "- long: event stop, matcher (any), command " +
                std::string(200, 'x') + "...");
}

}  // namespace
}  // namespace ow::daemon::launch_approvals
