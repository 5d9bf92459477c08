// The dispatch actor: the one task that numbers the session's events and broadcasts them to
// stream subscribers, so the order of `seq` is the order every subscriber sees. It also
// answers drain barriers (everything queued at the request is broadcast before the reply)
// and sets the events-drained signal when its input ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "core/event/event_envelope.hpp"
#include "rt/broadcast.hpp"
#include "rt/mpsc.hpp"
#include "rt/oneshot.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"

namespace ow::daemon::dispatch {

// One broadcast envelope with its compact JSON, encoded once and shared by every subscriber.
struct BroadcastEnvelope {
  core::EventEnvelope envelope;
  std::string json;
};
using SharedEnvelope = std::shared_ptr<const BroadcastEnvelope>;
using EnvelopeSender = rt::broadcast::Sender<SharedEnvelope>;
using EnvelopeReceiver = rt::broadcast::Receiver<SharedEnvelope>;

// A drain barrier: the actor replies once everything queued when it took the request is out.
using DrainReply = rt::oneshot::Sender<std::monostate>;

inline constexpr std::size_t kEventChannelCapacity = 1024;
inline constexpr std::string_view kDispatchTarget = "ostrawind_daemon::dispatch";

// Runs until the event input reports closed: every sender gone, or its close handle used, and
// nothing left queued. `seq` is advanced only here; the first envelope is numbered 0.
rt::Task<void> dispatch_actor(core::SessionId session_id, rt::mpsc::Receiver<core::DaemonEvent> events,
                              EnvelopeSender broadcast, rt::watch::Sender<bool> events_drained,
                              rt::mpsc::Receiver<DrainReply> drain_requests,
                              std::shared_ptr<std::atomic<std::uint64_t>> seq);

// Sends one barrier and waits for its reply; false when the actor is gone or dropped it.
rt::Task<bool> request_drain(rt::mpsc::UnboundedSender<DrainReply> requests);

}  // namespace ow::daemon::dispatch
