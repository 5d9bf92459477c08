// Daemon-written messages that could not be appended when they were made, because the
// conversation ended with tool calls still waiting for their results. They wait here, in
// memory only, until the next point at which every tool call has its result drains them.
// Producers only add at the back; only the drain removes, and only from the front.
#pragma once

#include <cstddef>
#include <deque>
#include <variant>
#include <vector>

#include "core/message/message.hpp"
#include "rt/locked.hpp"
#include "rt/mutex.hpp"

namespace ow::daemon::state {

class PendingDaemonMessageQueue {
 public:
  void push_back(core::Message message);
  // A copy of every queued message, oldest first.
  std::vector<core::Message> snapshot() const;
  std::size_t size() const;
  // Removes the first drained.size() messages when they equal `drained` one by one, and
  // reports whether it did; a queue whose front changed is left alone.
  bool remove_drained_front(const std::vector<core::Message>& drained);

  // Held by a drain from its copy to its removal. The history write lock the drain takes goes
  // to the append (which must own it, so that a dropped caller cannot part memory from the
  // log) and is released before the removal; without this a second drain could copy, and
  // append again, the messages the first one appended but has not yet removed.
  rt::Mutex<std::monostate> drain_lock;

 private:
  rt::Locked<std::deque<core::Message>> messages_;
};

}  // namespace ow::daemon::state
