// The input a developer queues while a turn runs (and the re-asks a rewind queues), oldest
// first, with a revision that every change raises so clients can ask for optimistic
// concurrency. The application state keeps one queue behind its lock; a turn takes a drain
// snapshot at a safe point, persists it, and only then commits the drain by item id, so input
// queued in between stays queued.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/ids/uuid_ids.hpp"
#include "core/state/pending_input.hpp"
#include "core/wire/prompt_image.hpp"

namespace ow::daemon::pending_turn_input {

// A context a pre-user-prompt hook returned when the input was queued.
struct QueuedPromptContext {
  std::string source;   // the hook's name
  std::string text;
  friend bool operator==(const QueuedPromptContext&, const QueuedPromptContext&) = default;
};

// What a rewind queues with a re-ask: the data of the disclosure written with the drained
// input (the item's id is its correlation id).
struct ReaskDirective {
  std::uint64_t rewound_to_index = 0;
  std::optional<core::PromptId> rewound_to_prompt_id;
  std::string question_call_id;
  friend bool operator==(const ReaskDirective&, const ReaskDirective&) = default;
};

struct PendingTurnInputEntry {
  core::PendingTurnInputId id;
  core::PromptId admission_prompt_id;
  std::string content;
  std::vector<core::PromptImagePart> images;
  std::vector<QueuedPromptContext> queued_contexts;
  std::optional<ReaskDirective> reask;

  core::PendingTurnInputItem wire_item() const;
  friend bool operator==(const PendingTurnInputEntry&, const PendingTurnInputEntry&) = default;
};

struct EnqueuedItem {
  core::PendingTurnInputItem item;
  std::uint64_t queue_revision = 0;
  friend bool operator==(const EnqueuedItem&, const EnqueuedItem&) = default;
};

// Copies of every queued entry and their contents joined with a blank line.
struct DrainSnapshot {
  std::vector<PendingTurnInputEntry> items;
  std::string combined_content;
};

inline constexpr std::size_t kQueueCapacity = core::kMaxPendingTurnInputs;

// Not synchronised: its owner holds it behind a lock and never across a wait.
class PendingTurnInputQueue {
 public:
  // Nothing when 128 entries are queued (the revision stays).
  std::optional<EnqueuedItem> enqueue(core::PromptId admission_prompt_id, std::string content,
                                      std::vector<core::PromptImagePart> images,
                                      std::vector<QueuedPromptContext> queued_contexts);
  std::optional<EnqueuedItem> enqueue_with_reask(core::PromptId admission_prompt_id, std::string content,
                                                 ReaskDirective reask);
  // Removes the newest entry; nothing (and no revision change) when the queue is empty.
  std::optional<EnqueuedItem> dequeue_newest();
  // Nothing for an empty queue, or when no entry has content or images.
  std::optional<DrainSnapshot> drain_snapshot() const;
  // Removes exactly the entries named (later ones stay) and raises the revision, even when
  // nothing matched.
  std::uint64_t commit_drain(const std::vector<core::PendingTurnInputId>& ids);
  core::PendingTurnInputSnapshot snapshot() const;

  std::uint64_t revision() const { return revision_; }
  const std::vector<PendingTurnInputEntry>& items() const { return items_; }

 private:
  std::optional<EnqueuedItem> push(PendingTurnInputEntry entry);

  std::vector<PendingTurnInputEntry> items_;
  std::uint64_t revision_ = 0;
};

}  // namespace ow::daemon::pending_turn_input
