#include "daemon/sync/record_log.hpp"

#include <boost/json.hpp>

#include <algorithm>

#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "daemon/sync/cursors.hpp"

namespace ow::daemon::sync {
namespace {

using K = core::SyncRecordKindV1;
using Phase = core::KnownPublicTurnPhaseV1;

// The kinds' wire names come from the record declaration itself.
const rl::UnionMeta& kind_meta() {
  return static_cast<const rl::UnionOps&>(ow_rl_ops(rl::tag_t<K>{})).meta();
}

bool moves_activity_marker(const core::SyncRecordPayload& payload) {
  const auto* known = std::get_if<K>(&payload.v);
  if (!known) return true;
  return !std::holds_alternative<K::EpochStarted>(known->v) && !std::holds_alternative<K::CatalogPublished>(known->v) &&
         !std::holds_alternative<K::Heartbeat>(known->v);
}

core::PublicTurnStateV1& ensure_turn(core::SessionSyncSnapshotV1& p) {
  if (!p.turn) p.turn.emplace();
  return *p.turn;
}

void apply_known(core::SessionSyncSnapshotV1& p, const K& record, base::Timestamp now) {
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, K::PromptQueued>) {
          if (r.item && std::ranges::none_of(p.queue.items, [&](const auto& i) {
                return i.queue_item_id == r.item->queue_item_id;
              })) {
            p.queue.items.push_back(*r.item);
          }
        } else if constexpr (std::is_same_v<T, K::QueueChanged>) {
          p.queue.revision = r.queue_revision;
        } else if constexpr (std::is_same_v<T, K::QueueItemRemoved>) {
          std::erase_if(p.queue.items, [&](const auto& i) { return i.queue_item_id == r.queue_item_id; });
        } else if constexpr (std::is_same_v<T, K::HistoryAppended>) {
          p.history.total_items = saturating_add(p.history.total_items, r.count);
        } else if constexpr (std::is_same_v<T, K::TurnStarted>) {
          core::PublicTurnStateV1 turn;
          turn.phase = Phase::starting;
          turn.generation = r.generation;
          turn.prompt_id = r.prompt_id;
          p.turn = std::move(turn);
        } else if constexpr (std::is_same_v<T, K::TurnPhaseChanged>) {
          auto& turn = ensure_turn(p);
          turn.phase = r.phase;
          turn.generation = r.generation;
          turn.prompt_id = r.prompt_id;
        } else if constexpr (std::is_same_v<T, K::RetryScheduled>) {
          if (p.turn) p.turn->retry = core::PublicRetryStateV1{r.attempt, r.max_retries};
        } else if constexpr (std::is_same_v<T, K::TurnCancelRequested>) {
          if (p.turn && p.turn->generation == r.generation) {
            p.turn->cancel_requested = true;
            if (r.prompt_id) p.turn->prompt_id = r.prompt_id;
          }
        } else if constexpr (std::is_same_v<T, K::TurnCompleted> || std::is_same_v<T, K::TurnFailed>) {
          if (p.turn) {
            p.turn->generation = r.generation;
            p.turn->prompt_id = r.prompt_id;
            p.turn->phase = Phase::finalizing;
            p.turn->retry.reset();
          }
        } else if constexpr (std::is_same_v<T, K::SlotReleased>) {
          if (p.turn && p.turn->generation == r.generation) p.turn.reset();
        } else if constexpr (std::is_same_v<T, K::InterrogativeRegistered>) {
          if (std::ranges::none_of(p.interrogatives,
                                   [&](const auto& i) { return i.interrogative_id == r.interrogative_id; })) {
            core::PublicInterrogativeV1 entry;
            entry.interrogative_id = r.interrogative_id;
            if (r.preview) {
              entry.preview = *r.preview;
            } else {
              entry.preview.kind = r.kind;
            }
            entry.emitted_at = now;
            p.interrogatives.push_back(std::move(entry));
          }
        } else if constexpr (std::is_same_v<T, K::InterrogativeResolved> ||
                             std::is_same_v<T, K::InterrogativeWithdrawn>) {
          std::erase_if(p.interrogatives, [&](const auto& i) { return i.interrogative_id == r.interrogative_id; });
        } else if constexpr (std::is_same_v<T, K::TitleChanged>) {
          p.title = r.title;
          p.title_applied = r.title_applied;
        } else if constexpr (std::is_same_v<T, K::FacetChanged>) {
          p.selections.facet = r.to;
        } else if constexpr (std::is_same_v<T, K::ModelChanged>) {
          p.selections.model = r.to;
        } else if constexpr (std::is_same_v<T, K::ContextChanged>) {
          p.context.usage = r.usage;
        } else if constexpr (std::is_same_v<T, K::NotificationCountChanged>) {
          p.notification_count = r.count;
        } else if constexpr (std::is_same_v<T, K::CatalogPublished>) {
          p.catalog_revision = r.catalog_revision;
        }
      },
      record.v);
}

}  // namespace

std::string record_kind_name(const core::SyncRecordPayload& payload) {
  if (const auto* known = std::get_if<K>(&payload.v)) return std::string(kind_meta().variants[known->v.index()].tag);
  const auto& json = std::get<rl::Json>(payload.v);
  if (const auto* object = json.if_object()) {
    if (const auto* type = object->if_contains("type"); type && type->is_string()) {
      return std::string(type->as_string());
    }
  }
  return "unknown";
}

void apply_to_projection(core::SessionSyncSnapshotV1& p, const core::SyncRecordPayload& payload, base::Timestamp now) {
  if (const auto* known = std::get_if<K>(&payload.v)) apply_known(p, *known, now);
  const bool active = p.turn.has_value();
  p.actions.can_submit_prompt = !active;
  p.actions.can_compact = !active;
  p.actions.can_cancel_turn = active;
  p.actions.can_queue_input = true;
  p.actions.can_dequeue_newest = !p.queue.items.empty();
}

void prune_journal_by_age(AuthorityState& state, base::Timestamp now) {
  const base::Timestamp horizon = plus_seconds(now, -kJournalRetentionSeconds);
  while (!state.journal.empty() && state.journal.front().record->emitted_at < horizon) {
    state.journal_bytes = saturating_sub(state.journal_bytes, state.journal.front().size);
    state.journal.pop_front();
  }
}

std::expected<SharedSyncRecord, std::string> append_record(AuthorityState& state, core::SyncRecordPayload payload,
                                                           base::Timestamp now) {
  prune_journal_by_age(state, now);
  const bool moves_marker = moves_activity_marker(payload);

  // The checks; none of them reads the projection.
  if (state.revision == UINT64_MAX) return std::unexpected("sync revision overflow");
  const std::uint64_t revision = state.revision + 1;
  auto record = std::make_shared<core::SyncRecordV1>();
  record->revision = core::RevisionString::from_counter(revision);
  record->lineage = state.lineage;
  record->emitted_at = now;
  record->record = std::move(payload);

  // Only the size is kept; the record stays a structured value.
  std::uint64_t size = 0;
  {
    auto encoded = rl::try_to_json(*record);
    if (!encoded) return std::unexpected("sync record encode failed");
    size = encoded->size();
  }
  if (size > kJournalMaxBytes) return std::unexpected("sync record exceeds retained journal capacity");
  if (size > kLiveRecordMaxBytes) return std::unexpected("sync record exceeds live stream capacity");

  auto cursor = public_cursor(state, revision, now);
  if (!cursor) return std::unexpected(std::move(cursor.error()));

  // The commit; nothing here can fail.
  state.revision = revision;
  state.journal_bytes = saturating_add(state.journal_bytes, size);
  apply_to_projection(state.projection, record->record, now);
  state.projection.cursor = std::move(*cursor);
  SharedSyncRecord committed = std::move(record);
  state.journal.push_back(JournalEntry{committed, size});
  while (state.journal.size() > kJournalMaxEntries || state.journal_bytes > kJournalMaxBytes) {
    state.journal_bytes = saturating_sub(state.journal_bytes, state.journal.front().size);
    state.journal.pop_front();
  }
  if (moves_marker) {
    state.activity_marker =
        ActivityMarker{committed->revision, record_kind_name(committed->record), committed->emitted_at};
  }
  return committed;
}

}  // namespace ow::daemon::sync
