// A session's steps: the admission checks, the step task that settles the runtime, sends the
// input, follows the session's events to a terminal boundary and records the outcome, the owned
// one-step variants, the log's checkpoints, and giving a step up when its caller goes away.
#include "base/log/log.hpp"
#include "copilot/session.hpp"
#include "rt/select.hpp"
#include "rt/runtime.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace ow::copilot {
namespace {

namespace json = boost::json;
constexpr std::string_view kStepLogTarget = "ostrawind_copilot::client";
constexpr int kMaxReleaseResends = 2;

std::string step_params(const std::string& session_id, json::object extra = {}) {
  extra["sessionId"] = session_id;
  return json::serialize(extra);
}

bool admits(const CopilotSessionState& state, const StepRequest& request) {
  if (std::holds_alternative<CopilotSessionState::Ready>(state.v)) return true;
  return std::holds_alternative<StepRequest::Resume>(request.v) && std::holds_alternative<CopilotSessionState::AwaitingRetry>(state.v);
}

const json::object& payload_object(const SessionEvent& event) {
  static const json::object kEmpty;
  const json::object* object = event.data.if_object();
  return object ? *object : kEmpty;
}

std::optional<std::string> text_of(const json::object& object, std::string_view key) {
  const json::value* member = object.if_contains(key);
  return member && member->is_string() ? std::optional<std::string>(member->as_string()) : std::nullopt;
}

CopilotError::SessionError session_error_of(const SessionEvent& event, bool with_codes) {
  const json::object* object = event.data.if_object();
  std::optional<std::string> type = object ? text_of(*object, "errorType") : std::nullopt;
  std::optional<std::string> message = object ? text_of(*object, "message") : std::nullopt;
  if (!type || !message) return {"session.error", json::serialize(event.data), std::nullopt, std::nullopt};
  CopilotError::SessionError error{*type, *message, std::nullopt, std::nullopt};
  if (!with_codes) return error;
  if (const json::value* status = object->if_contains("statusCode"); status && status->is_int64()) {
    const std::int64_t value = status->as_int64();
    if (value >= INT32_MIN && value <= INT32_MAX) error.status_code = static_cast<std::int32_t>(value);
  }
  error.error_code = text_of(*object, "errorCode");
  return error;
}

// Continue (nothing) or the error that stops the settle.
std::optional<CopilotError> inspect_settling_event(const SessionEvent& event, std::uint64_t& recorded_tool_outcomes) {
  if (event.type == "session.error") {
    CopilotError::SessionError error = session_error_of(event, false);
    if (error.error_type == "max_tool_turns") return std::nullopt;
    return CopilotError{std::move(error)};
  }
  if (event.type == "session.compaction_start") return CopilotError::sdk("the runtime started compacting while tool outcomes settled");
  if (event.type == "external_tool.completed") ++recorded_tool_outcomes;
  return std::nullopt;
}

// What a wait on the step's sources gave: the cancel signal, an event, or the end of the events.
struct Woken {
  bool cancelled = false;
  std::optional<SessionEvent> event;
};

rt::Task<Woken> next_event(rt::mpsc::Receiver<SessionEvent>* events, std::shared_ptr<CancelSignal> cancel) {
  auto notified = cancel->notified();
  if (cancel->fired()) co_return Woken{true, std::nullopt};
  auto waiting = rt::select_biased(std::move(notified), events->on_recv());
  auto won = co_await std::move(waiting);
  if (won.index() == 0) co_return Woken{true, std::nullopt};
  co_return Woken{false, std::move(std::get<1>(won))};
}

struct Step {
  std::shared_ptr<SessionShared> shared;
  std::shared_ptr<SessionCore> core;
  std::shared_ptr<CancelSignal> cancel;
  rt::mpsc::Receiver<SessionEvent>* events;
  rt::mpsc::UnboundedSender<InferenceEvent>* items;
};

enum class Settled { idle, cancelled, failed };

rt::Task<std::pair<Settled, std::optional<CopilotError>>> settle(Step* step, std::uint64_t* recorded = nullptr) {
  using Result = std::pair<Settled, std::optional<CopilotError>>;
  std::uint64_t unused = 0;
  std::uint64_t& recorded_tool_outcomes = recorded ? *recorded : unused;
  bool idle = step->shared->log_is_idle();
  while (true) {
    std::optional<SessionEvent> event;
    if (auto pending = step->events->try_recv()) {
      event = std::move(*pending);
    } else if (pending.error() == rt::mpsc::TryRecvError::empty && idle) {
      co_return Result{Settled::idle, std::nullopt};
    } else if (pending.error() == rt::mpsc::TryRecvError::empty) {
      auto waiting = next_event(step->events, step->cancel);
      Woken woken = co_await std::move(waiting);
      if (woken.cancelled) co_return Result{Settled::cancelled, std::nullopt};
      event = std::move(woken.event);
    }
    if (!event) co_return Result{Settled::failed, CopilotError::stream_closed("session event stream closed")};
    if (auto error = inspect_settling_event(*event, recorded_tool_outcomes)) co_return Result{Settled::failed, std::move(error)};
    if (event->type == "session.idle") co_return Result{Settled::idle, std::nullopt};
    idle = step->shared->log_is_idle();
  }
}

// The send of an inference, or nothing when the cancel signal won.
rt::Task<std::optional<std::expected<std::string, SdkError>>> send_racing_cancel(Step* step, std::string method, std::string params) {
  auto sending = rt::spawn(step->core->transport->send(std::move(method), std::move(params)), "copilot-session-send");
  auto notified = step->cancel->notified();
  if (step->cancel->fired()) co_return std::nullopt;
  auto waiting = rt::select_biased(std::move(notified), sending.on_join());
  auto won = co_await std::move(waiting);
  if (won.index() == 0) co_return std::nullopt;
  auto& joined = std::get<1>(won);
  if (!joined) co_return std::expected<std::string, SdkError>(std::unexpect, SdkError{SdkError::Kind::request_cancelled, joined.error().message});
  co_return std::move(*joined);
}

enum class Followed { ended, cancelled };

// What a wait while following an inference gave: the cancel signal, a newly parked tool call, an
// event, or the end of the events.
struct FollowWoken {
  bool cancelled = false;
  bool parked = false;
  std::optional<SessionEvent> event;
};

rt::Task<FollowWoken> next_follow(Step* step, ToolBridge* bridge) {
  if (!bridge) {
    auto waiting = next_event(step->events, step->cancel);
    Woken woken = co_await std::move(waiting);
    co_return FollowWoken{woken.cancelled, false, std::move(woken.event)};
  }
  auto notified = step->cancel->notified();
  if (step->cancel->fired()) co_return FollowWoken{true, false, std::nullopt};
  auto waiting = rt::select_biased(std::move(notified), bridge->parked_notifier().notified(), step->events->on_recv());
  auto won = co_await std::move(waiting);
  if (won.index() == 0) co_return FollowWoken{true, false, std::nullopt};
  if (won.index() == 1) co_return FollowWoken{false, true, std::nullopt};
  co_return FollowWoken{false, false, std::move(std::get<2>(won))};
}

// Follows the session's events until the inference reaches a terminal boundary.
rt::Task<Followed> follow_events(Step* step, StreamState* state) {
  const bool gated = step->core->gates_turn_start;
  const bool offers_tools = step->core->offers_tools;
  ToolBridge* bridge = offers_tools ? step->shared->tool_bridge.get() : nullptr;
  // The inference is over once every tool call of the model's final message waits on the host.
  auto all_parked = [&] { return state->tool_requests_seen && bridge && bridge->parked_count() >= state->tool_requests.size(); };
  while (true) {
    if (all_parked()) co_return Followed::ended;
    auto waiting = next_follow(step, bridge);
    FollowWoken woken = co_await std::move(waiting);
    if (woken.cancelled) co_return Followed::cancelled;
    if (woken.parked) continue;
    if (!woken.event) {
      if (!state->transport_error) state->transport_error = CopilotError::stream_closed("session event stream closed");
      co_return Followed::ended;
    }
    const SessionEvent& event = *woken.event;
    static constexpr std::string_view kGated[] = {"assistant.reasoning", "assistant.reasoning_delta", "assistant.message",
                                                  "assistant.message_delta", "assistant.usage", "tool.execution_complete"};
    if (gated && !state->turn_started && std::find(std::begin(kGated), std::end(kGated), event.type) != std::end(kGated)) continue;
    const json::object& data = payload_object(event);
    std::optional<InferenceEvent> item;
    if (event.type == "assistant.turn_start") {
      state->turn_started = true;
    } else if (event.type == "assistant.reasoning_delta") {
      auto id = text_of(data, "reasoningId");
      auto delta = text_of(data, "deltaContent");
      if (id && delta && !delta->empty()) {
        state->record_reasoning_delta(*id, *delta);
        item = InferenceEvent{InferenceEvent::ReasoningDelta{*id, *delta}};
      }
    } else if (event.type == "assistant.reasoning") {
      auto id = text_of(data, "reasoningId");
      auto content = text_of(data, "content");
      if (id && content)
        if (auto rest = state->reconcile_reasoning(*id, *content)) item = InferenceEvent{InferenceEvent::ReasoningDelta{*id, *rest}};
    } else if (event.type == "assistant.message_delta") {
      auto id = text_of(data, "messageId");
      auto delta = text_of(data, "deltaContent");
      if (id && delta && !delta->empty()) {
        state->record_text_delta(*id, *delta);
        item = InferenceEvent{InferenceEvent::TextDelta{*id, *delta}};
      }
    } else if (event.type == "assistant.message") {
      std::string category;
      auto message = decode_assistant_message(event.data, &category);
      if (!message) {
        state->event_error = CopilotError::sdk("assistant.message chunk could not be decoded: " + category + " error in a " +
                                               std::to_string(json::serialize(event.data).size()) + "-byte chunk");
        co_return Followed::ended;
      }
      if (auto rest = state->reconcile_message(*message)) item = InferenceEvent{InferenceEvent::TextDelta{message->message_id, *rest}};
      const auto& record = message->record;
      const bool last_chunk = !record.chunk_index || !record.chunk_count || *record.chunk_index + 1 >= *record.chunk_count;
      if (last_chunk && !state->tool_requests.empty()) {
        state->tool_requests_seen = true;
        if (step->shared->tool_bridge) step->shared->tool_bridge->order_like(state->tool_requests);
      }
    } else if (event.type == "assistant.usage") {
      std::optional<UsageReport> report = UsageReport::from_typed(event.data);
      if (!report) {
        OW_LOG_WARN(kStepLogTarget, "assistant.usage typed deserialization failed; falling back to raw JSON payload",
                    {"session_id", step->shared->session_id});
        report = UsageReport::from_raw_fallback(event.data);
      }
      item = InferenceEvent{InferenceEvent::Usage{std::move(*report)}};
    } else if (event.type == "tool.execution_complete") {
      // An inference delivers no tool outcome, so every completion is one the runtime ran itself.
      state->result.runtime_ran_tool = true;
    } else if (event.type == "session.compaction_start") {
      state->runtime_compacted = true;
    } else if (event.type == "session.error") {
      state->event_error = CopilotError{session_error_of(event, true)};
    } else if (event.type == "session.idle") {
      state->idle = true;
      co_return Followed::ended;
    }
    if (item && !step->items->send(std::move(*item))) co_return Followed::cancelled;
    // Tool requests of a session that offers no tool are never parked: they end the inference
    // as they are, for the turn to refuse.
    if (state->tool_requests_seen && !offers_tools) co_return Followed::ended;
  }
}

AttemptRecord finish_attempt(Step* step) {
  AttemptRecord record = step->shared->boundary ? step->shared->boundary->take_attempt(step->shared->session_id) : AttemptRecord{};
  std::lock_guard lock(step->shared->attempt_mutex);
  step->shared->last_attempt = record;
  return record;
}

InferenceOutcome failed(CopilotError error, AttemptRecord attempt = {}) {
  return InferenceOutcome{InferenceOutcome::Failed{std::move(error), std::move(attempt), false}};
}

// One inference; nothing when the step was given up.
rt::Task<std::optional<InferenceOutcome>> infer_phase(Step* step, std::optional<InferenceInput> input) {
  const bool release = !input && step->core->inference_started.load();
  if (!input && !release) input = InferenceInput::agent_continuation(std::string(kContinuationPrompt));
  const bool limit_tool_turns = !step->core->orchestrated;
  for (int idle_count = 1;; ++idle_count) {
    auto settling = settle(step);
    auto [settled, settle_error] = co_await std::move(settling);
    if (settled == Settled::cancelled) break;
    if (settled == Settled::failed) {
      step->shared->set_state({CopilotSessionState::NeedsReset{"the runtime did not settle before inference: " + settle_error->display()}});
      co_return failed(std::move(*settle_error));
    }
    if (step->shared->boundary) step->shared->boundary->begin_attempt(step->shared->session_id);
    json::object params;
    if (release) {
      params = json::object{{"messages", json::array()}};
      if (limit_tool_turns) params["maxToolTurns"] = 1;
    } else {
      params = input_message(*input, std::nullopt, limit_tool_turns);
    }
    auto sending = send_racing_cancel(step, release ? "session.sendMessages" : "session.send",
                                      step_params(step->shared->session_id, std::move(params)));
    auto sent = co_await std::move(sending);
    if (!sent) break;
    step->core->inference_started.exchange(true);
    if (!*sent) co_return failed(CopilotError::sdk(sent->error().display()), finish_attempt(step));
    StreamState state;
    auto following = follow_events(step, &state);
    if (co_await std::move(following) == Followed::cancelled) break;
    AttemptRecord attempt = finish_attempt(step);
    if (release && state.idle && !state.transport_error && !state.event_error && attempt.forwarded == 0) {
      if (idle_count <= kMaxReleaseResends) {
        OW_LOG_DEBUG(kStepLogTarget, "the runtime went idle before the released inference started; sending the release again",
                     {"session_id", step->shared->session_id});
        continue;
      }
      co_return failed(CopilotError::sdk("the runtime reported idle " + std::to_string(idle_count) +
                                         " times without running the released inference"),
                       std::move(attempt));
    }
    const std::size_t parked = !step->core->offers_tools ? state.tool_requests.size()
                               : step->shared->tool_bridge ? step->shared->tool_bridge->parked_count()
                                                           : 0;
    co_return resolve_outcome(std::move(state), std::move(attempt), parked);
  }
  auto abandoning = SessionShared::abandon(step->shared, step->core, "inference cancelled by the host");
  co_await std::move(abandoning);
  co_return std::nullopt;
}

rt::Task<void> drive_event_loop(std::shared_ptr<SessionShared> shared, std::shared_ptr<SessionCore> core, StepRequest request,
                                rt::mpsc::UnboundedSender<InferenceEvent> items, std::shared_ptr<CancelSignal> cancel,
                                rt::MutexGuard<std::monostate> step_guard) {
  std::optional<rt::mpsc::Receiver<SessionEvent>> events(shared->open_sink());
  Step step{shared, core, cancel, &*events, &items};
  std::optional<InferenceInput> input;
  if (auto* infer = std::get_if<StepRequest::Infer>(&request.v)) input = std::move(infer->input);
  auto running = infer_phase(&step, std::move(input));
  std::optional<InferenceOutcome> outcome = co_await std::move(running);
  shared->close_sink();
  events.reset();
  if (outcome) {
    shared->record_outcome(*outcome);
    (void)items.send(InferenceEvent{InferenceEvent::Outcome{std::move(*outcome)}});
  }
  (void)step_guard;  // released with the frame, after the outcome went out
}

rt::Task<void> run_owned(CopilotSession session, StepRequest request, rt::mpsc::UnboundedSender<InferenceEvent> items,
                         std::shared_ptr<CancelSignal> cancel) {
  auto started = session.start_step(std::move(request));
  if (!started) {
    (void)items.send(InferenceEvent{InferenceEvent::Outcome{failed(std::move(started.error()))}});
  } else {
    InferenceStream inner = std::move(*started);
    while (true) {
      auto notified = cancel->notified();
      if (cancel->fired()) break;
      auto waiting = rt::select_biased(std::move(notified), inner.on_next());
      auto won = co_await std::move(waiting);
      if (won.index() == 0) break;
      auto& item = std::get<1>(won);
      if (!item || !items.send(std::move(*item))) break;
    }
  }
  { auto done = std::move(items); }
  auto tearing = CopilotSession::teardown(std::move(session));
  (void)co_await std::move(tearing);
}

std::pair<InferenceStream, TeardownWatch> spawn_owned(CopilotSession session, StepRequest request) {
  auto [items, receiver] = rt::mpsc::unbounded_channel<InferenceEvent>();
  auto cancel = std::make_shared<CancelSignal>();
  TeardownWatch watch = session.teardown_watch();
  auto task = rt::spawn(run_owned(std::move(session), std::move(request), std::move(items), cancel), "copilot-owned-step");
  return {InferenceStream(std::move(receiver), std::move(cancel), std::move(task)), std::move(watch)};
}

}  // namespace

bool SessionLog::is_idle() const { return entries.empty() || entries.back().event_type == "session.idle"; }

ResolvedCheckpoint SessionLog::resolve(const Checkpoint& checkpoint) const {
  ResolvedCheckpoint resolved{checkpoint.marker, std::nullopt};
  if (checkpoint.position > 0 && checkpoint.position - 1 >= entries.size()) return resolved;
  for (std::size_t i = checkpoint.position; i < entries.size(); ++i)
    if (entries[i].durable) {
      resolved.event_id = entries[i].event_id;
      break;
    }
  return resolved;
}

void SessionLog::truncate(std::string_view event_id) {
  auto found = std::find_if(entries.begin(), entries.end(), [&](const LogEntry& entry) { return entry.event_id == event_id; });
  if (found == entries.end()) return;
  const std::size_t index = static_cast<std::size_t>(found - entries.begin());
  entries.erase(found, entries.end());
  std::erase_if(checkpoints, [&](const Checkpoint& checkpoint) { return checkpoint.position > index; });
}

CopilotSessionState SessionShared::current_state() {
  std::lock_guard lock(state_mutex);
  return state;
}

bool SessionShared::log_is_idle() {
  std::lock_guard lock(log_mutex);
  return log.is_idle();
}

void SessionShared::record_outcome(const InferenceOutcome& outcome) {
  const InferenceOutcome::Failed* failure = outcome.failed();
  if (!failure) return set_state({CopilotSessionState::Ready{}});
  if (failure->error.is_upstream()) return set_state({CopilotSessionState::AwaitingRetry{}});
  set_state({CopilotSessionState::NeedsReset{"inference failed: " + failure->error.display()}});
}

rt::Task<void> SessionShared::abandon(std::shared_ptr<SessionShared> shared, std::shared_ptr<SessionCore> core, std::string reason) {
  // A given-up step leaves no tool call waiting on the host.
  if (shared->tool_bridge) shared->tool_bridge->cancel_all();
  auto aborting = core->transport->send("session.abort", step_params(shared->session_id));
  auto aborted = co_await std::move(aborting);
  std::optional<std::string> error;
  if (!aborted) {
    error = aborted.error().display();
    OW_LOG_WARN(kStepLogTarget, "Copilot session abort failed while abandoning a step", {"session_id", shared->session_id}, {"error", *error});
  }
  shared->set_state({CopilotSessionState::NeedsReset{std::move(reason)}});
  std::lock_guard lock(shared->abort_mutex);
  shared->abort_outcome = std::move(error);
}

rt::mpsc::Receiver<SessionEvent> SessionShared::open_sink() {
  auto [sender, receiver] = rt::mpsc::unbounded_channel<SessionEvent>();
  std::lock_guard lock(sink_mutex);
  if (!events_ended) sink = std::move(sender);
  return std::move(receiver);
}

void SessionShared::close_sink() {
  std::lock_guard lock(sink_mutex);
  sink.reset();
}

std::expected<std::shared_ptr<SessionCore>, CopilotError> CopilotSession::core() const {
  if (auto live = shared_->live_core()) return live;
  return std::unexpected(CopilotError::sdk("session deleted"));
}

std::expected<InferenceStream, CopilotError> CopilotSession::start_step(StepRequest request) {
  std::optional<rt::MutexGuard<std::monostate>> guard = shared_->step_lock->try_lock();
  if (!guard) return std::unexpected(CopilotError::sdk("session is already running a step"));
  auto live = core();
  if (!live) return std::unexpected(std::move(live.error()));
  const CopilotSessionState state = shared_->current_state();
  if (!admits(state, request)) return std::unexpected(CopilotError::sdk("session is " + state.debug() + " and cannot run this step"));
  if (const std::size_t parked = shared_->tool_bridge ? shared_->tool_bridge->parked_count() : 0; parked > 0)
    return std::unexpected(CopilotError::sdk(std::to_string(parked) + " tool calls are parked on the host; deliver their outcomes first"));
  auto [items, receiver] = rt::mpsc::unbounded_channel<InferenceEvent>();
  auto cancel = std::make_shared<CancelSignal>();
  auto task = rt::spawn(drive_event_loop(shared_, std::move(*live), std::move(request), std::move(items), cancel, std::move(*guard)),
                        "copilot-session-step");
  return InferenceStream(std::move(receiver), std::move(cancel), std::move(task));
}

std::pair<InferenceStream, TeardownWatch> CopilotSession::run_inference(CopilotSession session, InferenceInput input) {
  return spawn_owned(std::move(session), {StepRequest::Infer{std::move(input)}});
}

std::pair<InferenceStream, TeardownWatch> CopilotSession::run_release(CopilotSession session) {
  return spawn_owned(std::move(session), {StepRequest::Resume{}});
}

std::expected<std::shared_ptr<SessionCore>, CopilotError> CopilotSession::require_tool_answers(const std::vector<ToolOutcome>& outcomes) const {
  auto live = core();
  if (!live) return std::unexpected(std::move(live.error()));
  const std::vector<ParkedToolCall> parked = shared_->tool_bridge ? shared_->tool_bridge->parked() : std::vector<ParkedToolCall>{};
  if (auto checked = check_tool_answers(shared_->current_state(), parked, outcomes); !checked) return std::unexpected(std::move(checked.error()));
  return live;
}

rt::Task<std::expected<InferenceStream, CopilotError>> CopilotSession::deliver_settled(std::vector<ToolOutcome> outcomes,
                                                                                       std::optional<InferenceInput> follow_up) {
  using Result = std::expected<InferenceStream, CopilotError>;
  {
    std::optional<rt::MutexGuard<std::monostate>> guard = shared_->step_lock->try_lock();
    if (!guard) co_return Result(std::unexpect, CopilotError::sdk("session is already running a step"));
    auto live = require_tool_answers(outcomes);
    if (!live) co_return Result(std::unexpect, std::move(live.error()));
    std::optional<rt::mpsc::Receiver<SessionEvent>> events(shared_->open_sink());
    Step step{shared_, *live, std::make_shared<CancelSignal>(), &*events, nullptr};
    shared_->tool_bridge->deliver(outcomes);
    std::uint64_t recorded = 0;
    auto settling = settle(&step, &recorded);
    auto [settled, error] = co_await std::move(settling);
    shared_->close_sink();
    events.reset();
    if (settled == Settled::cancelled) {
      auto abandoning = SessionShared::abandon(shared_, *live, std::string(kDeliveryCancelledByHost));
      co_await std::move(abandoning);
      co_return Result(std::unexpect, CopilotError::sdk(std::string(kDeliveryCancelledByHost)));
    }
    if (settled == Settled::idle)
      if (auto counted = check_recorded_outcomes(recorded, outcomes.size()); !counted) error = std::move(counted.error());
    if (error) {
      shared_->set_state({CopilotSessionState::NeedsReset{unsettled_outcomes_reason(*error)}});
      co_return Result(std::unexpect, std::move(*error));
    }
  }
  if (follow_up) co_return infer(std::move(*follow_up));
  co_return resume();
}

ResolvedCheckpoint CopilotSession::mark_checkpoint(std::uint64_t marker) {
  std::lock_guard lock(shared_->log_mutex);
  Checkpoint checkpoint{marker, shared_->log.entries.size()};
  shared_->log.checkpoints.push_back(checkpoint);
  return shared_->log.resolve(checkpoint);
}

CopilotSession::Snapshot CopilotSession::snapshot() const {
  std::lock_guard lock(shared_->log_mutex);
  Snapshot out{shared_->log.entries, {}, shared_->current_state()};
  for (const Checkpoint& checkpoint : shared_->log.checkpoints) out.checkpoints.push_back(shared_->log.resolve(checkpoint));
  return out;
}

void CopilotSession::truncate_log(std::string_view event_id) {
  std::lock_guard lock(shared_->log_mutex);
  shared_->log.truncate(event_id);
}

}  // namespace ow::copilot
