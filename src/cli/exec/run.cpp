// The run itself: the set-up, the run task raced against Ctrl-C with its grace period, and the
// drain's shutdown merged with the run's result.
#include "cli/exec/run.hpp"

#include <limits>

#include "cli/exec/event_drain.hpp"
#include "cli/exec/prompt_output.hpp"
#include "cli/exec/run_detail.hpp"
#include "daemon/serve/startup_context.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/state/cache_warming_start.hpp"
#include "proc/open_file_limit.hpp"
#include "rt/blocking.hpp"
#include "telemetry/provider.hpp"
#include "rt/rt.hpp"
#include "rt/signal.hpp"

namespace ow::cli::exec {

using namespace std::chrono_literals;

namespace {

using run_detail::advance_generation;
using run_detail::AppPtr;
using run_detail::Result;
using run_detail::RunContext;

constexpr rt::Duration kInterruptGrace = 15s;

// The run's own cache-warming supervisor, so that a long run warms as a daemon does; dropping
// the guard tells the supervisor to stop.
class ExecWarmGuard {
 public:
  explicit ExecWarmGuard(AppPtr app) : app_(std::move(app)), supervisor_(daemon::state::start_cache_warming(*app_)) {}
  ExecWarmGuard(const ExecWarmGuard&) = delete;
  ExecWarmGuard& operator=(const ExecWarmGuard&) = delete;
  ~ExecWarmGuard() { daemon::state::stop_cache_warming(*app_); }

 private:
  AppPtr app_;
  rt::JoinHandle<void> supervisor_;
};

}  // namespace

namespace run_detail {

void advance_generation(const rt::watch::Sender<std::uint64_t>& generation) {
  generation.send_modify([](std::uint64_t& v) {
    if (v != std::numeric_limits<std::uint64_t>::max()) ++v;
  });
}

}  // namespace run_detail

rt::Task<std::expected<ExecOutcome, ExecError>> run_exec(ExecInvocation invocation, WriteFn out,
                                                         std::shared_ptr<SharedWriter> err) {
  (void)proc::raise_open_file_limit();
  auto prompt = assemble_prompt(invocation.prompt, invocation.piped_input);
  if (!prompt) co_return std::unexpected(std::move(prompt.error()));
  auto schema = parse_output_schema(invocation.output_schema_text);
  if (!schema) co_return std::unexpected(std::move(schema.error()));

  auto rc = std::make_shared<RunContext>();
  rc->inv = std::move(invocation);
  rc->schema = std::move(*schema);
  rc->prompt = std::move(*prompt);
  rc->out = std::move(out);
  rc->err = err;
  rc->cancel_generation = std::make_shared<rt::watch::Sender<std::uint64_t>>(rt::watch::channel<std::uint64_t>(0).first);
  if (auto ready = co_await set_up(rc.get()); !ready) {
    // Set-up failures end the run without a drain shutdown; what did start is stopped.
    co_await run_detail::settle_repository_status(rc.get());
    if (rc->drain) {
      AppPtr app = rc->ctx ? rc->ctx->app_state : nullptr;
      auto stopped = co_await shutdown_exec_event_drain(std::move(*rc->drain), [app] {
        if (app) app->events.shutdown_sender->send_replace(true);
      }, rc->extensions.drain_waits);
      (void)stopped;
    }
    co_return std::unexpected(std::move(ready.error()));
  }
  AppPtr app = rc->ctx->app_state;
  std::optional<ExecWarmGuard> warm_guard;
  warm_guard.emplace(app);

  // The interrupt listener exists before the run task starts.
  auto interrupts = rt::listen(rt::Signal::interrupt);
  auto run = rt::spawn(run_task_owned(rc), "exec-run");
  std::optional<Result> run_result;
  bool interrupted = false;
  if (!interrupts) {
    run.abort();
    run_result = Result(std::unexpect, ExecError(ExecError::Kind::EventDrain,
                                                 "failed to listen for exec interrupt: " + interrupts.error().message()));
    interrupted = true;
  } else {
    rt::watch::Receiver<std::uint64_t> sigint = std::move(*interrupts);
    auto run_branch = run.on_join();
    auto signal_branch = sigint.on_changed();
    auto first = co_await rt::select_biased(run_branch, signal_branch);
    if (first.index() == 0) {
      auto& joined = std::get<0>(first);
      run_result = joined ? std::move(*joined) : Result(std::unexpect, ExecError(ExecError::Kind::Turn, joined.error().message));
    } else {
      interrupted = true;
      rc->interrupted.store(true);
      advance_generation(*rc->cancel_generation);
      auto wait_branch = run.on_join();
      auto grace_branch = rt::on_sleep(kInterruptGrace);
      auto second = co_await rt::select_biased(wait_branch, grace_branch);
      if (second.index() == 0) {
        auto& joined = std::get<0>(second);
        run_result = joined ? std::move(*joined) : Result(std::unexpect, ExecError(ExecError::Kind::Turn, joined.error().message));
      } else {
        run.abort();
        run_result = Result(std::unexpect, ExecError(ExecError::Kind::EventDrain,
                                                     "exec interrupt cancellation grace elapsed; active run did not quiesce"));
      }
    }
  }

  warm_guard.reset();
  auto drained = co_await shutdown_exec_event_drain(std::move(*rc->drain), [app] {
    app->events.shutdown_sender->send_replace(true);
  }, rc->extensions.drain_waits);
  rc->drain.reset();
  if (std::shared_ptr<telemetry::Guard> guard = rc->telemetry) {
    // Waits up to 11 s for a collector: off the runtime's workers.
    co_await rt::spawn_blocking([guard] { guard->shutdown(); }, "telemetry-shutdown").join();
    telemetry::set_process_provider(nullptr);
  }
  // The language servers the run started end with it.
  if (app && app->services.lsp_pool) {
    rt::Task<void> stopping = app->services.lsp_pool->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    co_await std::move(stopping);
  }
  // So do the providers' own processes (a Copilot account's CLI).
  if (app) {
    const std::shared_ptr<const daemon::state::ProviderMap> providers = app->models.providers.load();
    for (const auto& [name, provider] : *providers) {
      rt::Task<void> stopping = provider->shutdown();
      co_await std::move(stopping);
    }
  }
  Result merged = std::move(*run_result);
  if (!drained) {
    // After an interrupt the run's own error gives way to the drain's.
    std::optional<ExecError> run_error;
    if (!merged && !interrupted) run_error = merged.error();
    merged = Result(std::unexpect, return_exec_drain_failure(drained.error(), run_error, *err));
  } else if (interrupted && merged) {
    merged = ExecOutcome{rc->session_id, ExecStatus::Interrupted};
  }
  co_return merged;
}

}  // namespace ow::cli::exec
