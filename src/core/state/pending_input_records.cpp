// Field tables of the pending turn input records.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "core/state/pending_input.hpp"

namespace ow::core {

OW_RL_DEFINE(PendingTurnInputItem,
  record<PendingTurnInputItem>("PendingTurnInputItem",
    field<&PendingTurnInputItem::id>("id"),
    field<&PendingTurnInputItem::admission_prompt_id>("admission_prompt_id"),
    field<&PendingTurnInputItem::content>("content"),
    field<&PendingTurnInputItem::images>("images", skip_if_empty)))

OW_RL_DEFINE(PendingTurnInputSnapshot,
  record<PendingTurnInputSnapshot>("PendingTurnInputSnapshot",
    field<&PendingTurnInputSnapshot::queue_revision>("queue_revision"),
    field<&PendingTurnInputSnapshot::items>("items"),
    field<&PendingTurnInputSnapshot::dequeued_item>("dequeued_item",
      doc("The item removed by a successful dequeue request, when present. Lets clients restore the\n"
          "draft from the server-authoritative value."))))

}  // namespace ow::core
