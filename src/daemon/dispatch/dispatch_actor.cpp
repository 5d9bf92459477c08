#include "daemon/dispatch/dispatch_actor.hpp"

#include <optional>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "rt/select.hpp"

namespace ow::daemon::dispatch {
namespace {

void broadcast_one(const core::SessionId& session_id, core::DaemonEvent event, const EnvelopeSender& broadcast,
                   std::atomic<std::uint64_t>& seq) {
  const std::uint64_t number = seq.fetch_add(1);
  // Without a subscriber the number is still used; the envelope is not even encoded.
  if (broadcast.receiver_count() == 0) return;
  auto shared = std::make_shared<BroadcastEnvelope>();
  shared->envelope = core::EventEnvelope::make(number, session_id, std::move(event));
  shared->json = rl::to_json(shared->envelope);
  (void)broadcast.send(SharedEnvelope(std::move(shared)));
}

// Takes what is queued without waiting, until the input is empty or closed.
void drain_queued(const core::SessionId& session_id, rt::mpsc::Receiver<core::DaemonEvent>& events,
                  const EnvelopeSender& broadcast, std::atomic<std::uint64_t>& seq) {
  for (;;) {
    auto next = events.try_recv();
    if (!next) return;
    broadcast_one(session_id, std::move(*next), broadcast, seq);
  }
}

}  // namespace

rt::Task<void> dispatch_actor(core::SessionId session_id, rt::mpsc::Receiver<core::DaemonEvent> events,
                              EnvelopeSender broadcast, rt::watch::Sender<bool> events_drained,
                              rt::mpsc::Receiver<DrainReply> drain_requests,
                              std::shared_ptr<std::atomic<std::uint64_t>> seq) {
  bool drain_open = true;
  for (;;) {
    std::optional<core::DaemonEvent> event;
    if (drain_open) {
      auto won = co_await rt::select_biased(events.on_recv(), drain_requests.on_recv());
      if (won.index() == 1) {
        auto request = std::move(std::get<1>(won));
        if (!request) {
          drain_open = false;  // a closed branch stays ready; watching it would spin
          continue;
        }
        drain_queued(session_id, events, broadcast, *seq);
        (void)request->send(std::monostate{});
        continue;
      }
      event = std::move(std::get<0>(won));
    } else {
      event = co_await events.recv();
    }
    if (!event) break;
    broadcast_one(session_id, std::move(*event), broadcast, *seq);
  }
  OW_LOG_DEBUG(kDispatchTarget, "dispatch actor: mpsc closed, exiting", {"session_id", session_id.as_str()});
  events_drained.send_replace(true);
}

rt::Task<bool> request_drain(rt::mpsc::UnboundedSender<DrainReply> requests) {
  auto [reply, answer] = rt::oneshot::channel<std::monostate>();
  if (!requests.send(std::move(reply))) co_return false;
  auto got = co_await answer.recv();
  co_return got.has_value();
}

}  // namespace ow::daemon::dispatch
