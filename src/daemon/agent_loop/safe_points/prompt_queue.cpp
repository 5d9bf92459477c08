#include "daemon/agent_loop/safe_points/prompt_queue.hpp"

#include <algorithm>

#include "base/log/log.hpp"
#include "base/timestamp.hpp"
#include "base/try.hpp"
#include "daemon/agent_loop/safe_points/runner_state.hpp"
#include "daemon/agent_loop/safe_points/safe_point_services.hpp"
#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"
#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/state/turn_slot_arbitration.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::agent_loop::safe_points {
namespace {

constexpr std::string_view kPromptQueueTarget = "ostrawind_daemon::agent_loop::turn_runner_impl::prompt_queue";

using pending_turn_input::DrainSnapshot;
using pending_turn_input::PendingTurnInputEntry;

using Resolution = std::expected<ResolvedQueuedPrompt, services::PromptError>;

rt::Task<std::optional<Resolution>> resolve_on_blocking_pool(std::shared_ptr<const PromptReferenceResolver> resolver,
                                                             std::shared_ptr<state::AppState> app,
                                                             core::PromptId prompt_id, std::string content) {
  auto handle = rt::spawn_blocking(
      [resolver, app, prompt_id, content]() -> Resolution {
        return resolver->resolve_prompt_references(*app, prompt_id, content);
      },
      "pending-input-references");
  auto joined = co_await handle.join();
  if (!joined) {
    OW_LOG_WARN(kPromptQueueTarget, "pending turn input reference resolution did not complete; preserving queued input",
                {"err", joined.error().message});
    co_return std::nullopt;
  }
  co_return std::move(*joined);
}

rt::Task<std::expected<void, std::string>> persist_usage_marker(
    std::shared_ptr<session_resume::SessionMetadataStore> metadata) {
  if (!metadata) co_return std::expected<void, std::string>{};
  co_return co_await metadata->persist_usage_marker();   // on the blocking pool, under the session.json lock
}

// "pending-pre-user-prompt:{source}:{item id}", one per context of each item, in queue order.
std::vector<core::Message> hook_context_reminders(const DrainSnapshot& snapshot, base::Timestamp now) {
  std::vector<core::Message> reminders;
  for (const PendingTurnInputEntry& item : snapshot.items) {
    for (const pending_turn_input::QueuedPromptContext& context : item.queued_contexts) {
      core::SystemReminder reminder;
      reminder.slug = "pending-pre-user-prompt:" + context.source + ":" + item.id.to_string();
      reminder.display_name = "Queued pre-user prompt context";
      reminder.body = context.text;
      reminder.reason = core::KnownSystemReminderReason::HookAdditionalContext{context.source};
      reminder.emitted_at = now;
      reminders.push_back(core::Message{core::Message::SystemReminder{std::move(reminder)}});
    }
  }
  return reminders;
}

std::vector<core::Message> reask_disclosures(const DrainSnapshot& snapshot, base::Timestamp now) {
  std::vector<core::Message> disclosures;
  for (const PendingTurnInputEntry& item : snapshot.items) {
    if (!item.reask) continue;
    disclosures.push_back(core::Message{core::Message::RewindReaskDisclosureV1{
        item.reask->rewound_to_index, item.reask->rewound_to_prompt_id, item.reask->question_call_id, item.id, now}});
  }
  return disclosures;
}

void append_all(std::vector<core::Message>& to, const std::vector<core::Message>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

rt::Task<std::expected<void, TurnError>> emit_all(std::shared_ptr<TurnRunner> runner, std::vector<core::DaemonEvent> events) {
  for (core::DaemonEvent& event : events) {
    OW_CO_TRY(std::ignore, co_await turn_runner_impl::send_event(runner, std::move(event)));
  }
  co_return std::expected<void, TurnError>{};
}

}  // namespace

rt::Task<DrainResult> fail_prompt_reference_resolution(services::PromptError error, std::shared_ptr<TurnRunner> runner,
                                                       std::shared_ptr<state::AppState> app,
                                                       std::vector<core::PendingTurnInputId> item_ids,
                                                       std::vector<core::PromptId> admission_prompt_ids,
                                                       std::string content) {
  std::vector<core::ResolvedPromptReference> missing = missing_references_from_prompt_error(error);
  const std::string_view reason_code = prompt_reference_reason_code(error);
  std::string reason = prompt_error_message(error);
  const std::uint64_t revision =
      app->session.pending_turn_input.with([&](pending_turn_input::PendingTurnInputQueue& queue) {
        return queue.commit_drain(item_ids);
      });
  core::DaemonEvent::PendingTurnInputDiscarded discarded;
  discarded.item_ids = std::move(item_ids);
  discarded.admission_prompt_ids = std::move(admission_prompt_ids);
  discarded.queue_revision = revision;
  discarded.reason = std::move(reason);
  discarded.content = std::move(content);
  discarded.reason_code = std::string(reason_code);
  discarded.missing_references = std::move(missing);
  core::DaemonEvent event(std::move(discarded));
  OW_CO_TRY(std::ignore, co_await turn_runner_impl::send_event(runner, std::move(event)));
  co_return std::optional<core::PromptId>{};
}

namespace {

// The items a drain copied stay claimed until the drain ends, however it ends; committed ones
// have left the queue by then.
class DrainClaim {
 public:
  DrainClaim(std::shared_ptr<state::AppState> app, std::vector<core::PendingTurnInputId> ids)
      : app_(std::move(app)), ids_(std::move(ids)) {}
  DrainClaim(const DrainClaim&) = delete;
  DrainClaim& operator=(const DrainClaim&) = delete;
  ~DrainClaim() {
    app_->session.pending_turn_input.with([&](pending_turn_input::PendingTurnInputQueue&) {
      std::erase_if(app_->session.arbitration->draining, [&](const core::PendingTurnInputId& id) {
        return std::find(ids_.begin(), ids_.end(), id) != ids_.end();
      });
    });
  }

 private:
  std::shared_ptr<state::AppState> app_;
  std::vector<core::PendingTurnInputId> ids_;
};

}  // namespace

rt::Task<DrainResult> drain_pending_turn_input_at_safe_point(std::shared_ptr<TurnRunner> runner) {
  const std::shared_ptr<state::AppState> app = runner->session.app;
  if (!runner->is_main_session() || !app) co_return std::optional<core::PromptId>{};

  std::optional<DrainSnapshot> snapshot =
      app->session.pending_turn_input.with([&](const pending_turn_input::PendingTurnInputQueue& queue) {
        std::optional<DrainSnapshot> taken = queue.drain_snapshot();
        if (taken) {
          for (const PendingTurnInputEntry& item : taken->items) app->session.arbitration->draining.push_back(item.id);
        }
        return taken;
      });
  if (!snapshot) co_return std::optional<core::PromptId>{};
  std::vector<core::PendingTurnInputId> claimed;
  for (const PendingTurnInputEntry& item : snapshot->items) claimed.push_back(item.id);
  const DrainClaim claim(app, std::move(claimed));

  const core::PromptId prompt_id = core::PromptId::new_v7();
  std::vector<core::PendingTurnInputId> item_ids;
  std::vector<core::PromptId> admission_prompt_ids;
  for (const PendingTurnInputEntry& item : snapshot->items) {
    item_ids.push_back(item.id);
    admission_prompt_ids.push_back(item.admission_prompt_id);
  }
  const SafePointServices services = safe_point_services(*runner);
  const bool supports_images = runner->model.model.supports_vision;
  const std::string model_name = runner->model.model.name;

  auto resolution = co_await resolve_on_blocking_pool(services.prompt_references, app, prompt_id,
                                                      snapshot->combined_content);
  if (!resolution) co_return std::optional<core::PromptId>{};
  if (!*resolution) {
    services::PromptError error = std::move(resolution->error());
    co_return co_await fail_prompt_reference_resolution(std::move(error), runner, app, std::move(item_ids),
                                                        std::move(admission_prompt_ids),
                                                        std::move(snapshot->combined_content));
  }
  ResolvedQueuedPrompt resolved = std::move(**resolution);

  const core::CwdStack cwd = app->session.session_state.with([](const core::DurableSessionState& s) { return s.cwd; });
  std::optional<std::filesystem::path> working_directory;
  if (cwd.depth() > 0) working_directory = cwd.current();

  std::vector<core::PromptImagePart> images;
  for (const PendingTurnInputEntry& item : snapshot->items) images.insert(images.end(), item.images.begin(), item.images.end());
  prompt::ImageCounters counters;
  const base::Timestamp minted_at = base::now_utc();
  auto pasted = app->resume.next_pasted_image_label.with([&](std::uint64_t& next_label) {
    return services.pasted_images->validate_and_mint_pasted_images_with_counter(
        images, prompt_id, supports_images, model_name, counters, next_label, minted_at);
  });
  if (!pasted) {
    services::PromptError error = std::move(pasted.error());
    co_return co_await fail_prompt_reference_resolution(std::move(error), runner, app, std::move(item_ids),
                                                        std::move(admission_prompt_ids), resolved.content);
  }

  prompt::FileReferenceRequest file_request{runner->identity.project_dir, working_directory,
                                            resolved.resolution.file_refs, supports_images, model_name, prompt_id,
                                            base::now_utc()};
  prompt::FileReferenceResult files = co_await prompt::resolve_file_ref_system_reminders_async(std::move(file_request), counters);
  if (!files.outputs) {
    services::PromptError error = std::move(files.outputs.error());
    co_return co_await fail_prompt_reference_resolution(std::move(error), runner, app, std::move(item_ids),
                                                        std::move(admission_prompt_ids), resolved.content);
  }

  std::vector<std::string> pasted_labels;
  for (const core::Message& m : *pasted) pasted_labels.push_back(std::get<core::Message::ImageReference>(m.value).path);
  std::vector<core::ResolvedPromptReference> summary =
      services.prompt_references->resolved_prompt_references(*app, resolved, *files.outputs, pasted_labels);

  const base::Timestamp now = base::now_utc();
  const std::vector<core::Message> hook_reminders = hook_context_reminders(*snapshot, now);
  std::vector<core::Message> file_messages;
  for (const prompt::FileRefOutput& output : *files.outputs) file_messages.push_back(file_reference_message(output));
  const std::vector<core::Message> disclosures = reask_disclosures(*snapshot, now);

  std::vector<core::Message> messages;
  append_all(messages, hook_reminders);
  append_all(messages, resolved.first_messages);
  for (const core::StateDelta& delta : resolved.deltas) messages.push_back(core::Message{core::Message::StateUpdate{delta, now}});
  append_all(messages, resolved.second_messages);
  append_all(messages, file_messages);
  append_all(messages, *pasted);
  append_all(messages, disclosures);
  messages.push_back(core::Message{core::Message::User{resolved.content, prompt_id, core::MessageUserKind::human, now}});
  const std::uint64_t ahead_of_user = messages.size() - 1;

  auto marked = co_await persist_usage_marker(services.session_metadata);
  if (!marked) {
    OW_LOG_WARN(kPromptQueueTarget, "failed to persist usage marker; preserving queued input", {"err", marked.error()});
    co_return std::optional<core::PromptId>{};
  }
  app->mark_session_used();
  if (!app->ensure_session_state_consistent()) co_return std::optional<core::PromptId>{};

  const std::uint64_t raw_history_index =
      runner->emitter.conversation->with([](const auto& conversation) { return conversation.size(); });
  auto appended = co_await turn_runner_impl::append_messages(runner, std::move(messages));
  if (!appended) {
    OW_LOG_WARN(kPromptQueueTarget, "failed to persist pending turn input drain; preserving queued input",
                {"err", appended.error().display()});
    if (!disclosures.empty())
      OW_LOG_INFO(kPromptQueueTarget, "rewind re-ask disclosure rolled back: drain persistence failed", {"committed", false});
    co_return std::optional<core::PromptId>{};
  }

  if (!resolved.deltas.empty()) {
    if (std::shared_ptr<SessionStateSlot> state = session_state_of(*runner)) {
      state->with([&](core::DurableSessionState& s) {
        const base::Timestamp applied_at = base::now_utc();
        for (const core::StateDelta& delta : resolved.deltas) core::apply_delta(s, delta, applied_at);
      });
    }
  }
  if (!disclosures.empty())
    OW_LOG_INFO(kPromptQueueTarget, "rewind re-ask disclosure committed with the durable input", {"committed", true},
                {"disclosures", disclosures.size()});

  std::vector<core::DaemonEvent> events;
  const std::vector<const std::vector<core::Message>*> with_events = {&hook_reminders, &resolved.first_messages,
                                                                       &resolved.second_messages, &file_messages};
  for (const std::vector<core::Message>* list : with_events) {
    for (const core::Message& m : *list) {
      if (auto event = message_to_event(m)) events.push_back(std::move(*event));
    }
  }
  for (const core::Message& m : *pasted) {
    const auto& image = std::get<core::Message::ImageReference>(m.value);
    events.push_back(core::DaemonEvent(core::DaemonEvent::ImageReferenceResolved{
        image.prompt_id, image.path, image.media_type, image.file_size_bytes, std::nullopt}));
  }
  OW_CO_TRY(std::ignore, co_await emit_all(runner, std::move(events)));

  const std::uint64_t revision =
      app->session.pending_turn_input.with([&](pending_turn_input::PendingTurnInputQueue& queue) {
        return queue.commit_drain(item_ids);
      });
  core::DaemonEvent::PendingTurnInputDrained drained;
  drained.item_ids = std::move(item_ids);
  drained.admission_prompt_ids = std::move(admission_prompt_ids);
  drained.final_prompt_id = prompt_id;
  drained.queue_revision = revision;
  drained.content = resolved.content;
  drained.raw_history_index = raw_history_index + ahead_of_user;
  drained.resolved_references = std::move(summary);
  core::DaemonEvent drained_event(std::move(drained));
  OW_CO_TRY(std::ignore, co_await turn_runner_impl::send_event(runner, std::move(drained_event)));
  co_return std::optional<core::PromptId>(prompt_id);
}

rt::Task<void> commit_authority_prompt_transition(std::shared_ptr<TurnRunner> runner, core::PromptId next) {
  if (!runner->is_main_session()) co_return;
  std::shared_ptr<sync::SyncAuthority> authority = runner->emitter.sync_authority;
  if (!authority && runner->session.app) authority = runner->session.app->events.sync_authority;
  if (!authority) co_return;
  core::PromptId previous = runner->identity.prompt_id;
  std::optional<std::string> no_reason;
  auto outcome = co_await authority->publish_turn_outcome(previous, false, std::move(no_reason));
  if (!outcome)
    OW_LOG_WARN(kPromptQueueTarget, "failed to commit previous prompt terminal projection at prompt transition",
                {"error", outcome.error().display()}, {"prompt_id", previous.to_string()});
  auto started = co_await authority->publish_turn_started(next);
  if (!started)
    OW_LOG_WARN(kPromptQueueTarget, "failed to commit next prompt turn-start projection at prompt transition",
                {"error", started.error().display()}, {"prompt_id", next.to_string()});
}

rt::Task<std::expected<void, std::string>> inject_user_message_durably(std::shared_ptr<TurnRunner> runner,
                                                                       std::string text, core::PromptId prompt_id) {
  core::Message message{core::Message::User{std::move(text), std::move(prompt_id), core::MessageUserKind::human,
                                            base::now_utc()}};
  if (!runner->is_main_session()) {
    runner->emitter.conversation->with([&](daemon::history::HistoryLog& conversation) {
      conversation.push_back(std::move(message));
    });
    co_return std::expected<void, std::string>{};
  }
  if (runner->session.app) {
    if (auto consistent = runner->session.app->ensure_session_state_consistent(); !consistent)
      co_return std::unexpected(consistent.error().display());
  }
  auto appended = co_await turn_runner_impl::append_message(runner, std::move(message));
  if (!appended) {
    OW_LOG_ERROR(kPromptQueueTarget, "failed to persist hook-injected user message; rolling back",
                 {"err", appended.error().display()});
    co_return std::unexpected("failed to persist hook-injected user message: " + appended.error().display());
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace ow::daemon::agent_loop::safe_points
