// Field tables of the doctor's report.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "cli/doctor.hpp"

namespace ow::cli {

OW_RL_DEFINE(CheckStatus,
  string_enum<CheckStatus>("CheckStatus",
    value(CheckStatus::pass, "pass"),
    value(CheckStatus::fail, "fail"),
    value(CheckStatus::warn, "warn")))

OW_RL_DEFINE(Check,
  record<Check>("Check",
    field<&Check::name>("name"),
    field<&Check::status>("status"),
    field<&Check::detail>("detail")))

OW_RL_DEFINE(DoctorSummary,
  record<DoctorSummary>("DoctorSummary",
    field<&DoctorSummary::total>("total"),
    field<&DoctorSummary::passed>("passed"),
    field<&DoctorSummary::warnings>("warnings"),
    field<&DoctorSummary::failures>("failures")))

OW_RL_DEFINE(DoctorReport,
  record<DoctorReport>("DoctorReport",
    field<&DoctorReport::checks>("checks"),
    field<&DoctorReport::summary>("summary")))

}  // namespace ow::cli
