#include "daemon/state/compaction_slots.hpp"

namespace ow::daemon::state {

std::shared_ptr<CompactionSlots> make_compaction_slots() { return std::make_shared<CompactionSlots>(); }

}  // namespace ow::daemon::state
