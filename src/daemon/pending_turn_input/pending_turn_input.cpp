#include "daemon/pending_turn_input/pending_turn_input.hpp"

#include <algorithm>
#include <utility>

namespace ow::daemon::pending_turn_input {

core::PendingTurnInputItem PendingTurnInputEntry::wire_item() const {
  return {id, admission_prompt_id, content, images};
}

std::optional<EnqueuedItem> PendingTurnInputQueue::push(PendingTurnInputEntry entry) {
  if (items_.size() >= kQueueCapacity) return std::nullopt;
  items_.push_back(std::move(entry));
  ++revision_;
  return EnqueuedItem{items_.back().wire_item(), revision_};
}

std::optional<EnqueuedItem> PendingTurnInputQueue::enqueue(core::PromptId admission_prompt_id, std::string content,
                                                           std::vector<core::PromptImagePart> images,
                                                           std::vector<QueuedPromptContext> queued_contexts) {
  return push(PendingTurnInputEntry{core::PendingTurnInputId::new_v7(), std::move(admission_prompt_id),
                                    std::move(content), std::move(images), std::move(queued_contexts), std::nullopt});
}

std::optional<EnqueuedItem> PendingTurnInputQueue::enqueue_with_reask(core::PromptId admission_prompt_id,
                                                                      std::string content, ReaskDirective reask) {
  return push(PendingTurnInputEntry{core::PendingTurnInputId::new_v7(), std::move(admission_prompt_id),
                                    std::move(content), {}, {}, std::move(reask)});
}

std::optional<EnqueuedItem> PendingTurnInputQueue::dequeue_newest() {
  if (items_.empty()) return std::nullopt;
  PendingTurnInputEntry removed = std::move(items_.back());
  items_.pop_back();
  ++revision_;
  return EnqueuedItem{removed.wire_item(), revision_};
}

std::optional<DrainSnapshot> PendingTurnInputQueue::drain_snapshot() const {
  if (items_.empty()) return std::nullopt;
  DrainSnapshot snapshot;
  // Entries that are all empty carry nothing, however many separators joining them would add.
  bool carries_something = false;
  for (const PendingTurnInputEntry& entry : items_) {
    if (!snapshot.items.empty()) snapshot.combined_content.append("\n\n");
    snapshot.combined_content.append(entry.content);
    carries_something = carries_something || !entry.content.empty() || !entry.images.empty();
    snapshot.items.push_back(entry);
  }
  if (!carries_something) return std::nullopt;
  return snapshot;
}

std::uint64_t PendingTurnInputQueue::commit_drain(const std::vector<core::PendingTurnInputId>& ids) {
  std::erase_if(items_, [&](const PendingTurnInputEntry& entry) {
    return std::find(ids.begin(), ids.end(), entry.id) != ids.end();
  });
  return ++revision_;
}

core::PendingTurnInputSnapshot PendingTurnInputQueue::snapshot() const {
  core::PendingTurnInputSnapshot out;
  out.queue_revision = revision_;
  for (const PendingTurnInputEntry& entry : items_) out.items.push_back(entry.wire_item());
  return out;
}

}  // namespace ow::daemon::pending_turn_input
