#include "daemon/subagent_jobs/subagent_run_steps.hpp"

#include <utility>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/timestamp.hpp"
#include "daemon/agent_loop/phases/session_iteration_phases.hpp"
#include "daemon/agent_loop/safe_points/parent_state_sink.hpp"
#include "daemon/jobs/job_registry.hpp"
#include "daemon/model_options/provider_types.hpp"
#include "daemon/services/facet_overlay.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/subagent_exit/exit_reports.hpp"
#include "daemon/subagent_exit/exit_tool.hpp"
#include "daemon/subagent_jobs/subagent_results.hpp"
#include "daemon/subagent_jobs/subagent_tool.hpp"
#include "daemon/subagent_launch/launch_preparation.hpp"
#include "daemon/tools/scratch/scratch_tools.hpp"
#include "daemon/tool_registry/edit_format_change/edit_format_change.hpp"
#include "daemon/tools/skill/skill_tool.hpp"
#include "daemon/turn_runner/turn_runner.hpp"

namespace ow::daemon::subagent::run_detail {

namespace {

constexpr std::string_view kSubagentFacetPrompt = R"({{ transclude("ostrawind://system_prompts/subagent.md") }})";

}  // namespace

void refresh_run_tools(SubagentRunArgs& args, const state::AppState& app) {
  // 3. The scratch tools as the session allows them now.
  if (const std::shared_ptr<const core::ToolMap> session_tools = app.services.tool_registry.load()) {
    const std::set<std::string> skip(args.scratch_skip.begin(), args.scratch_skip.end());
    const std::shared_ptr<const core::PermissionEvaluator> permissions = permission_evaluator_snapshot(app);
    const std::vector<std::string> eligible = eligible_scratch_tools(*session_tools, skip, {}, permissions.get());
    if (reconcile_subagent_scratch_tools(*args.tools, args.facet_tools, args.undefer, *session_tools, eligible)) {
      for (std::string_view name : tools::scratch::scratch_tool_names()) std::erase(args.template_tools, name);
      for (const std::string& name : eligible)
        if (args.tools->contains(name)) args.template_tools.push_back(name);
    }
  }
  // 4. A search over exactly those tools.
  if (args.tools->contains("tool_search")) rebuild_subagent_tool_search(*args.tools, args.facet_tools, args.undefer);
}

namespace {

// A routed candidate of another edit format: the sub-agent's tools and its facet follow it,
// never gaining a tool its definition denies or the configuration disables; its `tool_search`
// and nested `subagent` are rebuilt over the new set and context.
turn_runner::SubagentRuntimeContext::EditFormatSwap edit_format_swap(const SubagentRunArgs& args) {
  std::vector<std::string> denied = args.definition.tools_deny;
  if (args.config && args.config->config.daemon)
    denied.insert(denied.end(), args.config->config.daemon->disabled_tools.begin(),
                  args.config->config.daemon->disabled_tools.end());
  return [denied = std::move(denied), handle = args.handle](
             const turn_runner::SubagentRuntimeContext& current, std::string_view from, std::string_view to,
             std::span<const std::string> retained) -> std::shared_ptr<turn_runner::SubagentRuntimeContext> {
    const std::shared_ptr<const services::FacetRegistry> registry = current.caller_facet_registry();
    std::optional<services::FacetDefinition> facet = registry ? registry->get(current.caller_facet_name()) : std::nullopt;
    if (!facet || !current.tools || !current.app) return nullptr;
    tool_registry::SubagentEditFormatSwap swap = tool_registry::swap_subagent_edit_format(
        *current.tools, facet->effective_tools, facet->undeferred_tools, retained, denied,
        current.app->guards.scratch_space.get(), from, to);
    facet->tools = swap.facet_tools;
    facet->effective_tools = swap.facet_tools;
    facet->undeferred_tools = swap.undeferred;
    auto next = std::make_shared<turn_runner::SubagentRuntimeContext>(current);
    next->facet_registry = services::with_facet(registry, *facet);
    if (swap.tools.contains(kSubagentToolName))
      swap.tools.insert_or_assign(std::string(kSubagentToolName), std::make_shared<SubagentTool>(next, handle));
    if (swap.tools.contains("tool_search"))
      rebuild_subagent_tool_search(swap.tools, swap.facet_tools,
                                   std::set<std::string>(swap.undeferred.begin(), swap.undeferred.end()));
    next->tools = std::make_shared<const core::ToolMap>(std::move(swap.tools));
    return next;
  };
}

}  // namespace

std::shared_ptr<turn_runner::SubagentRuntimeContext> own_runtime_context(SubagentRunArgs& args) {
  // The facet of its own, in a copy of the session's facet registry, and the runner's context
  // over the sub-agent's tools.
  services::FacetDefinition facet;
  facet.name = args.subagent_type;
  facet.model = args.definition.model;
  facet.tools = args.facet_tools;
  facet.effective_tools = args.facet_tools;
  facet.undeferred_tools.assign(args.undefer.begin(), args.undefer.end());
  facet.skills_allow = args.definition.skills_allow;
  facet.skills_deny = args.definition.skills_deny;
  facet.skills_access_closed = args.definition.skills_access_closed;
  facet.prompt = std::string(kSubagentFacetPrompt);
  auto own_facet = std::make_shared<rt::Locked<std::string>>(args.subagent_type);
  std::shared_ptr<turn_runner::SubagentRuntimeContext> own =
      args.context->with_caller_facet(services::with_facet(args.context->caller_facet_registry(), facet), own_facet);
  // A nested `subagent` sees this sub-agent as its caller.
  if (args.tools->contains(kSubagentToolName))
    args.tools->insert_or_assign(std::string(kSubagentToolName), std::make_shared<SubagentTool>(own, args.handle));
  // Its `skill` checks the access compiled from its definition when it started, not the
  // session's facet.
  if (args.tools->contains(tools::skill::kSkillToolName))
    args.tools->insert_or_assign(std::string(tools::skill::kSkillToolName),
                                 std::make_shared<tools::skill::SkillTool>(std::weak_ptr<state::AppState>(args.context->app),
                                                                           args.skill_access, args.subagent_type));
  own->tools = std::make_shared<const core::ToolMap>(*args.tools);
  own->agents_loader = args.agents_loader;
  own->swap_edit_format = edit_format_swap(args);
  return own;
}

using turn_runner::TurnRunner;

// The seed's messages in order: the forked history, the chain reminder unless the list holds
// one already, the seed messages, one state update per delta (applied first), the task.
std::vector<core::Message> seed_list(const SubagentRunArgs& args, core::Message task) {
  std::vector<core::Message> seed = args.seed_history;
  if (args.chain_reminder && !turn_runner::contains_agents_md_chain_reminder(seed))
    seed.push_back(core::Message{core::Message::SystemReminder{*args.chain_reminder}});
  seed.insert(seed.end(), args.seed_messages.begin(), args.seed_messages.end());
  for (const core::StateDelta& delta : args.seed_deltas) {
    const base::Timestamp now = base::now_utc();
    args.session_state->with([&](core::DurableSessionState& state) { core::apply_delta_to_state(state, delta, now); });
    seed.push_back(core::Message{core::Message::StateUpdate{delta, now}});
  }
  seed.push_back(std::move(task));
  return seed;
}

std::shared_ptr<TurnRunner> build_runner(const SubagentRunArgs& args, std::shared_ptr<providers::Provider> provider,
                                         const core::PromptId& prompt_id,
                                         std::shared_ptr<turn_runner::SubagentRuntimeContext> context,
                                         const std::filesystem::path& log_path) {
  const std::shared_ptr<state::AppState>& app = args.context->app;
  auto runner = std::make_shared<TurnRunner>();
  runner->identity = turn_runner::TurnIdentity{prompt_id,
                                               args.handle,
                                               args.subagent_type,
                                               args.session_id,
                                               app->identity.session_context.project_dir,
                                               app->identity.sessions_root,
                                               std::nullopt,
                                               0,
                                               app->client_context_snapshot()};
  if (args.tools->contains(kExitToolName)) runner->identity.required_exit_tool = std::string(kExitToolName);
  runner->model.accounting_family = model_options::accounting_family_for_model(args.config->config, args.model);
  runner->model.model = args.model;
  runner->model.reasoning_effort = args.reasoning_effort;
  runner->model.provider = std::move(provider);
  // Its own route over its model group, apart from the session's.
  if (args.route_state) {
    runner->model.route_state = args.route_state;
    runner->session.model_route = model_routing::make_route_slot(args.route_state);
  }

  runner->session.subagent_context = std::move(context);
  runner->session.config = args.config;
  runner->session.phases = agent_loop::phases::session_iteration_phases();
  runner->session.session_state = args.session_state;
  // Environment changes made inside the sub-agent stay with it.
  runner->session.shell_env = std::make_shared<rt::Locked<core::SessionShellEnv>>(app->session.shell_env.get());
  runner->session.parent_state_sink =
      std::make_shared<agent_loop::safe_points::ParentStateSink>(agent_loop::safe_points::parent_state_sink_of(app));
  runner->session.parent_event_sender.emplace(app->event_sender());
  runner->session.local_todo_storage = args.todo_storage;
  runner->session.parent_inbox = args.parent_inbox;

  const state::ProviderRuntime& health = app->provider_runtime;
  runner->health.provider_cooldowns = health.provider_cooldowns;
  runner->health.active_cooldown = health.active_cooldown;
  runner->health.flex_breaker = health.flex_breaker;
  runner->health.classifier_breaker = health.classifier_breaker;
  runner->health.served_model = health.served_model;
  runner->health.backoff_projection = health.backoff_projection;
  runner->health.provider_stream_liveness = provider_health::new_provider_stream_liveness().first;
  runner->health.session_activity = health.session_activity;
  runner->health.cache_hit_state = health.cache_hit_state;

  rt::watch::Receiver<bool> shutdown = app->events.shutdown_receiver;
  shutdown.mark_unchanged();
  runner->signals.shutdown.emplace(std::move(shutdown));
  runner->entry.clock = health.provider_cooldowns->clock();
  runner->tools.tool_name_prefix = args.model.tool_name_prefix;
  runner->tools.job_registry = app->services.job_registry;
  runner->tools.job_snapshot_sink = std::make_shared<rt::Locked<turn_runner::JobSnapshotSink>>();

  runner->emitter.event_sender.emplace(app->event_sender().rebind_scope(args.handle));
  runner->emitter.dispatch_metrics = app->events.dispatch_metrics;
  runner->emitter.sync_authority = app->events.sync_authority;
  runner->emitter.subagent_log_path = log_path;
  // Its own compactions bring the ledger back.
  runner->entry.agent_compaction->with(
      [&](turn_runner::AgentCompactionTurnState& state) { state.set_progress_ledger(args.progress_ledger); });
  runner->attempt.warm_capture = cache_warming::WarmCaptureContext::new_if_enabled(
      app->services.cache_warming->handle(), cache_warming::WarmScope::subagent(args.handle),
      app->services.cache_warming->config());
  return runner;
}

namespace {

using Kind = core::SubagentResultKind;

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::success: return "success";
    case Kind::failure: return "failure";
    case Kind::cancelled: return "cancelled";
    case Kind::salvaged: return "salvaged";
    default: return "unknown";
  }
}

std::vector<core::Message> history_of(const TurnRunner& runner) {
  return runner.emitter.conversation->with([](history::HistoryLog& log) { return std::as_const(log).messages(); });
}

}  // namespace

core::ToolOutput run_outcome(const SubagentRunArgs& args, const std::string& session_text,
                             const std::shared_ptr<TurnRunner>& runner, const agent_loop::TurnResult& result,
                             const std::shared_ptr<jobs::JobRegistry>& registry) {
  const std::optional<std::string> exit_tool = runner->identity.required_exit_tool;
  const std::vector<core::Message> history = history_of(*runner);
  auto summary_of = [&](Kind kind) {
    return subagent_result_summary_with_kind(history, exit_tool, kind, session_text, args.handle);
  };
  auto with_summary = [](std::string text, const SubagentResultSummary& summary) {
    if (summary.text) text += "\n\n" + *summary.text;
    return text;
  };
  if (!result) {
    const SubagentResultSummary summary = summary_of(Kind::failure);
    registry->set_subagent_report_outcome(args.handle, summary.exit_report);
    if (const auto* exhausted = std::get_if<agent_loop::TurnError::HarnessExhausted>(&result.error().value))
      return subagent_signal_output(Kind::failure,
                                    with_summary(harness_exhaustion_message(args.handle, exhausted->reason), summary));
    return subagent_signal_output(
        Kind::failure, with_summary(fmt::format("subagent '{}' failed: {}", args.handle, result.error().display()), summary));
  }
  if (result->cancelled) {
    const SubagentResultSummary summary = summary_of(Kind::cancelled);
    registry->set_subagent_report_outcome(args.handle, summary.exit_report);
    return subagent_signal_output(Kind::cancelled,
                                  summary.text.value_or(fmt::format("subagent '{}' cancelled", args.handle)));
  }
  if (args.definition.exit_tool_schema_explicit && !history_contains_exit_tool_call(history, exit_tool))
    OW_LOG_WARN(kTarget,
                "subagent completed without calling its declared exit tool (the definition explicitly declared "
                "ostrawind.exit_tool_schema)",
                {"subagent_handle", args.handle}, {"subagent_type", args.subagent_type}, {"model", args.model.name},
                {"exit_tool", exit_tool.value_or(std::string(kExitToolName))});
  const Kind kind = observed_subagent_exit_kind(history).value_or(args.fallback_kind);
  const SubagentResultSummary summary = summary_of(kind);
  if (kind != Kind::success) {
    registry->set_subagent_report_outcome(args.handle, summary.exit_report);
    if (summary.exit_report) return subagent_signal_output(kind, *summary.exit_report);
  } else {
    // The completion step reads a success's report from here: without it the parent's
    // completion would carry no report at all.
    registry->set_subagent_report_outcome(args.handle, summary.text);
  }
  return subagent_signal_output(
      kind, summary.text.value_or(fmt::format("subagent '{}' exited with {}", args.handle, kind_name(kind))));
}

}  // namespace ow::daemon::subagent::run_detail
