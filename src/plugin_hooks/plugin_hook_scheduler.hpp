// The hook lanes of WebAssembly plugins. A plugin handles a built-in hook event by exporting
// "ostrawind_hook_{event}"; the scheduler keeps the validated set of such events of every active
// plugin (its hook surface), gives each plugin one lane through which all of its hook calls pass
// and reports the health of every lane. Calls of awaited events (blocking calls) own the lane
// one at a time, in arrival order; calls of fire-and-forget events are acknowledged at once and
// queued, a detached drain task runs them, and a full queue drops its oldest call. Whenever a
// lane is handed on, waiting blocking calls go first. A lane that is replaced, reset or removed
// gets a new generation and work begun under the old one records nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/event/event_types.hpp"
#include "core/plugin_names.hpp"
#include "daemon/hooks/hook_dispatcher.hpp"
#include "daemon/hooks/hook_registry.hpp"
#include "extensions/plugin_instance_manager.hpp"
#include "rt/oneshot.hpp"
#include "rt/task.hpp"

namespace ow::extensions {

inline constexpr std::string_view kHookExportPrefix = "ostrawind_hook_";
inline constexpr std::string_view kLaneReplaced = "plugin hook lane replaced by reload";
inline constexpr std::string_view kLaneRemoved = "plugin removed from the active plugin set";
inline constexpr std::string_view kLaneCleared = "session cleared; hook lane reset";
inline constexpr std::string_view kLaneNotRegistered = "plugin hook lane is not registered";
inline constexpr std::string_view kGrantChannelClosed = "plugin hook lane grant channel closed";
inline constexpr std::string_view kMalformedOutput =
    "malformed plugin hook output: guest bytes do not parse as the event output type";
inline constexpr std::string_view kDispatchOverloaded =
    "plugin hook dispatch overloaded: manager invocation capacity is full";
inline constexpr std::string_view kDispatchShuttingDown = "plugin hook dispatch rejected: manager is shutting down";
inline constexpr std::string_view kGrantedCallDropped =
    "granted plugin hook call dropped before completion (dispatch cancelled)";
inline constexpr std::string_view kAcknowledged = R"({"outcome":"acknowledged"})";
inline constexpr std::string_view kInvalidatedHooksSkipped =
    "plugin slot invalidated after a failed call; its hooks are skipped until /reload or /clear";
inline constexpr std::size_t kLastErrorMaxChars = 256;

// "ostrawind_hook_" followed by the event name.
std::string hook_export_name(std::string_view event);

// Receives every health change of a lane. Called with the scheduler's state lock held: an
// implementation returns without waiting and never calls back into the scheduler.
class PluginHealthEventSink {
 public:
  virtual ~PluginHealthEventSink() = default;
  virtual void plugin_health_changed(core::PluginHealthSnapshot snapshot) = 0;
};

struct PluginHookSchedulerConfig {
  std::size_t queue_capacity = 100;  // a configured 0 counts as 1
  std::chrono::milliseconds call_timeout{30'000};
};

struct PluginHookBinding {
  std::string export_name;
  bool can_block = false;
  bool operator==(const PluginHookBinding&) const = default;
};

struct ValidatedPluginHooks {
  core::PluginNameV1 plugin;
  std::map<std::string, PluginHookBinding> hooks;
};

struct PluginHookValidationError {
  enum class Kind : std::uint8_t { empty_surface, duplicate_event, unknown_event, plugin_not_loaded, missing_export };
  Kind kind = Kind::empty_surface;
  std::string plugin;
  std::string event;
  std::string export_name;
  std::string display() const;
};

// One guest call: the plugin's export run with the input, bounded by the deadline. The daemon's
// runs on the instance manager; tests give their own.
using HookGuestCall = std::function<rt::Task<std::expected<std::string, PluginCallError>>(
    std::string plugin, std::string export_name, std::string input, std::chrono::milliseconds deadline)>;

// Runs the export through the manager's invocation (`PluginInstanceManager::invoke`) with the
// deadline as its timeout and no turn cancellation; the caller that stops waiting cancels it.
rt::Task<std::expected<std::string, PluginCallError>> invoke_hook_export(
    std::shared_ptr<PluginInstanceManager> manager, std::string plugin, std::string export_name, std::string input,
    std::chrono::milliseconds deadline);

// The classified end of one guest call.
struct CompletedGuestCall {
  bool success = false;
  std::string output;        // success: the guest's bytes
  std::string failure_text;  // failure
};
CompletedGuestCall classify_completed_call(std::string_view event,
                                           const std::expected<std::string, PluginCallError>& result);

// What a hook of a plugin whose slot is invalidated answers: the event's default output (for
// pre_tool_use an allow), or the acknowledgement of a fire-and-forget event.
std::string skipped_hook_output(std::string_view event);

// The event's typed error output carrying the message; a generic error object (logged) when the
// registry has none for the event.
std::string typed_rejection_bytes(std::string_view event, std::string_view message);

enum class LaneState : std::uint8_t { idle, busy, draining };

struct LaneGrant {
  struct Granted {
    std::uint64_t generation;
  };
  struct Rejected {
    std::string output;
  };
  std::variant<Granted, Rejected> v;
};

struct LaneWaiter {
  rt::oneshot::Sender<LaneGrant> grant;
  std::string event;
};

struct QueuedHookCall {
  std::string input;
  std::string export_name;
  std::string event;
};

struct Lane {
  std::uint64_t generation = 0;
  LaneState state = LaneState::idle;
  std::deque<LaneWaiter> waiters;
  std::deque<QueuedHookCall> queue;
  std::uint64_t dropped_count = 0;
  bool failing = false;
  std::optional<std::uint64_t> last_call_duration_ms;
  std::optional<std::string> last_error;
  std::optional<core::PluginHealthSnapshot> last_emitted;
};

struct SchedulerState {
  std::uint64_t generation_counter = 0;
  std::map<std::string, Lane> lanes;
  std::map<std::string, std::shared_ptr<const ValidatedPluginHooks>> surfaces;
  bool cleared = false;
};

// The shared handles a detached lane task needs.
struct SchedulerShared;
struct LaneRunner {
  std::shared_ptr<SchedulerShared> shared;
};

// Lane bookkeeping, called with the state lock held.
core::PluginHealthSnapshot lane_health(const std::string& plugin, const Lane& lane);
void emit_health_locked(const std::string& plugin, Lane& lane, PluginHealthEventSink& sink);
void record_completion_locked(Lane& lane, std::chrono::nanoseconds elapsed, bool success,
                              std::optional<std::string_view> failure_text);
void reject_waiters_locked(Lane& lane, std::string_view message);

class PluginHookScheduler final : public daemon::hooks::WasmHookExecutor {
 public:
  // The daemon's: guest calls run on the manager's instances.
  PluginHookScheduler(std::shared_ptr<PluginInstanceManager> manager, PluginHookSchedulerConfig config,
                      std::shared_ptr<PluginHealthEventSink> sink);
  // Guest calls through `call`; `manager` answers the validation questions (may be null when no
  // validation runs).
  PluginHookScheduler(std::shared_ptr<PluginInstanceManager> manager, PluginHookSchedulerConfig config,
                      std::shared_ptr<PluginHealthEventSink> sink, HookGuestCall call);

  // Changes nothing; asks the runtime about exports, so the daemon runs it on the blocking pool.
  std::expected<ValidatedPluginHooks, PluginHookValidationError> validate_plugin_hooks(
      std::string_view plugin, const std::vector<std::string>& events) const;
  void register_validated(ValidatedPluginHooks hooks);
  void remove_plugin(std::string_view plugin);
  void begin_session_clear();
  void end_session_clear();
  // A context clear's step: the lanes start afresh (begin_session_clear), the manager gives the
  // plugins that do not persist across clears fresh instances, and the lanes serve again
  // (end_session_clear) however the reset ended. Never fails.
  rt::Task<void> clear_session();
  std::vector<core::PluginHealthSnapshot> health_snapshot() const;
  LaneRunner lane_runner() const { return LaneRunner{shared_}; }
  std::shared_ptr<const ValidatedPluginHooks> surface(std::string_view plugin) const;

  rt::Task<std::expected<std::string, daemon::hooks::HookError>> execute(std::string plugin, std::string event,
                                                                           std::string input) override;

 private:
  std::shared_ptr<SchedulerShared> shared_;
};

}  // namespace ow::extensions
