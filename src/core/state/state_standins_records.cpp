// Field table of the item metadata stand-in.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "core/state/state_standins.hpp"

namespace ow::core::state_standin {
OW_RL_DEFINE(HistoryItemMeta,
  record<HistoryItemMeta>("HistoryItemMeta",
    field<&HistoryItemMeta::projected_index>("projected_index"),
    field<&HistoryItemMeta::raw_history_index>("raw_history_index", null_when_absent),
    field<&HistoryItemMeta::item_id>("item_id")))

}  // namespace ow::core::state_standin
