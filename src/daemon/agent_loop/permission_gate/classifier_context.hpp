// What a turn hands the permission monitor and the autonomous classifier: the monitor's
// resolution over the session's current rules and denial count, the providers the classifier
// may use, and the developer's autonomous-mode instruction files rendered for the classifier.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "daemon/permissions/effective_policy.hpp"
#include "daemon/permissions/permission_monitor/monitor.hpp"
#include "daemon/protections/autonomous_instruction_cache.hpp"
#include "daemon/templating/template_context.hpp"
#include "daemon/turn_runner/turn_runner.hpp"
#include "rt/task.hpp"

namespace ow::daemon::agent_loop::permission_gate {

using turn_runner::TurnRunner;

// The session's current compiled rules; an empty policy (every path asks) without a state.
std::shared_ptr<const permissions::EffectivePermissionPolicy> current_permission_policy(const TurnRunner& runner);
// The session's active monitor; standard without a state.
core::PermissionMonitor active_permission_monitor(const TurnRunner& runner);
// The top of the session's working-directory stack; the project directory when it has none.
std::filesystem::path current_working_directory(const TurnRunner& runner);
std::filesystem::path project_directory(const TurnRunner& runner);

struct MonitorCall {
  std::string call_id;
  std::string tool_name;
  boost::json::value input;
  std::vector<permissions::EvaluatorPath> paths;
};

// The monitor's verdict over the current rules and a copy of the runner's denial count.
permissions::MonitorResolution resolve_permission_monitor(
    const TurnRunner& runner, const core::PermissionMonitor& monitor, const MonitorCall& call,
    const std::optional<permissions::CachedClassifierDecision>& classifier_cache,
    const std::optional<allowed_paths::FilesystemAccessDecision>& filesystem_decision,
    const std::set<std::string, std::less<>>& approved_subjects,
    const std::optional<permissions::ResolvedRedirectContext>& redirects);

using ClassifierProviderMap = std::map<std::string, std::shared_ptr<providers::Provider>, std::less<>>;
// The session's providers; without a state, the runner's own under its provider name.
ClassifierProviderMap classifier_provider_snapshot(const TurnRunner& runner);

// ("User", user directory/autonomous.md) then ("Project", project/.ostrawind/autonomous.md); a
// path already listed is not listed again.
std::vector<std::pair<std::string, std::filesystem::path>> autonomous_instruction_paths(const TurnRunner& runner);

// The classifier model as its templates see it.
struct ClassifierModelDescription {
  std::string name;
  std::string model_id;
  std::string provider;
  config::ModelVariant variant = config::ModelVariant::other;
  std::uint32_t max_tool_batch_size = 8;
  bool supports_vision = false;
};
ClassifierModelDescription describe_classifier_model(const config::ModelConfig& model);

// The active facet's catalog and the other lists the gate supplies.
struct ClassifierCatalog {
  std::string facet_name;
  std::vector<std::string> available_tools;
  std::vector<std::string> available_undeferred_tools;
  std::optional<std::string> prompt;
  std::vector<std::string> mcp_servers;
  std::vector<templating::TemplateSubagentContext> subagents;
  std::vector<templating::TemplateSkillContext> skills;
};
// The session's active facet with the registry's tools, sub-agents and skills.
ClassifierCatalog session_classifier_catalog(const TurnRunner& runner);

templating::TemplateContext autonomous_template_context(const TurnRunner& runner,
                                                        const ClassifierModelDescription& model,
                                                        ClassifierCatalog catalog);

// Each readable, non-blank file rendered with the context (the raw text when the template
// fails) as "{label} autonomous.md:\n{text}", joined by a blank line; none without a section.
// Reads files: run it on the blocking pool.
std::optional<std::string> render_autonomous_instructions_from_paths(
    const std::vector<std::pair<std::string, std::filesystem::path>>& paths,
    const templating::TemplateContext& context, protections::AutonomousInstructionCache* cache);

// The rendered instructions for one consultation, built on the blocking pool; none when the
// task fails or nothing is left.
rt::Task<std::optional<std::string>> classifier_context(std::shared_ptr<TurnRunner> runner,
                                                        ClassifierModelDescription model);

}  // namespace ow::daemon::agent_loop::permission_gate
