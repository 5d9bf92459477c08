#include "daemon/state/pending_daemon_messages.hpp"

#include <algorithm>

namespace ow::daemon::state {

void PendingDaemonMessageQueue::push_back(core::Message message) {
  messages_.with([&](std::deque<core::Message>& queue) { queue.push_back(std::move(message)); });
}

std::vector<core::Message> PendingDaemonMessageQueue::snapshot() const {
  return messages_.with(
      [](const std::deque<core::Message>& queue) { return std::vector<core::Message>(queue.begin(), queue.end()); });
}

std::size_t PendingDaemonMessageQueue::size() const {
  return messages_.with([](const std::deque<core::Message>& queue) { return queue.size(); });
}

bool PendingDaemonMessageQueue::remove_drained_front(const std::vector<core::Message>& drained) {
  return messages_.with([&](std::deque<core::Message>& queue) {
    if (queue.size() < drained.size() || !std::equal(drained.begin(), drained.end(), queue.begin())) return false;
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(drained.size()));
    return true;
  });
}

}  // namespace ow::daemon::state
