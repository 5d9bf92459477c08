#include "daemon/state/monitor_switch_slots.hpp"

namespace ow::daemon::state {

std::shared_ptr<MonitorSwitchSlots> make_monitor_switch_slots() { return std::make_shared<MonitorSwitchSlots>(); }

}  // namespace ow::daemon::state
