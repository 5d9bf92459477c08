// Field tables of the usage snapshot and the per-turn usage record.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "daemon/usage/usage.hpp"

namespace ow::daemon::usage {

OW_RL_DEFINE(UsageSnapshot,
  record<UsageSnapshot>("UsageSnapshot",
    field<&UsageSnapshot::input_tokens>("input_tokens"),
    field<&UsageSnapshot::output_tokens>("output_tokens"),
    field<&UsageSnapshot::cache_creation_input_tokens>("cache_creation_input_tokens", null_when_absent),
    field<&UsageSnapshot::cache_read_input_tokens>("cache_read_input_tokens", null_when_absent),
    field<&UsageSnapshot::source>("source")))

OW_RL_DEFINE(TurnUsageRecordV1,
  record<TurnUsageRecordV1>("TurnUsageRecordV1",
    field<&TurnUsageRecordV1::recorded_at>("recorded_at"),
    field<&TurnUsageRecordV1::input_tokens>("input_tokens"),
    field<&TurnUsageRecordV1::cache_read_input_tokens>("cache_read_input_tokens", null_when_absent),
    field<&TurnUsageRecordV1::output_tokens>("output_tokens"),
    field<&TurnUsageRecordV1::occupancy_ratio>("occupancy_ratio", null_when_absent)))

}  // namespace ow::daemon::usage
