// The `skill` tool: the model names a registered skill and gets its rendered body in a <skill>
// envelope, followed breadth-first by the skills it refers to (a <skill-chain> of envelopes).
// A skill whose file changed on disk since it was loaded is read again and replaces its entry
// in the shared registry. The main session checks the active facet's skill access on every
// call; a sub-agent's instance carries the access compiled when the sub-agent started.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tool/tool.hpp"
#include "daemon/services/skill_access.hpp"
#include "daemon/services/skill_registry.hpp"
#include "daemon/templating/template_context.hpp"
#include "daemon/templating/templating.hpp"
#include "rt/snapshot.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::tools::skill {

inline constexpr std::string_view kSkillToolName = "skill";
inline constexpr std::size_t kSkillChainLimit = 65536;

// The parts every skill of one call renders with.
struct SkillTemplateParts {
  templating::TemplateContextKind kind = templating::TemplateContextKind::facet;
  std::string name;   // the facet's or the sub-agent's
  std::string project_path;
  std::vector<templating::TemplateSkillContext> skills;
  templating::ProjectVars project_vars;
  bool auto_drain_notifications = false;
  bool is_non_interactive = false;
  templating::ConfiguredTemplateFlags flags;
  std::string tool_name_prefix;
};

// The body (rendered when the skill opts into templating) behind the metadata header its origin
// calls for: file and directory for a skill file, the plugin address and digest for a plugin
// skill, nothing for a built-in one.
std::expected<std::string, templating::TemplateError> render_skill_body(const services::SkillDefinition& skill,
                                                                       const SkillTemplateParts& parts);

// The skills the text refers to, first occurrence first and each once, or the first skill
// shorthand that names no registered skill.
struct UnresolvedShorthand {
  std::string name;
};
std::expected<std::vector<std::string>, UnresolvedShorthand> scan_chained_skill_references(
    std::string_view text, const std::vector<std::string>& registered);

// What the tool reads: the shared registry slot, and the rest of the session it renders for.
// Tests fill it by hand; production takes it from the application state.
struct SkillToolSources {
  rt::Snapshot<services::SkillRegistry>* registry = nullptr;
  // The main session's access; null: nothing is permitted.
  std::function<std::shared_ptr<const services::SkillAccess>()> facet_access;
  std::function<SkillTemplateParts(const core::ToolContext&)> template_parts;
};

class SkillTool final : public core::Tool {
 public:
  // The main session's tool over the application state (held weakly: the state owns the
  // registry that holds this tool).
  explicit SkillTool(std::weak_ptr<state::AppState> app);
  // A sub-agent's tool: its compiled access and its name for the template context.
  SkillTool(std::weak_ptr<state::AppState> app, std::shared_ptr<const services::SkillAccess> subagent_access,
            std::string subagent_name);
  // Over hand-made sources; `subagent_access` set: the sub-agent form.
  SkillTool(std::shared_ptr<const SkillToolSources> sources,
            std::shared_ptr<const services::SkillAccess> subagent_access = nullptr);

  rt::Task<core::ToolDefinition> definition() const override;
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override;
  bool is_read_only() const override { return true; }

  // The definition to serve: the cached one, or the file read again when its stat changed (the
  // registry entry is then replaced). Never fails.
  static rt::Task<services::SkillDefinition> heal_stale_skill(services::SkillDefinition skill,
                                                              rt::Snapshot<services::SkillRegistry>& registry);

 private:
  std::weak_ptr<state::AppState> app_;
  std::shared_ptr<const SkillToolSources> sources_;
  std::shared_ptr<const services::SkillAccess> subagent_access_;
  std::string subagent_name_;
};

// Replaces the registry's entry for the definition's name by compare-and-swap: a registry
// stored by someone else in between is kept and the replacement retried on it. Nothing happens
// when the slot holds a registry of another kind. `before_store` runs once, between the first
// read and the first store (tests race a reload there).
void replace_registry_entry(rt::Snapshot<services::SkillRegistry>& slot, const services::SkillDefinition& skill,
                            const std::function<void()>& before_store = {});

}  // namespace ow::daemon::tools::skill
