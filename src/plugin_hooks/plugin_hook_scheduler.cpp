#include "plugin_hooks/plugin_hook_scheduler.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <limits>
#include <set>

#include "base/log/log.hpp"
#include "base/try.hpp"
#include "daemon/hooks/hook_output.hpp"
#include "extensions/plugin_invocation.hpp"
#include "rt/runtime.hpp"

namespace ow::extensions {

using daemon::hooks::HookError;
using Clock = std::chrono::steady_clock;

struct SchedulerShared {
  std::shared_ptr<PluginHealthEventSink> sink;
  daemon::hooks::EventRegistry registry;
  std::shared_ptr<PluginInstanceManager> manager;
  HookGuestCall call;
  PluginHookSchedulerConfig config;
  std::mutex mutex;
  SchedulerState state;
};

namespace {

constexpr std::string_view kTarget = "ostrawind_extensions::plugin_hook_scheduler";

std::string rejection_message(std::string_view head, std::string_view plugin, std::string_view tail = {}) {
  std::string out(head);
  out += plugin;
  out += tail;
  return out;
}

// Returns false when the sink is absent; the lane keeps its bookkeeping either way.
void emit(SchedulerShared& shared, const std::string& plugin, Lane& lane) {
  if (shared.sink) emit_health_locked(plugin, lane, *shared.sink);
}

// Hands the plugin's lane on: waiting blocking calls first, then a drain task for the queue.
void grant_next_locked(SchedulerShared& shared, const std::shared_ptr<SchedulerShared>& owner, const std::string& plugin);

rt::Task<void> drain_lane(std::shared_ptr<SchedulerShared> shared, std::string plugin, std::uint64_t generation);

void start_drain(const std::shared_ptr<SchedulerShared>& shared, const std::string& plugin, std::uint64_t generation) {
  rt::spawn(drain_lane(shared, plugin, generation), "plugin_hook_drain");
}

// Sends the grant to the oldest waiter still listening; true when one took it.
bool grant_first_waiter_locked(Lane& lane) {
  while (!lane.waiters.empty()) {
    LaneWaiter waiter = std::move(lane.waiters.front());
    lane.waiters.pop_front();
    if (waiter.grant.send(LaneGrant{LaneGrant::Granted{lane.generation}})) {
      lane.state = LaneState::busy;
      return true;
    }
  }
  return false;
}

void grant_next_locked(SchedulerShared& shared, const std::shared_ptr<SchedulerShared>& owner, const std::string& plugin) {
  auto it = shared.state.lanes.find(plugin);
  if (it == shared.state.lanes.end()) return;
  Lane& lane = it->second;
  const LaneState was = lane.state;
  lane.state = LaneState::idle;
  if (was == LaneState::idle) return;
  if (grant_first_waiter_locked(lane)) return;
  if (!lane.queue.empty() && rt::Runtime::current() != nullptr) {
    lane.state = LaneState::draining;
    emit(shared, plugin, lane);
    start_drain(owner, plugin, lane.generation);
  }
}

Lane* lane_of(SchedulerShared& shared, const std::string& plugin, std::uint64_t generation, LaneState expected) {
  auto it = shared.state.lanes.find(plugin);
  if (it == shared.state.lanes.end()) return nullptr;
  Lane& lane = it->second;
  if (lane.generation != generation || lane.state != expected) return nullptr;
  return &lane;
}

bool is_slot_invalidated(const std::expected<std::string, PluginCallError>& result) {
  return !result && result.error().kind == PluginCallError::Kind::slot_invalidated;
}

// A plugin whose slot was invalidated (a call trapped or overran) runs no guest code until a
// reload or a context clear gives it a fresh instance. Answering its hooks with the error would
// block every tool call behind a pre_tool_use export, so its hooks are skipped: the lane turns
// unhealthy once, with the text that names the ways out, and later skips change nothing the
// clients see.
void record_skip_locked(SchedulerShared& shared, const std::string& plugin, Lane& lane) {
  if (lane.failing && lane.last_error == kInvalidatedHooksSkipped) return;
  lane.failing = true;
  lane.last_error = std::string(kInvalidatedHooksSkipped);
  OW_LOG_WARN(kTarget, "plugin hooks skipped: slot invalidated", {"plugin", plugin});
  emit(shared, plugin, lane);
}

rt::Task<void> drain_lane(std::shared_ptr<SchedulerShared> shared, std::string plugin, std::uint64_t generation) {
  while (true) {
    QueuedHookCall call;
    {
      std::lock_guard lock(shared->mutex);
      Lane* lane = lane_of(*shared, plugin, generation, LaneState::draining);
      if (!lane) co_return;
      if (grant_first_waiter_locked(*lane)) co_return;
      if (lane->queue.empty()) {
        lane->state = LaneState::idle;
        emit(*shared, plugin, *lane);
        co_return;
      }
      call = std::move(lane->queue.front());
      lane->queue.pop_front();
      emit(*shared, plugin, *lane);
    }
    const auto started = Clock::now();
    rt::Task<std::expected<std::string, PluginCallError>> running =
        shared->call(plugin, call.export_name, std::move(call.input), shared->config.call_timeout);
    std::expected<std::string, PluginCallError> result = co_await std::move(running);
    const auto elapsed = Clock::now() - started;
    const CompletedGuestCall completed = classify_completed_call(call.event, result);
    std::lock_guard lock(shared->mutex);
    Lane* lane = lane_of(*shared, plugin, generation, LaneState::draining);
    if (!lane) co_return;
    if (is_slot_invalidated(result)) {
      record_skip_locked(*shared, plugin, *lane);
      continue;
    }
    record_completion_locked(*lane, elapsed, completed.success,
                             completed.success ? std::nullopt : std::optional<std::string_view>(completed.failure_text));
    emit(*shared, plugin, *lane);
  }
}

// The ownership of a lane by one granted blocking call. Disposed of without `complete` (the
// dispatch was abandoned while the guest call ran), it records the dropped call and hands the
// lane on.
class GrantedCanBlockGuard {
 public:
  GrantedCanBlockGuard(std::shared_ptr<SchedulerShared> shared, std::string plugin, std::uint64_t generation)
      : shared_(std::move(shared)), plugin_(std::move(plugin)), generation_(generation), started_(Clock::now()) {}
  GrantedCanBlockGuard(const GrantedCanBlockGuard&) = delete;
  GrantedCanBlockGuard& operator=(const GrantedCanBlockGuard&) = delete;
  ~GrantedCanBlockGuard() {
    if (completed_) return;
    std::lock_guard lock(shared_->mutex);
    Lane* lane = lane_of(*shared_, plugin_, generation_, LaneState::busy);
    if (!lane) return;
    record_completion_locked(*lane, Clock::now() - started_, false, kGrantedCallDropped);
    emit(*shared_, plugin_, *lane);
    grant_next_locked(*shared_, shared_, plugin_);
  }
  void complete() { completed_ = true; }
  Clock::time_point started() const { return started_; }

 private:
  std::shared_ptr<SchedulerShared> shared_;
  std::string plugin_;
  std::uint64_t generation_;
  Clock::time_point started_;
  bool completed_ = false;
};

std::string complete_can_block(SchedulerShared& shared, const std::shared_ptr<SchedulerShared>& owner,
                               const std::string& plugin, std::uint64_t generation, std::string_view event,
                               std::chrono::nanoseconds elapsed,
                               const std::expected<std::string, PluginCallError>& result) {
  if (is_slot_invalidated(result)) {
    std::lock_guard lock(shared.mutex);
    if (Lane* lane = lane_of(shared, plugin, generation, LaneState::busy)) {
      record_skip_locked(shared, plugin, *lane);
      grant_next_locked(shared, owner, plugin);
    }
    return skipped_hook_output(event);
  }
  CompletedGuestCall completed = classify_completed_call(event, result);
  std::string output =
      completed.success ? std::move(completed.output) : typed_rejection_bytes(event, completed.failure_text);
  std::lock_guard lock(shared.mutex);
  if (Lane* lane = lane_of(shared, plugin, generation, LaneState::busy)) {
    record_completion_locked(*lane, elapsed, completed.success,
                             completed.success ? std::nullopt : std::optional<std::string_view>(completed.failure_text));
    emit(shared, plugin, *lane);
    grant_next_locked(shared, owner, plugin);
  }
  return output;
}

// Every control character (U+0000 to U+001F, U+007F to U+009F) becomes a space; then the first
// 256 characters are kept and trailing white space goes.
std::string sanitize_error(std::string_view text) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size() && chars < kLastErrorMaxChars;) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = 1;
    if (c >= 0xC0 && c < 0xE0) len = 2;
    else if (c >= 0xE0 && c < 0xF0) len = 3;
    else if (c >= 0xF0) len = 4;
    len = std::min(len, text.size() - i);
    if (c < 0x20 || c == 0x7F) {
      out += ' ';
    } else if (len == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += ' ';
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
    ++chars;
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t' || out.back() == '\n' || out.back() == '\r'))
    out.pop_back();
  return out;
}

}  // namespace

std::string hook_export_name(std::string_view event) {
  std::string out(kHookExportPrefix);
  out += event;
  return out;
}

std::string PluginHookValidationError::display() const {
  switch (kind) {
    case Kind::empty_surface: return "plugin hook surface is empty: declare at least one builtin hook event";
    case Kind::duplicate_event: return "duplicate declared hook event '" + event + "'";
    case Kind::unknown_event:
      return "unknown hook event '" + event + "'; plugin hooks may declare builtin registry events only";
    case Kind::plugin_not_loaded: return "plugin '" + plugin + "' is not loaded in the plugin instance manager";
    case Kind::missing_export:
      return "declared hook export '" + export_name + "' for event '" + event + "' is missing or not a function on plugin '" +
             plugin + "'";
  }
  return {};
}

rt::Task<std::expected<std::string, PluginCallError>> invoke_hook_export(std::shared_ptr<PluginInstanceManager> manager,
                                                                         std::string plugin, std::string export_name,
                                                                         std::string input,
                                                                         std::chrono::milliseconds deadline) {
  // The manager's invocation: an invalidated slot answers SlotInvalidated without running guest
  // code, and a guest that traps or overruns invalidates the slot for its generation. Dropping
  // the receipt (an abandoned dispatch) cancels the call.
  PluginInvokeRequest request;
  request.plugin = std::move(plugin);
  request.export_name = std::move(export_name);
  request.input = std::move(input);
  request.timeout = deadline;
  OW_CO_TRY(auto receipt, manager->invoke(std::move(request)));
  rt::Task<PluginCallResult> waiting = receipt.wait();
  co_return co_await std::move(waiting);
}

CompletedGuestCall classify_completed_call(std::string_view event,
                                           const std::expected<std::string, PluginCallError>& result) {
  if (result) {
    if (daemon::hooks::builtin_event_output_is_valid(event, *result)) return {true, *result, {}};
    return {false, {}, std::string(kMalformedOutput)};
  }
  if (result.error().message == kCapacityFull) return {false, {}, std::string(kDispatchOverloaded)};
  if (result.error().message == kManagerShuttingDown) return {false, {}, std::string(kDispatchShuttingDown)};
  return {false, {}, "plugin hook call failed: " + result.error().message};
}

std::string typed_rejection_bytes(std::string_view event, std::string_view message) {
  auto bytes = daemon::hooks::builtin_error_output(event, message);
  if (bytes) return std::move(*bytes);
  OW_LOG_ERROR(kTarget, "typed error output unavailable for builtin event; emitting generic error object",
               {"event", std::string(event)}, {"error", bytes.error()});
  boost::json::object generic;
  generic["outcome"] = "error";
  generic["message"] = message;
  return boost::json::serialize(generic);
}

std::string skipped_hook_output(std::string_view event) {
  if (daemon::hooks::answers_side_effect_output(event)) return std::string(kAcknowledged);
  return boost::json::serialize(daemon::hooks::default_output(event));
}

core::PluginHealthSnapshot lane_health(const std::string& plugin, const Lane& lane) {
  core::PluginHealthSnapshot snapshot;
  if (auto name = core::PluginNameV1::make(plugin)) snapshot.plugin_name = std::move(*name);
  snapshot.queue_depth = lane.queue.size();
  snapshot.dropped_count = lane.dropped_count;
  snapshot.last_call_duration_ms = lane.last_call_duration_ms;
  snapshot.last_error = lane.last_error;
  using K = core::PluginHealthStateKnown;
  const K state = lane.failing                                          ? K::unhealthy
                  : (lane.queue.size() != 0 || lane.dropped_count != 0) ? K::degraded
                                                                        : K::healthy;
  snapshot.state = core::make_plugin_health_state(state);
  return snapshot;
}

void emit_health_locked(const std::string& plugin, Lane& lane, PluginHealthEventSink& sink) {
  core::PluginHealthSnapshot snapshot = lane_health(plugin, lane);
  if (lane.last_emitted && *lane.last_emitted == snapshot) return;
  lane.last_emitted = snapshot;
  sink.plugin_health_changed(std::move(snapshot));
}

void record_completion_locked(Lane& lane, std::chrono::nanoseconds elapsed, bool success,
                              std::optional<std::string_view> failure_text) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  lane.last_call_duration_ms = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  if (success) {
    lane.failing = false;
    lane.last_error.reset();
    return;
  }
  lane.failing = true;
  if (failure_text) lane.last_error = sanitize_error(*failure_text);
  else lane.last_error.reset();
}

void reject_waiters_locked(Lane& lane, std::string_view message) {
  std::deque<LaneWaiter> waiters = std::move(lane.waiters);
  lane.waiters.clear();
  for (LaneWaiter& waiter : waiters)
    (void)waiter.grant.send(LaneGrant{LaneGrant::Rejected{typed_rejection_bytes(waiter.event, message)}});
}

PluginHookScheduler::PluginHookScheduler(std::shared_ptr<PluginInstanceManager> manager,
                                         PluginHookSchedulerConfig config, std::shared_ptr<PluginHealthEventSink> sink)
    : PluginHookScheduler(manager, config, std::move(sink),
                          [manager](std::string plugin, std::string export_name, std::string input,
                                    std::chrono::milliseconds deadline) {
                            return invoke_hook_export(manager, std::move(plugin), std::move(export_name),
                                                      std::move(input), deadline);
                          }) {}

PluginHookScheduler::PluginHookScheduler(std::shared_ptr<PluginInstanceManager> manager,
                                         PluginHookSchedulerConfig config, std::shared_ptr<PluginHealthEventSink> sink,
                                         HookGuestCall call)
    : shared_(std::make_shared<SchedulerShared>()) {
  if (config.queue_capacity == 0) config.queue_capacity = 1;
  shared_->sink = std::move(sink);
  shared_->registry = daemon::hooks::EventRegistry::builtin();
  shared_->manager = std::move(manager);
  shared_->call = std::move(call);
  shared_->config = config;
}

std::expected<ValidatedPluginHooks, PluginHookValidationError> PluginHookScheduler::validate_plugin_hooks(
    std::string_view plugin, const std::vector<std::string>& events) const {
  using Kind = PluginHookValidationError::Kind;
  const std::string name(plugin);
  std::set<std::string> seen;
  for (const std::string& event : events) {
    if (!shared_->registry.contains(event)) return std::unexpected(PluginHookValidationError{Kind::unknown_event, name, event, {}});
    if (!seen.insert(event).second) return std::unexpected(PluginHookValidationError{Kind::duplicate_event, name, event, {}});
  }
  if (events.empty()) return std::unexpected(PluginHookValidationError{Kind::empty_surface, name, {}, {}});
  const std::vector<PluginInstanceStatus> status =
      shared_->manager ? shared_->manager->status() : std::vector<PluginInstanceStatus>{};
  if (std::ranges::none_of(status, [&](const PluginInstanceStatus& s) { return s.plugin == name; }))
    return std::unexpected(PluginHookValidationError{Kind::plugin_not_loaded, name, {}, {}});
  auto plugin_name = core::PluginNameV1::make(name);
  if (!plugin_name) return std::unexpected(PluginHookValidationError{Kind::plugin_not_loaded, name, {}, {}});
  ValidatedPluginHooks validated{std::move(*plugin_name), {}};
  for (const std::string& event : seen) {  // ascending byte order
    std::string export_name = hook_export_name(event);
    if (!shared_->manager->export_exists(name, export_name))
      return std::unexpected(PluginHookValidationError{Kind::missing_export, name, event, std::move(export_name)});
    const daemon::hooks::EventSpec* spec = shared_->registry.get(event);
    validated.hooks.emplace(event, PluginHookBinding{std::move(export_name), spec ? spec->blocking : false});
  }
  return validated;
}

void PluginHookScheduler::register_validated(ValidatedPluginHooks hooks) {
  const std::string name = hooks.plugin.as_str();
  std::lock_guard lock(shared_->mutex);
  SchedulerState& state = shared_->state;
  state.generation_counter += 1;
  Lane fresh;
  fresh.generation = state.generation_counter;
  auto [it, inserted] = state.lanes.try_emplace(name);
  if (!inserted) reject_waiters_locked(it->second, kLaneReplaced);
  it->second = std::move(fresh);
  state.surfaces.insert_or_assign(name, std::make_shared<const ValidatedPluginHooks>(std::move(hooks)));
  emit(*shared_, name, it->second);
}

void PluginHookScheduler::remove_plugin(std::string_view plugin) {
  const std::string name(plugin);
  std::lock_guard lock(shared_->mutex);
  shared_->state.surfaces.erase(name);
  auto it = shared_->state.lanes.find(name);
  if (it == shared_->state.lanes.end()) return;
  reject_waiters_locked(it->second, kLaneRemoved);
  shared_->state.lanes.erase(it);
}

void PluginHookScheduler::begin_session_clear() {
  std::lock_guard lock(shared_->mutex);
  SchedulerState& state = shared_->state;
  state.cleared = true;
  for (auto& [name, lane] : state.lanes) {
    state.generation_counter += 1;
    Lane fresh;
    fresh.generation = state.generation_counter;
    reject_waiters_locked(lane, kLaneCleared);
    lane = std::move(fresh);
    emit(*shared_, name, lane);
  }
}

void PluginHookScheduler::end_session_clear() {
  std::lock_guard lock(shared_->mutex);
  shared_->state.cleared = false;
}

rt::Task<void> PluginHookScheduler::clear_session() {
  begin_session_clear();
  // Ends the clearing mark on every way out, a cancelled clear included: lanes left marked would
  // refuse every hook call of the session.
  struct EndClear {
    PluginHookScheduler* scheduler;
    ~EndClear() { scheduler->end_session_clear(); }
  } ending{this};
  if (!shared_->manager) co_return;
  rt::Task<void> clearing = shared_->manager->clear();
  co_await std::move(clearing);
}

std::vector<core::PluginHealthSnapshot> PluginHookScheduler::health_snapshot() const {
  std::lock_guard lock(shared_->mutex);
  std::vector<core::PluginHealthSnapshot> out;
  for (const auto& [name, lane] : shared_->state.lanes) out.push_back(lane_health(name, lane));
  return out;
}

std::shared_ptr<const ValidatedPluginHooks> PluginHookScheduler::surface(std::string_view plugin) const {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->state.surfaces.find(std::string(plugin));
  return it == shared_->state.surfaces.end() ? nullptr : it->second;
}

rt::Task<std::expected<std::string, HookError>> PluginHookScheduler::execute(std::string plugin, std::string event,
                                                                            std::string input) {
  std::shared_ptr<SchedulerShared> shared = shared_;
  if (!shared->registry.contains(event)) co_return std::unexpected(HookError{HookError::Kind::UnknownEvent, event, {}});
  if (!core::PluginNameV1::make(plugin))
    co_return typed_rejection_bytes(event, "invalid plugin name '" + plugin + "'");

  PluginHookBinding binding;
  {
    std::lock_guard lock(shared->mutex);
    auto surface = shared->state.surfaces.find(plugin);
    if (surface == shared->state.surfaces.end())
      co_return typed_rejection_bytes(event, rejection_message("plugin '", plugin, "' has no published hook surface"));
    auto bound = surface->second->hooks.find(event);
    if (bound == surface->second->hooks.end())
      co_return typed_rejection_bytes(
          event, rejection_message("plugin '", plugin, "' does not handle hook event '" + event + "'"));
    binding = bound->second;
  }

  if (!binding.can_block) {
    bool start = false;
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(shared->mutex);
      if (shared->state.cleared) co_return typed_rejection_bytes(event, kLaneCleared);
      auto it = shared->state.lanes.find(plugin);
      if (it == shared->state.lanes.end()) co_return typed_rejection_bytes(event, kLaneNotRegistered);
      Lane& lane = it->second;
      if (lane.queue.size() >= shared->config.queue_capacity) {
        lane.queue.pop_front();
        lane.dropped_count += 1;
      }
      lane.queue.push_back(QueuedHookCall{std::move(input), binding.export_name, event});
      emit(*shared, plugin, lane);
      if (lane.state == LaneState::idle && rt::Runtime::current() != nullptr) {
        lane.state = LaneState::draining;
        generation = lane.generation;
        start = true;
      }
    }
    if (start) start_drain(shared, plugin, generation);
    co_return std::string(kAcknowledged);
  }

  std::uint64_t generation = 0;
  std::optional<rt::oneshot::Receiver<LaneGrant>> waiting;
  {
    std::lock_guard lock(shared->mutex);
    if (shared->state.cleared) co_return typed_rejection_bytes(event, kLaneCleared);
    auto it = shared->state.lanes.find(plugin);
    if (it == shared->state.lanes.end()) co_return typed_rejection_bytes(event, kLaneNotRegistered);
    Lane& lane = it->second;
    if (lane.state == LaneState::idle) {
      lane.state = LaneState::busy;
      generation = lane.generation;
    } else {
      auto [tx, rx] = rt::oneshot::channel<LaneGrant>();
      lane.waiters.push_back(LaneWaiter{std::move(tx), event});
      waiting.emplace(std::move(rx));
    }
  }
  if (waiting) {
    rt::Task<std::expected<LaneGrant, rt::Closed>> receiving = waiting->recv();
    std::expected<LaneGrant, rt::Closed> grant = co_await std::move(receiving);
    if (!grant) co_return typed_rejection_bytes(event, kGrantChannelClosed);
    if (auto* rejected = std::get_if<LaneGrant::Rejected>(&grant->v)) co_return std::move(rejected->output);
    generation = std::get<LaneGrant::Granted>(grant->v).generation;
  }

  GrantedCanBlockGuard guard(shared, plugin, generation);
  rt::Task<std::expected<std::string, PluginCallError>> running =
      shared->call(plugin, binding.export_name, std::move(input), shared->config.call_timeout);
  std::expected<std::string, PluginCallError> result = co_await std::move(running);
  const auto elapsed = Clock::now() - guard.started();
  guard.complete();
  co_return complete_can_block(*shared, shared, plugin, generation, event, elapsed, result);
}

}  // namespace ow::extensions
