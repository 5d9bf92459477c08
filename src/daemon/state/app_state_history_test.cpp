// The application state with the history: a publication failing after a commit leaves the
// commit standing, and the history state contract run over the state.
#include "base/log/log.hpp"
#include "daemon/history/append.hpp"
#include "daemon/history/atomic_files.hpp"
#include "daemon/history/load.hpp"
#include "daemon/history/state_contract_testing.hpp"
#include "daemon/history/testing.hpp"
#include "daemon/state/app_state_test_support.hpp"

namespace ow::daemon::state {
namespace {

// ---- publication ----

rt::Task<void> publication_with_a_stopped_authority(Made* m, base::log::Capture* logs) {
  auto& s = *m->state;
  core::SyncRecordKindV1 record{core::SyncRecordKindV1::TodosChanged{1}};
  auto committed = co_await s.publish_sync_record(record);
  EXPECT_TRUE(committed.has_value());
  auto cursor = co_await s.committed_sync_cursor();
  EXPECT_EQ(cursor, std::optional<std::string>("1"));

  m->authority->stop();
  auto refused = co_await s.publish_sync_record(record);
  EXPECT_EQ(refused ? std::string("<committed>") : refused.error().display(), "sync authority stopped");
  EXPECT_TRUE(logs->lines_with_message("sync authority unavailable after committed producer mutation").empty());
  auto best_effort = co_await s.publish_sync_record_best_effort(record);
  EXPECT_FALSE(best_effort.has_value());
  EXPECT_EQ(logs->lines_with_message("sync authority unavailable after committed producer mutation").size(), 1u);
  logs->clear();
  EXPECT_EQ(co_await s.committed_sync_cursor(), std::nullopt);
  EXPECT_TRUE(logs->lines().empty()) << "the cursor query fails silently";

  // A durable append still stands when publication fails afterwards.
  std::vector<core::Message> messages{history::testing::user_message("kept")};
  auto appended = co_await history::HistoryTx::for_state(m->state).append(std::move(messages));
  EXPECT_TRUE(appended.has_value());
  EXPECT_EQ(logs->lines_with_message("sync authority unavailable after committed producer mutation").size(), 1u);
  EXPECT_EQ(m->state->history_slots().messages->get().size(), 1u);
}

TEST_F(AppStateTest, PublicationAfterACommitNeverFailsTheCommit) {
  base::log::Capture logs;
  const std::filesystem::path sessions = tmp / "sessions";
  history::testing::make_v1_session(sessions);
  Made m = make(args_for(tmp.path(), sessions, history::testing::test_session_id()));
  rt::Runtime runtime({.worker_threads = 2});
  runtime.block_on(publication_with_a_stopped_authority(&m, &logs));
  const auto on_disk = history::load_history(history::resolve_session_dir(sessions, history::testing::test_session_id()));
  EXPECT_TRUE(on_disk.has_value());
}

// ---- the history state contract ----

history::testing::StateContractSubject::Made make_for_contract(const std::filesystem::path& sessions_dir,
                                                               const core::SessionId& id, history::SessionCapture capture) {
  Made m = make_captured(sessions_dir, id, std::move(capture));
  auto authority = m.authority;
  return {m.state, [authority] { return authority->records(); }};
}

using history::testing::HistoryStateContract;
INSTANTIATE_TEST_SUITE_P(AppState, HistoryStateContract,
                         ::testing::Values(history::testing::StateContractSubject{"app_state", make_for_contract}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ow::daemon::state
