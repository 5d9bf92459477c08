// switch_facet: the model moves the session to another facet. The tool only hands the name to
// the call's facet switcher, which owns every check.
#pragma once

#include <string>

#include "base/record/decl.hpp"
#include "core/tool/tool.hpp"

namespace ow::daemon::tools {

struct SwitchFacetInput {
  std::string facet;
  friend bool operator==(const SwitchFacetInput&, const SwitchFacetInput&) = default;
};
OW_RL_DECLARE(SwitchFacetInput);

class SwitchFacetTool final : public core::Tool {
 public:
  rt::Task<core::ToolDefinition> definition() const override;
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override;
  bool propagates_turn_cancellation() const override { return true; }
};

}  // namespace ow::daemon::tools
