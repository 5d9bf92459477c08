// Field tables of the models report.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "cli/models_report.hpp"

namespace ow::cli::models_report {

using E = ModelReportEntry;
OW_RL_DEFINE(ModelReportEntry,
  record<E>("ModelReportEntry",
    field<&E::name>("name"),
    field<&E::provider>("provider"),
    field<&E::provider_name>("provider_name"),
    field<&E::variant>("variant"),
    field<&E::tool_loading>("tool_loading"),
    field<&E::reasoning>("reasoning", null_when_absent),
    field<&E::selectable>("selectable"),
    field<&E::is_default>("is_default"),
    field<&E::is_small>("is_small"),
    field<&E::is_nano>("is_nano"),
    field<&E::is_dynamic>("is_dynamic")))

OW_RL_DEFINE(ModelsReport,
  record<ModelsReport>("ModelsReport",
    field<&ModelsReport::default_model>("default_model"),
    field<&ModelsReport::default_small_model>("default_small_model"),
    field<&ModelsReport::default_nano_model>("default_nano_model"),
    field<&ModelsReport::models>("models")))

}  // namespace ow::cli::models_report
