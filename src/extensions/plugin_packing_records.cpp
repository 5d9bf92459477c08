// Field tables of the declarations document.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "extensions/plugin_packing_raw.hpp"

namespace ow::extensions {

OW_RL_DEFINE(RawTool,
  record<RawTool>("RawTool", deny_unknown_fields, no_positional,
    field<&RawTool::name>("name"),
    field<&RawTool::description>("description"),
    field<&RawTool::input_schema>("input_schema")))

OW_RL_DEFINE(RawLifecycle,
  record<RawLifecycle>("RawLifecycle", deny_unknown_fields, no_positional,
    field<&RawLifecycle::persist_across_clear>("persist_across_clear")))

OW_RL_DEFINE(RawDeclarations,
  record<RawDeclarations>("RawDeclarations", deny_unknown_fields, no_positional,
    field<&RawDeclarations::name>("name"),
    field<&RawDeclarations::version>("version"),
    field<&RawDeclarations::description>("description"),
    field<&RawDeclarations::capabilities>("capabilities"),
    field<&RawDeclarations::tools>("tools"),
    field<&RawDeclarations::config_schema>("config_schema"),
    field<&RawDeclarations::lifecycle>("lifecycle")))

}  // namespace ow::extensions
