#include "base/record/define.hpp"
#include "telemetry_state/telemetry_state.hpp"

namespace ow::telemetry_state {

OW_RL_DEFINE(NoticeState,
  record<NoticeState>("NoticeState",
    field<&NoticeState::shown>("shown", default_on_read, skip_if_empty)));

OW_RL_DEFINE(TelemetryState,
  record<TelemetryState>("TelemetryState",
    field<&TelemetryState::version>("version"),
    field<&TelemetryState::installation_id>("installation_id"),
    field<&TelemetryState::notices>("notices", default_absent)));

}  // namespace ow::telemetry_state
