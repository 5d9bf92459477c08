// message_subagent against a real application state and its real job registry: what each
// variant answers, and what reaches the sub-agent's inbox (nothing, on every refusal).
#include "daemon/tools/message_subagent/message_subagent.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>
#include <sstream>

#include "daemon/jobs/job_registry.hpp"
#include "daemon/subagent_launch/testing/launch_test_fixture.hpp"

namespace ow::daemon::tools {
namespace {

using core::JobStatus;

const std::string& text_of(const core::ToolOutput& output) { return std::get<0>(output.content.value); }

class MessageSubagentTest : public subagent::testing::LaunchFixture {
 protected:
  void SetUp() override {
    LaunchFixture::SetUp();
    define("tester", "Run the checks.");
    registry().insert_entry_for_testing("shell", entry(core::KnownJobKind::Shell, running(), std::nullopt));
    registry().insert_entry_for_testing("live", entry(core::KnownJobKind::Subagent, running(), "tester"));
    registry().insert_entry_for_testing("orphan", entry(core::KnownJobKind::Subagent, running(), "vanished"));
    registry().insert_entry_for_testing("done",
                                        entry(core::KnownJobKind::Subagent, JobStatus{JobStatus::Completed{0, {}}}, "tester"));
  }
  jobs::JobRegistry& registry() { return *app_->services.job_registry; }
  static JobStatus running() { return JobStatus{JobStatus::Running{}}; }
  jobs::JobEntry entry(core::KnownJobKind kind, JobStatus status, std::optional<std::string> type) {
    jobs::JobEntry e;
    e.kind = kind;
    e.status = std::move(status);
    e.tool_name = type ? "subagent" : "shell_exec";
    if (type) {
      e.subagent = jobs::SubagentJobPayload{*type, std::nullopt, std::nullopt, nullptr, 0};
      if (!e.status.is_terminal()) {
        e.subagent_inbox = std::make_shared<rt::Locked<std::deque<std::string>>>();
        inboxes_[*type == "tester" ? "live" : "orphan"] = e.subagent_inbox;
      }
    }
    return e;
  }
  std::deque<std::string> inbox(const std::string& handle) { return inboxes_.at(handle)->get(); }

  core::ToolOutput run(const core::Tool& tool, std::string_view input) {
    core::ToolContext context{project_, {}, app_->services.job_registry, "s", "a"};
    context.project_root = project_;
    boost::json::value parsed = boost::json::parse(input);
    auto task = [](const core::Tool* t, boost::json::value in, core::ToolContext ctx) -> rt::Task<core::ToolOutput> {
      co_return co_await t->execute(std::move(in), ctx);
    };
    return runtime_.block_on(task(&tool, std::move(parsed), std::move(context)));
  }

  std::map<std::string, std::shared_ptr<rt::Locked<std::deque<std::string>>>> inboxes_;
};

TEST_F(MessageSubagentTest, TheDefinitionIsPinned) {
  std::ifstream in(std::string(OW_SOURCE_DIR) + "/src/daemon/tools/message_subagent/testdata/definition.json");
  std::stringstream golden;
  golden << in.rdbuf();
  const core::ToolDefinition d = message_subagent_definition();
  boost::json::object actual{{"name", d.name}, {"description", d.description}, {"input_schema", d.input_schema}};
  EXPECT_EQ(boost::json::value(actual), boost::json::parse(golden.str()));
  EXPECT_FALSE(d.strict.has_value());

  const ValidatedMessageSubagentTool validated(app_);
  const MessageSubagentTool plain;
  for (const core::Tool* tool : {static_cast<const core::Tool*>(&plain), static_cast<const core::Tool*>(&validated)}) {
    EXPECT_TRUE(tool->excluded_from_subagents());
    EXPECT_TRUE(tool->is_exempt_from_batch_limit());
    EXPECT_FALSE(tool->default_timeout_seconds());
    EXPECT_FALSE(tool->callable_from_tool_flow());
    EXPECT_FALSE(tool->is_read_only());
  }
}

// Every refusal of either variant, and the inbox of the live sub-agent left empty by them.
TEST_F(MessageSubagentTest, RefusalsQueueNothing) {
  const ValidatedMessageSubagentTool validated(app_);
  const MessageSubagentTool plain;
  struct Row {
    const char* name;
    const core::Tool* tool;
    const char* input;
    std::string text;
  };
  const std::string failed = "failed to send message to subagent ";
  const Row rows[] = {
      {"blank id first", &validated, R"({"job_id":"   ","message":""})",
       "message_subagent invalid input: job_id must not be empty or whitespace-only"},
      {"blank message", &plain, R"({"job_id":"live","message":" \n\t"})",
       "message_subagent invalid input: message must not be empty or whitespace-only"},
      {"unknown", &validated, R"({"job_id":"nobody","message":"hi"})", failed + "'nobody': unknown job"},
      {"shell job", &validated, R"({"job_id":"shell","message":"hi"})", failed + "'shell': target is not a subagent"},
      {"definition gone", &validated, R"({"job_id":"orphan","message":"hi"})",
       failed + "'orphan': subagent definition 'vanished' is unavailable"},
      {"plain: unknown", &plain, R"({"job_id":"nobody","message":"hi"})",
       failed + "'nobody': no job found with id 'nobody'"},
      {"plain: shell job", &plain, R"({"job_id":"shell","message":"hi"})",
       failed + "'shell': job 'shell' is not a subagent"},
      {"finished", &validated, R"({"job_id":"done","message":"hi"})",
       failed + "'done': subagent 'done' is no longer running (status: completed) For terminal subagents, use "
                "job_result with this job ID to read retained output, if available. Calling job_result does not "
                "reopen the subagent."},
  };
  for (const Row& row : rows) {
    const core::ToolOutput out = run(*row.tool, row.input);
    EXPECT_TRUE(out.is_error) << row.name;
    // Invalid input carries the framework's recovery guidance after the message.
    if (std::string(row.text).starts_with("message_subagent invalid input: "))
      EXPECT_TRUE(text_of(out).starts_with(row.text + "\n\n")) << row.name << ": " << text_of(out);
    else
      EXPECT_EQ(text_of(out), row.text) << row.name;
  }
  const core::ToolOutput bad = run(validated, R"({"job_id":"live"})");
  EXPECT_TRUE(text_of(bad).starts_with("message_subagent invalid input: input does not match the tool schema: "))
      << text_of(bad);
  EXPECT_TRUE(inbox("live").empty());
  EXPECT_TRUE(inbox("orphan").empty());
}

TEST_F(MessageSubagentTest, BothVariantsQueueTheTextUntrimmedInOrder) {
  const ValidatedMessageSubagentTool validated(app_);
  const MessageSubagentTool plain;
  const core::ToolOutput first = run(validated, R"({"job_id":"live","message":"  check the tests  ","extra":1})");
  EXPECT_FALSE(first.is_error);
  EXPECT_EQ(text_of(first), "message queued for subagent 'live'; it will be delivered at the next iteration boundary");
  EXPECT_FALSE(run(plain, R"({"job_id":"live","message":"second"})").is_error);
  EXPECT_EQ(inbox("live"), (std::deque<std::string>{"  check the tests  ", "second"}));
}

}  // namespace
}  // namespace ow::daemon::tools
