#include "daemon/agent_loop/request/attempt_preparation.hpp"

#include <algorithm>
#include <limits>

#include "base/log/log.hpp"
#include "base/try.hpp"
#include "core/tool/tool_output.hpp"
#include "daemon/agent_loop/response_heuristics.hpp"
#include "daemon/agent_loop/turn_lifecycle/turn_outcome.hpp"
#include "daemon/agent_loop/turn_loop/turn_phases.hpp"
#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"
#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/tool_registry/registry.hpp"

namespace ow::daemon::agent_loop::request {
namespace {

constexpr std::string_view kTarget = "ostrawind_daemon::agent_loop::attempt_preparation";
constexpr std::string_view kProgressUpdateTool = "progress_update";
constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

using turn_runner::RequestPreparationContext;
using turn_runner::TurnRunner;

std::uint32_t clamp_u32(std::uint64_t n) { return static_cast<std::uint32_t>(std::min(n, kMaxU32)); }

base::Timestamp now_of(const TurnRunner& runner) {
  rt::Clock& clock = runner.entry.clock ? *runner.entry.clock : rt::current_clock();
  return base::Timestamp::from_system(clock.utc_now());
}

rt::Clock& clock_of(const TurnRunner& runner) { return runner.entry.clock ? *runner.entry.clock : rt::current_clock(); }

std::shared_ptr<const config::EffectiveConfig> runner_config(const TurnRunner& runner) {
  if (runner.session.config) return runner.session.config;
  if (runner.session.app) return runner.session.app->models.config.load();
  return std::make_shared<const config::EffectiveConfig>();
}

std::string display_name(const TurnRunner& runner, std::string_view tool) {
  return core::tool_display_name(runner.tools.tool_name_prefix.value_or(""), tool);
}

// The model error is published (best effort), then the turn's result for it is returned.
rt::Task<PhaseResult> end_with_model_error(std::shared_ptr<TurnRunner> runner, core::ProviderError error) {
  core::DaemonEvent event(core::DaemonEvent::ModelError{runner->identity.prompt_id, error, runner->identity.subagent_handle});
  (void)co_await turn_runner_impl::send_event(runner, std::move(event));
  co_return LoopControl{LoopControl::Return{model_error_result(*runner, TurnResult(std::unexpect, TurnError::provider(std::move(error))))}};
}

// The same error the loop gets for the reminders that end the turn without an event.
core::ProviderError persist_failure(std::string_view what, const daemon::history::HistoryError& error) {
  return *turn_runner_impl::reminder_persist_error(what, error).provider_error();
}

// Every name the model can reach in this request: sent with its schema, revealed earlier, or
// listed in the deferred catalog.
std::vector<std::string> exposed_tool_names(const core::ToolExposurePlan& plan) {
  std::vector<std::string> names;
  names.reserve(plan.full_schema.size() + plan.revealed.size() + plan.deferred_catalog.size());
  for (const auto& tool : plan.full_schema) names.push_back(tool.name);
  for (const auto& tool : plan.revealed) names.push_back(tool.name);
  for (const auto& entry : plan.deferred_catalog) names.push_back(entry.name);
  return names;
}

bool three_equal_signatures(const StreamRetryState& retry) {
  const auto& signatures = retry.recent_reply_signatures;
  return signatures.size() == StreamRetryState::kReplySignatureWindow &&
         std::all_of(signatures.begin(), signatures.end(), [&](const std::string& s) { return s == signatures.front(); });
}

ShapeRequestInput shaping_input(const TurnRunner& runner, const AssembledRequest& assembled,
                                std::vector<core::Message> working, const config::EffectiveConfig& config,
                                const AttemptPreparationServices& services) {
  ShapeRequestInput input;
  input.request = assembled.request;
  input.request.messages = std::move(working);
  input.tokenizer = runner.model.model.variant;
  input.tool_name_prefix = runner.tools.tool_name_prefix;
  input.definitions = assembled.definitions;
  input.facet = assembled.facet;
  input.exposure_config = tool_registry::exposure_config(config.config);
  input.revealed = core::RevealedNames(assembled.session_state.revealed_tools.begin(),
                                       assembled.session_state.revealed_tools.end());
  input.extra_tools = assembled.extra_tools;
  input.extra_undeferred_tools = assembled.extra_undeferred_tools;
  input.traces = assembled.exposure.traces();
  input.trace_ordinals = assembled.exposure.ordinals();
  input.template_inputs = assembled.template_inputs;
  input.virtual_tree = services.virtual_tree;
  return input;
}

// The progress counter and history length a capacity-recovery checkpoint is compared with.
CapacityCheckpoint observe_checkpoint(const state::AppState& app) {
  const std::uint64_t progress = app.session.session_history.mutation_counter->load();
  const std::uint64_t length = app.session.session_history.messages->with(
      [](const auto& messages) { return static_cast<std::uint64_t>(messages.size()); });
  return {progress, length};
}

// The latches of the warned names as one state change: persisted, then applied.
rt::Task<std::expected<void, std::string>> record_warned_names(std::shared_ptr<TurnRunner> runner,
                                                               std::vector<std::string> names, base::Timestamp at) {
  std::vector<core::Message> updates;
  std::vector<core::StateDelta> deltas;
  for (const std::string& name : names) {
    deltas.push_back(unresolved_tool_hint::latch_delta(name));
    updates.push_back(core::Message{core::Message::StateUpdate{deltas.back(), at}});
  }
  auto appended = co_await turn_runner_impl::append_messages(runner, std::move(updates));
  if (!appended) co_return std::unexpected(appended.error().display());
  if (runner->session.app) {
    runner->session.app->session.session_state.with([&](core::DurableSessionState& state) {
      for (const core::StateDelta& delta : deltas) core::apply_delta(state, delta, at);
    });
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace

std::string exit_tool_reminder_text(std::string_view name) {
  return "You must now call the `" + std::string(name) +
         "` tool with your final result. Do not produce any other output or begin new work.";
}

std::string progress_update_reminder_text(std::string_view name) {
  const std::string n(name);
  return "You must now call `" + n +
         "` with a brief status update so the parent knows you are still working. Keep entries concise. In your "
         "immediate response, call only `" +
         n + "`; do not produce other output or begin new work. After updating, resume your existing task.";
}

core::Message streak_crop_reminder(base::Timestamp now) {
  core::SystemReminder reminder;
  reminder.slug = "loop_streak_crop";
  reminder.display_name = "Repeated Attempts Removed";
  reminder.body = "Prior repeated attempts were removed from this request. Use a different approach rather than repeating them.";
  reminder.reason = core::KnownSystemReminderReason::LoopStreakCrop{};
  reminder.emitted_at = now;
  return core::Message{core::Message::SystemReminder{std::move(reminder)}};
}

void install_shaped_request(TurnRunner& runner, ShapedRequest shaped) {
  turn_runner::InstalledAttemptRequest installed;
  const RequestTokenAccount& a = shaped.accounting;
  installed.capacity.context_window = shaped.request.model.context_window;
  installed.capacity.max_output_tokens_per_turn = shaped.request.model.max_output_tokens_per_turn;
  installed.capacity.history_tokens = a.history_tokens;
  installed.capacity.system_prompt_tokens = a.system_prompt_tokens;
  installed.capacity.fixed_overhead_tokens = a.fixed_overhead_tokens;
  installed.capacity.estimated_input_tokens = a.estimated_input_tokens;
  installed.capacity.tool_schema_tokens = a.tool_schema_tokens;
  installed.capacity.model_configuration_name = shaped.request.model.name;
  installed.request = std::move(shaped.request);
  runner.attempt.installed_request = std::move(installed);
}

std::optional<CapacityCheckpoint> refreshed_capacity_recovery_watermark(std::optional<CapacityCheckpoint> checkpoint,
                                                                        std::optional<CapacityCheckpoint> observation,
                                                                        std::uint64_t progress,
                                                                        std::uint64_t history_length,
                                                                        std::uint64_t committed) {
  if (!checkpoint || !observation || *observation != *checkpoint) return std::nullopt;
  const auto [x, y] = *checkpoint;
  if (progress < x) return std::nullopt;
  if (committed > std::numeric_limits<std::uint64_t>::max() - y || history_length != y + committed) return std::nullopt;
  return CapacityCheckpoint{progress, history_length};
}

std::optional<std::string> scratch_space_path_for_template(const TurnRunner& runner) {
  if (!runner.session.app) return std::nullopt;
  auto scratch = runner.session.app->guards.scratch_space.get();
  if (!scratch) return std::nullopt;
  return scratch->path().string();
}

void begin_provider_attempt_usage_scope(TurnRunner& runner, const providers::TurnRequest& request) {
  runner.attempt.cache_miss_alert.reset();
  cache_tracking::PendingCacheFingerprint pending;
  pending.fingerprint = cache_tracking::CachePrefixFingerprint::from_request(request, kMainPromptCacheContext);
  const auto& hits = runner.session.app ? runner.session.app->provider_runtime.cache_hit_state : runner.health.cache_hit_state;
  if (runner.session.app && hits) pending.generation = hits->with([](const auto& state) { return state.generation; });
  runner.attempt.pending_fingerprint = pending;
}

void observe_provider_attempt(TurnRunner& runner, const usage::UsageSnapshot& usage) {
  if (!runner.session.app || !runner.attempt.pending_fingerprint) return;
  const auto& hits = runner.session.app->provider_runtime.cache_hit_state;
  if (!hits) return;
  const cache_tracking::PendingCacheFingerprint pending = *runner.attempt.pending_fingerprint;
  const usage::CacheMissAlert alert = hits->with([&](cache_tracking::CacheHitState& state) {
    return cache_tracking::observe_attempt_usage(state, pending, usage, runner.model.input_includes_cache());
  });
  if (!alert.alert) return;
  runner.attempt.cache_miss_alert = alert.occupancy;
  runner.emitter.pending_cache_miss_alert->set(alert);
}

bool has_progress_reminder(const providers::TurnRequest& request) {
  return std::any_of(request.messages.begin(), request.messages.end(), [](const core::Message& m) {
    const auto* system = std::get_if<core::Message::SystemReminder>(&m.value);
    if (system == nullptr) return false;
    const auto* known = system->reminder.reason.known();
    if (known == nullptr) return false;
    const auto* forced = std::get_if<core::KnownSystemReminderReason::ForcedToolCall>(&known->value);
    return forced != nullptr && forced->tool_name == kProgressUpdateTool;
  });
}

rt::Task<PhaseResult> shape_and_commit_request(std::shared_ptr<TurnRunner> runner, TurnLoopFrame* frame,
                                               RequestPreparationContext* preparation) {
  // Named: a default argument would be a temporary inside the caller's co_await.
  AttemptPreparationServices services;
  co_return co_await shape_and_commit_request(std::move(runner), frame, preparation, std::move(services));
}

rt::Task<PhaseResult> shape_and_commit_request(std::shared_ptr<TurnRunner> runner, TurnLoopFrame* frame,
                                               RequestPreparationContext* preparation,
                                               AttemptPreparationServices services) {
  if (!frame->assembled_request) incompatible_loop_control("attempt preparation ran without an assembled request");
  AssembledRequest& assembled = *frame->assembled_request;
  const std::shared_ptr<state::AppState>& app = runner->session.app;
  static const GoalCarriers carriers;
  const GoalStateReminders& goals = services.goals != nullptr ? *services.goals : carriers;
  const bool exit_forced = frame->wrap_up.force_exit_tool;
  const bool forced_choice_usable = frame->forced_tool_choice && !frame->retry.forced_tool_choice_backstop_used;

  // 1-3: the forced reminders, persisted before anything else; their events wait for step 15.
  std::vector<core::Message> owed_events;
  std::optional<std::string> forced_label;
  std::optional<core::Message> forced;
  if (exit_forced) {
    if (!frame->exit_tool_name) {
      const std::string name = runner->identity.required_exit_tool.value_or("<unset>");
      core::ProviderError missing = providers::other_error(
          "missing_exit_tool_call", "structured exit forced " + name + " iteration but the tool is no longer registered");
      co_return co_await end_with_model_error(runner, std::move(missing));
    }
    if (!forced_choice_usable && !frame->exit_reminder_delivered) {
      forced = build_forced_tool_reminder(*frame->exit_tool_name,
                                          exit_tool_reminder_text(display_name(*runner, *frame->exit_tool_name)));
      forced_label = "exit-tool reminder";
    }
  } else if (frame->force_progress && frame->progress_tool_name && !frame->progress_reminder_delivered) {
    forced = build_forced_tool_reminder(*frame->progress_tool_name,
                                        progress_update_reminder_text(display_name(*runner, *frame->progress_tool_name)));
    forced_label = "progress-update reminder";
  }
  if (forced) {
    core::Message copy = *forced;
    auto appended = co_await turn_runner_impl::append_message_with_events(runner, std::move(*forced), &owed_events);
    if (!appended) co_return std::unexpected(turn_runner_impl::reminder_persist_error(*forced_label, appended.error()));
    assembled.request.messages.push_back(std::move(copy));
    (exit_forced ? frame->exit_reminder_delivered : frame->progress_reminder_delivered) = true;
  }

  // 4-5: the working history, cropped of a repeated streak.
  const rt::Instant shaping_started = clock_of(*runner).now();
  std::vector<core::Message> working = assembled.request.messages;
  std::optional<core::Message> crop_reminder;
  if (runner->model.model.flaky_model_containment && three_equal_signatures(frame->retry)) {
    CroppedStreak cropped =
        crop_repeated_assistant_streak(working, frame->retry.recent_reply_signatures.back(), kStreakCropLimit);
    if (cropped.removed > 0) {
      working = std::move(cropped.messages);
      crop_reminder = streak_crop_reminder(now_of(*runner));
      working.push_back(*crop_reminder);
    }
  }

  // 6: shape.
  const std::shared_ptr<const config::EffectiveConfig> config = runner_config(*runner);
  auto shaped = shape_request(shaping_input(*runner, assembled, std::move(working), *config, services), now_of(*runner));
  if (!shaped) {
    core::ProviderError failure = providers::other_error(shaped.error().code, shaped.error().message);
    co_return co_await end_with_model_error(runner, std::move(failure));
  }
  const auto shaping_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_of(*runner).now() - shaping_started).count();
  OW_LOG_DEBUG(kTarget, "request shaping completed", {"event", "provider.request.shaping"},
               {"session_id", runner->identity.session_id.as_str()},
               {"prompt_id", runner->identity.prompt_id.to_string()},
               {"subagent_handle", runner->identity.subagent_handle.value_or("")},
               {"attempt", preparation->attempt_sequence}, {"shaping_ms", static_cast<std::int64_t>(shaping_ms)});

  // 7: claim the discontinuities this shape consumed; a moved prefix shapes again.
  if (app && !app->session.exposure_ledger.claim_exposure_discontinuities(assembled.exposure)) {
    OW_LOG_DEBUG(kTarget, "exposure trace prefix changed before reminder commit; reshaping",
                 {"prompt_id", runner->identity.prompt_id.to_string()});
    co_return LoopControl{LoopControl::Restart{}};
  }

  // 8: commit the shape.
  preparation->shaped_reminders = std::move(shaped->reminders);
  preparation->exposure_events = std::move(shaped->exposure_events);
  preparation->exposure_traces = std::move(shaped->traces);
  preparation->unresolved_facet_tools = std::move(shaped->unresolved_facet_tools);
  const RequestTokenAccount accounting = shaped->accounting;
  const std::size_t exposure_event_count = preparation->exposure_events.size();
  if (app) {
    state::RequestOverheadRecord record;
    record.key = request_overhead_key(runner->model.model, assembled.active_facet, assembled.facet_registry.get(),
                                      assembled.tool_registry.get(), assembled.option_assignments);
    record.history_tokens = clamp_u32(accounting.history_tokens);
    record.system_prompt_tokens = clamp_u32(accounting.system_prompt_tokens);
    record.tool_schema_tokens = clamp_u32(accounting.tool_schema_tokens);
    record.fixed_overhead_tokens = clamp_u32(accounting.fixed_overhead_tokens);
    app->session.request_overhead->set(std::move(record));
  }
  frame->exposed_tool_names = exposed_tool_names(shaped->exposure_plan);
  install_shaped_request(*runner, std::move(*shaped));
  // 9: the facet tool policy has no form that carries its own texts yet, so the render of
  // shaping is final.
  providers::TurnRequest& installed = runner->attempt.installed_request->request;

  std::optional<CapacityCheckpoint> observed;
  if (app && frame->retry.capacity_recovery_checkpoint) observed = observe_checkpoint(*app);
  std::uint64_t committed = 0;

  // 10: the goal state carrier (main session).
  if (runner->is_main_session() && app) {
    const std::optional<core::CurrentGoal> goal = app->session.session_state.get().goal;
    const bool needed = runner->emitter.conversation->with(
        [&](const auto& history) { return goals.goal_state_carrier_needed(history.messages(), goal); });
    if (needed &&
        !goals.goal_state_carrier_present_in_provider_epoch(installed.messages, goal)) {
      if (std::optional<core::Message> carrier = goals.build_goal_state_message(goal)) {
        core::Message copy = *carrier;
        auto appended = co_await turn_runner_impl::append_message_with_events(runner, std::move(*carrier), &owed_events);
        if (!appended) co_return std::unexpected(turn_runner_impl::reminder_persist_error("goal state reminder", appended.error()));
        runner->attempt.installed_request->request.messages.push_back(std::move(copy));
        ++committed;
      }
    }
  }

  // 11: the crop reminder, already part of the installed history.
  if (crop_reminder) {
    std::vector<core::Message> one{*crop_reminder};
    auto appended = co_await turn_runner_impl::append_messages(runner, std::move(one));
    if (!appended) {
      core::ProviderError failure = persist_failure("repeated-attempt crop reminder", appended.error());
      co_return co_await end_with_model_error(runner, std::move(failure));
    }
    ++committed;
    co_await emit_system_reminder_event(runner, *crop_reminder);
  }

  // 12: the exposure reminders, then their events.
  if (!preparation->shaped_reminders.empty()) {
    auto appended = co_await turn_runner_impl::append_messages(runner, preparation->shaped_reminders);
    if (!appended) {
      if (app) app->session.exposure_ledger.restore_exposure_discontinuities(assembled.exposure.entries);
      {
      core::ProviderError failure = persist_failure("tool exposure reminder", appended.error());
      co_return co_await end_with_model_error(runner, std::move(failure));
    }
    }
    committed += preparation->shaped_reminders.size();
    for (const core::Message& reminder : preparation->shaped_reminders)
      runner->attempt.installed_request->request.messages.push_back(reminder);
    for (core::DaemonEvent& event : preparation->exposure_events) {
      OW_CO_TRY(std::ignore, co_await turn_runner_impl::send_event(runner, std::move(event)));
    }
    preparation->exposure_events.clear();
  }

  // 13: the facet's unresolved tools, once per session each (main session).
  if (runner->is_main_session() && app && !preparation->unresolved_facet_tools.empty()) {
    const std::vector<std::string> names = app->session.session_state.with([&](const core::DurableSessionState& state) {
      return unresolved_tool_hint::unwarned(preparation->unresolved_facet_tools, state);
    });
    if (!names.empty()) {
      const base::Timestamp now = now_of(*runner);
      core::Message hint = unresolved_tool_hint::reminder(names, now);
      std::vector<core::Message> one{hint};
      auto appended = co_await turn_runner_impl::append_messages(runner, std::move(one));
      if (!appended) {
      core::ProviderError failure = persist_failure("unresolved facet tool reminder", appended.error());
      co_return co_await end_with_model_error(runner, std::move(failure));
    }
      ++committed;
      runner->attempt.installed_request->request.messages.push_back(hint);
      co_await emit_system_reminder_event(runner, hint);
      auto latched = co_await record_warned_names(runner, names, now);
      if (!latched)
        OW_LOG_WARN(kTarget, "unresolved facet tool reminder landed but its latch write failed; a later turn may warn once more",
                    {"session_id", runner->identity.session_id.as_str()},
                    {"prompt_id", runner->identity.prompt_id.to_string()}, {"error", latched.error()});
    }
  }

  // 14: what this preparation committed is not conversation growth.
  if (app && observed && frame->retry.capacity_recovery_checkpoint == observed) {
    const CapacityCheckpoint now = observe_checkpoint(*app);
    if (auto refreshed = refreshed_capacity_recovery_watermark(frame->retry.capacity_recovery_checkpoint, observed,
                                                               now.first, now.second, committed))
      frame->retry.capacity_recovery_checkpoint = refreshed;
  }

  // 15: the forced reminder's event.
  for (core::Message& reminder : owed_events) co_await emit_system_reminder_event(runner, std::move(reminder));

  // 16: a usable forced tool choice names the exit tool.
  if (exit_forced && forced_choice_usable)
    runner->attempt.installed_request->request.force_tool_choice(core::ToolChoice{core::ToolChoice::Tool{*frame->exit_tool_name}});

  // 17
  if (runner->signals.turn_cancel && probe_watch(*runner->signals.turn_cancel) == WatchState::changed) {
    TurnResult cancelled = co_await user_cancel_result(runner);
    co_return LoopControl{LoopControl::Return{std::move(cancelled)}};
  }

  OW_LOG_DEBUG(kTarget, "final request shaping projection completed",
               {"estimated_input_tokens", accounting.estimated_input_tokens},
               {"provider_tool_schema_tokens", accounting.tool_schema_tokens},
               {"reminder_count", committed}, {"exposure_event_count", exposure_event_count},
               {"trace_count", preparation->exposure_traces.size()},
               {"context_usage_present", runner->attempt.last_usage->get().has_value()},
               {"shaped_model", runner->attempt.installed_request->request.model.name});
  co_return LoopControl{LoopControl::Continue{}};
}

}  // namespace ow::daemon::agent_loop::request
