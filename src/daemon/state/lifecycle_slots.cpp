#include "daemon/state/lifecycle_slots.hpp"

namespace ow::daemon::state {

LifecycleSlots::LifecycleSlots() : last_heartbeat_ns(std::make_shared<std::atomic<std::int64_t>>(0)) {}

}  // namespace ow::daemon::state
