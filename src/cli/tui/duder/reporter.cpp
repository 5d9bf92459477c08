#include "cli/tui/duder/reporter.hpp"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>

#include "base/log/log.hpp"
#include "cli/tui/state/app_state.hpp"
#include "proc/child.hpp"
#include "rt/blocking.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"

namespace ow::cli::tui::duder {

struct DuderReporterHandle::Shared {
  Shared(DuderEnv e, ReporterOptions& options, rt::watch::Sender<std::optional<Observation>> observations,
         rt::watch::Sender<bool> shutdown)
      : env(std::move(e)),
        clock(options.clock ? options.clock : &rt::current_clock()),
        wall_ms(std::move(options.wall_ms)),
        store(std::move(options.store)),
        command_limit(options.command_limit),
        reservation_budget(options.reservation_budget),
        shutdown_bound(options.shutdown_bound),
        observation_tx(std::move(observations)),
        shutdown_tx(std::move(shutdown)) {}

  DuderEnv env;
  rt::Clock* clock = nullptr;
  std::function<std::uint64_t()> wall_ms;
  std::shared_ptr<SequenceStore> store;
  rt::Duration command_limit, reservation_budget, shutdown_bound;
  rt::watch::Sender<std::optional<Observation>> observation_tx;
  rt::watch::Sender<bool> shutdown_tx;
  std::mutex spawn_lock;
  std::mutex last_mutex;
  std::optional<Observation> last;
  std::mutex worker_mutex;
  std::optional<rt::JoinHandle<void>> worker;
  std::atomic<bool> active{true};
  std::mutex title_mutex;
  std::string title;

  void forget_last_observation() {
    std::lock_guard lock(last_mutex);
    last.reset();
  }
};

namespace {

using Shared = DuderReporterHandle::Shared;

std::string_view blocked_label(core::InterrogativeType type) {
  using T = core::InterrogativeType;
  switch (type) {
    case T::permission:
    case T::capability: return "permission request";
    case T::confirmation:
    case T::clarification: return "waiting for answer";
    case T::plan_handoff: return "plan review";
    case T::goal_proposal: return "goal approval";
  }
  return "waiting for answer";
}

rt::Task<void> worker(std::shared_ptr<Shared> s, rt::watch::Receiver<std::optional<Observation>> observations,
                      rt::watch::Receiver<bool> shutdown) {
  std::optional<std::pair<AgentState, std::string>> last_agent;
  std::optional<std::pair<std::string, std::string>> last_metadata;
  for (;;) {
    if (shutdown.borrow()) break;
    auto woke = co_await rt::select_biased(shutdown.on_changed(), observations.on_changed());
    if (woke.index() == 0) {
      if (!std::get<0>(woke)) break;
      continue;
    }
    if (!std::get<1>(woke)) break;
    const std::optional<Observation> seen = observations.borrow_and_update();
    if (!seen) continue;
    std::pair<AgentState, std::string> agent{seen->state, seen->session_id};
    if (agent != last_agent && s->active.load()) {
      const std::optional<std::uint64_t> seq = co_await reserve_async(*s, &shutdown);
      if (seq && s->active.load()) {
        std::vector<std::string> args = build_command_spec(s->env, AgentReport{seen->session_id, seen->state, *seq});
        const bool ok = co_await run_command(*s, std::move(args), false, &shutdown);
        if (ok) {
          last_agent = std::move(agent);
        } else {
          last_agent.reset();
          s->forget_last_observation();
        }
      }
    }
    if (shutdown.borrow()) break;
    std::pair<std::string, std::string> metadata{seen->model, seen->facet};
    if (metadata != last_metadata && s->active.load()) {
      std::vector<std::string> args = build_command_spec(s->env, MetadataReport{seen->model, seen->facet});
      const bool ok = co_await run_command(*s, std::move(args), false, &shutdown);
      if (ok) {
        last_metadata = std::move(metadata);
      } else {
        last_metadata.reset();
        s->forget_last_observation();
      }
    }
  }
  // The final release: attempted once per reporter, even when nothing could be reported.
  if (const std::optional<std::uint64_t> seq = co_await reserve_async(*s, nullptr)) {
    std::vector<std::string> args = build_command_spec(s->env, Release{*seq});
    (void)co_await run_command(*s, std::move(args), true, nullptr);
  }
}

}  // namespace

std::string_view AgentState::word() const {
  switch (kind) {
    case Kind::working: return "working";
    case Kind::idle: return "idle";
    case Kind::blocked: return "blocked";
  }
  return "idle";
}

Observation observe_state(const AppState& state) {
  Observation o;
  if (state.pending_interrogative) {
    o.state.kind = AgentState::Kind::blocked;
    o.state.label = ask_questions(*state.pending_interrogative) ? "waiting for answer"
                                                                 : std::string(blocked_label(state.pending_interrogative->type));
  } else if (state.interrogative_takeover) {
    o.state = {AgentState::Kind::blocked, "waiting for answer"};
  } else if (state.prompt_busy || state.local_shell_pending || state.local_shell_pending_alt ||
             state.session_is_working()) {
    o.state.kind = AgentState::Kind::working;
  }
  o.session_id = state.session_id.as_str();
  o.model = state.active_model;
  o.facet = state.active_facet.value_or("");
  return o;
}

std::vector<std::string> build_command_spec(const DuderEnv& env, const ReporterCommand& command) {
  return std::visit(
      [&](const auto& c) -> std::vector<std::string> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, AgentReport>) {
          std::vector<std::string> args = {"pane",    "report-agent", env.pane_id, "--source", "ostrawind",
                                           "--agent", "ostrawind",    "--state",   std::string(c.state.word())};
          if (c.state.kind == AgentState::Kind::blocked) {
            args.emplace_back("--message");
            args.push_back(c.state.label);
          }
          for (std::string a : {std::string("--seq"), std::to_string(c.seq), std::string("--agent-session-id"),
                                c.session_id, std::string("--"), std::string("ostrawind"), std::string("continue"),
                                c.session_id})
            args.push_back(std::move(a));
          return args;
        } else if constexpr (std::is_same_v<C, MetadataReport>) {
          return {"pane",    "report-metadata", env.pane_id,         "--source", "ostrawind:display",
                  "--agent", "ostrawind",       "--token",           "model=" + c.model,
                  "--token", "facet=" + c.facet};
        } else {
          return {"pane", "release-agent", env.pane_id, "--source", "ostrawind", "--agent", "ostrawind",
                  "--seq", std::to_string(c.seq)};
        }
      },
      command);
}

std::uint64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() <= 0) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::duration<long double, std::milli>>(since).count();
  if (ms >= static_cast<long double>(std::numeric_limits<std::uint64_t>::max()))
    return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

rt::Task<std::optional<std::uint64_t>> reserve_async(Shared& s, rt::watch::Receiver<bool>* shutdown) {
  const std::uint64_t minimum = s.wall_ms();
  std::shared_ptr<SequenceStore> store = s.store;
  auto job = rt::spawn_blocking([store, minimum] { return store->reserve(minimum); }, "duder-sequence");
  const rt::Instant deadline = s.clock->now() + s.reservation_budget;
  std::optional<rt::JoinResult<std::expected<std::uint64_t, std::string>>> done;
  while (!done) {
    if (shutdown) {
      auto woke = co_await rt::select_biased(job.on_join(), rt::on_deadline(*s.clock, deadline), shutdown->on_changed());
      if (woke.index() == 2) {
        if (!std::get<2>(woke) || shutdown->borrow()) co_return std::nullopt;
        shutdown = nullptr;
        continue;
      }
      if (woke.index() == 1) break;
      done.emplace(std::move(std::get<0>(woke)));
    } else {
      auto woke = co_await rt::select_biased(job.on_join(), rt::on_deadline(*s.clock, deadline));
      if (woke.index() == 1) break;
      done.emplace(std::move(std::get<0>(woke)));
    }
  }
  if (!done) {
    OW_LOG_DEBUG(kLogTarget, "duder sequence reservation exceeded its budget; report skipped");
    co_return std::nullopt;
  }
  if (!*done) {
    OW_LOG_DEBUG(kLogTarget, "duder sequence reservation task failed; report skipped",
                 {"error", done->error().is_panic() ? done->error().message : std::string("cancelled")});
    co_return std::nullopt;
  }
  if (!**done) {
    OW_LOG_DEBUG(kLogTarget, "duder sequence reservation failed; report skipped", {"error", (*done)->error()});
    co_return std::nullopt;
  }
  co_return ***done;
}

rt::Task<bool> run_command(Shared& s, std::vector<std::string> args, bool forced, rt::watch::Receiver<bool>* shutdown) {
  proc::SpawnOptions options;
  options.program = s.env.bin_path;
  options.args = std::move(args);
  options.stdin_mode = proc::Stdio::null;
  options.stdout_mode = proc::Stdio::null;
  options.stderr_mode = proc::Stdio::null;
  std::optional<proc::Child> child;
  {
    std::lock_guard lock(s.spawn_lock);
    if (!forced && !s.active.load()) co_return false;
    auto started = proc::spawn(options);
    if (!started) {
      OW_LOG_DEBUG(kLogTarget, "could not start duder command", {"error", started.error().display()});
      co_return false;
    }
    child.emplace(std::move(*started));
  }
  auto waiting = rt::spawn(child->wait(), "duder-command-wait");
  rt::AbortOnDrop guard(waiting.abort_handle());
  const rt::Instant deadline = s.clock->now() + s.command_limit;
  bool timed_out = false;
  std::optional<rt::JoinResult<std::expected<proc::ExitStatus, proc::SysError>>> exited;
  if (shutdown) {
    auto woke = co_await rt::select_biased(waiting.on_join(), rt::on_deadline(*s.clock, deadline), shutdown->on_changed());
    if (woke.index() == 0) exited.emplace(std::move(std::get<0>(woke)));
    timed_out = woke.index() == 1;
  } else {
    auto woke = co_await rt::select_biased(waiting.on_join(), rt::on_deadline(*s.clock, deadline));
    if (woke.index() == 0) exited.emplace(std::move(std::get<0>(woke)));
    timed_out = woke.index() == 1;
  }
  if (!exited) {
    if (timed_out) OW_LOG_DEBUG(kLogTarget, "duder command timed out");
    waiting.abort();
    (void)co_await waiting.join();
    (void)child->signal_group(SIGKILL);
    (void)co_await child->wait();
    co_return false;
  }
  if (!*exited || !**exited) {
    const std::string error = !*exited ? std::string(exited->error().is_panic() ? exited->error().message : "cancelled")
                                       : (*exited)->error().display();
    OW_LOG_DEBUG(kLogTarget, "duder command wait failed", {"error", error});
    co_return false;
  }
  if (!(*exited)->value().success()) {
    OW_LOG_DEBUG(kLogTarget, "duder command exited unsuccessfully", {"status", (*exited)->value().display()});
    co_return false;
  }
  co_return true;
}

DuderReporterHandle DuderReporterHandle::start(DuderEnv env, const std::filesystem::path& root) {
  ReporterOptions options;
  options.store = std::make_shared<FileSequenceStore>(root, env.pane_id);
  return start(std::move(env), std::move(options));
}

DuderReporterHandle DuderReporterHandle::start(DuderEnv env, ReporterOptions options) {
  auto [observation_tx, observation_rx] = rt::watch::channel<std::optional<Observation>>(std::nullopt);
  auto [shutdown_tx, shutdown_rx] = rt::watch::channel<bool>(false);
  auto shared = std::make_shared<Shared>(std::move(env), options, std::move(observation_tx), std::move(shutdown_tx));
  auto handle = rt::spawn(worker(shared, std::move(observation_rx), std::move(shutdown_rx)), "duder-reporter");
  {
    std::lock_guard lock(shared->worker_mutex);
    shared->worker.emplace(std::move(handle));
  }
  return DuderReporterHandle(std::move(shared));
}

void DuderReporterHandle::observe(const AppState& state) const {
  if (!shared_->active.load(std::memory_order_relaxed)) return;
  observe(observe_state(state));
}

void DuderReporterHandle::observe(Observation observation) const {
  if (!shared_->active.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(shared_->last_mutex);
  if (shared_->last == observation) return;
  shared_->last = observation;
  (void)shared_->observation_tx.send_replace(std::move(observation));
}

rt::Task<void> DuderReporterHandle::shutdown() const {
  std::shared_ptr<Shared> s = shared_;
  bool was_active = false;
  {
    std::lock_guard lock(s->spawn_lock);
    was_active = s->active.exchange(false);
  }
  if (was_active) {
    (void)s->observation_tx.send_replace(std::nullopt);
    (void)s->shutdown_tx.send_replace(true);
  }
  std::optional<rt::JoinHandle<void>> worker_handle;
  {
    std::lock_guard lock(s->worker_mutex);
    worker_handle = std::exchange(s->worker, std::nullopt);
  }
  if (!worker_handle) co_return;
  auto woke = co_await rt::select_biased(worker_handle->on_join(),
                                         rt::on_deadline(*s->clock, s->clock->now() + s->shutdown_bound));
  if (woke.index() == 1) {
    worker_handle->abort();
    (void)co_await worker_handle->join();
    OW_LOG_DEBUG(kLogTarget, "duder reporter worker exceeded shutdown bound");
  }
}

void DuderReporterHandle::report_title(std::string_view title) const {
  std::lock_guard lock(shared_->title_mutex);
  shared_->title = title;
  OW_LOG_DEBUG(kLogTarget, "duder reporter keeps the live title", {"title", shared_->title});
}

bool DuderReporterHandle::active() const { return shared_->active.load(); }

}  // namespace ow::cli::tui::duder
