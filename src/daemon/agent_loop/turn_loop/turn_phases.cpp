#include "daemon/agent_loop/turn_loop/turn_phases.hpp"

#include <algorithm>
#include <deque>
#include <utility>
#include <system_error>

#include <boost/json/string.hpp>
#include <limits>

#include "base/log/log.hpp"
#include "base/timestamp.hpp"
#include "base/try.hpp"
#include "core/ids/uuid_ids.hpp"
#include "core/tool/facet_switch_outcome.hpp"
#include "daemon/agent_loop/history/history_estimates.hpp"
#include "daemon/agent_loop/loop_texts.hpp"
#include "daemon/compaction/orchestrator/admission.hpp"
#include "daemon/turn_runner/facet_switcher_factory.hpp"
#include "daemon/agent_loop/turn_loop/iteration_phases.hpp"
#include "daemon/agent_loop/turn_lifecycle/turn_outcome.hpp"
#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"
#include "daemon/agent_loop/safe_points/runner_state.hpp"
#include "daemon/agent_loop/safe_points/tool_deltas.hpp"
#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"
#include "daemon/agent_loop/turn_runner_impl/turn_usage.hpp"
#include "daemon/agent_loop/history/native_context_records.hpp"
#include "daemon/agents_context/agents_context.hpp"
#include "daemon/agents_context/agents_loader.hpp"
#include "daemon/agents_md_reminders/agents_md_reminders.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/provider_setup/provider_setup.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/system_reminders/builders.hpp"
#include "daemon/system_reminders/events.hpp"
#include "daemon/usage/usage_accounting.hpp"
#include "daemon/turn_runner/subagent_runtime_context.hpp"

namespace ow::daemon::agent_loop {
namespace {

constexpr std::string_view kTurnPhasesTarget = "ostrawind_daemon::agent_loop::turn_phases";
constexpr std::string_view kProgressUpdateTool = "progress_update";
constexpr std::uint64_t kFirstProgressReportIteration = 4;
constexpr std::uint64_t kProgressReportInterval = 12;
constexpr std::string_view kChainLatchKey = "builtin.agents_md.chain";
constexpr std::string_view kReattachTailLatchKey = "builtin.agents_md.reattach_tail";
constexpr std::string_view kContextPressureLatch = "builtin.reminders.context_pressure.fired";
constexpr std::uint32_t kUnknownContextWindow = 200000;
constexpr float kDefaultCompactionThreshold = 0.85F;
// The band below the compaction threshold in which the model is warned.
constexpr double kContextPressureBandStart = 0.8;

std::uint32_t saturate_u32(std::uint64_t n) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

rt::Task<std::optional<TurnResult>> check_subagent_budget_stop(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                               TurnLoopFrame* frame) {
  const bool stop = frame->retry.iteration >= frame->max_tool_turns && !runner->is_main_session() &&
                    runner->identity.required_exit_tool.has_value() && frame->wrap_up.force_exit_tool &&
                    frame->pending_corrective_retries == 0;
  if (!stop) co_return std::nullopt;
  HarnessExhaustionReason reason{HarnessExhaustionReason::BudgetWithoutExitTool{saturate_u32(frame->max_tool_turns)}};
  core::DaemonEvent event(
      core::DaemonEvent::HarnessError{runner->identity.prompt_id, reason.display(), runner->identity.subagent_handle});
  OW_CO_TRY(std::ignore, co_await turn_runner_impl::send_event(runner, std::move(event)));
  co_return TurnResult(std::unexpect, TurnError::harness_exhausted(std::move(reason)));
}

rt::Task<std::optional<TurnResult>> check_turn_continuation(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                            TurnLoopFrame* frame) {
  const auto& signals = runner->signals;
  if (signals.turn_cancel && probe_watch(*signals.turn_cancel) == WatchState::changed) {
    co_return co_await user_cancel_result(runner);
  }
  if (signals.shutdown && probe_watch(*signals.shutdown) != WatchState::unchanged) {
    core::DaemonEvent event(core::DaemonEvent::ModelError{runner->identity.prompt_id, daemon_shutting_down_error(),
                                                          runner->identity.subagent_handle});
    // Best effort: the shutdown ends the turn whether or not the event went out.
    (void)co_await turn_runner_impl::send_event(runner, std::move(event));
    co_return co_await finish_turn_with_outcome(runner);
  }
  if (frame->retry.iteration < frame->max_tool_turns) co_return std::nullopt;

  core::ProviderError cap{
      core::ProviderError::IterationCapReached{saturate_u32(frame->max_tool_turns), runner->loop.pending_pre_model_block}};
  core::DaemonEvent event(core::DaemonEvent::ModelError{runner->identity.prompt_id, cap, runner->identity.subagent_handle});
  (void)co_await turn_runner_impl::send_event(runner, std::move(event));
  co_return model_error_result(*runner, TurnResult(std::unexpect, TurnError::provider(std::move(cap))));
}

namespace {

// The first 200 characters, never cut inside one.
std::string message_preview(std::string_view text) {
  constexpr std::size_t kPreviewChars = 200;
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < text.size() && chars < kPreviewChars) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  return std::string(text.substr(0, i));
}

}  // namespace

rt::Task<void> inject_subagent_message(std::shared_ptr<turn_runner::TurnRunner> runner) {
  const std::shared_ptr<rt::Locked<std::deque<std::string>>> inbox = runner->session.parent_inbox;
  if (!inbox) co_return;
  // Everything queued so far; what arrives later waits for the next loop top.
  std::deque<std::string> drained = inbox->with([](std::deque<std::string>& queued) { return std::exchange(queued, {}); });
  for (std::string& text : drained) {
    const base::Timestamp now = base::now_utc();
    std::string preview = message_preview(text);
    std::vector<core::Message> batch;
    batch.push_back(core::Message{core::Message::User{std::move(text), core::PromptId::new_v7(), core::MessageUserKind::human, now}});
    auto appended = co_await turn_runner_impl::append_messages(runner, std::move(batch));
    if (!appended)
      OW_LOG_WARN(kTurnPhasesTarget, "failed to persist subagent message batch to log", {"err", appended.error().display()});
    core::DaemonEvent event(
        core::DaemonEvent::SubagentMessaged{runner->identity.subagent_handle.value_or(""), std::move(preview), base::now_utc()});
    (void)co_await turn_runner_impl::send_event(runner, std::move(event));
  }
}

rt::Task<void> inject_subagent_notification(std::shared_ptr<turn_runner::TurnRunner>) { co_return; }

rt::Task<std::expected<void, TurnError>> maybe_lock_edit_format_on_first_iteration(
    std::shared_ptr<turn_runner::TurnRunner> runner, TurnLoopFrame* frame) {
  using Result = std::expected<void, TurnError>;
  const std::shared_ptr<state::AppState> app = runner->session.app;
  if (frame->retry.iteration != 1 || !runner->is_main_session() || !app) co_return Result{};
  // With no format locked, the source left beside it says why the next lock is taken: a
  // compaction that cleared the lock leaves post_compaction; otherwise this is the first one.
  const std::optional<core::LockSource> source =
      app->session.session_state.with([](const core::DurableSessionState& s) -> std::optional<core::LockSource> {
        if (s.edit_format) return std::nullopt;
        return s.edit_format_source.value_or(core::LockSource::initial);
      });
  if (!source) co_return Result{};
  const std::string format = provider_setup::resolve_edit_format(runner->model.model.edit_format);
  const base::Timestamp now = base::now_utc();
  std::vector<core::Message> record;
  record.push_back(core::Message{
      core::Message::StateUpdate{core::StateDelta{core::StateDelta::SessionEditFormatLocked{format, *source}}, now}});
  // Written as the other state records are, without touching the usage slot: the turn start
  // emptied it so that the first iteration's threshold test reads no stale occupancy, and an
  // append through the usage path would fill it with the bare history estimate, which the test
  // takes for a measured count and which, under a small window's threshold, compacts the
  // context a compaction has just made.
  std::optional<history::HistoryTx> tx = turn_runner_impl::history_tx(*runner);
  if (!tx) co_return Result{};
  auto appended = co_await tx->append_gated(std::move(record));
  if (!appended) {
    // Persist, then apply: memory stays unlocked, and the next turn tries again.
    const std::string error = appended.error().display();
    OW_LOG_ERROR(kTurnPhasesTarget, "failed to persist edit-format lock state update; rolling back", {"error", error});
    co_return Result(std::unexpect, TurnError::provider(core::ProviderError{core::ProviderError::Transport{
                                        "failed to persist edit-format lock state update: " + error,
                                        core::TransportKind::other, std::nullopt}}));
  }
  app->session.session_state.with([&](core::DurableSessionState& s) {
    s.edit_format = format;
    s.edit_format_source = *source;
  });
  co_return Result{};
}

bool progress_report_due(std::uint64_t iteration, std::optional<std::uint64_t> last_progress_report) {
  if (!last_progress_report) return iteration >= kFirstProgressReportIteration;
  return iteration >= *last_progress_report && iteration - *last_progress_report >= kProgressReportInterval;
}

void prepare_iteration_tool_names(const turn_runner::TurnRunner& runner, TurnLoopFrame& frame) {
  // The session's registry, or a sub-agent's own.
  std::shared_ptr<const core::ToolMap> registry = turn_runner::runner_tool_map(runner);
  const auto offers = [&](std::string_view name) { return registry && registry->find(name) != registry->end(); };
  frame.exit_tool_name.reset();
  if (runner.identity.required_exit_tool && offers(*runner.identity.required_exit_tool)) {
    frame.exit_tool_name = runner.identity.required_exit_tool;
  }
  frame.progress_tool_name.reset();
  if (!runner.is_main_session() && offers(kProgressUpdateTool)) frame.progress_tool_name = std::string(kProgressUpdateTool);
  if (frame.progress_tool_name && !frame.wrap_up.force_exit_tool &&
      progress_report_due(frame.retry.iteration, frame.last_progress_report)) {
    frame.force_progress = true;
  }
}

namespace {

core::Message facet_switch_declined_reminder(const std::string& facet, const std::string& reason) {
  core::SystemReminder reminder;
  reminder.slug = "facet-switch-declined";
  reminder.display_name = "Facet Switch Declined";
  reminder.body = "The switch to facet '" + facet + "' was declined (" + reason +
                  "). The session remains in the current facet, and no compaction was run.";
  reminder.reason = core::KnownSystemReminderReason{core::KnownSystemReminderReason::FacetSwitchDeclined{facet}};
  reminder.emitted_at = base::now_utc();
  return core::Message{core::Message::SystemReminder{std::move(reminder)}};
}

rt::Task<std::expected<void, std::string>> held_slot_agent_compaction(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                                      std::string note) {
  auto ran = co_await compaction::run_compaction_with_held_slot(runner->session.app, std::move(note),
                                                                core::CompactionReason::agent_requested);
  if (!ran) co_return std::unexpected(ran.error().debug());
  co_return std::expected<void, std::string>{};
}

}  // namespace

rt::Task<std::expected<void, TurnError>> drain_pending_agent_compaction(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                                        TurnLoopFrame* frame) {
  co_return co_await drain_pending_agent_compaction(std::move(runner), frame, &held_slot_agent_compaction);
}

rt::Task<std::expected<void, TurnError>> drain_pending_agent_compaction(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                                        TurnLoopFrame* frame,
                                                                        AgentCompactionRun run_compaction) {
  using Done = std::expected<void, TurnError>;
  std::optional<core::PendingAgentCompaction> pending = runner->entry.agent_compaction->with(
      [](turn_runner::AgentCompactionTurnState& state) { return state.take_pending(); });
  if (!pending) co_return Done{};
  const std::string prompt_id = runner->identity.prompt_id.to_string();
  std::shared_ptr<state::AppState> app = runner->session.app;
  if (!app) {
    OW_LOG_WARN(kTurnPhasesTarget, "pending agent compaction has no app state; dropping request", {"prompt_id", prompt_id});
    co_return Done{};
  }
  frame->retry.stream_compaction_tried = true;

  // The facet switch comes first; a declined one ends the request.
  if (pending->target_facet) {
    const std::string& target = *pending->target_facet;
    std::shared_ptr<core::FacetSwitcher> switcher = turn_runner::build_facet_switcher(turn_runner::FacetSwitcherRequest{
        app, runner->identity.prompt_id, runner->signals.turn_cancel, turn_runner::FacetSwitcherCaller::compact_context,
        runner->entry.open_turn_span()});
    core::FacetSwitchOutcome switched{
        std::unexpected(core::ToolError{core::ToolError::Unavailable{"facet switching is unavailable in this context"}}),
        false, std::nullopt};
    if (switcher) switched = co_await switcher->switch_facet(target);
    if (!switched.result) {
      // The next loop top sees the cancellation.
      if (switched.confirmation_cancelled) co_return Done{};
      const std::string reason = switched.unresolved_model_pin
                                     ? "unknown facet model '" + *switched.unresolved_model_pin + "'"
                                     : switched.result.error().display();
      OW_LOG_WARN(kTurnPhasesTarget, "compact_context facet switch declined", {"prompt_id", prompt_id},
                  {"target_facet", target}, {"error", reason});
      std::vector<core::Message> declined;
      declined.push_back(facet_switch_declined_reminder(target, reason));
      auto appended = co_await turn_runner_impl::append_messages(runner, std::move(declined));
      if (!appended)
        co_return Done(std::unexpect, TurnError::provider(core::ProviderError{core::ProviderError::Other{
                                          "facet_switch_correction_failed", appended.error().display()}}));
      co_return Done{};
    }
  }

  bool compaction_ran = false;
  auto ran = co_await run_compaction(runner, pending->directive);
  if (ran) {
    compaction_ran = true;
  } else {
    OW_LOG_WARN(kTurnPhasesTarget, "agent-requested compaction did not start; continuing turn", {"prompt_id", prompt_id},
                {"error", ran.error()});
  }
  if (!pending->skill_reminders.empty()) {
    auto appended = co_await turn_runner_impl::append_messages(runner, std::move(pending->skill_reminders));
    if (!appended)
      OW_LOG_WARN(kTurnPhasesTarget, "appending agent compaction skill reminders failed", {"prompt_id", prompt_id},
                  {"error", appended.error().display()});
  }
  if (!pending->skill_scratch.empty()) {
    auto applied = co_await safe_points::apply_tool_deltas(runner, std::move(pending->skill_scratch));
    if (!applied)
      OW_LOG_WARN(kTurnPhasesTarget, "applying agent compaction skill scratch failed", {"prompt_id", prompt_id},
                  {"error", applied.error().display()});
  }
  if (compaction_ran) {
    const bool under = provider_history::estimate_under_threshold(*runner, frame->retry.overhead_calibration);
    if (frame->retry.try_rearm_stream_compaction(under)) {
      runner->entry.agent_compaction->with([](turn_runner::AgentCompactionTurnState& state) { state.rearm(); });
      OW_LOG_DEBUG(kTurnPhasesTarget, "agent-requested compaction re-armed after calibrated estimate fell below admission",
                   {"prompt_id", prompt_id}, {"remaining_rearm_budget", frame->retry.stream_compaction_rearm_budget});
    }
  }
  co_return Done{};
}

bool chain_latch_matches(const turn_runner::TurnRunner& runner, std::string_view fingerprint) {
  if (!runner.session.app) return false;
  return runner.session.app->session.session_state.with([&](const core::DurableSessionState& s) {
    auto latch = s.session_scratch.find(std::string(kChainLatchKey));
    return latch != s.session_scratch.end() && latch->second.is_string() && latch->second.get_string() == fingerprint;
  });
}

rt::Task<std::vector<core::AgentsMdEntry>> load_agents_md_chain_files(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                                      std::vector<std::filesystem::path> chain,
                                                                      templating::TemplateContext context) {
  std::vector<core::AgentsMdEntry> bodies;
  if (!runner->session.app) co_return bodies;
  const agents_context::AgentsLoader loader = agents_context::shared_loader(*runner->session.app);
  for (std::filesystem::path& path : chain) {
    agents_context::AgentsLoadOutcome outcome = co_await loader.load_always(path, context);
    if (const agents_context::AgentsContextFile* file = outcome.loaded()) {
      bodies.push_back(core::AgentsMdEntry{std::move(path), file->content});
      continue;
    }
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
      OW_LOG_DEBUG(kTurnPhasesTarget, "AGENTS.md chain file vanished before body load; excluded from injection",
                   {"path", path.string()});
  }
  co_return bodies;
}

rt::Task<std::expected<std::set<std::string>, TurnError>> inject_agents_md_chain(
    std::shared_ptr<turn_runner::TurnRunner> runner, TurnLoopFrame*) {
  std::set<std::string> chain_paths;
  std::shared_ptr<state::AppState> app = runner->session.app;
  if (!app) co_return chain_paths;
  // The working-directory stack: its floor and, oldest first, what was pushed on it.
  core::CwdStack cwd = app->session.session_state.with([](const core::DurableSessionState& s) { return s.cwd; });
  const std::filesystem::path base_dir = cwd.floor();
  std::vector<std::filesystem::path> pushed;
  while (auto top = cwd.pop()) pushed.push_back(std::move(*top));
  std::reverse(pushed.begin(), pushed.end());

  turn_runner::AgentsMdChainCache inputs{runner->identity.project_dir, base_dir, std::move(pushed), std::nullopt, {}};
  std::vector<std::filesystem::path> chain;
  auto& cached = runner->loop.agents_md_chain;
  if (cached && cached->project_dir == inputs.project_dir && cached->base_dir == inputs.base_dir &&
      cached->pushed_dirs == inputs.pushed_dirs && cached->leading_location == inputs.leading_location) {
    chain = cached->chain;
  } else {
    const agents_context::AgentsLoader loader = agents_context::shared_loader(*app);
    chain = agents_md::resolve_chain(loader, inputs.leading_location, inputs.project_dir, inputs.base_dir,
                                     inputs.pushed_dirs);
    inputs.chain = chain;
    cached = std::move(inputs);
  }
  for (const std::filesystem::path& path : chain) chain_paths.insert(path.string());
  if (chain.empty()) co_return chain_paths;
  const std::string fingerprint = agents_md::chain_fingerprint(chain);
  if (chain_latch_matches(*runner, fingerprint)) co_return chain_paths;

  templating::TemplateContext context =
      agents_context::agents_md_template_context_from_state(*app, agents_context::model_descriptor(runner->model.model));
  std::vector<core::AgentsMdEntry> bodies = co_await load_agents_md_chain_files(runner, chain, std::move(context));
  if (bodies.empty()) co_return chain_paths;   // no latch: tried again next iteration

  std::vector<core::StateDelta> deltas;
  deltas.push_back(core::StateDelta{core::StateDelta::ScratchWrite{core::ScratchPad::session, std::string(kChainLatchKey),
                                                                   boost::json::string(fingerprint)}});
  for (const core::AgentsMdEntry& body : bodies) {
    deltas.push_back(core::StateDelta{core::StateDelta::ScratchWrite{
        core::ScratchPad::session, agents_md::path_latch_key(body.path), boost::json::value(true)}});
    deltas.push_back(agents_md::inventory_delta(body.path));
  }
  core::Message reminder{core::Message::SystemReminder{agents_md::chain_injection_message(std::move(bodies))}};
  if (auto appended = co_await turn_runner_impl::append_message(runner, std::move(reminder)); !appended)
    co_return std::unexpected(turn_runner_impl::reminder_persist_error("agents-md chain reminder", appended.error()));
  OW_CO_TRY(auto applied, co_await safe_points::apply_tool_deltas(runner, std::move(deltas)));
  for (core::Message& message : applied) {
    if (auto appended = co_await turn_runner_impl::append_message(runner, std::move(message)); !appended)
      co_return std::unexpected(turn_runner_impl::reminder_persist_error("agents-md chain reminder", appended.error()));
  }
  co_return chain_paths;
}

std::set<std::string> native_boundary_carried_agents_md_paths(std::span<const core::Message> history,
                                                               const provider_history::NativeContextRecords& native) {
  std::set<std::string> out;
  for (std::size_t i = history.size(); i > 0; --i) {
    const auto& value = history[i - 1].value;
    if (std::holds_alternative<core::Message::ContextCleared>(value) ||
        std::holds_alternative<core::Message::CompactionFencepost>(value) ||
        std::holds_alternative<core::Message::PortableContextTransitionV1>(value))
      return out;
    const auto* boundary = std::get_if<core::Message::NativeCompactionBoundaryV1>(&value);
    if (!boundary) continue;
    std::expected<std::vector<core::Message>, std::string> carriers = native.project_carriers(boundary->boundary);
    if (!carriers) {
      OW_LOG_DEBUG(kTurnPhasesTarget, "post-boundary AGENTS.md carrier projection failed; skipping carrier dedup",
                   {"error", carriers.error()});
      return out;
    }
    for (const core::Message& carrier : *carriers) {
      const auto* reminder = std::get_if<core::Message::SystemReminder>(&carrier.value);
      if (!reminder) continue;
      const core::KnownSystemReminderReason* known = reminder->reminder.reason.known();
      if (!known) continue;
      using K = core::KnownSystemReminderReason;
      if (const auto* chain = std::get_if<K::AgentsMdChainInjected>(&known->value)) {
        for (const core::AgentsMdEntry& file : chain->files) out.insert(file.path.string());
      } else if (const auto* discovered = std::get_if<K::AgentsMdDiscoveryInjected>(&known->value)) {
        out.insert(discovered->file.path.string());
      }
    }
    return out;
  }
  return out;
}

rt::Task<std::expected<void, TurnError>> deliver_agents_md_post_boundary(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                                         std::set<std::string> chain_paths) {
  using Result = std::expected<void, TurnError>;
  std::shared_ptr<state::AppState> app = runner->session.app;
  if (!app) co_return Result{};
  std::optional<boost::json::value> raw = app->session.session_state.with([](const core::DurableSessionState& s) {
    auto it = s.session_scratch.find(std::string(agents_md::kPostBoundaryKey));
    return it == s.session_scratch.end() ? std::optional<boost::json::value>() : std::optional<boost::json::value>(it->second);
  });
  std::optional<agents_md::PostBoundaryPayload> payload = agents_md::parse_post_boundary_payload(raw);
  if (!payload) co_return Result{};
  const std::set<std::string> carried = app->session.session_history.messages->with([](const history::HistoryLog& log) {
    return native_boundary_carried_agents_md_paths(log.messages(), provider_history::native_context_records());
  });

  const auto latch_set = [&](const std::string& key) {
    return app->session.session_state.with([&](const core::DurableSessionState& s) { return s.context_scratch.contains(key); });
  };
  std::vector<core::Message> messages;
  std::vector<core::StateDelta> deltas;
  std::optional<templating::TemplateContext> context;
  const agents_context::AgentsLoader loader = agents_context::shared_loader(*app);
  for (const std::string& body : payload->bodies) {
    if (chain_paths.contains(body) || carried.contains(body)) continue;
    const std::filesystem::path path(body);
    const std::string latch = agents_md::path_latch_key(path);
    if (latch_set(latch)) continue;
    if (!context)
      context = agents_context::agents_md_template_context_from_state(*app, agents_context::model_descriptor(runner->model.model));
    agents_context::AgentsLoadOutcome outcome = co_await loader.load_always(path, *context);
    const agents_context::AgentsContextFile* file = outcome.loaded();
    if (!file) {
      std::error_code ec;
      if (!std::filesystem::exists(path, ec))
        OW_LOG_DEBUG(kTurnPhasesTarget, "post-boundary AGENTS.md body vanished before re-injection", {"path", body});
      continue;
    }
    messages.emplace_back(core::Message::SystemReminder{agents_md::discovery_injection_message(core::AgentsMdEntry{path, file->content})});
    deltas.push_back(core::StateDelta{core::StateDelta::ScratchWrite{core::ScratchPad::context, latch, boost::json::value(true)}});
    deltas.push_back(agents_md::inventory_delta(path));
  }
  if (payload->tail_list && !payload->tail.empty()) {
    std::vector<std::filesystem::path> tail(payload->tail.begin(), payload->tail.end());
    const std::string fingerprint = agents_md::reattach_tail_fingerprint(tail);
    const bool latched = app->session.session_state.with([&](const core::DurableSessionState& s) {
      auto it = s.context_scratch.find(std::string(kReattachTailLatchKey));
      return it != s.context_scratch.end() && it->second.is_string() && it->second.get_string() == fingerprint;
    });
    if (!latched) {
      messages.emplace_back(core::Message::SystemReminder{agents_md::reattach_path_list_message(tail)});
      deltas.push_back(core::StateDelta{core::StateDelta::ScratchWrite{
          core::ScratchPad::context, std::string(kReattachTailLatchKey), boost::json::string(fingerprint)}});
    }
  }
  for (core::Message& message : messages) {
    if (auto appended = co_await turn_runner_impl::append_message(runner, std::move(message)); !appended)
      co_return std::unexpected(
          turn_runner_impl::reminder_persist_error("agents-md post-boundary reminder", appended.error()));
  }
  if (deltas.empty()) co_return Result{};
  OW_CO_TRY(auto applied, co_await safe_points::apply_tool_deltas(runner, std::move(deltas)));
  for (core::Message& message : applied) {
    if (auto appended = co_await turn_runner_impl::append_message(runner, std::move(message)); !appended)
      co_return std::unexpected(
          turn_runner_impl::reminder_persist_error("agents-md post-boundary reminder", appended.error()));
  }
  co_return Result{};
}

bool in_context_pressure_band(std::uint64_t occupancy_tokens, std::optional<std::uint32_t> context_window,
                              std::optional<float> compaction_threshold) {
  const double window = static_cast<double>(context_window.value_or(kUnknownContextWindow));
  const double threshold = static_cast<double>(compaction_threshold.value_or(kDefaultCompactionThreshold));
  const double ratio = static_cast<double>(occupancy_tokens) / window;
  return ratio < threshold && ratio >= kContextPressureBandStart * threshold;
}

namespace {

// One reminder per session that the context is filling up, before it reaches the threshold.
rt::Task<std::expected<void, TurnError>> deliver_context_pressure_reminder(std::shared_ptr<turn_runner::TurnRunner> runner) {
  using Result = std::expected<void, TurnError>;
  const std::optional<usage::UsageSnapshot> usage = turn_runner_impl::last_usage_snapshot(*runner);
  if (!usage) co_return Result{};
  const std::uint64_t occupancy = usage::occupancy_tokens(*usage, runner->model.input_includes_cache());
  if (!in_context_pressure_band(occupancy, runner->effective_context_window(), runner->model.model.compaction_threshold))
    co_return Result{};
  std::shared_ptr<safe_points::SessionStateSlot> state = safe_points::session_state_of(*runner);
  const bool latched = state && state->with([](const core::DurableSessionState& s) {
    return safe_points::reminder_latch(s, kContextPressureLatch) != nullptr;
  });
  const config::Config& config = runner->session.config ? runner->session.config->config : system_reminders::unconfigured();
  if (latched || !system_reminders::context_pressure_enabled(config)) co_return Result{};
  std::optional<core::Message> reminder = system_reminders::build_context_pressure_message();
  if (!reminder) co_return Result{};

  core::Message announced = *reminder;
  if (auto appended = co_await turn_runner_impl::append_message(runner, std::move(*reminder)); !appended)
    co_return Result(std::unexpect, turn_runner_impl::reminder_persist_error("context-pressure reminder", appended.error()));
  std::vector<core::StateDelta> deltas;
  deltas.push_back(safe_points::reminder_latch_delta(kContextPressureLatch, rl::Json(true)));
  OW_CO_TRY(std::ignore, co_await safe_points::apply_tool_deltas(runner, std::move(deltas)));
  co_await system_reminders::emit_system_reminder_event(runner, std::move(announced));
  co_return Result{};
}

}  // namespace

rt::Task<std::expected<void, TurnError>> prepare_pre_request_context(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                                     TurnLoopFrame* frame) {
  using Result = std::expected<void, TurnError>;
  const std::string handle = runner->identity.subagent_handle.value_or("");
  if (frame->wrap_up.force_exit_tool) {
    OW_LOG_DEBUG(kTurnPhasesTarget, "skipping pre-request compaction while forcing exit_tool retry", {"subagent_handle", handle});
    co_return Result{};
  }
  if (frame->force_progress) {
    OW_LOG_DEBUG(kTurnPhasesTarget, "skipping pre-request compaction while forcing progress_update", {"subagent_handle", handle},
                 {"iteration", frame->retry.iteration});
    co_return Result{};
  }
  // The context-pressure reminder first, then the threshold compaction, which lives above the
  // loop, behind its phases.
  if (auto pressure = co_await deliver_context_pressure_reminder(runner); !pressure) co_return pressure;
  std::shared_ptr<IterationPhases> phases = runner->session.phases;
  if (!phases) co_return Result{};
  co_return co_await phases->run_threshold_compaction(runner, frame);
}

}  // namespace ow::daemon::agent_loop
