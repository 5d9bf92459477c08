// The start-up projection seed and the dispatch drain receiver the router phase takes.
#include "daemon/serve/context_router.hpp"

#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "daemon/history/load.hpp"
#include "daemon/history/testing.hpp"
#include "daemon/serve/shutdown.hpp"
#include "rt/rt.hpp"
#include "session_history/testing.hpp"

namespace ow::daemon::serve {
namespace {

using session_history::testing::TempDir;

std::shared_ptr<state::AppState> app_state(const TempDir& dir) {
  state::AppStateArgs args;
  args.context = state::SessionContext{*core::SessionId::parse("0k3a9z-amber"), dir.path(), "untitled",
                                       base::Timestamp{1'700'000'000, 0}};
  args.sessions_root = dir / "sessions";
  args.credential = std::make_shared<const std::string>("secret");
  args.selection.model = "m1";
  return state::new_with_context_and_routes(std::move(args)).state;
}

core::Todo todo(std::uint64_t id) {
  core::Todo t;
  t.id = id;
  t.title = "todo " + std::to_string(id);
  return t;
}

TEST(StartupProjectionSeed, OverwritesTheListedFieldsFromTheRestoredState) {
  TempDir dir;
  auto app = app_state(dir);
  app->session.active_facet.set("plan");
  app->session.session_state.with([](core::DurableSessionState& s) {
    for (std::uint64_t id : {3, 1, 2}) s.todos[id] = todo(id);
    core::CurrentGoal goal;
    goal.id = core::GoalId("goal-1");
    s.goal = goal;
  });
  app->session.session_title.with([](state::SessionTitleState& t) { t.title = "renamed"; });
  app->session.session_history.messages->with([](history::HistoryLog& h) {
    h.push_back(core::Message{core::Message::CompactionFencepost{core::CompactionId::new_v7(), "older", {}, {}, {}, {}, {}}});
    h.push_back(core::Message{core::Message::CompactionFencepost{core::CompactionId::new_v7(), "latest", {}, {}, {}, {}, {}}});
    h.push_back(session_history::testing::user_message("after"));
  });

  core::SessionSyncSnapshotV1 from_authority;
  from_authority.version = 7;
  from_authority.cursor = core::RevisionString::from_counter(12);
  from_authority.turn = core::PublicTurnStateV1{};
  from_authority.notification_count = 4;
  from_authority.jobs.push_back(core::PublicJobSummaryV1{"job_0", "shell", "running"});
  from_authority.queue.items.push_back(core::PublicQueuedInputV1{"q1", "queued", 0});
  from_authority.operation_window = core::PublicOperationWindowV1{};
  const core::PublicHistoryHandleV1 history = from_authority.history;

  const core::SessionSyncSnapshotV1 seed = startup_projection_seed(*app, from_authority);
  EXPECT_EQ(seed.selections.facet, "plan");
  EXPECT_EQ(seed.selections.model, "m1");
  ASSERT_EQ(seed.todos.size(), 3u);
  EXPECT_EQ((std::vector<std::uint64_t>{seed.todos[0].id, seed.todos[1].id, seed.todos[2].id}),
            (std::vector<std::uint64_t>{1, 2, 3}));
  ASSERT_TRUE(seed.goal && seed.goal->current_goal);
  EXPECT_EQ(seed.goal->current_goal->id, core::GoalId("goal-1"));
  EXPECT_EQ(seed.context.last_compaction_summary, "latest");
  EXPECT_EQ(seed.context.usage, std::nullopt) << "no usage recorded yet";
  EXPECT_EQ(seed.title, "renamed");
  EXPECT_EQ(seed.title_applied, true);
  EXPECT_FALSE(seed.turn);
  EXPECT_EQ(seed.notification_count, 0u);
  EXPECT_TRUE(seed.jobs.empty());
  EXPECT_TRUE(seed.queue.items.empty());
  EXPECT_FALSE(seed.operation_window);
  // Left as the authority sent them.
  EXPECT_EQ(seed.version, 7u);
  EXPECT_EQ(seed.cursor, from_authority.cursor);
  EXPECT_EQ(seed.history, history);
}

core::Message fencepost(std::string summary) {
  return {core::Message::CompactionFencepost{core::CompactionId::new_v7(), std::move(summary), {}, {1700000000, 0}, {}, {}, {}}};
}

// A resumed log keeps most records undecoded; the seed must find the summary without decoding
// them all (what a long session's resume would otherwise pay for before /health).
TEST(StartupProjectionSeed, FindsTheLastSummaryOfALoadedLogWithoutDecodingIt) {
  using session_history::testing::user_message;
  struct Row {
    const char* name;
    std::vector<core::Message> log;
    std::optional<std::string> summary;
  };
  const std::vector<Row> rows = {
      {"latest of two, far from the end",
       {user_message("a"), fencepost("older"), user_message("b"), fencepost("latest"), user_message("c"),
        user_message("d"), user_message("e")},
       "latest"},
      {"the last record", {user_message("a"), user_message("b"), fencepost("last")}, "last"},
      {"none", {user_message("a"), user_message("b"), user_message("c")}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    auto app = app_state(dir);
    const std::filesystem::path session = history::testing::make_v1_session(dir / "loaded");
    core::CredentialInventory inventory;
    core::LegacyAttachmentMinter minter;
    std::string text;
    for (std::size_t i = 0; i < row.log.size(); ++i)
      text += *session_history::to_line(session_history::capture(i, history::testing::test_capture().lineage, {1700000000, 0},
                                                                 history::testing::test_capture().attribution(), inventory,
                                                                 minter, row.log[i])) +
              "\n";
    session_history::testing::spit(history::log_path(session), text);
    auto loaded = history::load_history_log(session);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    ASSERT_TRUE(loaded->lazy());
    app->session.session_history.messages->with([&](history::HistoryLog& h) { h = std::move(*loaded); });

    const core::SessionSyncSnapshotV1 seed = startup_projection_seed(*app, core::SessionSyncSnapshotV1{});
    EXPECT_EQ(seed.context.last_compaction_summary, row.summary);
    app->session.session_history.messages->with([&](const history::HistoryLog& h) {
      EXPECT_TRUE(h.lazy()) << "the seed decoded the whole log";
      EXPECT_EQ(h.size(), row.log.size());
    });
  }
}

rt::Task<void> drain_receiver_taken_twice(StartupContext* ctx) {
  auto first = co_await seed_and_build_router(ctx);
  EXPECT_TRUE(first.has_value());
  auto second = co_await seed_and_build_router(ctx);
  EXPECT_FALSE(second.has_value());
  if (!second) {
    EXPECT_EQ(second.error().display(), "config resolution: dispatch drain receiver already transferred");
  }
}

TEST(RouterPhase, TheDrainReceiverIsTakenOnce) {
  TempDir dir;
  auto app = app_state(dir);
  EarlyStartup early;
  StartupContext ctx(std::move(early));
  ctx.app_state = app;
  base::log::Capture logs;
  rt::Runtime runtime({.worker_threads = 2});
  runtime.block_on(drain_receiver_taken_twice(&ctx));
  EXPECT_EQ(logs.lines_with_message("public history checkpoint unavailable during startup sync seeding").size(), 2u)
      << "the stand-in history service cannot capture a checkpoint";
}

}  // namespace
}  // namespace ow::daemon::serve
