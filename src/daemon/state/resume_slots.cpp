#include "daemon/state/resume_slots.hpp"

namespace ow::daemon::state {

ResumeSlots::ResumeSlots() : notification_queue(std::make_shared<session_resume::NotificationQueue>()) {}

}  // namespace ow::daemon::state
