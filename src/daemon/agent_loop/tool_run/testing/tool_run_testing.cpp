#include "daemon/agent_loop/tool_run/testing/tool_run_testing.hpp"

namespace ow::daemon::agent_loop::tool_run::testing {

TestTool::TestTool(TestToolOptions options)
    : options_(std::move(options)), record_(std::make_shared<ToolRecord>()) {}

TestTool::~TestTool() = default;

rt::Task<core::ToolDefinition> TestTool::definition() const {
  co_return core::ToolDefinition{options_.name, "a test tool", options_.schema, std::nullopt, {}};
}

rt::Task<core::ToolOutput> TestTool::execute(boost::json::value input, const core::ToolContext& context) const {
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

bool TestTool::bypasses_input_validation() const { return options_.bypass; }
std::optional<std::uint64_t> TestTool::default_timeout_seconds() const { return options_.default_timeout; }
bool TestTool::is_self_managed_job_tool() const { return options_.self_managed_job; }
bool TestTool::is_foreground_control_tool() const { return options_.foreground_control; }
bool TestTool::manages_own_deadline() const { return options_.manages_own_deadline; }
bool TestTool::supports_manual_backgrounding() const { return options_.backgroundable; }
core::ToolCancellationMode TestTool::cancellation_mode() const { return options_.mode; }

FakePromotionRegistry::FakePromotionRegistry(std::size_t limit) : limit_(limit) {}

FakePromotionRegistry::~FakePromotionRegistry() = default;

std::expected<std::string, core::ToolError> FakePromotionRegistry::register_background_job_request(
    core::BackgroundJobRequest request) {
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

std::vector<core::JobSnapshot> FakePromotionRegistry::snapshots() const {
  return jobs_.with([](const Jobs& jobs) {
    std::vector<core::JobSnapshot> all;
    for (const auto& [_, job] : jobs) all.push_back(job.snapshot);
    return all;
  });
}

std::optional<core::ToolOutput> FakePromotionRegistry::job_output(const std::string& id) const {
  return jobs_.with([&](const Jobs& jobs) -> std::optional<core::ToolOutput> {
    auto it = jobs.find(id);
    return it == jobs.end() ? std::nullopt : it->second.output;
  });
}

rt::Task<void> FakePromotionRegistry::drive(std::shared_ptr<FakePromotionRegistry> self, std::string id,
                                            rt::Task<core::BackgroundJobOutput> task) {
  core::BackgroundJobOutput done = co_await std::move(task);
  self->jobs_.with([&](Jobs& jobs) {
    Job& job = jobs.at(id);
    const std::int32_t exit_code = done.output.is_error ? 1 : 0;
    job.snapshot.status = core::JobStatus{core::JobStatus::Completed{exit_code, done.timed_out_after_secs}};
    job.output = std::move(done.output);
  });
}

RecordingDeltaApplier::RecordingDeltaApplier(bool fail) : fail_(fail) {}

RecordingDeltaApplier::~RecordingDeltaApplier() = default;

rt::Task<std::expected<std::vector<core::Message>, TurnError>> RecordingDeltaApplier::apply_tool_deltas(
    std::shared_ptr<TurnRunner>, std::vector<core::StateDelta> deltas) {
  applied_.with([&](auto& all) { all.insert(all.end(), deltas.begin(), deltas.end()); });
  if (fail_) co_return std::unexpected(TurnError::event_dispatch_failed());
  co_return std::vector<core::Message>{};
}

std::vector<core::StateDelta> RecordingDeltaApplier::applied() const { return applied_.get(); }

RecordingSpanExporter::RecordingSpanExporter() = default;

RecordingSpanExporter::~RecordingSpanExporter() = default;

void RecordingSpanExporter::export_span(turn_runner::TurnSpanRecord span) {
  spans_.with([&](auto& all) { all.push_back(std::move(span)); });
}

std::vector<turn_runner::TurnSpanRecord> RecordingSpanExporter::spans() const { return spans_.get(); }

std::optional<turn_runner::TurnSpanRecord::Value> span_field(const turn_runner::TurnSpanRecord& span,
                                                             std::string_view field) {
  const auto* slot = span.find(field);
  return slot ? *slot : std::nullopt;
}

const std::string& text_of(const core::ToolOutput& output) { return std::get<0>(output.content.value); }
const std::string& text_of(const core::ToolResult& result) { return std::get<0>(result.content.value); }

ToolRunTest::ToolRunTest()
    : cancel_(watch_sender<std::uint64_t>(0)),
      shutdown_(watch_sender<bool>(false)),
      background_(watch_sender<std::uint64_t>(0)) {}

ToolRunTest::~ToolRunTest() = default;

void ToolRunTest::SetUp() {
  TurnRunnerImplTest::SetUp();
  environment_ = std::make_shared<config::MapEnvironment>();
  prepare(*runner_);
}

void ToolRunTest::fresh_turn() {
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

void ToolRunTest::prepare(turn_runner::TurnRunner& runner) {
  runner.signals.turn_cancel.emplace(cancel_->subscribe());
  runner.signals.shutdown.emplace(shutdown_->subscribe());
  runner.signals.background_request.emplace(background_->subscribe());
  runner.session.environment = environment_;
}

void ToolRunTest::add_tool(std::shared_ptr<core::Tool> tool, std::string name) {
  tools_.insert_or_assign(std::move(name), std::move(tool));
}

std::shared_ptr<TestTool> ToolRunTest::add_test_tool(TestToolOptions options) {
  std::string name = options.name;
  auto tool = std::make_shared<TestTool>(std::move(options));
  add_tool(tool, std::move(name));
  return tool;
}

core::ToolContext ToolRunTest::context_for(const std::string& call_id) const {
  core::ToolContext context(tmp_.path(), {}, app_->services.job_manager, std::string(app_->session_id().as_str()), "main");
  context.environment.env_vars = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", "/root"}};
  context.tool_use_id = call_id;
  context.cancel_signal = std::make_shared<turn_runner::WatchTurnCancelSignal>(cancel_->subscribe());
  return context;
}

void ToolRunTest::add_use(const std::string& id, const std::string& name) {
  uses_.push_back(core::ContentBlock::ToolUse{id, name, {}});
}

rt::Task<ToolRunOutcome> ToolRunTest::call(std::shared_ptr<turn_runner::TurnRunner> runner, std::string name,
                                           std::string id, boost::json::value input) {
  auto registry = std::make_shared<const core::ToolMap>(tools_);
  core::ToolContext context = context_for(id);
  std::optional<allowed_paths::AllowedPathGrantSet> grant = std::move(grant_);
  grant_.reset();
  co_return co_await run_tool_with_settlement(std::move(runner), std::move(name), std::move(id), std::move(context),
                                              std::move(input), std::move(registry), &uses_, &results_, &services_,
                                              std::move(grant), 1);
}

rt::Task<std::optional<TurnResult>> ToolRunTest::batch(std::vector<std::pair<std::string, std::string>> calls) {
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

rt::Instant ToolRunTest::virtual_now() { return virtual_.clock().now(); }

rt::Task<void> ToolRunTest::pause(rt::Duration delay) { co_await rt::sleep(delay); }

rt::Task<void> ToolRunTest::raise_after(rt::Duration delay, std::shared_ptr<rt::watch::Sender<std::uint64_t>> counter) {
  co_await rt::sleep(delay);
  counter->send_modify([](std::uint64_t& v) { ++v; });
}

rt::Task<void> ToolRunTest::shut_down_after(rt::Duration delay, std::shared_ptr<rt::watch::Sender<bool>> shutdown) {
  co_await rt::sleep(delay);
  shutdown->send_replace(true);
}

void ToolRunTest::cancel_now() { cancel_->send_modify([](std::uint64_t& v) { ++v; }); }
void ToolRunTest::shut_down_now() { shutdown_->send_replace(true); }
void ToolRunTest::request_background() { background_->send_modify([](std::uint64_t& v) { ++v; }); }

std::vector<core::DaemonEvent> ToolRunTest::drain_events() {
  std::vector<core::DaemonEvent> all;
  while (auto event = next_event()) all.push_back(std::move(*event));
  return all;
}

std::vector<core::ToolResult> ToolRunTest::flushed_results() const {
  const std::vector<core::Message> messages = memory();
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (const auto* results = std::get_if<core::Message::ToolResult>(&it->value)) return results->results;
  }
  return {};
}

}  // namespace ow::daemon::agent_loop::tool_run::testing
