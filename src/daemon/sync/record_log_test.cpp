// The record log on the authority's state: revisions, size limits, the bounded journal, the
// activity marker and the projection.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "daemon/sync/record_log.hpp"

namespace ow::daemon::sync::record_log_test {
namespace {

using K = core::SyncRecordKindV1;
using Phase = core::KnownPublicTurnPhaseV1;

const base::Timestamp kNow{1'800'000'000, 0};

AuthorityState fresh() { return AuthorityState(core::SessionId::random(), core::SyncEpochId::random(), kNow); }

core::SyncRecordPayload payload(K record) { return core::SyncRecordPayload{std::move(record)}; }

TEST(RecordLog, TheFirstAppendIsRevisionOneWithItsCursor) {
  AuthorityState state = fresh();
  auto record = append_record(state, payload(K{K::JobsChanged{1}}), kNow);
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ((*record)->revision.as_str(), "1");
  EXPECT_EQ((*record)->lineage, state.lineage);
  EXPECT_TRUE(state.projection.cursor.as_str().starts_with("s." + state.epoch.as_str() + ".1."))
      << state.projection.cursor.as_str();
  ASSERT_EQ(state.journal.size(), 1u);
  EXPECT_EQ(state.journal.front().record, *record) << "the journal keeps the committed record itself";
  EXPECT_EQ(state.journal_bytes, rl::to_json(**record).size());
}

K delta_with(std::string text) { return K{K::StreamBlockDelta{"p:0", std::move(text)}}; }
K title_with(std::string text) { return K{K::TitleChanged{std::move(text), true}}; }

// A record whose whole encoding is exactly `size` bytes, `make`'s text padded to fit.
core::SyncRecordPayload record_of_size(const AuthorityState& state, std::uint64_t size, K (*make)(std::string)) {
  core::SyncRecordV1 probe;
  probe.revision = core::RevisionString::from_counter(state.revision + 1);
  probe.lineage = state.lineage;
  probe.emitted_at = kNow;
  probe.record = payload(make(""));
  const std::size_t base = rl::to_json(probe).size();
  return payload(make(std::string(size - base, 'a')));
}

// A refused record leaves everything as it was, also when its kind would change the projection.
TEST(RecordLog, OversizedRecordsAreRefusedAndTheRevisionStays) {
  struct Case {
    std::uint64_t size;
    K (*make)(std::string);
    const char* error;
  };
  const Case cases[] = {
      {kLiveRecordMaxBytes, delta_with, nullptr},
      {kLiveRecordMaxBytes + 1, delta_with, "sync record exceeds live stream capacity"},
      {kJournalMaxBytes + 1, delta_with, "sync record exceeds retained journal capacity"},
      {kLiveRecordMaxBytes + 1, title_with, "sync record exceeds live stream capacity"},
      {kJournalMaxBytes + 1, title_with, "sync record exceeds retained journal capacity"},
  };
  for (const Case& c : cases) {
    AuthorityState state = fresh();
    ASSERT_TRUE(append_record(state, payload(K{K::PromptQueued{"i-1", std::nullopt}}), kNow));
    const core::SessionSyncSnapshotV1 projection = state.projection;
    const std::optional<ActivityMarker> marker = state.activity_marker;
    const SharedSyncRecord kept = state.journal.front().record;
    const std::uint64_t bytes = state.journal_bytes;
    auto record = append_record(state, record_of_size(state, c.size, c.make), kNow);
    if (!c.error) {
      ASSERT_TRUE(record) << record.error();
      EXPECT_EQ(state.journal_bytes, bytes + c.size);
      continue;
    }
    EXPECT_EQ(record ? std::string("<committed>") : record.error(), c.error) << c.size;
    EXPECT_EQ(state.revision, 1u);
    ASSERT_EQ(state.journal.size(), 1u);
    EXPECT_EQ(state.journal.front().record, kept);
    EXPECT_EQ(state.journal_bytes, bytes);
    EXPECT_EQ(rl::to_json(state.projection), rl::to_json(projection)) << c.error;
    EXPECT_EQ(state.activity_marker, marker);
  }
}

TEST(RecordLog, TheJournalKeepsTheNewest8192Records) {
  AuthorityState state = fresh();
  for (std::size_t i = 0; i < kJournalMaxEntries + 1; ++i) {
    ASSERT_TRUE(append_record(state, payload(K{K::TodosChanged{i}}), kNow));
  }
  EXPECT_EQ(state.journal.size(), kJournalMaxEntries);
  EXPECT_EQ(state.journal.front().record->revision.as_str(), "2");
  std::uint64_t bytes = 0;
  for (const auto& e : state.journal) bytes += e.size;
  EXPECT_EQ(state.journal_bytes, bytes);
}

TEST(RecordLog, RecordsOlderThanTheRetentionAgeGoAtTheNextAppend) {
  AuthorityState state = fresh();
  ASSERT_TRUE(append_record(state, payload(K{K::TodosChanged{1}}), kNow));
  ASSERT_TRUE(append_record(state, payload(K{K::TodosChanged{2}}), plus_seconds(kNow, 300)));
  EXPECT_EQ(state.journal.size(), 2u) << "exactly 300 seconds is still retained";
  ASSERT_TRUE(append_record(state, payload(K{K::TodosChanged{3}}), base::Timestamp{kNow.seconds + 300, 1}));
  ASSERT_EQ(state.journal.size(), 2u);
  EXPECT_EQ(state.journal.front().record->revision.as_str(), "2");
}

TEST(RecordLog, OnlyActivityKindsMoveTheActivityMarker) {
  AuthorityState state = fresh();
  ASSERT_TRUE(append_record(state, payload(K{K::Heartbeat{kNow}}), kNow));
  EXPECT_EQ(state.revision, 1u);
  EXPECT_FALSE(state.activity_marker);
  ASSERT_TRUE(append_record(state, payload(K{K::PromptQueued{"i-1", std::nullopt}}), kNow));
  ASSERT_TRUE(state.activity_marker);
  EXPECT_EQ(state.activity_marker->revision.as_str(), "2");
  EXPECT_EQ(state.activity_marker->kind, "prompt_queued");
  ASSERT_TRUE(append_record(state, payload(K{K::CatalogPublished{core::RevisionString::from_counter(1), {}}}), kNow));
  EXPECT_EQ(state.activity_marker->revision.as_str(), "2");
  EXPECT_EQ(state.projection.catalog_revision.as_str(), "1");
}

TEST(RecordLog, TheProjectionFollowsTheTurnQueueAndQuestions) {
  AuthorityState state = fresh();
  const auto p = core::PromptId::new_v7();
  const auto apply = [&](K record) { ASSERT_TRUE(append_record(state, payload(std::move(record)), kNow)); };
  const auto& view = state.projection;

  apply(K{K::TurnStarted{3, p}});
  ASSERT_TRUE(view.turn);
  EXPECT_EQ(view.turn->phase, core::PublicTurnPhaseV1(Phase::starting));
  EXPECT_TRUE(view.actions.can_cancel_turn);
  EXPECT_FALSE(view.actions.can_submit_prompt);
  apply(K{K::RetryScheduled{p, 1, 3, 100, "rate_limit"}});
  EXPECT_TRUE(view.turn->retry);
  apply(K{K::SlotReleased{2}});
  EXPECT_TRUE(view.turn) << "another generation's release leaves the turn";
  apply(K{K::TurnCompleted{3, p}});
  EXPECT_EQ(view.turn->phase, core::PublicTurnPhaseV1(Phase::finalizing));
  EXPECT_FALSE(view.turn->retry);
  apply(K{K::SlotReleased{3}});
  EXPECT_FALSE(view.turn);
  EXPECT_TRUE(view.actions.can_submit_prompt);

  const core::PublicQueuedInputV1 item{"i-1", "hello", 0};
  apply(K{K::PromptQueued{"i-1", item}});
  apply(K{K::PromptQueued{"i-1", item}});
  EXPECT_EQ(view.queue.items.size(), 1u) << "one item per identifier";
  EXPECT_TRUE(view.actions.can_dequeue_newest);
  apply(K{K::QueueItemRemoved{"i-1"}});
  EXPECT_TRUE(view.queue.items.empty());
  EXPECT_FALSE(view.actions.can_dequeue_newest);

  apply(K{K::InterrogativeRegistered{"q-1", "permission", std::nullopt}});
  apply(K{K::InterrogativeRegistered{"q-1", "permission", std::nullopt}});
  EXPECT_EQ(view.interrogatives.size(), 1u);
  apply(K{K::InterrogativeWithdrawn{"q-1"}});
  EXPECT_TRUE(view.interrogatives.empty());

  apply(K{K::HistoryAppended{0, 4}});
  apply(K{K::ModelChanged{"unknown", "sonnet"}});
  EXPECT_EQ(view.history.total_items, 4u);
  EXPECT_EQ(view.selections.model, "sonnet");
}

TEST(RecordLog, KindNamesIncludeUnknownPayloads) {
  EXPECT_EQ(record_kind_name(payload(K{K::SlotReleased{1}})), "slot_released");
  boost::json::object unknown;
  unknown["type"] = "from_the_future";
  EXPECT_EQ(record_kind_name(core::SyncRecordPayload{rl::Json(unknown)}), "from_the_future");
}

}  // namespace
}  // namespace ow::daemon::sync::record_log_test
