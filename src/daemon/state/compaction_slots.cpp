#include "daemon/state/compaction_slots.hpp"

#include "daemon/history_callers/history_callers.hpp"

namespace ow::daemon::state {

std::shared_ptr<CompactionSlots> make_compaction_slots() { return std::make_shared<CompactionSlots>(); }
std::shared_ptr<history_callers::McpSwitchLedger> make_mcp_switch_ledger() {
  return std::make_shared<history_callers::McpSwitchLedger>();
}

}  // namespace ow::daemon::state
