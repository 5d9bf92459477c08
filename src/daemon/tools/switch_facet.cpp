#include "daemon/tools/switch_facet.hpp"

#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "core/tool/facet_switch_outcome.hpp"
#include "core/tool/tool_definition.hpp"
#include "core/tool/tool_input.hpp"

namespace ow::daemon::tools {

namespace {
constexpr std::string_view kSwitchFacet = "switch_facet";
}

OW_RL_DEFINE(SwitchFacetInput,
  record<SwitchFacetInput>("SwitchFacetInput",
    field<&SwitchFacetInput::facet>("facet")))

rt::Task<core::ToolDefinition> SwitchFacetTool::definition() const {
  static const boost::json::value schema =
      boost::json::parse(R"({"type":"object","properties":{"facet":{"type":"string"}},"required":["facet"]})");
  co_return core::ToolDefinition{std::string(kSwitchFacet), "Switch the active agent facet.", schema, std::nullopt,
                                 core::builtin_tool_examples(kSwitchFacet)};
}

rt::Task<core::ToolOutput> SwitchFacetTool::execute(boost::json::value input, const core::ToolContext& context) const {
  auto parsed = core::parse_tool_input<SwitchFacetInput>(context.tool_name_prefix, kSwitchFacet, input);
  if (!parsed) co_return std::move(parsed.error());
  if (!context.facet_switcher)
    co_return core::tool_error(
        core::ToolError{core::ToolError::Unavailable{"facet switching is unavailable in this context"}});
  // The name as the model wrote it: the switcher decides what it means.
  const core::FacetSwitchOutcome outcome = co_await context.facet_switcher->switch_facet(parsed->facet);
  if (!outcome.result) co_return core::tool_error(outcome.result.error());
  co_return core::ToolOutput::success("switched to facet " + parsed->facet);
}

}  // namespace ow::daemon::tools
