#include "daemon/agent_loop/tool_batch/agent_compaction_coordinator.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/tool/agent_compaction.hpp"
#include "core/tool/tool_output.hpp"
#include "daemon/agent_loop/assistant_response/hook_verdicts.hpp"
#include "daemon/agent_loop/turn_runner_impl/turn_usage.hpp"
#include "daemon/agents_context/agents_context.hpp"
#include "daemon/compaction/orchestrator/active_compaction.hpp"
#include "daemon/compaction/policy/policy.hpp"
#include "daemon/facet_registry/registry.hpp"
#include "daemon/prompt/skill_resolver.hpp"
#include "daemon/skill_registry/skill_access.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/state/compaction_slots.hpp"
#include "daemon/templating/template_context.hpp"
#include "daemon/tools/compact_context.hpp"
#include "daemon/tools/message_subagent/message_subagent.hpp"
#include "daemon/turn_runner/turn_runner.hpp"

namespace ow::daemon::agent_loop::tool_batch {
namespace {

using CoordinatorOutcome = core::AgentCompactionOutcome;
using CoordinatorResult = std::expected<CoordinatorOutcome, core::ToolError>;
constexpr std::string_view kCoordinatorSwitchFacet = "switch_facet";
constexpr std::string_view kCoordinatorPlanFacet = "plan";

std::optional<services::FacetDefinition> coordinator_facet_named(const services::FacetRegistry* registry, std::string_view name) {
  std::optional<services::FacetDefinition> found;
  if (registry) found = registry->get(name);
  // The default facet runs even before any facet file loaded.
  if (!found && name == "execute") found = services::builtin_execute_facet();
  return found;
}

bool facet_exposes_tool(const services::FacetDefinition& facet, std::string_view tool) {
  const std::vector<std::string>& tools = facet.effective_tools.empty() ? facet.tools : facet.effective_tools;
  return std::ranges::find(tools, tool) != tools.end();
}

std::string registered_facet_names(const services::FacetRegistry* registry) {
  std::vector<std::string> names;
  if (const auto* loaded = dynamic_cast<const facet_registry::FacetRegistry*>(registry)) names = loaded->facet_names();
  if (std::ranges::find(names, "execute") == names.end()) names.emplace_back("execute");
  std::ranges::sort(names);
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

std::uint64_t agent_requested_count_of(const state::AppState& app) {
  return app.session.session_state.with([](const core::DurableSessionState& s) -> std::uint64_t {
    auto found = s.context_scratch.find(std::string(tools::kAgentRequestedCountKey));
    if (found == s.context_scratch.end()) return 0;
    const boost::json::value& v = found->second;
    if (v.is_uint64()) return v.as_uint64();
    if (v.is_int64()) return v.as_int64() > 0 ? static_cast<std::uint64_t>(v.as_int64()) : 0;
    if (v.is_double() && v.as_double() > 0) return static_cast<std::uint64_t>(v.as_double());
    return 0;
  });
}

class AgentCompactionCoordinatorImpl final : public core::AgentCompactionCoordinator {
 public:
  explicit AgentCompactionCoordinatorImpl(std::shared_ptr<turn_runner::TurnRunner> runner) : runner_(std::move(runner)) {}

  rt::Task<CoordinatorResult> queue(std::string directive, std::optional<std::string> facet) override {
    co_return decide(std::move(directive), std::move(facet));
  }

 private:
  CoordinatorResult decide(std::string directive, std::optional<std::string> facet) const {
    const turn_runner::TurnRunner& runner = *runner_;
    const std::shared_ptr<state::AppState>& app = runner.session.app;
    const std::string prefix = runner.tools.tool_name_prefix.value_or("");
    const bool non_interactive = hook_verdicts::hook_dispatch_env(runner).non_interactive;
    const std::string active_name = app->session.active_facet.get();
    const std::shared_ptr<const services::FacetRegistry> facets = app->services.facet_registry.load();
    const std::optional<services::FacetDefinition> active = coordinator_facet_named(facets.get(), active_name);

    // 1. The directive's skill references, under the active facet's skill access.
    std::shared_ptr<const services::SkillAccess> access =
        active ? skill_registry::compile_skill_access(active->skills_allow, active->skills_deny, active->skills_access_closed)
               : skill_registry::compile_skill_access({}, {}, false);
    const std::shared_ptr<const services::SkillRegistry> skills = app->services.skill_registry.load();
    const std::shared_ptr<const config::EffectiveConfig> config = app->models.config.load();
    std::vector<templating::TemplateSkillContext> summaries;
    if (skills) summaries = templating::sorted_skill_summaries(*skills);
    const std::shared_ptr<const bool> autodrain = app->session.notification_autodrain.load();
    const templating::TemplateContext template_context = templating::skill_template_context(
        templating::TemplateContextKind::facet, active_name, runner.identity.project_dir.string(), std::move(summaries),
        agents_context::project_vars_of(*app), autodrain && *autodrain, non_interactive,
        tools::configured_template_flags(config ? *config : config::EffectiveConfig{}), prefix);
    const services::InMemorySkillRegistry no_skills;
    const prompt::SkillResolutionInputs resolution{skills ? *skills : no_skills,
                                                   *access,
                                                   template_context,
                                                   runner.identity.prompt_id,
                                                   prompt::kEnforceFacetAccess | prompt::kEnforceModelInvocation,
                                                   base::now_utc()};
    auto resolved = prompt::resolve_skill_references_in_text(directive, resolution);
    if (!resolved)
      return CoordinatorResult(std::unexpect, core::ToolError{core::ToolError::Unavailable{
                                       "compact_context directive skill reference failed: " + resolved.error().display()}});

    // 2. The facet to switch to first; the active one means no switch.
    std::optional<std::string> target;
    if (facet && *facet != active_name) {
      if (!active) return CoordinatorOutcome{CoordinatorOutcome::Message{fmt::format("active facet '{}' is not registered; omit facet", active_name)}};
      if (!facet_exposes_tool(*active, kCoordinatorSwitchFacet)) {
        if (active_name == kCoordinatorPlanFacet)
          return CoordinatorOutcome{CoordinatorOutcome::Message{fmt::format(
              "The active facet 'plan' does not allow facet switching. Use {} to leave plan mode instead.",
              core::tool_display_name(prefix, "handoff_plan"))}};
        return CoordinatorOutcome{CoordinatorOutcome::Message{fmt::format(
            "The active facet '{}' does not allow facet switching; omit the facet parameter.", active_name)}};
      }
      if (!coordinator_facet_named(facets.get(), *facet))
        return CoordinatorOutcome{CoordinatorOutcome::InvalidInput{
            fmt::format("facet '{}' is not registered; registered facets: {}", *facet, registered_facet_names(facets.get()))}};
      if (auto transition = active->facet_transitions.find(*facet); transition != active->facet_transitions.end()) {
        if (!transition->second.allowed)
          return CoordinatorOutcome{CoordinatorOutcome::Message{fmt::format("facet transition '{}' -> '{}' is not allowed", active_name, *facet)}};
        if (non_interactive && transition->second.condition)
          return CoordinatorOutcome{CoordinatorOutcome::Message{
              fmt::format("facet transition '{}' -> '{}' requires interactive confirmation", active_name, *facet)}};
      }
      target = *facet;
    }

    // 3. Occupancy from the turn's latest usage.
    const std::optional<double> ratio = compaction::policy::occupancy_ratio(
        turn_runner_impl::last_usage_snapshot(runner), runner.effective_context_window(), runner.model.input_includes_cache());
    if (!ratio || *ratio < tools::kMinCompactOccupancy) return CoordinatorOutcome{CoordinatorOutcome::BelowMinimum{ratio}};

    // 4. A recent failure's suppression window.
    if (std::optional<rt::Instant> deadline = compaction::suppressed_until(*app)) {
      const auto left = *deadline - std::chrono::steady_clock::now();
      const auto whole = std::chrono::ceil<std::chrono::seconds>(left).count();
      return CoordinatorOutcome{CoordinatorOutcome::Suppressed{static_cast<std::uint64_t>(std::max<std::int64_t>(whole, 1))}};
    }
    // 5. A compaction already running.
    if (app->session.compaction->active_compaction.with(
            [](const std::optional<state::ActiveCompaction>& a) { return a.has_value(); }))
      return CoordinatorOutcome{CoordinatorOutcome::AlreadyRunning{}};
    // 6. The per-context budget.
    const std::uint64_t count = agent_requested_count_of(*app);
    if (count >= tools::kAgentCompactionBudget) return CoordinatorOutcome{CoordinatorOutcome::BudgetExhausted{}};
    // 7. The prompt's slot.
    bool unclaimed = false;
    if (!runner.entry.threshold_latch->compare_exchange_strong(unclaimed, true)) return CoordinatorOutcome{CoordinatorOutcome::SlotClaimed{}};

    // 8. The request, and the counter's new value with the result.
    core::PendingAgentCompaction pending;
    pending.directive = std::move(directive);
    pending.path = runner.identity.project_dir.string();
    for (prompt::SkillActivation& activation : resolved->activations) {
      pending.skill_reminders.push_back(core::Message{core::Message::SystemReminder{std::move(activation.reminder)}});
      if (activation.scratch_write) pending.skill_scratch.push_back(std::move(*activation.scratch_write));
    }
    pending.target_facet = target;
    runner.entry.agent_compaction->with(
        [&](turn_runner::AgentCompactionTurnState& s) { s.pending = std::move(pending); });
    std::vector<core::StateDelta> deltas;
    deltas.emplace_back(core::StateDelta::ScratchWrite{core::ScratchPad::context, std::string(tools::kAgentRequestedCountKey),
                                                       boost::json::value(count + 1)});
    return CoordinatorOutcome{CoordinatorOutcome::Queued{std::move(target), std::move(deltas)}};
  }

  std::shared_ptr<turn_runner::TurnRunner> runner_;
};

}  // namespace

std::shared_ptr<core::AgentCompactionCoordinator> agent_compaction_coordinator(
    std::shared_ptr<turn_runner::TurnRunner> runner) {
  if (!runner || !runner->is_main_session() || !runner->session.app) return nullptr;
  return std::make_shared<AgentCompactionCoordinatorImpl>(std::move(runner));
}

}  // namespace ow::daemon::agent_loop::tool_batch
