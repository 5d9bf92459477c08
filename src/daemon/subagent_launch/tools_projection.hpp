// A sub-agent's tool set, projected from its definition, the caller's facet (when it inherits),
// the session's registered tools, the eligible scratch tools, the skill access, the daemon's
// disabled tools and the permission rules: the effective tools and the effective undefer set.
// Never fails; problems shrink the sets and are logged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/effective_config.hpp"
#include "config/model.hpp"
#include "core/tool/tool_filters.hpp"
#include "daemon/services/facet_registry.hpp"
#include "daemon/services/skill_access.hpp"
#include "daemon/services/skill_registry.hpp"
#include "daemon/services/subagent_registry.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::subagent {

inline constexpr std::string_view kProjectionTarget = "ostrawind_daemon::tools::subagent::tools_projection";

struct SubagentToolProjection {
  std::shared_ptr<const services::SkillAccess> skill_access;
  std::set<std::string> effective_tools;
  std::set<std::string> effective_undefer;
};

// What the projection reads, already taken from the shared state.
struct ProjectionInputs {
  const services::SubagentDefinition& definition;
  std::string caller_facet_name;
  // The caller's facet as the facet registry has it; none when it is not registered.
  std::optional<services::FacetDefinition> caller_facet;
  const core::PermissionEvaluator* permissions = nullptr;   // null: nothing denied
  bool tool_search_supported = false;
  const core::ToolMap& registered;
  std::span<const std::string> eligible_scratch;
  const services::SkillRegistry* skills = nullptr;   // null: no skills
  std::optional<std::vector<std::string>> disabled_tools;
};

SubagentToolProjection project_subagent_tools(const ProjectionInputs& in);

// Reads the caller's facet name (under its lock, released before the facet registry is asked),
// the facet, skill registry and configuration snapshots, then projects.
SubagentToolProjection compute_effective_subagent_tools(const state::AppState& state,
                                                        const services::SubagentDefinition& definition,
                                                        const core::PermissionEvaluator* permissions,
                                                        bool tool_search_supported, const core::ToolMap& registered,
                                                        std::span<const std::string> eligible_scratch);

// The model entry's tool-search flag, else whether `tool_search` is always present.
bool subagent_supports_tool_search(const config::EffectiveConfig& config, const config::ModelConfig& model);

std::vector<std::string> subagent_facet_tools(const SubagentToolProjection& projection);
std::vector<std::string> subagent_facet_undefer(const SubagentToolProjection& projection);

// The two lists the prompt templates show, by exposure: 0 all tools and nothing; 1 the
// undeferred non-MCP tools and the rest; anything else two empty lists.
std::pair<std::vector<std::string>, std::vector<std::string>> subagent_template_tool_buckets(
    const std::vector<std::string>& tools, const std::vector<std::string>& undefer, std::uint8_t exposure);

// A facet tool the registry may lack without a warning.
bool is_expected_unregistered_tool(std::string_view name, bool has_read_tool);

}  // namespace ow::daemon::subagent
