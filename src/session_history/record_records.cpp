// Field tables of the history record and its public payload state.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "session_history/record.hpp"

namespace ow::session_history {

using P = PublicPayloadStateV1;

OW_RL_DEFINE(PublicPayloadStateV1,
  tagged_union<&P::value>("PublicPayloadStateV1", tag("state"),
    alt<0>("present", "Present",
      field<&P::Present::item>("item")),
    alt<1>("non_public", "NonPublic",
      field<&P::NonPublic::reason>("reason"))))

OW_RL_DEFINE(HistoryRecordV1,
  record<HistoryRecordV1>("HistoryRecordV1",
    field<&HistoryRecordV1::index>("index"),
    field<&HistoryRecordV1::lineage>("lineage"),
    field<&HistoryRecordV1::committed_at>("committed_at"),
    field<&HistoryRecordV1::attribution>("attribution"),
    field<&HistoryRecordV1::public_payload>("public_payload"),
    field<&HistoryRecordV1::message>("message")))

}  // namespace ow::session_history
