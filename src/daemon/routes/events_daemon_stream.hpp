// The daemon-event mode of GET /events: the pending interrogatives replayed first (without
// seq), then every envelope the dispatch actor broadcasts, framed from the JSON it encoded
// once. A lag becomes one discontinuity frame and the stream goes on; after the shutdown
// signal only what is already buffered is sent, then the stream ends.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/event/event_envelope.hpp"
#include "daemon/dispatch/dispatch_actor.hpp"
#include "daemon/dispatch/dispatch_metrics.hpp"
#include "daemon/interrogatives/pending_interrogatives.hpp"
#include "daemon/routes/events_stream.hpp"
#include "rt/watch.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::routes {

// One envelope per pending interrogative, `seq` absent and `emitted_at` now; the table is
// locked only while its events are copied.
std::vector<core::EventEnvelope> pending_interrogative_replay_envelopes(const interrogatives::PendingMap& pending,
                                                                        const core::SessionId& session_id);

// The interrogative id of an `interrogative` or `ask_user_question` event.
std::optional<core::InterrogativeId> replayable_interrogative_id(const core::DaemonEvent& event);

struct DaemonEventStreamState {
  std::vector<core::EventEnvelope> replay;
  dispatch::EnvelopeReceiver events;
  rt::watch::Receiver<bool> shutdown;
  core::SessionId session_id;
  std::shared_ptr<dispatch::DispatchMetrics> metrics;
  SubscriberGuard guard;
};

class DaemonEventSource final : public httpd::FrameSource {
 public:
  explicit DaemonEventSource(DaemonEventStreamState state);
  rt::Task<std::optional<std::string>> next() override;
  std::optional<std::string> try_next() override;

 private:
  std::optional<std::string> next_replayed();
  std::optional<std::string> frame_of(BroadcastItem<dispatch::SharedEnvelope> item);
  std::optional<std::string> envelope_frame(const dispatch::BroadcastEnvelope& shared);
  std::optional<std::string> discontinuity_frame(std::uint64_t missed);
  bool shutdown_signalled() const;

  std::deque<core::EventEnvelope> replay_;
  dispatch::EnvelopeReceiver events_;
  rt::watch::Receiver<bool> shutdown_;
  core::SessionId session_id_;
  std::set<core::InterrogativeId> replayed_interrogatives_;
  std::shared_ptr<dispatch::DispatchMetrics> metrics_;
  SubscriberGuard guard_;
  bool draining_ = false;
  bool ended_ = false;
};

// Subscribes to the broadcast, then to the shutdown signal, then copies the pending
// interrogatives, so an interrogative registered in between comes both replayed and live and
// the live copy is dropped.
rt::Task<std::shared_ptr<DaemonEventSource>> open_daemon_event_stream(std::shared_ptr<state::AppState> state,
                                                                      SubscriberGuard guard,
                                                                      BetweenSubscribeAndReplay between = {});

}  // namespace ow::daemon::routes
