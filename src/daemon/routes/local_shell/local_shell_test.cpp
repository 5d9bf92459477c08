// POST /local-shell served in process over a real session on disk and real bash: where a command
// runs and what its answer keeps, and every way a shared command fails giving the turn slot back
// with only what was committed left in the log. Refusals, tails and turns running beside it are
// driven through the real binary in tests/e2e/local_shell_test.cpp.
#include "daemon/routes/local_shell/local_shell.hpp"

#include <gtest/gtest.h>

#include "base/fs_seam.hpp"
#include "base/test_temp_dir.hpp"
#include "daemon/history/testing.hpp"
#include "daemon/routes/testing/prompt_route_testing.hpp"
#include "daemon/session_switch/turn_slot.hpp"
#include "daemon/shell_process/shell_process.hpp"
#include "session_history/testing.hpp"

namespace ow::daemon::routes {
namespace local_shell_route_test {
namespace {

using history::testing::FaultyFileSystem;
using history::testing::FsOp;
using Kind = LocalShellError::Kind;

class LocalShellRoute : public testing::PromptRouteFixture {
 protected:
  // The daemon starts a session in its project; this state starts with no directory at all.
  LocalShellRoute() : testing::PromptRouteFixture(false) { move_session_to(scratch_.path()); }

  std::expected<core::LocalShellResponse, LocalShellError> run(std::string command, bool shared) {
    return harness_.run(answer_local_shell(app_, core::LocalShellRequest{std::move(command), shared}));
  }
  std::vector<std::string> kinds_in_log() const {
    std::vector<std::string> out;
    for (const std::string& line : log_lines()) {
      for (const char* kind : {"local_command", "system_reminder"}) {
        if (line.find(std::string("\"message\":{\"type\":\"") + kind + "\"") != std::string::npos) out.emplace_back(kind);
      }
    }
    return out;
  }
  void move_session_to(const std::filesystem::path& dir) {
    app_->session.session_state.with([&](core::DurableSessionState& s) { s.cwd.push(dir); });
  }
  // Free and takeable: no holder kept it, and no release was lost.
  bool slot_free() const {
    if (slot_busy()) return false;
    return session_switch::TurnSlotGuard::try_acquire(app_).has_value();
  }

  base::TempDir scratch_;
};

TEST_F(LocalShellRoute, RunsInTheSessionsDirectoryAndAnswersHowTheCommandEnded) {
  const std::filesystem::path here = scratch_.path() / "work dir";
  std::filesystem::create_directories(here);
  move_session_to(here);
  struct Row {
    std::string name;
    std::string command;
    std::string stdout_text;
    std::string stderr_text;
    std::optional<std::int32_t> exit_code;
  };
  const std::vector<Row> rows = {
      {"the session's directory, trimmed command", "  pwd \n", here.string() + "\n", "", 0},
      {"a failing command is an answer", "echo out; echo err >&2; exit 3", "out\n", "err\n", 3},
      {"a signal leaves no exit code", "kill -9 $$", "", "", std::nullopt},
      // The marker the agent's shell uses to split off its environment is plain output here.
      {"output that looks like an environment capture", "printf 'a\\n__ENV_BOUNDARY__\\nb\\n'",
       "a\n__ENV_BOUNDARY__\nb\n", "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto answer = run(row.command, false);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->command, std::string(base::trim_unicode_whitespace(row.command)));
    EXPECT_EQ(answer->stdout_text, row.stdout_text);
    EXPECT_EQ(answer->stderr_text, row.stderr_text);
    EXPECT_EQ(answer->exit_code, row.exit_code);
    EXPECT_FALSE(answer->shared_with_agent);
  }
  EXPECT_EQ(kinds_in_log(), std::vector<std::string>{}) << "a plain command persists nothing";
}

TEST_F(LocalShellRoute, TheTimeLimitEndsTheRunWithItsText) {
  LocalShellRunRequest request;
  request.command = "sleep 30";
  request.cwd = scratch_.path();
  request.behavior = shell_process::ShellBehavior::from_process_env();
  request.scripts_dir = scratch_.path() / "scripts";
  request.timeout = std::chrono::seconds(1);
  const auto ran = harness_.run(run_local_shell(std::move(request)));
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), "shell command timed out after 1s");
}

TEST_F(LocalShellRoute, ASharedCommandCommitsBothEntriesAndGivesTheSlotBack) {
  const auto answer = run("echo shared", true);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_TRUE(answer->shared_with_agent);
  EXPECT_EQ(answer->stdout_text, "shared\n");
  EXPECT_EQ(kinds_in_log(), (std::vector<std::string>{"local_command", "system_reminder"}));
  EXPECT_TRUE(slot_free());
}

TEST(LocalShellRouteFailures, EveryFailureOfASharedCommandGivesTheSlotBack) {
  const base::TempDir scratch;
  struct Row {
    std::string name;
    bool missing_directory;
    std::vector<history::testing::FsFault> faults;
    Kind kind;
    std::string message_prefix;
    std::vector<std::string> kept;   // what the log holds afterwards
  };
  const std::vector<Row> rows = {
      {"bash cannot start", true, {}, Kind::shell_failed, "failed to spawn bash: ", {}},
      {"the command's append fails", false, {{FsOp::write, "/log.jsonl", 1}}, Kind::internal, "", {}},
      {"the reminder's append fails", false, {{FsOp::write, "/log.jsonl", 2}}, Kind::internal, "", {"local_command"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh session each time: a failed append may latch the session's durable state.
    testing::PromptRouteSession fresh(false);
    const std::filesystem::path cwd = row.missing_directory ? scratch.path() / "gone" : scratch.path();
    fresh.app_->session.session_state.with([&](core::DurableSessionState& s) { s.cwd.push(cwd); });
    std::expected<core::LocalShellResponse, LocalShellError> answer;
    {
      FaultyFileSystem seam(row.faults);
      base::ScopedFileSystem installed(seam);
      answer = fresh.harness_.run(answer_local_shell(fresh.app_, core::LocalShellRequest{"echo shared", true}));
    }
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, row.kind);
    EXPECT_EQ(answer.error().status(), 500);
    EXPECT_TRUE(answer.error().message().starts_with(row.message_prefix)) << answer.error().message();
    EXPECT_FALSE(answer.error().message().empty());
    std::vector<std::string> kept;
    for (const std::string& line : fresh.log_lines())
      if (line.find("\"message\":{\"type\":\"local_command\"") != std::string::npos) kept.emplace_back("local_command");
    EXPECT_EQ(kept, row.kept);
    EXPECT_FALSE(fresh.slot_busy());
    EXPECT_TRUE(session_switch::TurnSlotGuard::try_acquire(fresh.app_)) << "the slot was not given back";
  }
}

TEST_F(LocalShellRoute, ALatchedSessionRefusesOnlySharedCommands) {
  const std::filesystem::path marker = scratch_.path() / "ran";
  app_->latch_durable_state_inconsistent();
  const auto shared = run("touch '" + marker.string() + "'", true);
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().response().status, 503);
  EXPECT_EQ(shared.error().response().body,
            R"({"code":"durable_state_inconsistent","message":"session durable state is inconsistent"})");
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the refused command ran";
  EXPECT_TRUE(slot_free());
  // A plain command writes nothing to the session, so the latch does not stop it.
  ASSERT_TRUE(run("touch '" + marker.string() + "'", false));
  EXPECT_TRUE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace local_shell_route_test
}  // namespace ow::daemon::routes
