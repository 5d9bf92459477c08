// Test code only: tools of every cancellation mode whose runs the tests script, a job registry
// fake behind the promotion seam, a recording delta applier, and a fixture that runs calls
// against a real application state over a session on disk, with the turn's cancellation,
// shutdown and background-request watches in the test's hands.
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
  explicit TestTool(TestToolOptions options) : options_(std::move(options)) {}

  rt::Task<core::ToolDefinition> definition() const override {
    co_return core::ToolDefinition{options_.name, "a test tool", options_.schema, std::nullopt, {}};
  }
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override {
    struct Guard {
      ToolRecord* record;
      bool returned = false;
      ~Guard() {
        if (!returned) ++record->dropped;
      }
    } guard{record_.get()};
    ++record_->started;
    record_->inputs.with([&](auto& all) { all.push_back(input); });
    record_->detail.set(context.completion_detail);
    if (options_.gate) co_await options_.gate->wait();
    if (options_.run_for > rt::Duration::zero()) co_await rt::sleep(options_.run_for);
    if (options_.record_timeout && context.completion_detail) {
      context.completion_detail->set_timed_out_after_secs(*options_.record_timeout);
    }
    if (options_.panic) {
      guard.returned = true;   // a panic is an end of its own, not an abort
      throw std::runtime_error("tool blew up");
    }
    guard.returned = true;
    ++record_->finished;
    co_return options_.output;
  }
  bool bypasses_input_validation() const override { return options_.bypass; }
  std::optional<std::uint64_t> default_timeout_seconds() const override { return options_.default_timeout; }
  bool is_self_managed_job_tool() const override { return options_.self_managed_job; }
  bool is_foreground_control_tool() const override { return options_.foreground_control; }
  bool manages_own_deadline() const override { return options_.manages_own_deadline; }
  bool supports_manual_backgrounding() const override { return options_.backgroundable; }
  core::ToolCancellationMode cancellation_mode() const override { return options_.mode; }

  const std::shared_ptr<ToolRecord>& record() const { return record_; }

 private:
  TestToolOptions options_;
  std::shared_ptr<ToolRecord> record_ = std::make_shared<ToolRecord>();
};

// A registry with a job limit that drives each admitted job on the runtime and keeps its end.
class FakePromotionRegistry final : public PromotionJobRegistry,
                                    public std::enable_shared_from_this<FakePromotionRegistry> {
 public:
  explicit FakePromotionRegistry(std::size_t limit) : limit_(limit) {}

  std::expected<std::string, core::ToolError> register_background_job_request(core::BackgroundJobRequest request) override {
    const std::optional<std::string> id = jobs_.with([&](Jobs& jobs) -> std::optional<std::string> {
      std::size_t live = 0;
      for (const auto& [_, job] : jobs) live += job.snapshot.status.is_terminal() ? 0 : 1;
      if (live >= limit_) return std::nullopt;
      std::string handle = "fake_" + std::to_string(jobs.size());
      Job job;
      job.snapshot.handle = handle;
      job.snapshot.tool_name = request.tool_name.value_or(request.is_tool_flow ? "tool_flow" : "shell");
      job.snapshot.kind = request.is_tool_flow ? core::KnownJobKind::ToolFlow : core::KnownJobKind::Shell;
      job.snapshot.status = core::JobStatus{core::JobStatus::Running{}};
      job.snapshot.command_line = request.command_line;
      job.snapshot.subagent_handle = request.owner;
      jobs.emplace(handle, std::move(job));
      return handle;
    });
    if (!id) return std::unexpected(core::ToolError{core::ToolError::JobLimitReached{}});
    rt::spawn(drive(shared_from_this(), *id, std::move(request.task)), "fake job");
    return *id;
  }
  std::vector<core::JobSnapshot> snapshots() const override {
    return jobs_.with([](const Jobs& jobs) {
      std::vector<core::JobSnapshot> all;
      for (const auto& [_, job] : jobs) all.push_back(job.snapshot);
      return all;
    });
  }
  std::optional<core::ToolOutput> job_output(const std::string& id) const override {
    return jobs_.with([&](const Jobs& jobs) -> std::optional<core::ToolOutput> {
      auto it = jobs.find(id);
      return it == jobs.end() ? std::nullopt : it->second.output;
    });
  }

 private:
  struct Job {
    core::JobSnapshot snapshot;
    std::optional<core::ToolOutput> output;
  };
  using Jobs = std::map<std::string, Job>;

  static rt::Task<void> drive(std::shared_ptr<FakePromotionRegistry> self, std::string id,
                              rt::Task<core::BackgroundJobOutput> task) {
    core::BackgroundJobOutput done = co_await std::move(task);
    self->jobs_.with([&](Jobs& jobs) {
      Job& job = jobs.at(id);
      const std::int32_t exit_code = done.output.is_error ? 1 : 0;
      job.snapshot.status = core::JobStatus{core::JobStatus::Completed{exit_code, done.timed_out_after_secs}};
      job.output = std::move(done.output);
    });
  }

  std::size_t limit_;
  rt::Locked<Jobs> jobs_;
};

class RecordingDeltaApplier final : public ToolDeltaApplier {
 public:
  explicit RecordingDeltaApplier(bool fail = false) : fail_(fail) {}
  rt::Task<std::expected<std::vector<core::Message>, TurnError>> apply_tool_deltas(
      std::shared_ptr<TurnRunner>, std::vector<core::StateDelta> deltas) override {
    applied_.with([&](auto& all) { all.insert(all.end(), deltas.begin(), deltas.end()); });
    if (fail_) co_return std::unexpected(TurnError::event_dispatch_failed());
    co_return std::vector<core::Message>{};
  }
  std::vector<core::StateDelta> applied() const { return applied_.get(); }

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
  void export_span(turn_runner::TurnSpanRecord span) override {
    spans_.with([&](auto& all) { all.push_back(std::move(span)); });
  }
  std::vector<turn_runner::TurnSpanRecord> spans() const { return spans_.get(); }

 private:
  rt::Locked<std::vector<turn_runner::TurnSpanRecord>> spans_;
};

// A field of a closed span, absent when it was never recorded.
inline std::optional<turn_runner::TurnSpanRecord::Value> span_field(const turn_runner::TurnSpanRecord& span,
                                                                     std::string_view field) {
  const auto* slot = span.find(field);
  return slot ? *slot : std::nullopt;
}

inline const std::string& text_of(const core::ToolOutput& output) { return std::get<0>(output.content.value); }
inline const std::string& text_of(const core::ToolResult& result) { return std::get<0>(result.content.value); }

class ToolRunTest : public turn_runner_impl::testing::TurnRunnerImplTest {
 protected:
  void SetUp() override {
    TurnRunnerImplTest::SetUp();
    environment_ = std::make_shared<config::MapEnvironment>();
    prepare(*runner_);
  }

  // A new prompt of the main session with fresh watches and an empty batch, for tables whose
  // rows each end a turn.
  void fresh_turn() {
    cancel_ = watch_sender<std::uint64_t>(0);
    shutdown_ = watch_sender<bool>(false);
    background_ = watch_sender<std::uint64_t>(0);
    prompt_ = core::PromptId::new_v7();
    runner_ = main_runner();
    prepare(*runner_);
    uses_.clear();
    results_.clear();
    drain_events();
  }

  // Gives a runner the test's watches and environment.
  void prepare(turn_runner::TurnRunner& runner) {
    runner.signals.turn_cancel.emplace(cancel_->subscribe());
    runner.signals.shutdown.emplace(shutdown_->subscribe());
    runner.signals.background_request.emplace(background_->subscribe());
    runner.session.environment = environment_;
  }

  void add_tool(std::shared_ptr<core::Tool> tool, std::string name) { tools_.insert_or_assign(std::move(name), std::move(tool)); }
  std::shared_ptr<TestTool> add_test_tool(TestToolOptions options) {
    std::string name = options.name;
    auto tool = std::make_shared<TestTool>(std::move(options));
    add_tool(tool, std::move(name));
    return tool;
  }

  core::ToolContext context_for(const std::string& call_id) const {
    core::ToolContext context(tmp_.path(), {}, app_->services.job_manager, std::string(app_->session_id().as_str()), "main");
    context.environment.env_vars = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", "/root"}};
    context.tool_use_id = call_id;
    context.cancel_signal = std::make_shared<turn_runner::WatchTurnCancelSignal>(cancel_->subscribe());
    return context;
  }

  void add_use(const std::string& id, const std::string& name) { uses_.push_back(core::ContentBlock::ToolUse{id, name, {}}); }

  // One call through the run, as the batch driver makes it.
  rt::Task<ToolRunOutcome> call(std::shared_ptr<turn_runner::TurnRunner> runner, std::string name, std::string id,
                                boost::json::value input) {
    auto registry = std::make_shared<const core::ToolMap>(tools_);
    core::ToolContext context = context_for(id);
    std::optional<allowed_paths::AllowedPathGrantSet> grant = std::move(grant_);
    grant_.reset();
    co_return co_await run_tool_with_settlement(std::move(runner), std::move(name), std::move(id), std::move(context),
                                                std::move(input), std::move(registry), &uses_, &results_, &services_,
                                                std::move(grant), 1);
  }

  // A batch of calls in order, each result recorded as the driver records it, until the turn
  // is settled.
  rt::Task<std::optional<TurnResult>> batch(std::vector<std::pair<std::string, std::string>> calls) {
    for (const auto& [id, name] : calls) add_use(id, name);
    for (const auto& [id, name] : calls) {
      boost::json::value input = boost::json::object{};
      ToolRunOutcome outcome = co_await call(runner_, name, id, std::move(input));
      if (auto* settled = std::get_if<ToolRunTurnSettled>(&outcome.value)) co_return settled->result;
      auto& done = std::get<ToolRunCompleted>(outcome.value);
      results_.push_back(core::ToolResult{id, done.output.content, done.output.is_error, std::nullopt, std::nullopt});
    }
    co_return std::nullopt;
  }

  // Runs on a runtime whose clock jumps to the next timer whenever nothing can run, so waits of
  // seconds take none; for scripted tools only (a real child process would see every
  // time-out fire at once).
  template <class T>
  T on_virtual_clock(rt::Task<T> task) {
    return virtual_.block_on(std::move(task));
  }
  rt::Instant virtual_now() { return virtual_.clock().now(); }

  // `main`, with `helper` running beside it (left running when `main` ends first).
  template <class T>
  static rt::Task<T> alongside(rt::Task<void> helper, rt::Task<T> main) {
    rt::spawn(std::move(helper), "test helper");
    co_return co_await std::move(main);
  }

  // Waits on the clock of the runtime it runs on (rt::sleep called outside one would take the
  // system clock).
  static rt::Task<void> pause(rt::Duration delay) { co_await rt::sleep(delay); }

  // A signal raised after `delay` on the runtime's clock.
  static rt::Task<void> raise_after(rt::Duration delay, std::shared_ptr<rt::watch::Sender<std::uint64_t>> counter) {
    co_await rt::sleep(delay);
    counter->send_modify([](std::uint64_t& v) { ++v; });
  }
  static rt::Task<void> shut_down_after(rt::Duration delay, std::shared_ptr<rt::watch::Sender<bool>> shutdown) {
    co_await rt::sleep(delay);
    shutdown->send_replace(true);
  }

  void cancel_now() { cancel_->send_modify([](std::uint64_t& v) { ++v; }); }
  void shut_down_now() { shutdown_->send_replace(true); }
  void request_background() { background_->send_modify([](std::uint64_t& v) { ++v; }); }

  std::vector<core::DaemonEvent> drain_events() {
    std::vector<core::DaemonEvent> all;
    while (auto event = next_event()) all.push_back(std::move(*event));
    return all;
  }
  template <class K>
  std::size_t count_events(const std::vector<core::DaemonEvent>& events) const {
    std::size_t n = 0;
    for (const auto& e : events) n += std::holds_alternative<K>(e.v) ? 1 : 0;
    return n;
  }
  // The last tool_result message of the session's conversation.
  std::vector<core::ToolResult> flushed_results() const {
    const std::vector<core::Message> messages = memory();
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if (const auto* results = std::get_if<core::Message::ToolResult>(&it->value)) return results->results;
    }
    return {};
  }

  template <class T>
  static std::shared_ptr<rt::watch::Sender<T>> watch_sender(T initial) {
    return std::make_shared<rt::watch::Sender<T>>(rt::watch::channel<T>(initial).first);
  }

  std::shared_ptr<config::MapEnvironment> environment_;
  // Shared, so that helper tasks can raise them.
  std::shared_ptr<rt::watch::Sender<std::uint64_t>> cancel_ = watch_sender<std::uint64_t>(0);
  std::shared_ptr<rt::watch::Sender<bool>> shutdown_ = watch_sender<bool>(false);
  std::shared_ptr<rt::watch::Sender<std::uint64_t>> background_ = watch_sender<std::uint64_t>(0);
  core::ToolMap tools_;
  ToolUses uses_;
  ToolResults results_;
  ToolRunServices services_;
  std::optional<allowed_paths::AllowedPathGrantSet> grant_;
  // Destroyed before the application state, with every task still parked on it.
  rt::TestRuntime virtual_;
};

}  // namespace ow::daemon::agent_loop::tool_run::testing
