#include "daemon/agent_loop/request/request_assembly.hpp"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/try.hpp"
#include "core/tool/tool_search.hpp"
#include "daemon/agent_loop/request/native_context.hpp"
#include "daemon/agent_loop/request/session_request_inputs.hpp"
#include "daemon/agent_loop/turn_lifecycle/turn_outcome.hpp"
#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"
#include "daemon/model_options/model_request_options.hpp"
#include "daemon/services/skill_access.hpp"
#include "daemon/skill_registry/skill_access.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/turn_runner/subagent_runtime_context.hpp"
#include "rt/blocking.hpp"
#include "core/options/text_quote.hpp"

namespace ow::daemon::agent_loop::request {
namespace {

constexpr std::string_view kRequestAssemblyTarget = "ostrawind_daemon::agent_loop::request_assembly";
constexpr std::string_view kStructuredOutputTool = "exec_structured_output";
constexpr std::string_view kProgressUpdateTool = "progress_update";

using turn_runner::TurnRunner;

base::Timestamp now_of(const TurnRunner& runner) {
  rt::Clock& clock = runner.entry.clock ? *runner.entry.clock : rt::current_clock();
  return base::Timestamp::from_system(clock.utc_now());
}

std::shared_ptr<const config::EffectiveConfig> runner_config(const TurnRunner& runner) {
  if (runner.session.config) return runner.session.config;
  if (runner.session.app) return runner.session.app->models.config.load();
  return std::make_shared<const config::EffectiveConfig>();
}

// Best effort: a failed publication does not change how these exits end.
rt::Task<void> publish_model_error(std::shared_ptr<TurnRunner> runner, core::ProviderError error) {
  core::DaemonEvent event(core::DaemonEvent::ModelError{runner->identity.prompt_id, std::move(error),
                                                        runner->identity.subagent_handle});
  (void)co_await turn_runner_impl::send_event(runner, std::move(event));
}

PhaseResult returned(TurnResult result) { return LoopControl{LoopControl::Return{std::move(result)}}; }

void add_unique(std::vector<std::string>& names, std::string_view name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
}

// Steps 2 to 4 under the conversation lock, once.
struct HistoryView {
  provider_history::ProviderThreadEpoch thread;
  std::optional<std::string> main_thread_id;   // a sub-agent without a root slot value
  provider_history::ProviderHistory provider_history;
  std::optional<boost::json::value> native_compatibility;
};

HistoryView view_history(const TurnRunner& runner, base::Timestamp now) {
  const auto& root = runner.attempt.root_conversation;
  const bool root_known = root && root->get().has_value();
  return runner.emitter.conversation->with([&](const auto& conversation_log) {
    const std::vector<core::Message>& conversation = conversation_log.messages();
    HistoryView view;
    view.thread = provider_history::provider_thread_epoch(runner.identity.session_id, runner.identity.subagent_handle, conversation);
    if (!runner.is_main_session() && !root_known)
      view.main_thread_id = provider_history::root_conversation_id_for_history(runner.identity.session_id, conversation);
    view.provider_history = provider_history::filter_history_for_provider(conversation, now);
    view.native_compatibility = native_compatibility_record(conversation);
    return view;
  });
}

}  // namespace

std::optional<boost::json::value> native_compatibility_record(std::span<const core::Message> history) {
  for (std::size_t i = history.size(); i-- > 0;) {
    const core::Message& m = history[i];
    if (std::holds_alternative<core::Message::ContextCleared>(m.value) ||
        std::holds_alternative<core::Message::CompactionFencepost>(m.value) ||
        std::holds_alternative<core::Message::PortableContextTransitionV1>(m.value))
      return std::nullopt;
    const auto* native = std::get_if<core::Message::NativeCompactionBoundaryV1>(&m.value);
    if (native == nullptr) continue;
    const core::NativeContinuationV1& continuation = native->boundary.continuation;
    // A boundary read from the log always has one; a default-built one has no opaque item.
    if (continuation.opaque_item().value().is_null()) continue;
    return rl::to_value(native->boundary.compatibility);
  }
  return std::nullopt;
}

std::string watchdog_abort_message(std::span<const std::string> recurring_ids) {
  return "turn aborted: persistent history corruption detected (watchdog circuit breaker; recurring IDs: " +
         core::debug_quote_list(recurring_ids) + ")";
}

std::optional<std::string> latest_user_prompt(std::span<const core::Message> history) {
  for (std::size_t i = history.size(); i-- > 0;)
    if (const auto* user = std::get_if<core::Message::User>(&history[i].value)) return user->content;
  return std::nullopt;
}

rt::Task<PhaseResult> assemble_request(std::shared_ptr<TurnRunner> runner, TurnLoopFrame* frame) {
  const NativeContextServices services = NativeContextServices::process();
  co_return co_await assemble_request(std::move(runner), frame, services);
}

rt::Task<PhaseResult> assemble_request(std::shared_ptr<TurnRunner> runner, TurnLoopFrame* frame,
                                       NativeContextServices services) {
  PortableContextOutcome portable = co_await ensure_portable_context_if_needed(runner, false, services);
  if (const auto* failure = std::get_if<PortableContextOutcome::Failed>(&portable.value)) {
    core::ProviderError error = providers::other_error(failure->code, failure->message);
    co_await publish_model_error(runner, error);
    co_return returned(model_error_result(*runner, TurnResult(std::unexpect, TurnError::provider(std::move(error)))));
  }
  co_return co_await assemble_iteration_request(std::move(runner), frame);
}

rt::Task<PhaseResult> assemble_iteration_request(std::shared_ptr<TurnRunner> runner, TurnLoopFrame* frame) {
  frame->assembled_request.reset();
  auto assembled = std::make_shared<AssembledRequest>();
  AssembledRequest& out = *assembled;
  const std::shared_ptr<state::AppState>& app = runner->session.app;
  out.prompt_cache_context = std::string(kMainPromptCacheContext);

  HistoryView view = view_history(*runner, now_of(*runner));
  out.thread = std::move(view.thread);
  out.repair = view.provider_history.repair;
  const auto& root = runner->attempt.root_conversation;
  if (runner->is_main_session() && root) root->set(out.thread.thread_id);

  // The watchdog, outside the lock.
  const auto iteration = static_cast<std::uint32_t>(std::min<std::uint64_t>(frame->retry.iteration, UINT32_MAX));
  if (auto recurring = runner->loop.watchdog.observe_repair(iteration, out.repair)) {
    OW_LOG_ERROR(kRequestAssemblyTarget, "turn terminated: persistent history corruption detected by watchdog circuit breaker",
                 {"event", "watchdog.circuit_breaker_triggered"}, {"iteration", iteration},
                 {"recurring_ids", core::debug_quote_list(*recurring)});
    core::ProviderError::Transport transport;
    transport.message = watchdog_abort_message(*recurring);
    core::DaemonEvent event(core::DaemonEvent::ModelError{runner->identity.prompt_id, core::ProviderError{transport},
                                                          runner->identity.subagent_handle});
    OW_CO_TRY(std::ignore, co_await turn_runner_impl::send_event(runner, std::move(event)));
    co_return std::unexpected(TurnError::harness_exhausted(
        HarnessExhaustionReason{HarnessExhaustionReason::PersistentHistoryCorruption{std::move(*recurring)}}));
  }

  if (app) out.exposure = app->session.exposure_ledger.snapshot_exposure_discontinuities();
  if (app) out.session_state = app->session.session_state.get();
  out.active_facet = app ? app->session.active_facet.get() : runner->identity.agent_name.value_or("");

  // A runner without an application state has no registry to test against yet.
  if (app) {
    out.facet_registry = app->services.facet_registry.load();
    std::optional<services::FacetDefinition> facet =
        out.facet_registry ? out.facet_registry->get(out.active_facet) : std::nullopt;
    if (!facet) {
      core::ProviderError unregistered =
          providers::other_error("invalid_active_facet", "active facet '" + out.active_facet + "' is not registered");
      co_await publish_model_error(runner, std::move(unregistered));
      co_return returned(turn_succeeded(false));
    }
    out.facet = std::move(*facet);
  } else if (const auto& context = runner->session.subagent_context; context && context->facet_registry) {
    // A sub-agent's own facet, added to its copy of the session's registry by its run.
    out.facet_registry = context->facet_registry;
    std::optional<services::FacetDefinition> facet = out.facet_registry->get(out.active_facet);
    if (facet) out.facet = std::move(*facet);
    else out.facet.name = out.active_facet;
  } else {
    out.facet.name = out.active_facet;
  }

  // Extra tools.
  out.tool_registry = turn_runner::runner_tool_map(*runner);
  SessionToolExtras extras = session_tool_extras(app.get(), out.facet, *out.tool_registry, runner->is_main_session());
  out.extra_tools = extras.extra_tools;
  out.extra_undeferred_tools = extras.extra_undeferred_tools;
  if (frame->exit_tool_name) {
    add_unique(out.extra_tools, *frame->exit_tool_name);
    add_unique(out.extra_undeferred_tools, *frame->exit_tool_name);
    if (runner->is_main_session() && *frame->exit_tool_name == kStructuredOutputTool) {
      add_unique(out.extra_tools, kProgressUpdateTool);
      add_unique(out.extra_undeferred_tools, kProgressUpdateTool);
    }
  }

  // Definitions of the exposed tools only, one after the other.
  out.definitions = co_await exposed_tool_definitions(out.tool_registry, out.facet, out.extra_tools);

  // The request skeleton.
  const std::shared_ptr<const config::EffectiveConfig> config = runner_config(*runner);
  const config::ModelConfig model = runner->model_with_served_limits();
  const std::optional<std::string> latest_prompt = latest_user_prompt(view.provider_history.messages);
  out.request = providers::TurnRequest::make(std::move(view.provider_history.messages), model,
                                             model_options::provider_catalog_name_for_model(config->config, model));
  providers::ProviderTurnIdentity identity;
  identity.session_id = runner->identity.session_id.as_str();
  identity.thread_id = out.thread.thread_id;
  if (root && root->get()) out.conversation_id = *root->get();
  else if (view.main_thread_id) out.conversation_id = *view.main_thread_id;
  else out.conversation_id = out.thread.thread_id;
  identity.conversation_id = out.conversation_id;
  identity.prompt_cache_context = out.prompt_cache_context;
  if (runner->identity.subagent_handle) identity.subagent_chain.push_back(*runner->identity.subagent_handle);
  out.request.set_turn_identity(std::move(identity));
  out.request.send_session_header = config->config.send_session_header();
  out.request.native_compaction_context = std::move(view.native_compatibility);
  // The level the providers read: without it no turn sent the selection's reasoning effort.
  out.request.reasoning_effort = runner->model.reasoning_effort;

  if (!runner->is_main_session() && runner->model.route_turn_options) out.option_assignments = *runner->model.route_turn_options;
  else if (app) out.option_assignments = app->models.model_request_options.get().assignments;
  const auto options = model_options::resolve_model_request_options_from_config(config->config, model, out.option_assignments);
  out.request.set_resolved_selection(
      config::resolve_selection_for_model(model, runner->model.reasoning_effort, options.effective.map));

  // Template inputs.
  ShapingTemplateInputs& t = out.template_inputs;
  t.facet_name = out.active_facet;
  t.for_subagent = !runner->is_main_session();
  t.subagent_name = runner->identity.agent_name ? runner->identity.agent_name : runner->identity.subagent_handle;
  t.facet_prompt_template = out.facet.prompt;
  t.active_plan = co_await session_active_plan(app);
  t.latest_user_prompt = latest_prompt;
  t.model = template_model_for(model, runner->tools.tool_name_prefix);
  t.project_path = runner->identity.project_dir.string();
  t.working_directory = out.session_state.cwd.current().empty() ? t.project_path : out.session_state.cwd.current().string();
  t.current_date = local_date_today();
  t.daemon_pid = static_cast<std::uint32_t>(::getpid());
  t.session_id = runner->identity.session_id.as_str();
  t.supports_vision = model.supports_vision;
  t.can_read_images = model.supports_vision;
  t.client_context = runner->identity.client_context;
  fill_session_template_inputs(t, app.get(), config->config, extras);

  frame->assembled_request = std::move(assembled);
  co_return LoopControl{LoopControl::Continue{}};
}

}  // namespace ow::daemon::agent_loop::request
