// What the daemon's main routine fills in for the routes and the teardown: the registry record
// /health echoes, the time of the latest heartbeat, the in-flight turn task and the sender of
// notification-drain requests, and the terminal-interface attachment lease.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "core/ids/session_record.hpp"
#include "daemon/state/tui_attachment.hpp"
#include "rt/locked.hpp"
#include "rt/mpsc.hpp"
#include "rt/task.hpp"

namespace ow::daemon::state {

struct LifecycleSlots {
  LifecycleSlots();   // out of line: includers do not instantiate the heartbeat's make_shared

  // Stored when record.json is written.
  rt::Locked<std::optional<core::SessionRecord>> registry_record;
  // Nanoseconds since the Unix epoch; 0 until the first beat (and when out of range).
  std::shared_ptr<std::atomic<std::int64_t>> last_heartbeat_ns;
  // The running turn's task; the teardown takes it out and aborts it.
  rt::Locked<std::optional<rt::JoinHandle<void>>> turn_task;
  rt::Locked<std::optional<rt::mpsc::UnboundedSender<std::monostate>>> notification_drain_sender;
  // The attachment lease slot; its routes and the conditional terminate read it under its lock.
  rt::Locked<std::optional<TuiAttachmentLease>> tui_attachment;
};

}  // namespace ow::daemon::state
