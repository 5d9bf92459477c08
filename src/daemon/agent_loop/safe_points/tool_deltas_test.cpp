// Applying a tool's deltas: in memory and in the log, each its own state update, failed writes,
// the todos file and record, and a sub-agent's deltas reaching its parent.
#include "daemon/agent_loop/safe_points/tool_deltas_test_support.hpp"

namespace ow::daemon::agent_loop::safe_points::tool_deltas_test {
namespace {

TEST_F(ToolDeltasTest, AnEmptyListDoesNothing) {
  auto done = apply({});
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->empty());
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(on_disk().empty());
}

TEST_F(ToolDeltasTest, ShellEnvironmentUpdatesApplyInMemoryAndNeverReachTheLog) {
  struct Row {
    std::string name;
    bool subagent;
    EnvMap before;
    EnvMap incoming;
    EnvMap floor;
    EnvMap after;
    std::string message;
    std::string field;
  };
  const Row rows[] = {
      {"an empty map is dropped", false, {{"A", "1"}}, {}, {}, {{"A", "1"}},
       "dropped empty EnvUpdate to preserve session shell environment", "\"subagent_handle\":\"\""},
      {"the guard keeps what a thin capture lacks", false, {{"A", "1"}, {"B", "2"}, {"C", "3"}, {"D", "4"}}, {{"A", "9"}}, {},
       {{"A", "9"}, {"B", "2"}, {"C", "3"}, {"D", "4"}},
       "env flowback mass-deletion guard triggered; preserved keys absent from incoming snapshot", "\"preserved_on_guard\":3"},
      {"a diff sets and removes", false, {{"A", "1"}, {"B", "2"}}, {{"A", "1"}, {"C", "3"}}, {}, {{"A", "1"}, {"C", "3"}},
       "applied env flowback diff", "\"removed\":1"},
      {"the floor puts start-up variables back", false, {{"HOME", "/h"}, {"A", "1"}}, {{"A", "2"}, {"B", "3"}},
       {{"HOME", "/h"}}, {{"HOME", "/h"}, {"A", "2"}, {"B", "3"}},
       "env floor: restored initial_session_env keys removed by flowback", "\"restored\":1"},
      {"a sub-agent gets no floor", true, {{"HOME", "/h"}, {"A", "1"}}, {{"A", "2"}, {"B", "3"}}, {{"HOME", "/h"}},
       {{"A", "2"}, {"B", "3"}}, "applied env flowback diff", "\"subagent_handle\":\"sub\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    app_->session.initial_shell_env_vars.store(row.floor);
    std::shared_ptr<TurnRunner> runner = runner_;
    std::shared_ptr<ShellEnvSlot> env;
    if (row.subagent) {
      runner = subagent_runner("sub");
      runner->session.app = app_;
      runner->session.shell_env = std::make_shared<ShellEnvSlot>();
      env = runner->session.shell_env;
    } else {
      env = std::shared_ptr<ShellEnvSlot>(app_, &app_->session.shell_env);
    }
    env->with([&](core::SessionShellEnv& e) { e.env_vars = row.before; });
    base::log::Capture logs;
    ASSERT_TRUE(apply(runner, {env_update(row.incoming)}));
    EXPECT_EQ(env->get().env_vars, row.after);
    const auto lines = logs.lines_with_message(row.message);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr(row.field));
    EXPECT_TRUE(on_disk().empty()) << "an environment update is never persisted";
    EXPECT_TRUE(events().empty()) << "nothing persisted, nothing announced";
  }
}

TEST_F(ToolDeltasTest, AFailedWriteKeepsTheChangeInMemoryExceptForAConversationUpdate) {
  struct Row {
    std::string name;
    core::StateDelta delta;
    bool in_memory;
    std::vector<std::string> announced;   // session_state_changed domains; empty: no event
  };
  const Row rows[] = {
      {"a lone conversation update", conversation_update("halfway"), false, {}},
      {"an important flag", flag("src/a.rs"), true, {"flags"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    app_->session.session_state.set({});
    base::log::Capture logs;
    ASSERT_TRUE(apply_with_faults({row.delta}, {{FsOp::fsync, "log.jsonl", 1, EIO}}));
    const core::DurableSessionState state = session_state();
    const bool applied = !state.conversation_updates.empty() || !state.flags.empty();
    EXPECT_EQ(applied, row.in_memory);
    EXPECT_TRUE(on_disk().empty());
    const auto lines = logs.lines_with_message("failed to persist state delta");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("\"subagent\":false"));
    const auto changed = of<core::DaemonEvent::SessionStateChanged>(events());
    if (row.announced.empty()) {
      EXPECT_TRUE(changed.empty());
    } else {
      ASSERT_EQ(changed.size(), 1u);
      EXPECT_EQ(domain_texts(changed[0].domains), row.announced);
    }
  }
}

TEST_F(ToolDeltasTest, EachDeltaIsItsOwnStateUpdateAndClientsHearTheDomainsOnce) {
  ASSERT_TRUE(apply({conversation_update("started"), flag("a.rs"), todo_create(1), pushd("/tmp"),
                     D{D::ToolReveal{{"web_fetch"}, core::ToolRevealSource{}}}}));
  const auto log = on_disk();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(state_updates(log).size(), 5u);
  const core::DurableSessionState state = session_state();
  EXPECT_EQ(state.conversation_updates.size(), 1u);
  EXPECT_EQ(state.todos.size(), 1u);
  EXPECT_EQ(state.cwd.depth(), 1u);
  const auto all = events();
  EXPECT_EQ(kinds(all), (std::vector<std::string>{"session_state_changed", "tool_reveal"}));
  EXPECT_EQ(domain_texts(of<core::DaemonEvent::SessionStateChanged>(all)[0].domains),
            (std::vector<std::string>{"conversation_updates", "cwd", "flags", "todos"}));
  const auto reveal = of<core::DaemonEvent::ToolReveal>(all)[0];
  EXPECT_EQ(reveal.tool_names, (std::vector<std::string>{"web_fetch"}));
  EXPECT_EQ(reveal.prompt_id, prompt_);
  EXPECT_EQ(authority_->count<core::SyncRecordKindV1::TodosChanged>(), 1u);
  EXPECT_EQ(authority_->count<core::SyncRecordKindV1::HistoryAppended>(), 5u) << "each write published once";
}

TEST_F(ToolDeltasTest, ADeletedTodosFileGoesOnlyAfterItsDeletionWasWritten) {
  const std::filesystem::path dir = tmp_ / "todos";
  std::filesystem::create_directories(dir);
  for (const char* name : {"1.json", "2.json"}) std::ofstream(dir / name) << "{}";
  auto storage = std::make_shared<services::TodoStorage>(dir);
  app_->services.todo_storage = storage;

  ASSERT_TRUE(apply_with_faults({todo_deleted(1)}, {{FsOp::fsync, "log.jsonl", 1, EIO}}));
  EXPECT_TRUE(std::filesystem::exists(storage->record_path(1))) << "its deletion is not durable";

  ASSERT_TRUE(apply({todo_deleted(2)}));
  EXPECT_FALSE(std::filesystem::exists(storage->record_path(2)));
  EXPECT_TRUE(std::filesystem::exists(storage->record_path(1)));

  base::log::Capture logs;
  ASSERT_TRUE(apply({todo_deleted(2)}));
  const auto failed = logs.lines_with_message("failed to finalize local todo delete");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_THAT(failed[0], HasSubstr("todo not found"));

  app_->services.todo_storage = nullptr;
  logs.clear();
  ASSERT_TRUE(apply({todo_deleted(1)}));
  const auto dropped =
      logs.lines_with_message("dropping todo file finalization: no app_state or local_todo_storage with TodoStorage");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_THAT(dropped[0], HasSubstr("[1]"));
  EXPECT_TRUE(std::filesystem::exists(storage->record_path(1)));
}

TEST_F(ToolDeltasTest, AFailedTodosRecordFailsTheCall) {
  authority_->stop();
  auto failed = apply({todo_create(5)});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), TurnError::event_dispatch_failed());
  EXPECT_EQ(session_state().todos.size(), 1u) << "what was applied and written stays";
  EXPECT_EQ(state_updates(on_disk()).size(), 1u);
}

TEST_F(ToolDeltasTest, ASubagentsFileTouchedReachesTheParentLogOnly) {
  for (const bool with_app : {true, false}) {
    SCOPED_TRACE(with_app ? "through the application state" : "through its own sink");
    const std::string handle = with_app ? "agent-app" : "agent-sink";
    auto sub = logged_subagent(handle, with_app);
    const std::size_t parent_before = state_updates(on_disk()).size();
    auto done = apply(sub, {touched("src/" + handle + ".rs"), todo_create(7)});
    ASSERT_TRUE(done);

    const auto parent = state_updates(on_disk());
    ASSERT_EQ(parent.size(), parent_before + 1);
    EXPECT_EQ(parent.back(), touched("src/" + handle + ".rs"));
    EXPECT_TRUE(session_state().touched_files.contains("src/" + handle + ".rs"));
    EXPECT_EQ(session_state().todos.size(), 0u) << "the sub-agent's todo is its own";

    const auto own = state_updates(history::load_history_snapshot_from_path(*sub->emitter.subagent_log_path).value());
    EXPECT_EQ(own, (std::vector<core::StateDelta>{todo_create(7)})) << "the touched file never reaches its own log";
    EXPECT_FALSE(sub->session.session_state->get().touched_files.contains("src/" + handle + ".rs"));
    EXPECT_EQ(sub->session.session_state->get().todos.size(), 1u);
    EXPECT_EQ(authority_->count<core::SyncRecordKindV1::TodosChanged>(), 0u);

    const auto changed = of<core::DaemonEvent::SessionStateChanged>(events());
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].source_subagent_handle, handle);
  }
}

TEST_F(ToolDeltasTest, ASubagentWithoutAParentSinkDropsTheParentsDeltas) {
  auto sub = subagent_runner("orphan");
  base::log::Capture logs;
  ASSERT_TRUE(apply(sub, {touched("x.rs")}));
  EXPECT_EQ(logs.lines_with_message("dropping parent state deltas: subagent runner has no parent state sink").size(), 1u);
  EXPECT_TRUE(on_disk().empty());
  EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace ow::daemon::agent_loop::safe_points::tool_deltas_test
