#include "daemon/routes/prompt_submission.hpp"

#include <set>

#include <boost/json.hpp>

#include "base/digest.hpp"
#include "base/hex.hpp"
#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/timestamp.hpp"
#include "core/options/text_quote.hpp"
#include "daemon/agent_loop/main_turn/main_turn.hpp"
#include "daemon/agent_loop/safe_points/prompt_queue.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/history/paths.hpp"
#include "daemon/process_files/session_metadata.hpp"
#include "daemon/prompt/file_references.hpp"
#include "daemon/routes/turn_slot.hpp"
#include "daemon/session_resume/notification_store.hpp"
#include "daemon/shell_process/screening.hpp"
#include "daemon/source_control/refresh/refresh.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/sync/operation_guard.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::routes {
namespace {

namespace fs = std::filesystem;
namespace safe_points = agent_loop::safe_points;
using agent_loop::hook_verdicts::debug_form;
using Accepted = std::expected<core::PromptAccepted, PromptError>;

constexpr std::string_view kTarget = "ostrawind_daemon::routes::prompt";
constexpr std::string_view kPreUserPrompt = "pre_user_prompt";

PromptError internal(std::string message) { return PromptError{PromptError::Internal{std::move(message)}}; }
PromptError protocol(const sync::SyncAuthorityError& error) {
  return PromptError{PromptError::ClientProtocol{error.protocol_error()}};
}
PromptError resolution(services::PromptError error) { return PromptError{PromptError::Resolution{std::move(error)}}; }
Accepted refused(PromptError error) { return Accepted(std::unexpect, std::move(error)); }

std::string join_error_text(const rt::JoinError& error) {
  return error.is_panic() ? "task panicked: " + error.message : std::string("task was cancelled");
}

bool blank(std::string_view text) { return core::trim_unicode_whitespace(text).empty(); }

std::uint64_t char_count(std::string_view text) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) core::next_code_point(text, i);
  return n;
}

// A reserved operation: completed or recorded by the route, aborted by its guard otherwise.
struct Operation {
  core::ClientOperationContextV1 context;
  std::string digest;
  sync::OperationGuard guard;
};

struct Submission {
  std::shared_ptr<state::AppState> app;
  core::PromptRequest request;
  PromptRouteServices services;
  std::optional<Operation> operation;
  core::PromptId prompt_id;
  std::vector<session_resume::QueuedNotification> candidates;
  std::vector<HookRun> runs;
  std::optional<AdditionalContext> additional;
  bool drain_suppressed = false;
  std::optional<core::Message> session_start;
};
using SubmissionPtr = std::shared_ptr<Submission>;

// What the turn road has resolved before it persists anything.
struct TurnPlan {
  safe_points::ResolvedQueuedPrompt resolved;
  std::vector<core::Message> pasted;
  std::vector<core::Message> file_messages;
  std::vector<core::ResolvedPromptReference> references;
  std::shared_ptr<turn_runner::TurnRunner> runner;
  std::string model;
  std::string facet;
  std::vector<core::Notification> batch;
  std::set<core::NotificationId> batch_ids;
  std::optional<core::Message> context_reminder;
};

const fs::path& sessions_root(const state::AppState& app) { return app.identity.sessions_root; }

hooks::DispatchEnv dispatch_env(const state::AppState& app) {
  hooks::DispatchEnv env;
  env.session_id = app.session_id().as_str();
  env.project_dir = app.identity.session_context.project_dir.string();
  env.project_path = env.project_dir;
  const auto [cwd, goal_active] = app.session.session_state.with([](const core::DurableSessionState& s) {
    const bool active = s.goal && s.goal->lifecycle == core::GoalLifecycleKnown::active;
    return std::pair<std::optional<fs::path>, bool>(s.cwd.depth() > 0 ? std::optional(s.cwd.current()) : std::nullopt,
                                                    active);
  });
  env.agent_cwd = cwd ? cwd->string() : env.project_dir;
  env.bash_path = shell_process::resolve_bash_path_from_process_env().string();
  env.facet_name = app.session.active_facet.get();
  env.model_name = app.models.active_model.get().model;
  env.goal_active = goal_active;
  return env;
}

// Step A: the queued notifications as candidates, the prompt's id, the received log.
void prelude(Submission& s) {
  s.candidates = s.app->resume.notification_queue.snapshot();
  s.prompt_id = core::PromptId::new_v7();
  OW_LOG_DEBUG(kTarget, "prompt received", {"event", "prompt.received"}, {"session_id", s.app->session_id().as_str()},
               {"prompt_id", s.prompt_id.to_string()}, {"prompt_len_bytes", s.request.content.size()},
               {"prompt_len_chars", char_count(s.request.content)},
               {"notification_candidate_count", s.candidates.size()});
}

// Records a denial in the reserved operation: failed, with the denial as its detail.
rt::Task<std::optional<PromptError>> record_denial(SubmissionPtr s, core::PreUserPromptDenied denied) {
  if (!s->operation) co_return std::nullopt;
  core::ClientOperationResultV1 result;
  result.status = core::KnownClientOperationStatus::failed;
  result.error = core::ClientProtocolErrorBody{"pre_user_prompt_denied", denied.reason, rl::to_value(denied)};
  auto stored = co_await s->operation->guard.complete(std::move(result));
  if (!stored) co_return protocol(stored.error());
  co_return std::nullopt;
}

// Step B. A denial comes back as its error; nothing else stops the prompt.
rt::Task<std::optional<PromptError>> run_pre_user_prompt_hooks(SubmissionPtr s) {
  std::shared_ptr<hooks::HookDispatcher> dispatcher = s->app->services.hook_dispatcher.get();
  if (!dispatcher) dispatcher = hooks::HookDispatcher::empty();
  hooks::DispatchEnv env = dispatch_env(*s->app);
  boost::json::object input;
  input["event"] = kPreUserPrompt;
  input["prompt_id"] = s->prompt_id.to_string();
  input["prompt"] = s->request.content;
  boost::json::value value(std::move(input));
  std::string event(kPreUserPrompt);
  std::vector<hooks::HookResult> results = co_await dispatcher->dispatch(std::move(event), std::move(value), std::move(env));

  s->runs = hook_runs(results);
  emit_hook_fired_events(s->app->events.event_sender, kPreUserPrompt, s->runs);
  for (const HookRun& run : s->runs) {
    if (run.output.outcome == core::HookOutcome::error)
      OW_LOG_WARN(kTarget, "pre_user_prompt hook returned Error; treating as Allowed (fail-open)", {"hook", run.name},
                  {"message", run.output.error_message.value_or("")});
  }
  s->additional = aggregate_additional_context(s->runs);

  agent_loop::hook_verdicts::BlockingVerdict verdict = pre_user_prompt_verdict(results);
  switch (verdict.outcome) {
    case core::HookOutcome::allowed: co_return std::nullopt;
    case core::HookOutcome::suppressed:
      OW_LOG_WARN(kTarget, "pre_user_prompt hook returned Suppress; treating as Allowed",
                  {"output", debug_form(verdict.output)});
      co_return std::nullopt;
    case core::HookOutcome::error:
      OW_LOG_WARN(kTarget, "pre_user_prompt hook aggregation returned Error; treating as Allowed (fail-open)",
                  {"output", debug_form(verdict.output)});
      co_return std::nullopt;
    case core::HookOutcome::blocked: break;
  }
  std::string blocked_by = "unknown";
  for (const HookRun& run : s->runs) {
    if (run.output.outcome == core::HookOutcome::blocked) {
      blocked_by = run.name;
      break;
    }
  }
  OW_LOG_INFO(kTarget, "prompt rejected", {"event", "prompt.rejected"}, {"session_id", s->app->session_id().as_str()},
              {"prompt_id", s->prompt_id.to_string()}, {"rejection_code", "pre_user_prompt_denied"},
              {"blocked_by_hook", blocked_by});
  core::PreUserPromptDenied denied{s->prompt_id, rejection_reason(verdict.output), blocked_by};
  auto failed = co_await record_denial(s, denied);
  if (failed) co_return std::move(*failed);
  co_return PromptError{PromptError::PreUserPromptDenied{std::move(denied)}};
}

// Step C: only Suppress keeps the notifications queued.
rt::Task<void> run_notification_hooks(SubmissionPtr s) {
  if (s->candidates.empty()) co_return;
  std::shared_ptr<hooks::HookDispatcher> dispatcher = s->app->services.hook_dispatcher.get();
  if (!dispatcher) dispatcher = hooks::HookDispatcher::empty();
  hooks::DispatchEnv env = dispatch_env(*s->app);
  boost::json::object input;
  input["event"] = "notification";
  input["session_id"] = s->app->session_id().as_str();
  input["prompt_id"] = s->prompt_id.to_string();
  input["count"] = s->candidates.size();
  boost::json::array ids;
  for (const auto& c : s->candidates) ids.emplace_back(c.notification.id.to_string());
  input["notification_ids"] = std::move(ids);
  boost::json::value value(std::move(input));
  std::string event = "notification";
  std::vector<hooks::HookResult> results = co_await dispatcher->dispatch(std::move(event), std::move(value), std::move(env));

  for (const HookRun& run : hook_runs(results)) {
    if (run.output.outcome == core::HookOutcome::error)
      OW_LOG_WARN(kTarget, "notification hook returned Error; treating as Allowed (fail-open)", {"hook", run.name},
                  {"message", run.output.error_message.value_or("")});
  }
  const agent_loop::hook_verdicts::BlockingVerdict verdict = notification_verdict(results);
  switch (verdict.outcome) {
    case core::HookOutcome::suppressed: s->drain_suppressed = true; break;
    case core::HookOutcome::blocked:
      OW_LOG_WARN(kTarget, "notification hook returned unexpected Blocked; only Suppress prevents notification drain",
                  {"output", debug_form(verdict.output)});
      break;
    case core::HookOutcome::error:
      OW_LOG_WARN(kTarget, "notification hook aggregation returned Error; treating as Allowed (fail-open)",
                  {"output", debug_form(verdict.output)});
      break;
    case core::HookOutcome::allowed: break;
  }
}

bool history_has_session_start(const state::AppState& app) {
  return app.session.session_history.messages->with([](const std::vector<core::Message>& history) {
    for (const core::Message& m : history) {
      const auto* reminder = std::get_if<core::Message::SystemReminder>(&m.value);
      if (!reminder) continue;
      const auto* known = reminder->reminder.reason.known();
      if (known && std::holds_alternative<core::KnownSystemReminderReason::SessionStart>(known->value)) return true;
    }
    return false;
  });
}

// Step D: the session-start repository status, built on the blocking pool when it is due.
rt::Task<std::optional<PromptError>> build_start_reminders(SubmissionPtr s) {
  const std::shared_ptr<const config::EffectiveConfig> config = s->app->models.config.load();
  config::SystemRemindersConfig reminders;
  if (config && config->config.daemon) reminders = config->config.daemon->system_reminders;
  std::shared_ptr<safe_points::GoalServices> goals = s->services.goals;
  if (!goals->repository_status_enabled(reminders) || history_has_session_start(*s->app)) co_return std::nullopt;
  const fs::path dir = s->app->session.session_state.with([&](const core::DurableSessionState& state) {
    return state.cwd.depth() > 0 ? state.cwd.current() : s->app->identity.session_context.project_dir;
  });
  auto handle = rt::spawn_blocking([goals, dir] { return goals->build_cwd_repository_status_message(dir); },
                                   "session-start-reminder");
  auto built = co_await handle.join();
  if (!built) co_return internal(join_error_text(built.error()));
  s->session_start = std::move(*built);
  co_return std::nullopt;
}

// G.2, on the blocking pool (it may walk the project).
rt::Task<std::expected<safe_points::ResolvedQueuedPrompt, PromptError>> resolve_references(SubmissionPtr s) {
  std::shared_ptr<const safe_points::PromptReferenceResolver> resolver = s->services.references;
  std::shared_ptr<state::AppState> app = s->app;
  const core::PromptId prompt_id = s->prompt_id;
  std::string content = s->request.content;
  auto handle = rt::spawn_blocking(
      [resolver, app, prompt_id, content = std::move(content)] {
        return resolver->resolve_prompt_references(*app, prompt_id, content);
      },
      "prompt-references");
  auto joined = co_await handle.join();
  if (!joined) co_return std::unexpected(internal(join_error_text(joined.error())));
  if (!*joined) co_return std::unexpected(resolution(std::move(joined->error())));
  co_return std::move(**joined);
}

// G.9: the candidates still queued, in candidate order.
void take_notification_batch(const Submission& s, TurnPlan& plan) {
  if (s.drain_suppressed || s.candidates.empty()) return;
  std::set<core::NotificationId> queued;
  s.app->resume.notification_queue.with([&](const std::vector<session_resume::QueuedNotification>& entries) {
    for (const auto& e : entries) queued.insert(e.notification.id);
  });
  for (const auto& c : s.candidates) {
    if (!queued.contains(c.notification.id)) continue;
    plan.batch.push_back(c.notification);
    plan.batch_ids.insert(c.notification.id);
  }
}

core::Message context_reminder(const AdditionalContext& context, base::Timestamp now) {
  core::SystemReminder reminder;
  reminder.slug = "pre-user-prompt:" + context.first_hook;
  reminder.display_name = "Pre-user prompt context";
  reminder.body = context.text;
  reminder.reason = core::KnownSystemReminderReason::HookAdditionalContext{context.first_hook};
  reminder.emitted_at = now;
  return core::Message{core::Message::SystemReminder{std::move(reminder)}};
}

// Step G: everything the turn needs, resolved; nothing persisted yet.
rt::Task<std::expected<TurnPlan, PromptError>> plan_turn(SubmissionPtr s) {
  const std::shared_ptr<state::AppState>& app = s->app;
  if (auto refused = validate_active_facet(*app)) co_return std::unexpected(std::move(*refused));
  auto resolved = co_await resolve_references(s);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  TurnPlan plan;
  plan.resolved = std::move(*resolved);

  const std::shared_ptr<const config::EffectiveConfig> config = app->models.config.load();
  const turn_runner::MainSessionSelection selection = turn_runner::resolve_main_session_selection(*app, *config);
  plan.model = selection.model.name;
  const bool vision = selection.model.supports_vision;
  const std::optional<fs::path> cwd = app->session.session_state.with([](const core::DurableSessionState& state) {
    return state.cwd.depth() > 0 ? std::optional(state.cwd.current()) : std::nullopt;
  });

  // The label counter stays locked for the whole minting, so concurrent prompts get disjoint
  // numbers, and a refusal consumes none.
  prompt::ImageCounters counters;
  const base::Timestamp minted_at = base::now_utc();
  auto minted = app->resume.next_pasted_image_label.with([&](std::uint64_t& next_label) {
    return s->services.pasted_images->validate_and_mint_pasted_images_with_counter(
        s->request.images, s->prompt_id, vision, plan.model, counters, next_label, minted_at);
  });
  if (!minted) co_return std::unexpected(resolution(std::move(minted.error())));
  plan.pasted = std::move(*minted);

  prompt::FileReferenceRequest files{app->identity.session_context.project_dir, cwd, plan.resolved.resolution.file_refs,
                                     vision, plan.model, s->prompt_id, base::now_utc()};
  prompt::FileReferenceResult outputs = co_await prompt::resolve_file_ref_system_reminders_async(std::move(files), counters);
  if (!outputs.outputs) co_return std::unexpected(resolution(std::move(outputs.outputs.error())));
  for (const prompt::FileRefOutput& output : *outputs.outputs)
    plan.file_messages.push_back(safe_points::file_reference_message(output));

  std::vector<std::string> labels;
  for (const core::Message& m : plan.pasted) labels.push_back(std::get<core::Message::ImageReference>(m.value).path);
  plan.references = s->services.references->resolved_prompt_references(*app, plan.resolved, *outputs.outputs, labels);
  plan.facet = app->session.active_facet.get();

  turn_runner::TurnInvocation invocation{std::nullopt, 0, s->prompt_id};
  auto runner = agent_loop::build_main_session_turn(app, std::move(invocation), s->request.max_tool_turns);
  if (!runner) co_return std::unexpected(internal(runner.error().display()));
  plan.runner = std::move(*runner);

  take_notification_batch(*s, plan);
  co_return plan;
}

// H.1, on the blocking pool.
rt::Task<std::expected<void, PromptError>> persist_usage_marker(std::shared_ptr<state::AppState> app) {
  auto marked = co_await session_metadata::persist_usage_marker(sessions_root(*app), app->session_id(),
                                                                 app->session.session_metadata_lock);
  if (!marked) co_return std::unexpected(internal("failed to persist session usage marker: " + marked.error().display()));
  co_return std::expected<void, PromptError>{};
}

void append_all(std::vector<core::Message>& to, const std::vector<core::Message>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// Step H: the usage marker, the notification batch on its own, then one append of everything
// the turn will see with the user message last.
rt::Task<std::expected<void, PromptError>> persist_turn(SubmissionPtr s, TurnPlan* plan) {
  const std::shared_ptr<state::AppState>& app = s->app;
  auto marked = co_await persist_usage_marker(app);
  if (!marked) co_return std::unexpected(std::move(marked.error()));
  app->mark_session_used();

  const history::HistoryTx tx = history::HistoryTx::for_state(app);
  if (!plan->batch.empty()) {
    std::vector<core::Message> batch;
    batch.push_back(core::Message{core::Message::Notification{plan->batch, base::now_utc()}});
    auto appended = co_await tx.append(std::move(batch));
    if (!appended) {
      OW_LOG_WARN(kTarget, "failed to persist notification batch message; leaving notification queue intact",
                  {"err", appended.error().display()});
      plan->batch_ids.clear();
    }
  }

  const base::Timestamp now = base::now_utc();
  if (s->additional) plan->context_reminder = context_reminder(*s->additional, now);
  std::vector<core::Message> records;
  if (s->session_start) records.push_back(*s->session_start);
  if (plan->context_reminder) records.push_back(*plan->context_reminder);
  append_all(records, plan->resolved.first_messages);
  for (const core::StateDelta& delta : plan->resolved.deltas)
    records.push_back(core::Message{core::Message::StateUpdate{delta, now}});
  append_all(records, plan->resolved.second_messages);
  append_all(records, plan->file_messages);
  append_all(records, plan->pasted);
  records.push_back(core::Message{core::Message::User{plan->resolved.content, s->prompt_id, core::MessageUserKind::human, now}});
  auto appended = co_await tx.append(std::move(records));
  if (!appended) {
    OW_LOG_ERROR(kTarget, "failed to persist pre-user context and user message; aborting turn",
                 {"err", appended.error().display()});
    co_return std::unexpected(internal("failed to persist user message: " + appended.error().display()));
  }
  co_return std::expected<void, PromptError>{};
}

void send_reminder(const dispatch::EventSender& sender, const core::Message& message, std::string_view warning) {
  std::optional<core::DaemonEvent> event = safe_points::message_to_event(message);
  if (!event) return;
  if (auto err = try_send_event(sender, std::move(*event))) OW_LOG_WARN(kTarget, warning, {"err", *err});
}

void send_image(const dispatch::EventSender& sender, const core::Message& message, std::string_view warning) {
  const auto* image = std::get_if<core::Message::ImageReference>(&message.value);
  if (!image) return;
  core::DaemonEvent event(core::DaemonEvent::ImageReferenceResolved{image->prompt_id, image->path, image->media_type,
                                                                    image->file_size_bytes, std::nullopt});
  if (auto err = try_send_event(sender, std::move(event))) OW_LOG_WARN(kTarget, warning, {"err", *err});
}

// I.3: the events of the persisted records, never waiting; a lost one is only logged.
void send_record_events(const Submission& s, const TurnPlan& plan) {
  const dispatch::EventSender& sender = s.app->events.event_sender;
  if (s.session_start)
    send_reminder(sender, *s.session_start,
                  "dropped SystemReminder event (mpsc full or closed); system reminder is already persisted");
  if (plan.context_reminder)
    send_reminder(sender, *plan.context_reminder,
                  "dropped hook SystemReminder event (mpsc full or closed); system reminder is already persisted");
  for (const core::Message& m : plan.resolved.first_messages)
    send_reminder(sender, m, "dropped skill-ref SystemReminder event (mpsc full or closed); system reminder is already persisted");
  for (const core::Message& m : plan.resolved.second_messages)
    send_reminder(sender, m,
                  "dropped subagent-ref SystemReminder event (mpsc full or closed); system reminder is already persisted");
  for (const core::Message& m : plan.file_messages) {
    if (std::holds_alternative<core::Message::ImageReference>(m.value)) {
      send_image(sender, m, "dropped ImageReferenceResolved event (mpsc full or closed); image reference is already persisted");
    } else {
      send_reminder(sender, m, "dropped file-ref SystemReminder event (mpsc full or closed); system reminder is already persisted");
    }
  }
  for (const core::Message& m : plan.pasted)
    send_image(sender, m, "dropped pasted ImageReferenceResolved event; image reference is already persisted");
}

// I.5, awaited on the blocking pool; a failed write puts the notifications back.
rt::Task<void> drain_batch(std::shared_ptr<state::AppState> app, std::set<core::NotificationId> ids) {
  if (ids.empty()) co_return;
  const std::uint64_t count = ids.size();
  std::shared_ptr<session_resume::NotificationQueue> queue(app, &app->resume.notification_queue);
  fs::path dir = history::session_dir(sessions_root(*app), app->session_id());
  auto drained = co_await session_resume::drain_ids_and_persist(std::move(dir), std::move(queue), std::move(ids));
  if (!drained) {
    OW_LOG_WARN(kTarget,
                "failed to persist notification queue after drain; re-inserting drained notifications so the next turn "
                "retries them",
                {"err", drained.error().display()});
    co_return;
  }
  core::DaemonEvent event(core::DaemonEvent::NotificationsDrained{static_cast<std::uint32_t>(count), std::nullopt});
  if (auto err = try_send_event(app->events.event_sender, std::move(event)))
    OW_LOG_WARN(kTarget,
                "dropped NotificationsDrained event (mpsc full or closed); queue already drained on disk \u2014 SSE "
                "subscribers' counters may lag",
                {"err", *err}, {"drained", count});
}

void log_accepted(const Submission& s, const TurnPlan& plan) {
  if (!base::log::enabled(base::log::Level::info, kTarget)) return;
  const prompt::PromptResolution& r = plan.resolved.resolution;
  std::vector<base::log::Field> fields;
  fields.emplace_back("event", "prompt.accepted");
  fields.emplace_back("session_id", std::string(s.app->session_id().as_str()));
  fields.emplace_back("prompt_id", s.prompt_id.to_string());
  fields.emplace_back("model", plan.model);
  fields.emplace_back("facet", plan.facet);
  if (auto turns = s.request.effective_max_tool_turns()) fields.emplace_back("max_tool_turns", *turns);
  fields.emplace_back("skill_ref_count", r.skill_refs.size());
  fields.emplace_back("subagent_ref_count", r.subagent_refs.size());
  fields.emplace_back("model_group_ref_count", r.model_group_refs.size());
  fields.emplace_back("file_ref_count", r.file_refs.size());
  base::log::emit(base::log::Level::info, kTarget, "prompt accepted", std::span<const base::log::Field>(fields));
}

// Steps G to I, holding the admission lock and the slot's reservation. Every refusal drops the
// reservation, which gives the slot back.
rt::Task<Accepted> run_turn_road(SubmissionPtr s, rt::MutexGuard<std::monostate> admission,
                                 TurnSlotReservation reservation) {
  std::optional<rt::MutexGuard<std::monostate>> admitted(std::move(admission));
  // Declared after the admission guard so that a refusal frees the slot before the next prompt
  // may decide: that one then finds the slot free instead of busy.
  TurnSlotReservation held(std::move(reservation));
  auto planned = co_await plan_turn(s);
  if (!planned) co_return refused(std::move(planned.error()));
  TurnPlan plan = std::move(*planned);
  auto persisted = co_await persist_turn(s, &plan);
  if (!persisted) co_return refused(std::move(persisted.error()));

  const std::shared_ptr<state::AppState>& app = s->app;
  if (app->safety.human_presence) app->safety.human_presence->record_human_admission();
  {
    auto activity = co_await session_metadata::persist_prompt_activity(
        sessions_root(*app), app->session_id(), app->session.session_metadata_lock, plan.resolved.content);
    if (!activity) OW_LOG_WARN(kTarget, "failed to update session.json last_activity_at", {"err", activity.error()});
  }
  // Events before the deltas: clients hear of records whose effects are not applied yet, never
  // of effects whose records they cannot read.
  send_record_events(*s, plan);
  if (!plan.resolved.deltas.empty()) {
    app->session.session_state.with([&](core::DurableSessionState& state) {
      const base::Timestamp applied_at = base::now_utc();
      for (const core::StateDelta& delta : plan.resolved.deltas) core::apply_delta(state, delta, applied_at);
    });
  }
  co_await drain_batch(app, std::move(plan.batch_ids));

  // The task waits for the gate, so its release cannot run before the handle is stored and the
  // reservation disarmed: none of the three steps below suspends.
  auto [open_gate, gate] = rt::oneshot::channel<std::monostate>();
  rt::JoinHandle<void> task =
      rt::spawn(run_turn_task(app, std::move(plan.runner), s->services.turn, std::move(gate)), "turn-task");
  std::optional<rt::JoinHandle<void>> earlier = app->lifecycle.turn_task.with(
      [&](std::optional<rt::JoinHandle<void>>& slot) { return std::exchange(slot, std::move(task)); });
  held.disarm();
  (void)open_gate.send(std::monostate{});
  earlier.reset();
  admitted.reset();

  rt::spawn(source_control::refresh_source_control(app), "source-control-refresh");
  log_accepted(*s, plan);
  co_return core::PromptAccepted{s->prompt_id, app->session_id(), std::move(plan.references), std::nullopt, std::nullopt};
}

rt::Task<Accepted> run_submission(SubmissionPtr s) {
  prelude(*s);
  if (auto denied = co_await run_pre_user_prompt_hooks(s)) co_return refused(std::move(*denied));
  co_await run_notification_hooks(s);
  if (auto failed = co_await build_start_reminders(s)) co_return refused(std::move(*failed));

  const std::shared_ptr<state::AppState>& app = s->app;
  rt::MutexGuard<std::monostate> admission = co_await app->session.turn_admission_lock.lock();
  // Tried, never waited for: a lock held at this instant counts as a busy slot.
  const std::optional<bool> taken = app->session.turn_slot.try_with([](bool& busy) {
    if (busy) return false;
    busy = true;
    return true;
  });
  if (!taken || !*taken) {
    std::shared_ptr<const BusyTurnRoad> busy = s->services.busy;
    BusyPrompt prompt{s->prompt_id, s->request.content, s->request.images, s->runs};
    co_return co_await busy->take(app, std::move(prompt));
  }
  TurnSlotReservation reservation(app);
  co_return co_await run_turn_road(s, std::move(admission), std::move(reservation));
}

// The accepted prompt of a reserved operation: prompt_accepted committed, then the operation
// completed with the body and that record's revision.
rt::Task<std::expected<core::PromptAccepted, PromptError>> complete_correlated_prompt(SubmissionPtr s,
                                                                                      core::PromptAccepted accepted) {
  auto outcome = rl::try_to_json(accepted);
  if (!outcome) co_return std::unexpected(internal(std::string("prompt outcome serialization failed: ") + outcome.error().what()));
  core::SyncRecordKindV1 record{core::SyncRecordKindV1::PromptAccepted{accepted.prompt_id}};
  auto committed = co_await s->app->publish_sync_record(std::move(record));
  if (!committed) co_return std::unexpected(protocol(committed.error()));
  core::ClientOperationResultV1 result;
  result.status = core::KnownClientOperationStatus::completed;
  result.outcome = boost::json::parse(*outcome);
  result.committed_cursor = committed->revision;
  auto stored = co_await s->operation->guard.complete(std::move(result));
  if (!stored) co_return std::unexpected(protocol(stored.error()));
  accepted.operation_result = std::move(*stored);
  co_return accepted;
}

bool terminal(const core::ClientOperationStatus& status) {
  const auto known = status.known();
  return known && (*known == core::KnownClientOperationStatus::completed || *known == core::KnownClientOperationStatus::failed);
}

}  // namespace

PromptRouteServices PromptRouteServices::production() {
  PromptRouteServices services;
  services.references = std::make_shared<safe_points::AppStatePromptReferences>();
  services.pasted_images = std::make_shared<safe_points::CheckedPastedImageMinting>();
  services.goals = std::make_shared<safe_points::MinimalGoalServices>();
  services.busy = std::make_shared<PendingInputQueueRoad>();
  services.turn = [](std::shared_ptr<turn_runner::TurnRunner> runner) {
    return agent_loop::run_main_session_turn(std::move(runner));
  };
  return services;
}

std::optional<PromptError> validate_active_facet(const state::AppState& app) {
  const std::string facet = app.session.active_facet.get();
  if (services::facet_registered(*app.services.facet_registry.load(), facet)) return std::nullopt;
  return PromptError{PromptError::InvalidActiveFacet{facet}};
}

std::optional<PromptError> check_prompt_admission(const state::AppState& app, const core::PromptRequest& request) {
  if (!app.ensure_session_state_consistent()) return PromptError{PromptError::DurableStateInconsistent{}};
  if (auto admitted = safe_points::validate_pasted_image_admission(request.images); !admitted)
    return resolution(std::move(admitted.error()));
  // Such a prompt could never be minted; refused before anything is reserved or run.
  std::uint64_t total = 0;
  for (const core::PromptImagePart& image : request.images) total += image.data.data.size();
  if (request.images.size() > core::kMaxPromptImages)
    return resolution(services::PromptError{services::PromptError::ImageRefCountLimit{request.images.size(), core::kMaxPromptImages}});
  if (total > core::kMaxPromptImageBytes)
    return resolution(services::PromptError{services::PromptError::ImageRefAggregateLimit{total, core::kMaxPromptImageBytes}});
  if (blank(request.content) && request.images.empty()) return PromptError{PromptError::EmptyPromptContent{}};
  return validate_active_facet(app);
}

std::expected<std::string, PromptError> prompt_operation_digest(const core::PromptRequest& request) {
  core::PromptRequest document = request;
  document.operation_context.reset();
  auto text = rl::try_to_json(document);
  if (!text) return std::unexpected(internal(std::string("prompt digest serialization failed: ") + text.error().what()));
  return base::hex_encode(base::blake3(*text));
}

httpd::Response replay_correlated_prompt(const core::ClientOperationResultV1& stored) {
  const auto status = stored.status.known();
  if (!status) return prompt_error_response(internal("unknown correlated prompt operation status"));
  switch (*status) {
    case core::KnownClientOperationStatus::completed: {
      if (!stored.outcome) break;
      auto accepted = rl::try_from_value<core::PromptAccepted>(*stored.outcome);
      if (!accepted) return prompt_error_response(internal("stored prompt outcome is invalid: " + accepted.error().display()));
      accepted->operation_result = stored;
      return httpd::Response::json(202, rl::to_json(*accepted));
    }
    case core::KnownClientOperationStatus::failed: break;
    case core::KnownClientOperationStatus::admitted:
    case core::KnownClientOperationStatus::in_progress:
      return prompt_error_response(internal("correlated prompt remained in progress"));
  }
  return prompt_error_response(PromptError{PromptError::StoredFailure{stored}});
}

rt::Task<httpd::Response> submit_prompt(std::shared_ptr<state::AppState> app, core::PromptRequest request,
                                        PromptRouteServices services) {
  if (auto refusal = check_prompt_admission(*app, request)) co_return prompt_error_response(*refusal);
  auto s = std::make_shared<Submission>();
  s->app = app;
  s->request = std::move(request);
  s->services = std::move(services);

  if (s->request.operation_context) {
    auto digest = prompt_operation_digest(s->request);
    if (!digest) co_return prompt_error_response(digest.error());
    std::shared_ptr<sync::SyncAuthority> authority = app->events.sync_authority;
    core::ClientOperationContextV1 context = *s->request.operation_context;
    std::string fingerprint = *digest;
    auto reserved = co_await sync::reserve_guarded_operation(authority, context, fingerprint);
    if (!reserved) co_return prompt_error_response(protocol(reserved.error()));
    if (reserved->reservation.kind == sync::OperationReservation::Kind::existing) {
      core::ClientOperationResultV1 stored = reserved->reservation.result;
      if (!terminal(stored.status)) {
        auto waited = co_await authority->wait_operation(context, fingerprint);
        if (!waited) co_return prompt_error_response(protocol(waited.error()));
        stored = std::move(*waited);
      }
      co_return replay_correlated_prompt(stored);
    }
    s->operation.emplace(Operation{std::move(context), std::move(fingerprint), std::move(reserved->guard)});
  }

  auto accepted = co_await run_submission(s);
  if (accepted && s->operation) accepted = co_await complete_correlated_prompt(s, std::move(*accepted));
  // An operation neither completed nor recorded is aborted here by its guard, so a repetition
  // waiting on it is released and the next retry runs afresh.
  s->operation.reset();
  if (!accepted) co_return prompt_error_response(accepted.error());
  co_return httpd::Response::json(202, rl::to_json(*accepted));
}

}  // namespace ow::daemon::routes
