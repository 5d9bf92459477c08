// The prompt-cache warming supervisor: one task per daemon process that owns all warming
// bookkeeping, decides which conversation to warm next, replays its captured request through
// the provider's warm operation (at most one at a time, under a deadline and a panic guard),
// reports each result and pauses a conversation after a refresh limit, a cache miss, repeated
// failures or a permanent failure. Everything else only sends it commands.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/error/provider_error.hpp"
#include "core/tool/job_snapshot.hpp"
#include "daemon/cache_warming/warm_command.hpp"
#include "daemon/dispatch/scoped_event_sender.hpp"
#include "rt/task.hpp"

namespace ow::daemon::jobs {
class JobRegistry;
}

namespace ow::daemon::cache_warming {

inline constexpr std::string_view kCacheWarmingTarget = "daemon.cache_warming";

struct WarmEntry {
  std::optional<config::CacheWarmingInterval> interval;   // absent: not warmable
  rt::Instant last_activity{};
  std::optional<rt::Instant> last_warm_started;
  std::uint32_t refreshes_completed = 0;
  std::uint32_t consecutive_failures = 0;
  bool attempt_in_progress = false;
  bool paused = false;
  bool failure_paused = false;
};

struct WarmDecision {
  std::optional<WarmScope> warm;   // set: warm this scope now
  std::optional<rt::Duration> wait;   // otherwise: wait this long, or until a command
};

using ScopePredicate = std::function<bool(const WarmScope&)>;

// Which conversation to warm now, or how long to wait. Scopes are visited once, cyclically,
// from the first one not before `cursor`.
WarmDecision next_warm_decision_with_candidates(const std::map<WarmScope, WarmEntry>& entries,
                                                config::CacheWarmingPolicy policy, const ScopePredicate& owns_jobs,
                                                const WarmScope* in_flight, rt::Instant now, const WarmScope& cursor,
                                                const ScopePredicate& has_capture);

// A job of the conversation (no parent for Main, the sub-agent as parent otherwise) that is
// not a service and is reserved or running.
bool conversation_owns_active_finite_jobs(const WarmScope& scope, std::span<const core::JobSnapshot> jobs);

// The bounded category a failed warm reports.
std::string_view warm_failure_category(const core::ProviderError& error);

using JobSnapshotSource = std::function<std::vector<core::JobSnapshot>()>;

struct WarmSupervisorInputs {
  rt::mpsc::Receiver<WarmCommand> commands;
  CacheWarmingRuntimeConfig config;
  std::shared_ptr<rt::Clock> clock;
  JobSnapshotSource jobs;
  dispatch::EventSender events;
};

// Runs until `Shutdown` or until every command sender is gone.
rt::Task<void> run_warm_supervisor(WarmSupervisorInputs inputs);

// Takes the handle's receiver (a second supervisor gets a closed channel and ends at once),
// starts the forwarder that turns job registry changes into `JobsChanged`, and spawns the
// supervisor on the current runtime with its clock.
rt::JoinHandle<void> spawn_warm_supervisor(const WarmSupervisorHandle& handle, const CacheWarmingRuntimeConfig& config,
                                           std::shared_ptr<jobs::JobRegistry> registry, dispatch::EventSender events);

}  // namespace ow::daemon::cache_warming
