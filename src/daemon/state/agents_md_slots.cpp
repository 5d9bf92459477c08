#include "daemon/state/agents_md_slots.hpp"

namespace ow::daemon::state {

AgentsMdSlots::AgentsMdSlots() : loaded_set(std::make_shared<AgentsLoadedSet>()) {}

}  // namespace ow::daemon::state
