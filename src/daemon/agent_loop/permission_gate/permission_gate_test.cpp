// The gate in the standard, bypass and autonomous-free modes over a real project tree: the
// filesystem decision, the built-in protections, the questions put to the developer and what
// their answers, a cancellation or a monitor switch make of the call.
#include "daemon/agent_loop/permission_gate/permission_gate.hpp"

#include <gtest/gtest.h>

#include "core/tool/path_messages.hpp"
#include "daemon/agent_loop/permission_gate/testing/permission_gate_testing.hpp"

namespace ow::daemon::agent_loop::permission_gate::permission_gate_test {
namespace {

namespace fs = std::filesystem;
using testing::is_handled;
using testing::is_proceed;
using testing::write_file;

core::PermissionMonitor standard() { return {core::PermissionMonitor::Standard{}}; }
core::PermissionMonitor bypass() { return {core::PermissionMonitor::Bypass{}}; }
core::PermissionMonitor bypass_plus() { return {core::PermissionMonitor::BypassPlus{}}; }
core::PermissionMonitor autonomous() { return {core::PermissionMonitor::Autonomous{}}; }

class PermissionGateTest : public testing::GateTest {
 protected:
  void configure(testing::GateSetup& setup) override {
    setup.config.config.permissions = config::PermissionSettingsConfig{{"API_TOKEN"}, {".env"}};
  }
  void SetUp() override {
    GateTest::SetUp();
    write_file(project_ / "src/a.txt");
    write_file(project_ / ".env", "API_TOKEN=1");
    write_file(outside_ / "secret.txt");
    write_file(outside_ / "edit.txt");
    for (const char* d : {"o1", "o2", "o3"}) fs::create_directories(outside_ / d);
    fs::create_symlink(outside_ / "secret.txt", project_ / "link");
  }
  // Starts the gate, answers its one question with `act` and returns the question's text.
  template <class Act>
  std::string asked(Act act) {
    auto question = next_question();
    EXPECT_TRUE(question);
    if (!question) return {};
    act(question->interrogative_id);
    return question->question;
  }
  std::size_t evaluated_lines(const base::log::Capture& capture) const {
    return capture.lines_with_message("permission monitor evaluated").size();
  }
};

TEST_F(PermissionGateTest, TheQuestionToolPassesUntouched) {
  set_monitor(standard());
  const auto outcome = run_gate("ask_user_question", R"({"questions":[]})");
  ASSERT_TRUE(is_proceed(outcome));
  const auto& proceed = std::get<PermissionGateOutcome::Proceed>(outcome.v);
  EXPECT_FALSE(proceed.approved_grants || proceed.grep_filter || proceed.path_decision);
  EXPECT_TRUE(results_.empty());
  EXPECT_TRUE(drain_event_kinds().empty());
}

TEST_F(PermissionGateTest, PathsOutsideTheSessionAreAskedAndRefusedWithTheirTexts) {
  set_monitor(standard());
  const std::string root = project_.string();
  const std::string o = outside_.string();
  auto refusal = [&](bool not_approved, const std::string& path) {
    return core::format_write_scope_refusal(
        core::build_write_scope_refusal_report(core::WriteScopeRefusalSource::Operator, not_approved), path, root);
  };
  struct Row {
    const char* name;
    std::string tool;
    std::string input;
    bool grant;        // the developer's answer
    bool unanswered;   // the question closes without a permission answer
    std::string question;
    std::string text;   // the call's error result; empty: the call proceeds
  };
  const std::vector<Row> rows = {
      {"a link out of the project is denied by the developer", "file_read", R"({"path":"link"})", false, false,
       "Allow tool 'file_read' on '" + o + "/secret.txt'?",
       "tool 'file_read' denied by user; path outside session scope: " + o + "/secret.txt (session project root: " +
           root + ")"},
      {"three search roots name the first and count the others", "grep",
       R"({"pattern":"x","path":[")" + o + R"(/o1",")" + o + R"(/o2",")" + o + R"(/o3"]})", false, false,
       "Allow tool 'grep' on these paths?",
       "tool 'grep' denied by user; path outside session scope: " + o + "/o1 (+2 more filesystem paths) (session project root: " +
           root + ")"},
      {"a declined write", "file_write", R"({"path":")" + o + R"(/new.txt","content":"x"})", false, false,
       "Allow tool 'file_write' on '" + o + "/new.txt'?", refusal(false, o + "/new.txt")},
      {"an edit left without an answer", "file_edit_search_replace", R"({"path":")" + o + R"(/edit.txt"})", false, true,
       "Allow tool 'file_edit_search_replace' on '" + o + "/edit.txt'?", refusal(true, o + "/edit.txt")},
      {"an approved link is run with its grant", "file_read", R"({"path":"link"})", true, false,
       "Allow tool 'file_read' on '" + o + "/secret.txt'?", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    results_.clear();
    auto handle = start_gate(row.tool, row.input);
    const std::string question = asked([&](const core::InterrogativeId& id) {
      if (row.unanswered) {
        close_unanswered(id);
      } else {
        answer(id, row.grant);
      }
    });
    EXPECT_EQ(question, row.question);
    const auto outcome = join(handle);
    if (row.text.empty()) {
      ASSERT_TRUE(is_proceed(outcome));
      const auto& proceed = std::get<PermissionGateOutcome::Proceed>(outcome.v);
      ASSERT_TRUE(proceed.approved_grants);
      EXPECT_EQ(proceed.approved_grants->entries().front().path, outside_ / "secret.txt");
      EXPECT_TRUE(proceed.path_decision && proceed.path_decision->grants);
      EXPECT_TRUE(results_.empty());
      continue;
    }
    ASSERT_TRUE(is_handled(outcome));
    EXPECT_EQ(only_result_text(), row.text);
    EXPECT_EQ(results_.back().is_error, std::optional<bool>(true));
  }
}

// Entering a directory outside the project is a chdir the developer is asked about; approving
// it runs the call with a grant on that directory, a directory inside needs no question.
TEST_F(PermissionGateTest, APushdOutsideTheProjectIsAskedAsAChdir) {
  set_monitor(standard());
  const std::string o1 = (outside_ / "o1").string();
  for (const bool grant : {false, true}) {
    SCOPED_TRACE(grant ? "approved" : "denied");
    results_.clear();
    auto handle = start_gate("pushd", R"({"path":")" + o1 + R"("})");
    auto question = next_question();
    ASSERT_TRUE(question);
    EXPECT_EQ(question->question, "Allow tool 'pushd' on '" + o1 + "'?");
    ASSERT_TRUE(question->permission_candidate_rule);
    EXPECT_NE((*question->permission_candidate_rule)->candidate_rule_raw.find("chdir"), std::string::npos)
        << (*question->permission_candidate_rule)->candidate_rule_raw;
    answer(question->interrogative_id, grant);
    const auto outcome = join(handle);
    if (!grant) {
      ASSERT_TRUE(is_handled(outcome));
      EXPECT_EQ(only_result_text(), "tool 'pushd' denied by user; path outside session scope: " + o1 +
                                        " (session project root: " + project_.string() + ")");
      continue;
    }
    ASSERT_TRUE(is_proceed(outcome));
    const auto& proceed = std::get<PermissionGateOutcome::Proceed>(outcome.v);
    ASSERT_TRUE(proceed.approved_grants);
    EXPECT_EQ(proceed.approved_grants->entries().front().path, outside_ / "o1");
  }
  fs::create_directories(project_ / "src/inner");
  EXPECT_TRUE(is_proceed(run_gate("pushd", R"({"path":"src/inner"})")));
}

TEST_F(PermissionGateTest, AnUnresolvablePathIsAnsweredWithoutAQuestion) {
  set_monitor(standard());
  const auto outcome = run_gate("file_read", R"({"path":"src/none.txt"})");
  ASSERT_TRUE(is_handled(outcome));
  EXPECT_EQ(only_result_text(), "file not found: " + (project_ / "src/none.txt").string() +
                                    " (parent exists; nearest entries: a.txt)");
  EXPECT_EQ(drain_event_kinds(), std::vector<std::string>{"tool_result"});
}

TEST_F(PermissionGateTest, BuiltInProtections) {
  const std::string exposed = "tool 'shell_exec' denied by built-in protections: shell command directly exposes a "
                              "configured secret variable";
  struct Row {
    const char* name;
    core::PermissionMonitor monitor;
    std::string text;   // empty: proceeds
  };
  const std::vector<Row> rows = {
      {"standard denies a high verdict", standard(), exposed},
      {"autonomous denies it too", autonomous(), exposed},
      {"bypass evaluates no protection", bypass(), ""},
      {"bypass_plus neither", bypass_plus(), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    results_.clear();
    set_monitor(row.monitor);
    const auto outcome = run_gate("shell_exec", R"({"command":"echo $API_TOKEN"})");
    if (row.text.empty()) {
      EXPECT_TRUE(is_proceed(outcome));
      EXPECT_TRUE(results_.empty());
    } else {
      ASSERT_TRUE(is_handled(outcome));
      EXPECT_EQ(only_result_text(), row.text);
    }
  }
}

TEST(ProtectionDenialText, OnlyTheFirstReason) {
  EXPECT_EQ(protection_denial_text("shell_exec", {"first", "second"}), "tool 'shell_exec' denied by built-in protections: first");
  EXPECT_EQ(protection_denial_text("shell_exec", {}), "tool 'shell_exec' denied by built-in protections");
}

TEST_F(PermissionGateTest, AMediumVerdictUnderAUserDenyAsksNothing) {
  set_monitor(standard());
  use_rules(R"({"version":2,"deny":[{"tool":"file_read"}]})");
  base::log::Capture capture;
  const auto outcome = run_gate("file_read", R"({"path":".env"})");
  ASSERT_TRUE(is_handled(outcome));
  EXPECT_EQ(only_result_text(), "tool 'file_read' denied by permission policy");
  EXPECT_EQ(drain_event_kinds(), std::vector<std::string>{"tool_result"}) << "no question was put";
  EXPECT_EQ(capture.lines_with_message("built-in medium protection deferred to stricter user-authored deny").size(), 1u);
}

TEST_F(PermissionGateTest, AMediumVerdictAsksTheDeveloperFirst) {
  set_monitor(standard());
  auto handle = start_gate("file_read", R"({"path":".env"})");
  const std::string question = asked([&](const core::InterrogativeId& id) { answer(id, false); });
  EXPECT_EQ(question,
            "Allow tool 'file_read' despite built-in sensitive-data protection?\n\nfile_read targets a configured secret file");
  ASSERT_TRUE(is_handled(join(handle)));
  EXPECT_EQ(only_result_text(), "tool 'file_read' denied by user");
}

TEST_F(PermissionGateTest, AMonitorSwitchWithdrawsTheQuestionAndRestarts) {
  set_monitor(standard());
  notices_.push_back(PermissionNotice{"grep", "an earlier call's notice"});
  auto handle = start_gate("file_read", R"({"path":"link"})");
  (void)asked([&](const core::InterrogativeId&) { switch_monitor(bypass()); });
  const auto outcome = join(handle);
  ASSERT_TRUE(is_proceed(outcome)) << "bypass allows the call after the restart";
  EXPECT_TRUE(results_.empty());
  EXPECT_EQ(notices_, (std::vector<PermissionNotice>{{"grep", "an earlier call's notice"}}));
  const auto kinds = drain_event_kinds();
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "interrogative_withdrawn"), kinds.end());
  EXPECT_TRUE(app_->permission_state.interrogatives.pending->get().empty());
}

TEST_F(PermissionGateTest, ApprovedQuestionsPassWithAsManyPassesAsTheyNeed) {
  set_monitor(standard());
  struct Row {
    const char* name;
    std::string command;
    std::size_t passes;
  };
  const std::vector<Row> rows = {
      {"an opaque command has nothing to record and runs at once", "echo $(date)", 1},
      {"a plain command is recorded and judged again", "touch build.stamp", 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    base::log::Capture capture;
    auto handle = start_gate("shell_exec", R"({"command":")" + row.command + R"("})");
    (void)asked([&](const core::InterrogativeId& id) { answer(id, true); });
    EXPECT_TRUE(is_proceed(join(handle)));
    EXPECT_EQ(evaluated_lines(capture), row.passes);
  }
}

// A rule that allows a command does not allow where it writes: the redirect target is judged
// by the filesystem rules, which ask for a path outside the project when none allows it.
TEST_F(PermissionGateTest, AnAllowedCommandStillAsksForItsRedirectTarget) {
  set_monitor(standard());
  use_rules(R"({"version":2,"allow":[{"tool":"shell_exec","args":{"executable":"echo"}}]})");
  struct Row {
    const char* name;
    std::string command;
    bool asks;
  };
  const std::vector<Row> rows = {
      {"the command alone runs", "echo hi", false},
      {"a write to the home directory asks", "echo x > ~/.bashrc", true},
      {"a write outside the project asks", "echo x > " + outside_.string() + "/out.txt", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    results_.clear();
    auto handle = start_gate("shell_exec", R"({"command":")" + row.command + R"("})");
    auto question = next_question_or_end(handle);
    EXPECT_EQ(question.has_value(), row.asks);
    if (question) answer(question->interrogative_id, false);
    const auto outcome = join(handle);
    EXPECT_EQ(is_proceed(outcome), !row.asks);
    EXPECT_EQ(results_.size(), row.asks ? 1u : 0u);
  }
}

TEST_F(PermissionGateTest, CancellingWhileAskingSettlesTheWholeBatch) {
  set_monitor(standard());
  batch_ = {core::ContentBlock::ToolUse{"call-0", "grep", testing::json(R"({"pattern":"x"})"), std::nullopt},
            core::ContentBlock::ToolUse{"call-1", "file_read", testing::json(R"({"path":"link"})"), std::nullopt},
            core::ContentBlock::ToolUse{"call-2", "file_read", testing::json(R"({"path":"src/a.txt"})"), std::nullopt}};
  results_.push_back(core::ToolResult{"call-0", core::ToolResultContent::text("matches"), false, std::nullopt, std::nullopt});
  auto handle = start_gate("file_read", R"({"path":"link"})", "call-1");
  (void)asked([&](const core::InterrogativeId&) { cancel_->send_modify([](std::uint64_t& v) { ++v; }); });
  const auto outcome = join(handle);
  const auto* ended = std::get_if<PermissionGateOutcome::TurnEnded>(&outcome.v);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->end.code, 2);
  ASSERT_TRUE(ended->end.result && *ended->end.result);
  EXPECT_TRUE((*ended->end.result)->cancelled);
  ASSERT_EQ(results_.size(), 3u);
  EXPECT_EQ(result_text(results_[0]), "matches");
  EXPECT_EQ(result_text(results_[1]), "tool execution cancelled by user");
  EXPECT_EQ(result_text(results_[2]), "tool execution cancelled by user");
  std::optional<core::Message::ToolResult> persisted;
  for (const auto& m : on_disk())
    if (const auto* r = std::get_if<core::Message::ToolResult>(&m.value)) persisted = *r;
  ASSERT_TRUE(persisted);
  EXPECT_EQ(persisted->results.size(), 3u);
  const auto kinds = drain_event_kinds();
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "turn_cancelled"), kinds.end());
}

}  // namespace
}  // namespace ow::daemon::agent_loop::permission_gate::permission_gate_test
