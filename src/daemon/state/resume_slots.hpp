// The slots a session resume fills beyond the history ones: the history generation, the next
// pasted-image label and the pending notification queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "daemon/session_resume/notification_store.hpp"
#include "rt/locked.hpp"

namespace ow::daemon::state {

struct ResumeSlots {
  ResumeSlots();   // out of line: includers do not instantiate the queue's make_shared

  std::atomic<std::uint64_t> history_generation{0};   // advances whenever the history is replaced whole
  rt::Locked<std::uint64_t> next_pasted_image_label{1};
  // Shared with the job registry, which queues job completions into it; empty at first.
  std::shared_ptr<session_resume::NotificationQueue> notification_queue;
};

}  // namespace ow::daemon::state
