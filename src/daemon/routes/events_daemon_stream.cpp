#include "daemon/routes/events_daemon_stream.hpp"

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "daemon/state/app_state.hpp"
#include "rt/select.hpp"

namespace ow::daemon::routes {

std::vector<core::EventEnvelope> pending_interrogative_replay_envelopes(const interrogatives::PendingMap& pending,
                                                                        const core::SessionId& session_id) {
  std::vector<core::DaemonEvent> events = pending.with([](const auto& table) {
    std::vector<core::DaemonEvent> copied;
    copied.reserve(table.size());
    for (const auto& [id, event] : table) copied.push_back(event);
    return copied;
  });
  std::vector<core::EventEnvelope> replay;
  replay.reserve(events.size());
  for (core::DaemonEvent& event : events)
    replay.push_back(core::EventEnvelope{std::nullopt, base::now_utc(), session_id, std::move(event)});
  return replay;
}

std::optional<core::InterrogativeId> replayable_interrogative_id(const core::DaemonEvent& event) {
  if (const auto* asked = std::get_if<rl::Box<core::DaemonEvent::Interrogative>>(&event.v)) return (*asked)->interrogative_id;
  if (const auto* question = std::get_if<core::DaemonEvent::AskUserQuestion>(&event.v)) return question->interrogative_id;
  return std::nullopt;
}

DaemonEventSource::DaemonEventSource(DaemonEventStreamState state)
    : replay_(std::make_move_iterator(state.replay.begin()), std::make_move_iterator(state.replay.end())),
      events_(std::move(state.events)),
      shutdown_(std::move(state.shutdown)),
      session_id_(std::move(state.session_id)),
      metrics_(std::move(state.metrics)),
      guard_(std::move(state.guard)) {
  for (const core::EventEnvelope& envelope : replay_)
    if (auto id = replayable_interrogative_id(envelope.event)) replayed_interrogatives_.insert(std::move(*id));
}

bool DaemonEventSource::shutdown_signalled() const { return shutdown_.is_closed() || shutdown_.borrow(); }

std::optional<std::string> DaemonEventSource::next_replayed() {
  while (!replay_.empty()) {
    core::EventEnvelope envelope = std::move(replay_.front());
    replay_.pop_front();
    auto json = rl::try_to_json(envelope);
    if (json) return sse_frame(std::nullopt, *json);
    OW_LOG_WARN(kEventsTarget, "failed to encode sse event as json; dropping", {"error", json.error().what()});
  }
  return std::nullopt;
}

std::optional<std::string> DaemonEventSource::discontinuity_frame(std::uint64_t missed) {
  if (metrics_) metrics_->inc_lag_count();
  OW_LOG_WARN(kEventsTarget, "sse subscriber lagged; synthesizing StreamDiscontinuity", {"missed", missed});
  auto json = rl::try_to_json(core::EventEnvelope::discontinuity(session_id_, missed));
  if (json) return sse_frame(std::nullopt, *json);
  OW_LOG_WARN(kEventsTarget, "failed to encode discontinuity; dropping", {"error", json.error().what()});
  return std::nullopt;
}

std::optional<std::string> DaemonEventSource::envelope_frame(const dispatch::BroadcastEnvelope& shared) {
  if (auto id = replayable_interrogative_id(shared.envelope.event)) {
    // The live copy of a replayed question, dropped once.
    if (replayed_interrogatives_.erase(*id) > 0) return std::nullopt;
  }
  if (!shared.envelope.seq) return sse_frame(std::nullopt, shared.json);
  const std::string id = std::to_string(*shared.envelope.seq);
  return sse_frame(id, shared.json);
}

std::optional<std::string> DaemonEventSource::frame_of(BroadcastItem<dispatch::SharedEnvelope> item) {
  if (const auto* lagged = std::get_if<Lagged>(&item)) return discontinuity_frame(lagged->missed);
  return envelope_frame(*std::get<dispatch::SharedEnvelope>(item));
}

std::optional<std::string> DaemonEventSource::try_next() {
  for (;;) {
    if (auto replayed = next_replayed()) return replayed;
    if (ended_) return std::nullopt;
    auto item = try_recv_broadcast(events_);
    if (!item) return std::nullopt;
    if (auto frame = frame_of(std::move(*item))) return frame;
  }
}

rt::Task<std::optional<std::string>> DaemonEventSource::next() {
  for (;;) {
    if (auto replayed = next_replayed()) co_return replayed;
    if (ended_) co_return std::nullopt;
    if (!draining_ && shutdown_signalled()) draining_ = true;
    if (draining_) {
      auto item = try_recv_broadcast(events_);
      if (!item) {
        ended_ = true;
        co_return std::nullopt;
      }
      if (auto frame = frame_of(std::move(*item))) co_return frame;
      continue;
    }
    // Polled only: the losing branch has taken nothing, so a cancelled wait loses nothing.
    auto won = co_await rt::select_biased(events_.on_recv(), shutdown_.on_changed());
    if (won.index() == 1) {
      draining_ = true;
      continue;
    }
    auto& got = std::get<0>(won);
    if (!got && got.error().is_closed()) {
      ended_ = true;
      co_return std::nullopt;
    }
    std::optional<std::string> frame =
        got ? envelope_frame(**got) : discontinuity_frame(got.error().skipped);
    if (frame) co_return frame;
  }
}

rt::Task<std::shared_ptr<DaemonEventSource>> open_daemon_event_stream(std::shared_ptr<state::AppState> state,
                                                                      SubscriberGuard guard,
                                                                      BetweenSubscribeAndReplay between) {
  DaemonEventStreamState stream{{},
                                state->events.event_broadcast.subscribe(),
                                state->events.shutdown_sender->subscribe(),
                                state->session_id(),
                                state->events.dispatch_metrics,
                                std::move(guard)};
  if (between) co_await between();
  stream.replay = pending_interrogative_replay_envelopes(*state->permission_state.interrogatives.pending,
                                                         stream.session_id);
  co_return std::make_shared<DaemonEventSource>(std::move(stream));
}

}  // namespace ow::daemon::routes
