#include "daemon/cache_warming/supervisor.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "base/log/log.hpp"
#include "core/event/daemon_event.hpp"
#include "daemon/jobs/job_registry.hpp"
#include "providers/provider.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"

namespace ow::daemon::cache_warming {

using namespace std::chrono_literals;

namespace {

constexpr rt::Duration kLongestWait = 3600s;
constexpr rt::Duration kWarmDeadline = 60s;
constexpr std::uint32_t kTransientFailuresBeforePause = 3;

using Policy = config::CacheWarmingPolicy;

struct WarmCapture {
  std::shared_ptr<const providers::TurnRequest> request;
  std::shared_ptr<providers::Provider> provider;
  std::uint64_t generation = 0;
};

struct InFlightWarm {
  rt::AbortHandle abort;
  WarmScope scope;
  std::uint64_t spawn_id = 0;
};

struct WarmCompletion {
  WarmScope scope;
  std::uint64_t spawn_id = 0;
  std::uint64_t generation = 0;
  providers::WarmOutcome result;
};

template <class T>
void saturating_increment(T& n) {
  if (n != std::numeric_limits<T>::max()) ++n;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string_view pause_reason_text(core::CacheWarmingPauseReasonV1 reason) {
  using R = core::CacheWarmingPauseReasonV1;
  switch (reason) {
    case R::refresh_limit_reached: return "refresh_limit_reached";
    case R::cache_miss: return "cache_miss";
    case R::consecutive_warm_failures: return "consecutive_warm_failures";
    case R::permanent_warm_error: return "permanent_warm_error";
    case R::unknown: break;
  }
  return "unknown";
}

base::log::Field count_field(std::string_view name, const std::optional<std::uint32_t>& count) {
  if (count) return base::log::Field(name, *count);
  return base::log::Field(name, "None");
}

rt::Task<providers::WarmOutcome> call_warm(std::shared_ptr<providers::Provider> provider,
                                           std::shared_ptr<const providers::TurnRequest> request) {
  co_return co_await provider->warm_prompt_cache(std::move(request));
}

// One warm request under its deadline; a panic of the provider's code becomes a failed result.
// An aborted warm sends nothing.
rt::Task<void> execute_warm(WarmScope scope, std::uint64_t spawn_id, std::uint64_t generation,
                            std::shared_ptr<const providers::TurnRequest> request,
                            std::shared_ptr<providers::Provider> provider, rt::mpsc::Sender<WarmCompletion> done,
                            std::shared_ptr<rt::Clock> clock) {
  rt::JoinHandle<providers::WarmOutcome> call = rt::spawn(call_warm(std::move(provider), std::move(request)), "cache-warm-call");
  rt::AbortOnDrop stop_call(call.abort_handle());
  rt::Deadline deadline = rt::on_sleep(*clock, kWarmDeadline);
  auto on_call = call.on_join();
  auto won = co_await rt::select_biased(on_call, deadline);
  providers::WarmOutcome result;
  if (won.index() == 1) {
    result = std::unexpected(core::ProviderError{
        core::ProviderError::Transport{"warm deadline exceeded", core::TransportKind::timeout, std::nullopt}});
  } else {
    stop_call.release();
    rt::JoinResult<providers::WarmOutcome> joined = std::move(std::get<0>(won));
    if (joined) {
      result = std::move(*joined);
    } else {
      if (joined.error().is_panic()) {
        OW_LOG_WARN(kCacheWarmingTarget, "cache warm provider panicked", {"panic", debug_quoted(joined.error().message)});
      } else {
        OW_LOG_WARN(kCacheWarmingTarget, "cache warm provider panicked", {"panic", true});
      }
      result = std::unexpected(core::ProviderError{
          core::ProviderError::Other{"cache_warming_panic", "cache warm provider panicked"}});
    }
  }
  WarmCompletion completion{std::move(scope), spawn_id, generation, std::move(result)};
  (void)co_await done.send(std::move(completion));
}

class Supervisor {
 public:
  explicit Supervisor(WarmSupervisorInputs in)
      : commands_(std::move(in.commands)),
        clock_(std::move(in.clock)),
        jobs_(std::move(in.jobs)),
        events_(std::move(in.events)),
        intervals_(in.config.intervals),
        max_refreshes_(in.config.max_refreshes),
        max_refreshes_subagent_(in.config.max_refreshes_subagent),
        refresh_limit_enabled_(in.config.refresh_limit_enabled),
        policy_(in.config.policy) {
    if (!intervals_) intervals_ = std::make_shared<const IntervalMap>();
  }

  static rt::Task<void> run(std::shared_ptr<Supervisor> self) {
    // Named halves, not a structured binding: gcc 12 does not keep a binding's hidden object
    // alive across a coroutine's suspensions.
    auto completions = rt::mpsc::channel<WarmCompletion>(1);
    rt::mpsc::Sender<WarmCompletion> done_tx = std::move(completions.first);
    rt::mpsc::Receiver<WarmCompletion> done_rx = std::move(completions.second);
    for (;;) {
      rt::Duration wait = kLongestWait;
      WarmDecision decision = self->decide();
      if (decision.warm) {
        self->spawn_warm(*decision.warm, done_tx);
      } else if (decision.wait) {
        wait = *decision.wait;
      }
      rt::Deadline deadline = rt::on_sleep(*self->clock_, wait);
      auto on_command = self->commands_.on_recv();
      auto on_done = done_rx.on_recv();
      auto won = co_await rt::select_biased(on_command, on_done, deadline);
      if (won.index() == 0) {
        std::optional<WarmCommand> command = std::move(std::get<0>(won));
        if (!command || std::holds_alternative<WarmCommand::Shutdown>(command->v)) {
          self->abort_in_flight();
          co_return;
        }
        self->handle(std::move(*command));
      } else if (won.index() == 1) {
        std::optional<WarmCompletion> completion = std::move(std::get<1>(won));
        if (completion) co_await finish_warm(self, std::move(*completion));
      }
    }
  }

 private:
  std::vector<core::JobSnapshot> job_snapshots() const { return jobs_ ? jobs_() : std::vector<core::JobSnapshot>{}; }

  WarmDecision decide() const {
    std::optional<std::vector<core::JobSnapshot>> jobs;
    ScopePredicate owns = [&](const WarmScope& scope) {
      if (!jobs) jobs = job_snapshots();
      return conversation_owns_active_finite_jobs(scope, *jobs);
    };
    ScopePredicate has_capture = [&](const WarmScope& scope) { return captures_.contains(scope); };
    return next_warm_decision_with_candidates(entries_, policy_, owns, in_flight_ ? &in_flight_->scope : nullptr,
                                              clock_->now(), cursor_, has_capture);
  }

  void spawn_warm(const WarmScope& scope, const rt::mpsc::Sender<WarmCompletion>& done) {
    auto capture = captures_.find(scope);
    if (capture == captures_.end()) return;
    saturating_increment(spawn_sequence_);
    entries_[scope].last_warm_started = clock_->now();
    cursor_ = scope;
    rt::JoinHandle<void> task =
        rt::spawn(execute_warm(scope, spawn_sequence_, capture->second.generation, capture->second.request,
                               capture->second.provider, done, clock_),
                  "cache-warm");
    in_flight_ = InFlightWarm{task.abort_handle(), scope, spawn_sequence_};
  }

  void cancel_in_flight_if(const std::function<bool(const InFlightWarm&)>& predicate) {
    if (!in_flight_ || !predicate(*in_flight_)) return;
    in_flight_->abort.abort();
    OW_LOG_DEBUG(kCacheWarmingTarget, "in-flight warm cancelled", {"scope", in_flight_->scope.debug()});
    in_flight_.reset();
  }
  void cancel_in_flight_for(const WarmScope& scope) {
    cancel_in_flight_if([&](const InFlightWarm& warm) { return warm.scope == scope; });
  }
  void abort_in_flight() {
    cancel_in_flight_if([](const InFlightWarm&) { return true; });
  }

  static WarmEntry fresh_entry(std::optional<config::CacheWarmingInterval> interval, rt::Instant last_activity) {
    WarmEntry entry;
    entry.interval = interval;
    entry.last_activity = last_activity;
    return entry;
  }

  void handle(WarmCommand command) {
    using C = WarmCommand;
    if (auto* capture = std::get_if<C::Capture>(&command.v)) return on_capture(std::move(*capture));
    if (auto* started = std::get_if<C::AttemptStarted>(&command.v)) {
      cancel_in_flight_for(started->scope);
      captures_.erase(started->scope);
      WarmEntry& entry = entries_.try_emplace(started->scope).first->second;
      entry.attempt_in_progress = true;
      entry.last_activity = clock_->now();
      return;
    }
    if (auto* ended = std::get_if<C::AttemptEnded>(&command.v)) {
      if (auto it = entries_.find(ended->scope); it != entries_.end()) {
        it->second.attempt_in_progress = false;
        it->second.last_activity = clock_->now();
      }
      return;
    }
    if (auto* reg = std::get_if<C::RegisterSubagent>(&command.v)) {
      registered_.insert(reg->scope);
      return;
    }
    if (auto* unreg = std::get_if<C::UnregisterSubagent>(&command.v)) {
      registered_.erase(unreg->scope);
      entries_.erase(unreg->scope);
      captures_.erase(unreg->scope);
      cancel_in_flight_for(unreg->scope);
      return;
    }
    if (auto* forget = std::get_if<C::Forget>(&command.v)) {
      cancel_in_flight_for(forget->scope);
      captures_.erase(forget->scope);
      return;
    }
    if (auto* changed = std::get_if<C::ConfigChanged>(&command.v)) {
      intervals_ = changed->intervals ? changed->intervals : std::make_shared<const IntervalMap>();
      max_refreshes_ = changed->max_refreshes;
      max_refreshes_subagent_ = changed->max_refreshes_subagent;
      refresh_limit_enabled_ = changed->refresh_limit_enabled;
      policy_ = changed->policy;
      captures_.clear();
      abort_in_flight();
      for (auto& [scope, entry] : entries_) entry.interval.reset();
      return;
    }
    if (std::holds_alternative<C::JobsChanged>(command.v)) {
      if (policy_ != Policy::when_waiting || !in_flight_) return;
      const std::vector<core::JobSnapshot> jobs = job_snapshots();
      cancel_in_flight_if(
          [&](const InFlightWarm& warm) { return !conversation_owns_active_finite_jobs(warm.scope, jobs); });
    }
  }

  void on_capture(WarmCommand::Capture capture) {
    const std::string model = capture.request ? capture.request->model.name : std::string();
    auto interval = intervals_->find(model);
    if (interval == intervals_->end() || !interval->second.is_enabled()) {
      captures_.erase(capture.scope);
      entries_.insert_or_assign(capture.scope, fresh_entry(std::nullopt, capture.attempt_started_at));
      return;
    }
    if (!capture.scope.is_main() && !registered_.contains(capture.scope)) return;
    saturating_increment(capture_sequence_);
    entries_.insert_or_assign(capture.scope, fresh_entry(interval->second, capture.attempt_started_at));
    captures_.insert_or_assign(capture.scope,
                               WarmCapture{std::move(capture.request), std::move(capture.provider), capture_sequence_});
  }

  static rt::Task<void> finish_warm(std::shared_ptr<Supervisor> self, WarmCompletion completion) {
    if (!self->in_flight_ || self->in_flight_->spawn_id != completion.spawn_id) {
      OW_LOG_DEBUG(kCacheWarmingTarget, "discarding stale warm completion for an untracked task",
                   {"scope", completion.scope.debug()}, {"spawn_id", completion.spawn_id});
      co_return;
    }
    self->in_flight_.reset();
    auto capture = self->captures_.find(completion.scope);
    if (capture == self->captures_.end() || capture->second.generation != completion.generation) {
      OW_LOG_DEBUG(kCacheWarmingTarget, "discarding stale warm completion", {"scope", completion.scope.debug()});
      co_return;
    }
    const std::string model = capture->second.request ? capture->second.request->model.name : std::string();
    WarmEntry& entry = self->entries_[completion.scope];
    std::uint64_t duration_ms = 0;
    if (entry.last_warm_started) {
      const auto elapsed = self->clock_->now() - *entry.last_warm_started;
      if (elapsed.count() > 0)
        duration_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    }

    core::DaemonEvent::CacheWarmResultV1 result;
    result.model = model;
    result.duration_ms = duration_ms;
    if (!completion.scope.is_main()) result.subagent_handle = *completion.scope.handle();
    if (completion.result) {
      result.outcome = core::CacheWarmOutcomeV1::completed;
      result.input_tokens = completion.result->input_tokens;
      result.cached_tokens = completion.result->cached_tokens;
      result.cache_write_tokens = completion.result->cache_write_tokens;
      result.output_tokens = completion.result->output_tokens;
    } else {
      result.outcome = core::CacheWarmOutcomeV1::failed;
      result.error_category = std::string(warm_failure_category(completion.result.error()));
    }
    OW_LOG_INFO(kCacheWarmingTarget, "cache warm attempt finished", {"scope", completion.scope.debug()}, {"model", model},
                {"outcome", completion.result ? "completed" : "failed"}, {"duration_ms", duration_ms},
                count_field("input_tokens", result.input_tokens), count_field("cached_tokens", result.cached_tokens),
                count_field("cache_write_tokens", result.cache_write_tokens),
                count_field("output_tokens", result.output_tokens),
                {"error_category", result.error_category.value_or("None")});

    std::optional<core::CacheWarmingPauseReasonV1> pause;
    if (completion.result) {
      if (self->refresh_limit_enabled_) {
        saturating_increment(entry.refreshes_completed);
        const std::uint32_t limit = completion.scope.is_main() ? self->max_refreshes_ : self->max_refreshes_subagent_;
        if (completion.result->cached_tokens == std::optional<std::uint32_t>(0)) {
          pause = core::CacheWarmingPauseReasonV1::cache_miss;
        } else if (entry.refreshes_completed >= limit) {
          pause = core::CacheWarmingPauseReasonV1::refresh_limit_reached;
        }
        if (pause) entry.paused = true;
      }
      entry.consecutive_failures = 0;
    } else {
      const std::string_view category = *result.error_category;
      const bool permanent = category == "auth" || category == "unsupported";
      saturating_increment(entry.consecutive_failures);
      if ((permanent || entry.consecutive_failures >= kTransientFailuresBeforePause) && !entry.failure_paused) {
        entry.failure_paused = true;
        pause = permanent ? core::CacheWarmingPauseReasonV1::permanent_warm_error
                          : core::CacheWarmingPauseReasonV1::consecutive_warm_failures;
      }
    }
    const std::uint32_t refreshes = entry.refreshes_completed;
    const WarmScope scope = completion.scope;
    core::DaemonEvent result_event(rl::Box<core::DaemonEvent::CacheWarmResultV1>(std::move(result)));
    (void)co_await self->events_.send(std::move(result_event));
    if (!pause) co_return;
    self->captures_.erase(scope);
    OW_LOG_INFO(kCacheWarmingTarget, "cache warming paused", {"scope", scope.debug()}, {"model", model},
                {"reason", pause_reason_text(*pause)}, {"refreshes_completed", refreshes});
    core::DaemonEvent::CacheWarmingPausedV1 paused{model, std::nullopt, *pause, refreshes};
    if (!scope.is_main()) paused.subagent_handle = *scope.handle();
    core::DaemonEvent paused_event(std::move(paused));
    (void)co_await self->events_.send(std::move(paused_event));
  }

  rt::mpsc::Receiver<WarmCommand> commands_;
  std::shared_ptr<rt::Clock> clock_;
  JobSnapshotSource jobs_;
  dispatch::EventSender events_;
  std::shared_ptr<const IntervalMap> intervals_;
  std::uint32_t max_refreshes_;
  std::uint32_t max_refreshes_subagent_;
  bool refresh_limit_enabled_;
  Policy policy_;
  std::set<WarmScope> registered_;
  std::map<WarmScope, WarmEntry> entries_;
  std::map<WarmScope, WarmCapture> captures_;
  std::uint64_t capture_sequence_ = 0;
  std::uint64_t spawn_sequence_ = 0;
  WarmScope cursor_ = WarmScope::main();
  std::optional<InFlightWarm> in_flight_;
};

// Each change of the job registry becomes one `JobsChanged`; ends with the registry's notifier
// or with the supervisor.
rt::Task<void> forward_job_changes(rt::watch::Receiver<std::uint64_t> revisions, WarmSupervisorHandle handle) {
  for (;;) {
    auto on_closed = handle.on_closed();
    auto on_changed = revisions.on_changed();
    auto won = co_await rt::select_biased(on_closed, on_changed);
    if (won.index() == 0) co_return;
    if (!std::get<1>(won)) co_return;
    handle.send(WarmCommand{WarmCommand::JobsChanged{}});
  }
}

std::shared_ptr<rt::Clock> supervisor_clock() {
  if (rt::Runtime* runtime = rt::Runtime::current()) return runtime->clock_ptr();
  return rt::system_clock();
}

}  // namespace

WarmDecision next_warm_decision_with_candidates(const std::map<WarmScope, WarmEntry>& entries, Policy policy,
                                                const ScopePredicate& owns_jobs, const WarmScope* in_flight,
                                                rt::Instant now, const WarmScope& cursor,
                                                const ScopePredicate& has_capture) {
  if (in_flight || policy == Policy::never) return WarmDecision{};
  if (entries.empty()) return WarmDecision{};
  std::vector<const std::pair<const WarmScope, WarmEntry>*> scopes;
  scopes.reserve(entries.size());
  for (const auto& item : entries) scopes.push_back(&item);
  std::size_t start = 0;
  while (start < scopes.size() && scopes[start]->first < cursor) ++start;
  if (start == scopes.size()) start = 0;
  std::optional<rt::Duration> soonest;
  for (std::size_t i = 0; i < scopes.size(); ++i) {
    const auto& [scope, entry] = *scopes[(start + i) % scopes.size()];
    if (!has_capture(scope) || entry.paused || entry.failure_paused) continue;
    if (!entry.interval || !entry.interval->is_enabled() || entry.attempt_in_progress) continue;
    if (policy == Policy::when_waiting && !owns_jobs(scope)) continue;
    const rt::Instant reference = entry.last_warm_started.value_or(entry.last_activity);
    const rt::Duration elapsed = now > reference ? now - reference : rt::Duration::zero();
    const rt::Duration interval = std::chrono::seconds(*entry.interval->interval_secs());
    if (elapsed >= interval) return WarmDecision{scope, std::nullopt};
    const rt::Duration remaining = interval - elapsed;
    if (!soonest || remaining < *soonest) soonest = remaining;
  }
  return WarmDecision{std::nullopt, soonest};
}

bool conversation_owns_active_finite_jobs(const WarmScope& scope, std::span<const core::JobSnapshot> jobs) {
  return std::any_of(jobs.begin(), jobs.end(), [&](const core::JobSnapshot& job) {
    const bool parent_matches = scope.is_main() ? !job.parent.has_value()
                                                : job.parent.has_value() && job.parent->handle() == *scope.handle();
    if (!parent_matches) return false;
    if (job.kind.known() == core::KnownJobKind::Service) return false;
    return std::holds_alternative<core::JobStatus::Reserved>(job.status.v) ||
           std::holds_alternative<core::JobStatus::Running>(job.status.v);
  });
}

std::string_view warm_failure_category(const core::ProviderError& error) {
  using E = core::ProviderError;
  if (std::holds_alternative<E::RateLimited>(error.v)) return "rate_limited";
  if (std::holds_alternative<E::AuthFailed>(error.v) || std::holds_alternative<E::LoginRequired>(error.v)) return "auth";
  if (std::holds_alternative<E::ModelNotFound>(error.v)) return "model_not_found";
  if (std::holds_alternative<E::AccountModelMismatch>(error.v)) return "account_model_mismatch";
  if (std::holds_alternative<E::ContextTooLarge>(error.v)) return "context_too_large";
  if (std::holds_alternative<E::InstructionsTooLarge>(error.v)) return "instructions_too_large";
  if (const auto* transport = std::get_if<E::Transport>(&error.v)) {
    if (transport->kind == core::TransportKind::timeout) return "timeout";
    if (transport->kind == core::TransportKind::tls_error) return "tls";
    return "transport";
  }
  if (std::holds_alternative<E::ProtocolMalformed>(error.v)) return "protocol_malformed";
  if (const auto* other = std::get_if<E::Other>(&error.v)) {
    if (other->code == "cache_warming_unsupported") return "unsupported";
    if (other->code == "cache_warming_panic") return "cache_warming_panic";
  }
  return "other";
}

rt::Task<void> run_warm_supervisor(WarmSupervisorInputs inputs) {
  return Supervisor::run(std::make_shared<Supervisor>(std::move(inputs)));
}

rt::JoinHandle<void> spawn_warm_supervisor(const WarmSupervisorHandle& handle, const CacheWarmingRuntimeConfig& config,
                                           std::shared_ptr<jobs::JobRegistry> registry, dispatch::EventSender events) {
  JobSnapshotSource jobs;
  if (registry) {
    rt::spawn(forward_job_changes(registry->subscribe_jobs_revision(), handle), "cache-warming-jobs");
    std::weak_ptr<jobs::JobRegistry> weak = registry;
    jobs = [weak] {
      if (auto live = weak.lock()) return live->snapshots();
      return std::vector<core::JobSnapshot>{};
    };
  }
  std::optional<rt::mpsc::Receiver<WarmCommand>> receiver = handle.take_receiver();
  if (!receiver) {
    // A supervisor already runs on this handle: this one sees a closed channel and ends.
    auto channel = rt::mpsc::unbounded_channel<WarmCommand>();
    receiver.emplace(std::move(channel.second));
  }
  WarmSupervisorInputs inputs{std::move(*receiver), config, supervisor_clock(), std::move(jobs),
                              std::move(events)};
  return rt::spawn(run_warm_supervisor(std::move(inputs)), "cache-warming-supervisor");
}

}  // namespace ow::daemon::cache_warming
