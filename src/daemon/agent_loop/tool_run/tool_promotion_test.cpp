#include "daemon/agent_loop/tool_run/tool_promotion.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/log/log.hpp"
#include "base/test_temp_dir.hpp"
#include "base/utf8.hpp"
#include "daemon/agent_loop/tool_run/testing/tool_run_testing.hpp"
#include "daemon/jobs/job_registry.hpp"

namespace ow::daemon::agent_loop::tool_run::tool_promotion_test {
namespace {

using namespace std::chrono_literals;
using testing::TestToolOptions;
using testing::text_of;
using testing::ToolRunTest;

boost::json::value json(std::string_view text) { return boost::json::parse(text); }

TEST(PromotionIdentityTest, NamesAndLabels) {
  struct Row {
    std::string_view tool;
    std::string_view input;
    std::optional<std::string> label;
    bool is_flow;
  };
  const Row rows[] = {
      {"tool_flow", R"({"name":"Nightly Sweep"})", "Nightly Sweep", true},
      {"tool_flow", R"({"script":"x"})", "flow", true},
      {"shell_exec", R"({"name":"  build-tests  ","command":"make"})", "build-tests", false},
      {"shell_exec", R"({"name":"Build","command":"cargo test --all"})", "cargo-test", false},
      {"shell_exec", R"({"name":"---","command":"npm run lint"})", "npm-run", false},
      {"shell_exec", R"({"name":"a-label-that-is-far-too-long-for-jobs","command":"ls -la"})", "ls-la", false},
      {"shell_monitor", R"({"name":7,"command":"tail -f log"})", "tail-f", false},
      {"shell_service", R"({"name":"web"})", "web", false},
      {"shell_exec", R"({"name":"Bad Name"})", std::nullopt, false},
      {"web_fetch", R"({"name":"docs","command":"x"})", std::nullopt, false},
  };
  for (const Row& row : rows) {
    const PromotionIdentity got = promotion_identity(row.tool, json(row.input));
    EXPECT_EQ(got, (PromotionIdentity{std::string(row.tool), row.label, row.is_flow})) << row.tool << " " << row.input;
  }
}

// A tool's task as the run starts it: it ends after `run_for` with `output`, leaving `timeout`
// in the completion detail.
rt::Task<core::ToolOutput> tool_body(rt::Duration run_for, std::shared_ptr<core::CompletionDetail> detail,
                                     std::optional<std::uint64_t> timeout, core::ToolOutput output) {
  co_await rt::sleep(run_for);
  if (timeout) detail->set_timed_out_after_secs(*timeout);
  co_return output;
}

// A promoted shell call's request, and a handle that tells whether its tool's task has ended.
std::pair<core::BackgroundJobRequest, rt::AbortHandle> shell_request(rt::Duration run_for,
                                                                     std::optional<std::uint64_t> timeout,
                                                                     core::ToolOutput output) {
  auto detail = std::make_shared<core::CompletionDetail>();
  rt::JoinHandle<core::ToolOutput> task = rt::spawn(tool_body(run_for, detail, timeout, std::move(output)), "tool");
  rt::AbortHandle tool = task.abort_handle();
  core::BackgroundJobRequest request;
  request.tool_name = "shell_exec";
  request.command_line = "sleep 5";
  request.owner = "sub-7";
  request.task = background_tool_job(ToolTaskHandover(std::move(task), detail, nullptr));
  return {std::move(request), tool};
}

// The registry and its fake answer promotions alike: ids, the limit (a refused job's tool is
// stopped), each job driven to its end with its output and time-out kept, and a finished job
// freeing its place.
struct RegistryFactory {
  std::string name;
  std::function<std::shared_ptr<PromotionJobRegistry>(std::size_t limit)> make;
};

class PromotionRegistryContract : public ::testing::TestWithParam<RegistryFactory> {
 protected:
  rt::TestRuntime runtime_;
};

rt::Task<void> contract(std::shared_ptr<PromotionJobRegistry> registry) {
  auto [first_request, first_tool] = shell_request(10s, 2, core::ToolOutput::error("shell command timed out after 2s"));
  auto first = registry->register_background_job_request(std::move(first_request));
  EXPECT_TRUE(first.has_value());
  auto [refused_request, refused_tool] = shell_request(1000s, std::nullopt, core::ToolOutput::success("never"));
  auto refused = registry->register_background_job_request(std::move(refused_request));
  EXPECT_FALSE(refused.has_value());
  if (!refused) {
    EXPECT_EQ(refused.error().display(), "job limit reached");
  }
  co_await rt::sleep(1s);
  EXPECT_TRUE(refused_tool.is_finished());   // stopped, long before its 1000 s
  EXPECT_FALSE(first_tool.is_finished());

  co_await rt::sleep(10s);
  if (!first) co_return;
  const std::vector<core::JobSnapshot> snapshots = registry->snapshots();
  EXPECT_EQ(snapshots.size(), 1u);
  if (snapshots.size() != 1) co_return;
  EXPECT_EQ(snapshots[0].handle, *first);
  EXPECT_EQ(snapshots[0].tool_name, "shell_exec");
  EXPECT_EQ(snapshots[0].command_line, std::optional<std::string>("sleep 5"));
  EXPECT_EQ(snapshots[0].subagent_handle, std::optional<std::string>("sub-7"));
  EXPECT_EQ(snapshots[0].status, (core::JobStatus{core::JobStatus::Completed{1, 2}}));
  EXPECT_EQ(registry->job_output(*first), core::ToolOutput::error("shell command timed out after 2s"));

  // The finished job no longer counts against the limit.
  auto [after_request, after_tool] = shell_request(1s, std::nullopt, core::ToolOutput::success("ok"));
  auto after = registry->register_background_job_request(std::move(after_request));
  EXPECT_TRUE(after.has_value());
  co_await rt::sleep(2s);
  if (after) {
    EXPECT_EQ(registry->job_output(*after), core::ToolOutput::success("ok"));
  }
}

TEST_P(PromotionRegistryContract, RegistersDrivesAndRefuses) {
  std::shared_ptr<PromotionJobRegistry> registry = GetParam().make(1);
  runtime_.block_on(contract(std::move(registry)));
}

INSTANTIATE_TEST_SUITE_P(
    Both, PromotionRegistryContract,
    ::testing::Values(RegistryFactory{"job_registry",
                                      [](std::size_t limit) -> std::shared_ptr<PromotionJobRegistry> {
                                        static base::TempDir root;
                                        static auto events = rt::mpsc::channel<core::DaemonEvent>(64);
                                        auto registry = jobs::JobRegistry::new_with_max_concurrent_subagents(
                                            {events.first, nullptr, root.path(), core::SessionId::random(),
                                             std::chrono::seconds(660), std::nullopt, limit});
                                        return std::make_shared<JobRegistryPromotions>(std::move(registry));
                                      }},
                      RegistryFactory{"fake",
                                      [](std::size_t limit) -> std::shared_ptr<PromotionJobRegistry> {
                                        return std::make_shared<testing::FakePromotionRegistry>(limit);
                                      }}),
    [](const ::testing::TestParamInfo<RegistryFactory>& info) { return info.param.name; });

TEST_F(ToolRunTest, PromotedJobsAreAnnouncedAndTheMainSessionPublishesThem) {
  struct Row {
    std::string_view label;
    bool subagent;
  };
  for (const Row row : {Row{"main session", false}, Row{"sub-agent", true}}) {
    SCOPED_TRACE(row.label);
    fresh_turn();
    const std::size_t published_before = authority_->count<core::SyncRecordKindV1::JobsChanged>();
    auto runner = row.subagent ? subagent_runner("sub-1") : runner_;
    if (row.subagent) {
      prepare(*runner);
      services_.jobs = std::make_shared<JobRegistryPromotions>(app_->services.job_registry);
    }
    add_test_tool({.name = "worker", .backgroundable = true, .run_for = 10s});
    ToolRunOutcome outcome =
        on_virtual_clock(alongside(raise_after(1s, background_), call(runner, "worker", "c1", json("{}"))));
    const std::string& text = text_of(std::get<ToolRunCompleted>(outcome.value).output);
    ASSERT_TRUE(text.starts_with("tool promoted to background job ")) << text;
    const std::string id = text.substr(std::string_view("tool promoted to background job ").size());
    std::optional<core::DaemonEvent::JobPromoted> promoted;
    for (const auto& e : drain_events()) {
      if (const auto* p = std::get_if<core::DaemonEvent::JobPromoted>(&e.v)) promoted = *p;
    }
    ASSERT_TRUE(promoted);
    EXPECT_EQ(promoted->job_id, id);
    EXPECT_EQ(promoted->subagent_handle, row.subagent ? std::optional<std::string>("sub-1") : std::nullopt);
    EXPECT_EQ(authority_->count<core::SyncRecordKindV1::JobsChanged>() - published_before, row.subagent ? 0u : 1u);
    auto entry = app_->services.job_registry->entry(id);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->subagent_handle, row.subagent ? std::optional<std::string>("sub-1") : std::nullopt);
  }
}

TEST_F(ToolRunTest, ShellCallsRegisterTheirLabelAndCommandCutAtACharacter) {
  const auto schema = json(R"({"type":"object","properties":{"command":{"type":"string"},"name":{"type":"string"}}})");
  // "é" (two bytes) straddles byte 4096.
  const std::string command = std::string(4095, 'a') + "\xc3\xa9" + std::string(903, 'b');
  struct Row {
    std::string tool;
    std::string_view name;
    std::optional<std::string> command_line;
    std::string handle_prefix;
  };
  const Row rows[] = {
      {"shell_exec", "build-tests", std::string(4095, 'a'), "shell_exec:build-tests-"},
      {"shell_monitor", "Watcher", std::string(4095, 'a'), "shell_monitor:"},
      {"shell_service", "web", std::nullopt, "shell_service:web-"},
      {"web_fetch", "docs", std::nullopt, "job_"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tool);
    add_test_tool({.name = row.tool, .schema = schema, .default_timeout = 1, .run_for = 100s});
    boost::json::object input{{"command", command}, {"name", row.name}};
    ToolRunOutcome outcome = on_virtual_clock(call(runner_, row.tool, "call-1", boost::json::value(input)));
    const std::string& text = text_of(std::get<ToolRunCompleted>(outcome.value).output);
    const std::string id = text.substr(std::string_view("tool promoted to background job ").size());
    EXPECT_TRUE(id.starts_with(row.handle_prefix)) << id;
    auto entry = app_->services.job_registry->entry(id);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->command_line, row.command_line);
    EXPECT_EQ(entry->tool_name, row.tool);
  }
}

TEST_F(ToolRunTest, JobsOfPromotedCallsEndWithTheToolsFinalResult) {
  auto fake = std::make_shared<testing::FakePromotionRegistry>(16);
  services_.jobs = fake;
  struct Row {
    std::string_view label;
    TestToolOptions tool;
    core::ToolOutput output;
    core::JobStatus status;
  };
  const Row rows[] = {
      {"the time-out the tool recorded at its end",
       {.name = "timed", .default_timeout = 1, .run_for = 5s, .record_timeout = 7,
        .output = core::ToolOutput::error("shell command timed out after 7s")},
       core::ToolOutput::error("shell command timed out after 7s"), core::JobStatus{core::JobStatus::Completed{1, 7}}},
      {"a panic after the promotion",
       {.name = "crashy", .default_timeout = 1, .run_for = 5s, .panic = true},
       core::ToolOutput::error(std::string(kToolPanickedText)), core::JobStatus{core::JobStatus::Completed{1, std::nullopt}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    add_test_tool(row.tool);
    ToolRunOutcome outcome = on_virtual_clock(call(runner_, row.tool.name, "c1", json("{}")));
    const std::string& text = text_of(std::get<ToolRunCompleted>(outcome.value).output);
    const std::string id = text.substr(std::string_view("tool promoted to background job ").size());
    on_virtual_clock(pause(10s));
    EXPECT_EQ(fake->job_output(id), row.output);
    std::optional<core::JobStatus> status;
    for (const auto& s : fake->snapshots()) {
      if (s.handle == id) status = s.status;
    }
    EXPECT_EQ(status, row.status);
  }
}

TEST_F(ToolRunTest, ARefusedRegistrationStopsTheTool) {
  auto exporter = std::make_shared<testing::RecordingSpanExporter>();
  runner_->entry.span_exporter = exporter;
  services_.jobs = std::make_shared<testing::FakePromotionRegistry>(0);
  auto tool = add_test_tool({.name = "slow", .default_timeout = 1, .run_for = 100s});
  ToolRunOutcome outcome = on_virtual_clock(call(runner_, "slow", "c1", json("{}")));
  const core::ToolOutput& output = std::get<ToolRunCompleted>(outcome.value).output;
  EXPECT_EQ(text_of(output), kJobLimitReachedText);
  EXPECT_TRUE(output.is_error);
  on_virtual_clock(pause(1ms));
  EXPECT_EQ(tool->record()->dropped.load(), 1);
  const auto spans = exporter->spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(testing::span_field(spans[0], "error.type"), turn_runner::TurnSpanRecord::Value(std::string("job_limit_reached")));
}

TEST_F(ToolRunTest, CancellingAPromotedJobStopsItsTool) {
  auto tool = add_test_tool({.name = "worker", .default_timeout = 1, .run_for = 100s});
  ToolRunOutcome outcome = on_virtual_clock(call(runner_, "worker", "c1", json("{}")));
  const std::string& text = text_of(std::get<ToolRunCompleted>(outcome.value).output);
  const std::string id = text.substr(std::string_view("tool promoted to background job ").size());
  auto cancelled = on_virtual_clock(app_->services.job_registry->cancel(id));
  EXPECT_TRUE(cancelled.has_value());
  on_virtual_clock(pause(1ms));
  EXPECT_EQ(tool->record()->dropped.load(), 1);
  EXPECT_EQ(tool->record()->finished.load(), 0);
}

}  // namespace
}  // namespace ow::daemon::agent_loop::tool_run::tool_promotion_test
