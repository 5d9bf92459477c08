#include "daemon/pending_turn_input/pending_turn_input.hpp"

#include <gtest/gtest.h>

namespace ow::daemon::pending_turn_input {
namespace {

const core::PromptId kAdmission = core::PromptId::new_v7();

core::PromptImagePart png() { return {"image/png", rl::Bytes{{0x89, 0x50, 0x4e, 0x47}}}; }

std::vector<std::string> contents(const PendingTurnInputQueue& queue) {
  std::vector<std::string> out;
  for (const auto& item : queue.items()) out.push_back(item.content);
  return out;
}

TEST(PendingTurnInputQueue, TheQueueHoldsAtMost128EntriesAndARefusalKeepsTheRevision) {
  PendingTurnInputQueue queue;
  for (std::size_t i = 0; i < kQueueCapacity; ++i) {
    auto queued = queue.enqueue(kAdmission, "p" + std::to_string(i), {}, {});
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued->queue_revision, i + 1);
    EXPECT_EQ(queued->item.content, "p" + std::to_string(i));
    EXPECT_EQ(queued->item.admission_prompt_id, kAdmission);
  }
  EXPECT_FALSE(queue.enqueue(kAdmission, "one too many", {}, {}));
  ReaskDirective reask{3, std::nullopt, "call-1"};
  EXPECT_FALSE(queue.enqueue_with_reask(kAdmission, "a re-ask too", reask));
  EXPECT_EQ(queue.revision(), kQueueCapacity);
  EXPECT_EQ(queue.items().size(), kQueueCapacity);
}

TEST(PendingTurnInputQueue, DequeueRemovesTheNewestEntry) {
  PendingTurnInputQueue queue;
  EXPECT_FALSE(queue.dequeue_newest());
  EXPECT_EQ(queue.revision(), 0u) << "an empty dequeue changes nothing";

  const auto first = queue.enqueue(kAdmission, "first", {}, {});
  const auto second = queue.enqueue(kAdmission, "second", {png()}, {{"hook", "context"}});
  ASSERT_TRUE(first && second);
  const auto removed = queue.dequeue_newest();
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->item, second->item);
  EXPECT_EQ(removed->queue_revision, 3u);
  EXPECT_EQ(contents(queue), (std::vector<std::string>{"first"}));
  const core::PendingTurnInputSnapshot snapshot = queue.snapshot();
  EXPECT_EQ(snapshot.queue_revision, 3u);
  EXPECT_EQ(snapshot.items, (std::vector<core::PendingTurnInputItem>{first->item}));
}

TEST(PendingTurnInputQueue, ADrainSnapshotJoinsContentsWithABlankLineAndChangesNothing) {
  struct Row {
    std::string name;
    std::vector<std::pair<std::string, bool>> entries;   // content, with an image
    std::optional<std::string> combined;                 // none: no snapshot
  };
  const Row rows[] = {
      {"empty queue", {}, std::nullopt},
      {"two prompts", {{"a", false}, {"b", false}}, "a\n\nb"},
      {"one empty entry", {{"", false}}, std::nullopt},
      {"only empty entries", {{"", false}, {"", false}}, std::nullopt},
      {"an empty entry with an image", {{"", true}}, ""},
      {"empty entries beside a prompt", {{"", false}, {"b", false}}, "\n\nb"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PendingTurnInputQueue queue;
    for (const auto& [content, image] : row.entries)
      ASSERT_TRUE(queue.enqueue(kAdmission, content, image ? std::vector{png()} : std::vector<core::PromptImagePart>{}, {}));
    const std::uint64_t revision = queue.revision();
    const auto snapshot = queue.drain_snapshot();
    ASSERT_EQ(snapshot.has_value(), row.combined.has_value());
    if (snapshot) {
      EXPECT_EQ(snapshot->combined_content, *row.combined);
      EXPECT_EQ(snapshot->items, queue.items());
    }
    EXPECT_EQ(queue.revision(), revision);
    EXPECT_EQ(queue.items().size(), row.entries.size());
  }
}

TEST(PendingTurnInputQueue, CommitRemovesOnlyTheSnapshotsEntries) {
  PendingTurnInputQueue queue;
  ASSERT_TRUE(queue.enqueue(kAdmission, "a", {}, {}));
  ASSERT_TRUE(queue.enqueue(kAdmission, "b", {}, {}));
  const auto snapshot = queue.drain_snapshot();
  ASSERT_TRUE(snapshot);
  ASSERT_TRUE(queue.enqueue(kAdmission, "typed meanwhile", {}, {}));
  std::vector<core::PendingTurnInputId> ids;
  for (const auto& item : snapshot->items) ids.push_back(item.id);

  EXPECT_EQ(queue.commit_drain(ids), 4u);
  EXPECT_EQ(contents(queue), (std::vector<std::string>{"typed meanwhile"}));
  EXPECT_EQ(queue.commit_drain(ids), 5u) << "the revision rises even when nothing matched";
  EXPECT_EQ(contents(queue), (std::vector<std::string>{"typed meanwhile"}));
}

TEST(PendingTurnInputQueue, AReaskTravelsWithItsEntryButNotOnTheWire) {
  PendingTurnInputQueue queue;
  const ReaskDirective reask{7, kAdmission, "ask-1"};
  const auto queued = queue.enqueue_with_reask(kAdmission, "again?", reask);
  ASSERT_TRUE(queued);
  ASSERT_EQ(queue.items().size(), 1u);
  EXPECT_EQ(queue.items()[0].reask, reask);
  EXPECT_TRUE(queue.items()[0].images.empty());
  EXPECT_EQ(queued->item, queue.items()[0].wire_item());
}

}  // namespace
}  // namespace ow::daemon::pending_turn_input
