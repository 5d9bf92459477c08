// The contract every HistoryState must keep, as a parameterised test suite. A module that
// implements the interface instantiates it with a factory:
//
//   INSTANTIATE_TEST_SUITE_P(AppState, HistoryStateContract,
//                            ::testing::Values(StateContractSubject{"app_state", make_app_state}));
//
// Test code only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "daemon/history/history_tx.hpp"
#include "daemon/history/load.hpp"
#include "daemon/history/paths.hpp"
#include "daemon/history/testing.hpp"
#include "session_history/reader.hpp"

namespace ow::daemon::history::testing {

// What the suite needs of an implementation: a state for the session `id` under the legacy
// sessions root `sessions_dir` whose capture is `capture`, and a view of what it published.
struct StateContractSubject {
  struct Made {
    std::shared_ptr<HistoryState> state;
    std::function<std::vector<core::SyncRecordKindV1>()> published;
  };
  std::string name;
  std::function<Made(const std::filesystem::path& sessions_dir, const core::SessionId& id, SessionCapture capture)> make;
};

inline std::string PrintToString(const StateContractSubject& s) { return s.name; }

class HistoryStateContract : public ::testing::TestWithParam<StateContractSubject> {
 protected:
  void SetUp() override {
    set_session_capture_provider({});
    dir_ = make_v1_session(tmp_ / "sessions");
    made_ = GetParam().make(tmp_ / "sessions", test_session_id(), test_capture());
  }
  template <class T>
  T block_on(rt::Task<T> task) {
    return runtime_.block_on(std::move(task));
  }

  TempDir tmp_;
  std::filesystem::path dir_;
  StateContractSubject::Made made_;
  rt::Runtime runtime_{{.worker_threads = 2}};
};

TEST_P(HistoryStateContract, TheLatchIsOneWayAndClosesTheGate) {
  auto& state = *made_.state;
  EXPECT_TRUE(state.ensure_session_state_consistent());
  EXPECT_TRUE(HistoryTx::for_state(made_.state).ensure_gate());
  state.latch_durable_state_inconsistent();
  auto refused = state.ensure_session_state_consistent();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "session durable state is inconsistent");
  EXPECT_EQ(DurableStateError::kCode, "durable_state_inconsistent");
  auto gate = HistoryTx::for_state(made_.state).ensure_gate();
  ASSERT_FALSE(gate.has_value());
  EXPECT_EQ(gate.error().display(), "blocking task failure: session durable state is inconsistent");
  state.latch_durable_state_inconsistent();
  EXPECT_FALSE(state.ensure_session_state_consistent());
}

TEST_P(HistoryStateContract, TheFirstLatchsCauseIsNamedByEveryRefusal) {
  auto& state = *made_.state;
  state.latch_durable_state_inconsistent("No space left on device (os error 28)");
  state.latch_durable_state_inconsistent("a later failure");
  auto refused = state.ensure_session_state_consistent();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "session durable state is inconsistent: No space left on device (os error 28)");
  EXPECT_EQ(refused.error().refusal(state.session_id()),
            "session durable state is inconsistent: No space left on device (os error 28); quit and run `ostrawind "
            "continue " + std::string(state.session_id().as_str()) + "`");
  auto gate = HistoryTx::for_state(made_.state).ensure_gate();
  ASSERT_FALSE(gate.has_value());
  EXPECT_EQ(gate.error().display(),
            "blocking task failure: session durable state is inconsistent: No space left on device (os error 28)");
}

TEST_P(HistoryStateContract, HandlesShareTheSessionsSlots) {
  const HistoryTx a = HistoryTx::for_state(made_.state);
  const HistoryTx b = HistoryTx::for_state(made_.state);
  EXPECT_EQ(a.messages, b.messages);
  EXPECT_EQ(a.usage, b.usage);
  EXPECT_EQ(a.estimate_cache, b.estimate_cache);
  EXPECT_EQ(a.mutation_counter, b.mutation_counter);
  EXPECT_FALSE(a.suppress_append_publication);
  EXPECT_EQ(a.protection_path(), log_path(dir_));
  auto held = b.write_lock.try_lock();
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(a.write_lock.try_lock().has_value()) << "one write lock per session";
}

TEST_P(HistoryStateContract, AppendsAreCapturedAndPublishedThroughTheState) {
  ASSERT_TRUE(block_on(HistoryTx::for_state(made_.state).append({user_message("a"), user_message("b")})));
  ASSERT_TRUE(block_on(HistoryTx::for_state(made_.state).append({user_message("c")})));
  const auto records = session_history::read_v1_history(log_path(dir_)).value().records;
  ASSERT_EQ(records.size(), 3u);
  const SessionCapture capture = made_.state->session_capture();
  for (const auto& r : records) {
    EXPECT_EQ(r.lineage, capture.lineage);
    EXPECT_EQ(r.attribution, capture.attribution());
  }
  EXPECT_EQ(made_.published(),
            (std::vector<core::SyncRecordKindV1>{{core::SyncRecordKindV1::HistoryAppended{0, 2}},
                                                 {core::SyncRecordKindV1::HistoryAppended{2, 1}}}));
  EXPECT_EQ(made_.state->history_slots().messages->get().size(), 3u);
  EXPECT_EQ(made_.state->history_slots().mutation_counter->load(), 2u);
}

TEST_P(HistoryStateContract, CompletedTurnUsageKeepsTheLast512InTheRingAndTheSideFile) {
  const HistoryTx tx = HistoryTx::for_state(made_.state);
  for (std::int64_t turn = 1; turn <= 513; ++turn) {
    auto recorded = block_on(tx.record_turn_usage({turn, 100, std::nullopt, 1, std::nullopt}));
    ASSERT_TRUE(recorded.has_value()) << recorded.error().display();
  }
  const auto ring = made_.state->snapshot_turn_usage_ring();
  ASSERT_EQ(ring.size(), 512u);
  EXPECT_EQ(ring.front().recorded_at, 2) << "the 513th turn dropped the first";
  EXPECT_EQ(ring.back().recorded_at, 513);
  const std::string text = slurp(usage_sibling_path(dir_));
  const std::string* side = &text;
  EXPECT_EQ(side->find("\"recorded_at\":1,"), std::string::npos);
  EXPECT_NE(side->find("\"recorded_at\":2,"), std::string::npos);
  EXPECT_NE(side->find("\"recorded_at\":513,"), std::string::npos);
}

}  // namespace ow::daemon::history::testing
