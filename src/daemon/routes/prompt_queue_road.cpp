// POST /prompt while the turn slot is held: the prompt is queued as pending turn input.
#include "core/options/text_quote.hpp"
#include "daemon/routes/prompt_submission.hpp"
#include "daemon/routes/turn_input.hpp"
#include "daemon/session_switch/turn_slot_arbiter.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::routes {
namespace {

using Accepted = std::expected<core::PromptAccepted, PromptError>;

constexpr std::size_t kPreviewCodePoints = 200;

Accepted refused(PromptError error) { return Accepted(std::unexpect, std::move(error)); }

// A doubled slash escapes the command: "//compact" is text.
bool slash_command(std::string_view content) {
  const std::string_view trimmed = core::trim_unicode_whitespace(content);
  return trimmed.starts_with('/') && !trimmed.starts_with("//");
}

std::string content_preview(std::string_view content) {
  std::size_t end = 0;
  for (std::size_t n = 0; n < kPreviewCodePoints && end < content.size(); ++n) core::next_code_point(content, end);
  return std::string(content.substr(0, end));
}

// Also when the request stops half-way (a failed record, the task dropped while it waits).
class WakeUp {
 public:
  explicit WakeUp(std::shared_ptr<state::AppState> app) : app_(std::move(app)) {}
  WakeUp(const WakeUp&) = delete;
  WakeUp& operator=(const WakeUp&) = delete;
  ~WakeUp() { now(); }
  void now() {
    std::shared_ptr<state::AppState> app = std::move(app_);
    if (app) session_switch::session_turn_slot_arbiter().start_pending_input_if_slot_free(app);
  }

 private:
  std::shared_ptr<state::AppState> app_;
};

}  // namespace

rt::Task<Accepted> PendingInputQueueRoad::take(std::shared_ptr<state::AppState> app, BusyPrompt prompt) const {
  if (slash_command(prompt.content)) co_return refused(PromptError{PromptError::UnsupportedBusyCommand{}});
  std::vector<pending_turn_input::QueuedPromptContext> contexts = queued_contexts(prompt.hook_runs);

  struct Queued {
    pending_turn_input::EnqueuedItem enqueued;
    std::size_t count = 0;
  };
  const std::optional<Queued> queued =
      app->session.pending_turn_input.with([&](pending_turn_input::PendingTurnInputQueue& queue) -> std::optional<Queued> {
        auto enqueued = queue.enqueue(prompt.prompt_id, prompt.content, prompt.images, std::move(contexts));
        if (!enqueued) return std::nullopt;
        return Queued{std::move(*enqueued), queue.items().size()};
      });
  if (!queued) co_return refused(PromptError{PromptError::TurnInputQueueFull{}});
  const core::PendingTurnInputItem& item = queued->enqueued.item;
  const std::uint64_t revision = queued->enqueued.queue_revision;

  if (app->safety.human_presence) app->safety.human_presence->record_human_admission();

  // The slot looked busy when this prompt decided; its holder may have released it since and
  // found the queue still empty. Under the arbitration lock either that release sees this item
  // or this call sees the slot free, so the input never waits for a prompt that may not come.
  // Tried whatever the records below do: the item is queued either way.
  WakeUp wake_up(app);

  core::PublicQueuedInputV1 preview{item.id.to_string(), content_preview(item.content),
                                    static_cast<std::uint32_t>(item.images.size())};
  core::SyncRecordKindV1 queued_record{core::SyncRecordKindV1::PromptQueued{item.id.to_string(), std::move(preview)}};
  auto first = co_await app->publish_sync_record(std::move(queued_record));
  if (!first) co_return refused(PromptError{PromptError::ClientProtocol{first.error().protocol_error()}});
  core::SyncRecordKindV1 changed{
      core::SyncRecordKindV1::QueueChanged{core::RevisionString::from_counter(revision), queued->count}};
  auto second = co_await app->publish_sync_record(std::move(changed));
  if (!second) co_return refused(PromptError{PromptError::ClientProtocol{second.error().protocol_error()}});

  core::DaemonEvent event(
      core::DaemonEvent::PendingTurnInputQueued{item.id, item.admission_prompt_id, item.content, item.images, revision, std::nullopt});
  (void)app->events.event_sender.try_send(std::move(event));
  wake_up.now();

  co_return core::PromptAccepted{prompt.prompt_id, app->session_id(), {}, item, std::nullopt};
}

}  // namespace ow::daemon::routes
