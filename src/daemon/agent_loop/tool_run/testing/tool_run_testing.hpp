// Test code only: scripted tools of every cancellation mode, a fake job registry behind the
// promotion seam, a recording delta applier, and a fixture that runs calls against a real
// application state with the turn's cancellation, shutdown and background watches in the test's
// hands. The bodies are in tool_run_testing.cpp, compiled once for every test that uses them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "daemon/agent_loop/loop_tuning.hpp"
#include "daemon/agent_loop/tool_run/tool_execution.hpp"
#include "daemon/agent_loop/tool_run/tool_promotion.hpp"
#include "daemon/agent_loop/tool_run/tool_settlement.hpp"
#include "daemon/agent_loop/turn_runner_impl/turn_runner_impl_testing.hpp"
#include "daemon/turn_runner/turn_cancel.hpp"
#include "rt/locked.hpp"
#include "rt/notify.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"

namespace ow::daemon::agent_loop::tool_run::testing {

using namespace std::chrono_literals;

// What a test tool saw and how its runs ended.
struct ToolRecord {
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::atomic<int> dropped{0};   // ended at an await point without returning (aborted)
  rt::Locked<std::vector<boost::json::value>> inputs;
  rt::Locked<std::shared_ptr<core::CompletionDetail>> detail;
};

struct TestToolOptions {
  std::string name = "probe";
  boost::json::value schema = boost::json::parse(R"({"type":"object","properties":{}})");
  bool bypass = false;
  std::optional<std::uint64_t> default_timeout;
  bool self_managed_job = false;
  bool foreground_control = false;
  bool manages_own_deadline = false;
  bool backgroundable = false;
  core::ToolCancellationMode mode = core::ToolCancellationMode::Standard;
  // How a run goes: wait for the gate (when set), then this long on the runtime's clock.
  std::shared_ptr<rt::Notify> gate;
  rt::Duration run_for{0};
  bool panic = false;
  std::optional<std::uint64_t> record_timeout;   // written into the completion detail
  core::ToolOutput output = core::ToolOutput::success("done");
};

class TestTool final : public core::Tool {
 public:
  explicit TestTool(TestToolOptions options);
  ~TestTool() override;

  rt::Task<core::ToolDefinition> definition() const override;
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override;
  bool bypasses_input_validation() const override;
  std::optional<std::uint64_t> default_timeout_seconds() const override;
  bool is_self_managed_job_tool() const override;
  bool is_foreground_control_tool() const override;
  bool manages_own_deadline() const override;
  bool supports_manual_backgrounding() const override;
  core::ToolCancellationMode cancellation_mode() const override;

  const std::shared_ptr<ToolRecord>& record() const { return record_; }

 private:
  TestToolOptions options_;
  std::shared_ptr<ToolRecord> record_;
};

// A registry with a job limit that drives each admitted job on the runtime and keeps its end.
class FakePromotionRegistry final : public PromotionJobRegistry,
                                    public std::enable_shared_from_this<FakePromotionRegistry> {
 public:
  explicit FakePromotionRegistry(std::size_t limit);
  ~FakePromotionRegistry() override;

  std::expected<std::string, core::ToolError> register_background_job_request(core::BackgroundJobRequest request) override;
  std::vector<core::JobSnapshot> snapshots() const override;
  std::optional<core::ToolOutput> job_output(const std::string& id) const override;

 private:
  struct Job {
    core::JobSnapshot snapshot;
    std::optional<core::ToolOutput> output;
  };
  using Jobs = std::map<std::string, Job>;

  static rt::Task<void> drive(std::shared_ptr<FakePromotionRegistry> self, std::string id,
                              rt::Task<core::BackgroundJobOutput> task);

  std::size_t limit_;
  rt::Locked<Jobs> jobs_;
};

class RecordingDeltaApplier final : public ToolDeltaApplier {
 public:
  explicit RecordingDeltaApplier(bool fail = false);
  ~RecordingDeltaApplier() override;
  rt::Task<std::expected<std::vector<core::Message>, TurnError>> apply_tool_deltas(
      std::shared_ptr<TurnRunner>, std::vector<core::StateDelta> deltas) override;
  std::vector<core::StateDelta> applied() const;

 private:
  bool fail_;
  rt::Locked<std::vector<core::StateDelta>> applied_;
};

// A polled condition for tests against real processes; the bound only keeps a broken run from
// hanging the suite.
template <class F>
bool eventually(F condition, std::chrono::seconds bound = 20s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

class RecordingSpanExporter final : public turn_runner::TurnSpanExporter {
 public:
  RecordingSpanExporter();
  ~RecordingSpanExporter() override;
  void export_span(turn_runner::TurnSpanRecord span) override;
  std::vector<turn_runner::TurnSpanRecord> spans() const;

 private:
  rt::Locked<std::vector<turn_runner::TurnSpanRecord>> spans_;
};

// A field of a closed span, absent when it was never recorded.
std::optional<turn_runner::TurnSpanRecord::Value> span_field(const turn_runner::TurnSpanRecord& span,
                                                             std::string_view field);

const std::string& text_of(const core::ToolOutput& output);
const std::string& text_of(const core::ToolResult& result);

class ToolRunTest : public turn_runner_impl::testing::TurnRunnerImplTest {
 protected:
  ToolRunTest();
  ~ToolRunTest() override;

  void SetUp() override;

  // A new prompt of the main session with fresh watches and an empty batch, for tables whose
  // rows each end a turn.
  void fresh_turn();

  // Gives a runner the test's watches and environment.
  void prepare(turn_runner::TurnRunner& runner);

  void add_tool(std::shared_ptr<core::Tool> tool, std::string name);
  std::shared_ptr<TestTool> add_test_tool(TestToolOptions options);

  core::ToolContext context_for(const std::string& call_id) const;

  void add_use(const std::string& id, const std::string& name);

  // One call through the run, as the batch driver makes it.
  rt::Task<ToolRunOutcome> call(std::shared_ptr<turn_runner::TurnRunner> runner, std::string name, std::string id,
                                boost::json::value input);

  // A batch of calls in order, each result recorded as the driver records it, until the turn
  // is settled.
  rt::Task<std::optional<TurnResult>> batch(std::vector<std::pair<std::string, std::string>> calls);

  // Runs on a runtime whose clock jumps to the next timer whenever nothing can run, so waits of
  // seconds take none; for scripted tools only (a real child process would see every
  // time-out fire at once).
  template <class T>
  T on_virtual_clock(rt::Task<T> task) {
    return virtual_.block_on(std::move(task));
  }
  rt::Instant virtual_now();

  // `main`, with `helper` running beside it (left running when `main` ends first).
  template <class T>
  static rt::Task<T> alongside(rt::Task<void> helper, rt::Task<T> main) {
    rt::spawn(std::move(helper), "test helper");
    co_return co_await std::move(main);
  }

  // Waits on the clock of the runtime it runs on (rt::sleep called outside one would take the
  // system clock).
  static rt::Task<void> pause(rt::Duration delay);

  // A signal raised after `delay` on the runtime's clock.
  static rt::Task<void> raise_after(rt::Duration delay, std::shared_ptr<rt::watch::Sender<std::uint64_t>> counter);
  static rt::Task<void> shut_down_after(rt::Duration delay, std::shared_ptr<rt::watch::Sender<bool>> shutdown);

  void cancel_now();
  void shut_down_now();
  void request_background();

  std::vector<core::DaemonEvent> drain_events();
  template <class K>
  std::size_t count_events(const std::vector<core::DaemonEvent>& events) const {
    std::size_t n = 0;
    for (const auto& e : events) n += std::holds_alternative<K>(e.v) ? 1 : 0;
    return n;
  }
  // The last tool_result message of the session's conversation.
  std::vector<core::ToolResult> flushed_results() const;

  template <class T>
  static std::shared_ptr<rt::watch::Sender<T>> watch_sender(T initial) {
    return std::make_shared<rt::watch::Sender<T>>(rt::watch::channel<T>(initial).first);
  }

  std::shared_ptr<config::MapEnvironment> environment_;
  // Shared, so that helper tasks can raise them.
  std::shared_ptr<rt::watch::Sender<std::uint64_t>> cancel_;
  std::shared_ptr<rt::watch::Sender<bool>> shutdown_;
  std::shared_ptr<rt::watch::Sender<std::uint64_t>> background_;
  core::ToolMap tools_;
  ToolUses uses_;
  ToolResults results_;
  ToolRunServices services_;
  std::optional<allowed_paths::AllowedPathGrantSet> grant_;
  // Destroyed before the application state, with every task still parked on it.
  rt::TestRuntime virtual_;
};

}  // namespace ow::daemon::agent_loop::tool_run::testing
