#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "core/message/tool_batches.hpp"

#include <boost/json/parse.hpp>

#include "base/fs_seam.hpp"
#include "daemon/history/append.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/history/paths.hpp"
#include "daemon/history/usage_sibling.hpp"
#include "daemon/session_resume/replay.hpp"
#include "daemon/session_resume/resume_testing.hpp"
#include "daemon/session_resume/session_resume.hpp"
#include "session_history/repair.hpp"

namespace ow::daemon::session_resume {
namespace {

using namespace testing;

const core::SyncLineageId kOtherLineage = *core::SyncLineageId::parse("BBBBBBBBBBBBBBBBBBBBBA");

class RestoreTest : public ::testing::Test {
 protected:
  fs::path sessions() const { return tmp_.path() / "sessions"; }
  fs::path v1_dir() {
    if (dir_.empty()) dir_ = make_v1_session(sessions());
    return dir_;
  }
  fs::path log() { return history::log_path(v1_dir()); }
  // Removes both store roots.
  void reset() {
    for (const auto& e : fs::directory_iterator(tmp_.path())) fs::remove_all(e.path());
    dir_.clear();
  }

  std::shared_ptr<InMemoryRestoreState> fresh_state() {
    return std::make_shared<InMemoryRestoreState>(sessions(), test_session_id(), test_capture());
  }
  RestoreInputs inputs(bool is_resume) const {
    RestoreInputs in;
    in.sessions_dir = sessions();
    in.session_id = test_session_id();
    in.launched_at = {1700000100, 0};
    in.is_resume = is_resume;
    in.project_root = tmp_.path() / "project";
    in.startup_selection = selection_of("model-x");
    return in;
  }
  // Writes messages as one batch with `lineage`, numbered from `first`.
  void write(const std::vector<core::Message>& messages, std::uint64_t first = 0,
             core::SyncLineageId lineage = test_capture().lineage) {
    auto capture = test_capture();
    capture.lineage = lineage;
    ASSERT_TRUE(history::append_messages_batch_with_turn_history(v1_dir(), messages, std::nullopt, {},
                                                                 first + messages.size(), capture));
  }
  // The routine's result, with `seeded` telling whether a usage seed ran (it is waited for).
  static rt::Task<std::expected<bool, StartupError>> restore_and_join(std::shared_ptr<InMemoryRestoreState> state,
                                                                     RestoreServices services, RestoreInputs in) {
    auto r = co_await load_history_and_restore(state, std::move(services), std::move(in));
    if (!r) co_return std::unexpected(r.error());
    if (!*r) co_return false;
    (void)co_await (*r)->join.join();
    co_return true;
  }
  std::expected<bool, StartupError> restore(std::shared_ptr<InMemoryRestoreState> state, RestoreInputs in) {
    rt::Runtime runtime({.worker_threads = 2});
    return runtime.block_on(restore_and_join(state, services_.all(), std::move(in)));
  }
  std::vector<core::Message> memory(InMemoryRestoreState& state) { return state.history_slots().messages->get().messages(); }

  TempDir tmp_;
  fs::path dir_;
  Services services_;
};

TEST_F(RestoreTest, DamagedHistoryFailsClosedWithoutWriting) {
  const std::string sid = test_session_id().as_str();
  struct Case {
    std::string what;
    std::function<fs::path()> prepare;   // returns the log
    std::string expected_prefix;
  };
  const std::vector<Case> cases = {
      {"damaged v1 log",
       [&] {
         spit(log(), v1_line_text(0, user_message("a")) + "\ngarbage\n" + v1_line_text(1, user_message("b")) + "\n");
         return log();
       },
       "cannot start session " + sid + ": history load failed: "},
      {"invalid native record",
       [&] {
         core::Message bad{core::Message::NativeMeasurementMarkerV1{core::NativeMeasurementMarkerV1{
             *core::CompactionId::parse("0190a4b2-7c3d-7e8f-9a0b-1c2d3e4f5a6c"), "not-hex"}}};
         spit(log(), v1_line_text(0, user_message("a")) + "\n" + v1_line_text(1, bad) + "\n");
         return log();
       },
       "cannot resume session " + sid + ": native history corruption in " + log().string() +
           " at ordinal 1 (line 2): recognized native durable value failed validation; durable source retained "
           "\u2014 repair or rewind the session log before resuming"},
      {"legacy log with no parseable line",
       [&] {
         const fs::path legacy = history::session_dir(sessions(), test_session_id());
         fs::create_directories(legacy);
         spit(legacy / "log.jsonl", "not json\nneither\n");
         return legacy / "log.jsonl";
       },
       "cannot resume session " + sid + ": history file exists but could not be loaded (file may be corrupt: "},
  };
  for (const auto& c : cases) {
    reset();
    const fs::path path = c.prepare();
    const std::string before = slurp(path);
    base::log::Capture logs;
    auto r = restore(fresh_state(), inputs(true));
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_TRUE(r.error().text.starts_with(c.expected_prefix)) << c.what << ": " << r.error().text;
    EXPECT_EQ(slurp(path), before) << c.what;
    EXPECT_TRUE(logs.lines_with_message("startup phase finished").empty()) << c.what;
  }
  // The non-native failure logs the line that names OW-926.
  base::log::Capture logs;
  reset();
  spit(log(), "garbage\n");
  ASSERT_FALSE(restore(fresh_state(), inputs(true)));
  EXPECT_EQ(logs.lines_with_message("history load failed; failing resume closed (OW-926: corrupt history must never "
                                    "surface as an empty session)")
                .size(),
            1u);
}

TEST_F(RestoreTest, NewAndEmptySessionsGainOneCreatedMarker) {
  struct Case {
    std::string what;
    bool is_resume;
  };
  for (const Case& c : std::vector<Case>{{"new session", false}, {"resume without a log", true}}) {
    reset();
    v1_dir();
    auto state = fresh_state();
    auto r = restore(state, inputs(c.is_resume));
    ASSERT_TRUE(r) << c.what << ": " << r.error().text;
    EXPECT_FALSE(*r) << c.what << ": no usage seed";
    auto records = records_of(log());
    ASSERT_EQ(records.size(), 1u) << c.what;   // the marker only: no reminders
    EXPECT_EQ(records[0].message, created_lifecycle_message(test_session_id(), {1700000100, 0})) << c.what;
    EXPECT_EQ(memory(*state).size(), 1u) << c.what;
    EXPECT_TRUE(services_.goals->committed.empty()) << c.what;
  }
}

TEST_F(RestoreTest, CreatedMarkerStaysInMemoryWhenItsAppendFails) {
  v1_dir();
  FaultyFileSystem seam({{FsOp::open, "log.jsonl", 0, EACCES}});
  base::ScopedFileSystem installed(seam);
  base::log::Capture logs;
  auto state = fresh_state();
  ASSERT_TRUE(restore(state, inputs(false)));
  EXPECT_EQ(memory(*state).size(), 1u);
  EXPECT_FALSE(fs::exists(log()));
  EXPECT_EQ(logs.lines_with_message("failed to persist created-session lifecycle marker").size(), 1u);
}

TEST_F(RestoreTest, ResumedGoalIsPausedOnlyWhenActive) {
  struct Case {
    std::string what;
    core::GoalLifecycleKnown lifecycle;
    bool paused;
  };
  const std::vector<Case> cases = {{"active", core::GoalLifecycleKnown::active, true},
                                   {"paused", core::GoalLifecycleKnown::paused, false},
                                   {"blocked", core::GoalLifecycleKnown::blocked, false}};
  for (const auto& c : cases) {
    reset();
    services_.goals->committed.clear();
    write({user_message("go"), goal_message(c.lifecycle)});
    auto state = fresh_state();
    ASSERT_TRUE(restore(state, inputs(true))) << c.what;
    ASSERT_EQ(services_.goals->committed.size(), c.paused ? 1u : 0u) << c.what;
    std::size_t goal_reminders = 0;
    for (const auto& r : records_of(log())) {
      const auto* sr = std::get_if<core::Message::SystemReminder>(&r.message.value);
      if (sr && sr->reminder.slug == "goal-paused-on-resume") ++goal_reminders;
    }
    EXPECT_EQ(goal_reminders, c.paused ? 1u : 0u) << c.what;
    if (c.paused) {
      EXPECT_EQ(services_.goals->committed[0].lifecycle, core::GoalLifecycle(core::GoalLifecycleKnown::paused));
    }
  }
}

TEST_F(RestoreTest, OrphanRecoveryNotifiesThenAppendsOnce) {
  write({user_message("go"), spawn_message("a"), complete_message("a"), spawn_message("b")});
  auto state = fresh_state();
  ASSERT_TRUE(restore(state, inputs(true)));
  std::size_t completions = 0;
  for (const auto& m : memory(*state)) completions += std::holds_alternative<core::Message::SubagentComplete>(m.value);
  EXPECT_EQ(completions, 2u);   // the old one and exactly one synthesized, not added twice
  auto queue = load_notification_queue_sibling(v1_dir());
  ASSERT_EQ(queue.size(), 1u);
  ASSERT_TRUE(queue[0].metadata);   // the synthesized completion's summary, marked as a restart's
  EXPECT_EQ(queue[0].metadata->at("message").as_string(), "subagent 'explore' cancelled during daemon restart");
  EXPECT_TRUE(queue[0].metadata->at("restart_recovery").as_bool());
  EXPECT_EQ(std::get<core::NotificationType::SubagentComplete>(queue[0].notification.notification_type.v).handle, "b");
  EXPECT_EQ(state->notification_queue().snapshot().size(), 1u);
}

TEST_F(RestoreTest, FailedCompletionAppendIsRecoveredAtTheNextResume) {
  write({user_message("go"), spawn_message("a")});
  {
    // Only the transaction's append fails (a later open of log.jsonl); its rollback rewrite works.
    FaultyFileSystem seam({{FsOp::write, "/log.jsonl", 1, EIO}});
    base::ScopedFileSystem installed(seam);
    base::log::Capture logs;
    ASSERT_TRUE(restore(fresh_state(), inputs(true)));
    EXPECT_EQ(logs.lines_with_message("failed to persist orphaned subagent completions").size(), 1u);
  }
  EXPECT_EQ(load_notification_queue_sibling(v1_dir()).size(), 1u);
  auto state = fresh_state();
  ASSERT_TRUE(restore(state, inputs(true)));
  // Synthesized and notified again.
  EXPECT_EQ(load_notification_queue_sibling(v1_dir()).size(), 2u);
  std::size_t completions = 0;
  for (const auto& r : records_of(log())) completions += std::holds_alternative<core::Message::SubagentComplete>(r.message.value);
  EXPECT_EQ(completions, 1u);
}

TEST_F(RestoreTest, UnwritableNotificationFileStillAppendsCompletions) {
  write({user_message("go"), spawn_message("a"), spawn_message("b")});
  FaultyFileSystem seam({{FsOp::rename, "log.jsonl.notifications", 0, EACCES}});
  base::ScopedFileSystem installed(seam);
  base::log::Capture logs;
  auto state = fresh_state();
  ASSERT_TRUE(restore(state, inputs(true)));
  EXPECT_EQ(logs.lines_with_message("failed to persist orphaned subagent notification").size(), 2u);
  std::size_t completions = 0;
  for (const auto& r : records_of(log())) completions += std::holds_alternative<core::Message::SubagentComplete>(r.message.value);
  EXPECT_EQ(completions, 2u);
}

TEST_F(RestoreTest, ActivePlanCarriage) {
  const fs::path plan = tmp_.path() / "plan.md";
  struct Case {
    std::string what;
    std::optional<std::string> plan_text;   // none: no active plan
    bool already_carried;
    std::size_t appended;
    std::size_t empty_warnings;
    std::vector<core::Message> after_carrier = {};
  };
  const core::Message portable = portable_transition_message();
  const core::Message cleared{core::Message::ContextCleared{"execute", std::nullopt, {}}};
  const std::vector<Case> cases = {
      {"no active plan", std::nullopt, false, 0, 0},
      {"blank plan", " \n\t\n", false, 0, 1},
      {"already carried", "1. do it\n", true, 0, 0},
      {"compacted away", "1. do it\n", false, 1, 0},
      // What the provider sees starts at a portable transition as at a clear: a carrier before
      // either is hidden, so the plan is carried again.
      {"carried before a portable transition", "1. do it\n", true, 1, 0, {portable, user_message("more")}},
      {"carried before a clear", "1. do it\n", true, 1, 0, {cleared, user_message("more")}},
  };
  for (const auto& c : cases) {
    reset();
    std::vector<core::Message> h{user_message("go")};
    if (c.already_carried) h.push_back(*production_reminders()->build_active_plan_updated_message(plan, "x", {}));
    h.insert(h.end(), c.after_carrier.begin(), c.after_carrier.end());
    write(h);
    services_.startup->active_plan.reset();
    if (c.plan_text) {
      spit(plan, *c.plan_text);
      services_.startup->active_plan = plan;
    }
    base::log::Capture logs;
    auto state = fresh_state();
    ASSERT_TRUE(restore(state, inputs(true))) << c.what;
    std::size_t carried = 0;
    for (const auto& r : records_of(log())) {
      const auto* sr = std::get_if<core::Message::SystemReminder>(&r.message.value);
      if (sr && sr->reminder.slug == "active-plan-update") ++carried;
    }
    EXPECT_EQ(carried, c.appended + (c.already_carried ? 1 : 0)) << c.what;
    EXPECT_EQ(logs.lines_with_message("active plan is empty; resume carriage skipped").size(), c.empty_warnings)
        << c.what;
  }
}

TEST_F(RestoreTest, AdmissionRefusalStopsTheStartUp) {
  write({user_message("go")});
  services_.startup->admission_refusal = "model model-x is not admitted";
  auto r = restore(fresh_state(), inputs(true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "model model-x is not admitted");
  EXPECT_EQ(std::count(services_.startup->calls.begin(), services_.startup->calls.end(), "store_model_selection"), 0);
  EXPECT_TRUE(services_.tools->calls.empty()) << "no tool registry is built on a refused selection";
  EXPECT_EQ(services_.permissions->publications, 0);
}

TEST_F(RestoreTest, RebuildsWhatDependsOnTheSettledModel) {
  services_.capabilities->native_deferred_models = {"model-y"};   // model-x is downgraded
  services_.mcp->servers = {"files", "web"};
  services_.tools->builtin_tools = {"bash", "file_read"};
  services_.tools->exposure.disabled_tools = std::vector<std::string>{"bash"};
  services_.tools->facet_tools = {{"execute", {"file_read", "mcp__web__call"}}};
  services_.model_groups->degraded = {{"fast", {"model-a"}}};
  services_.permissions->denied = {"bash"};
  core::Message web_off{core::Message::McpServerSwitchV1{"web", false, {1700000000, 0}, 1}};
  write({user_message("go"), web_off});
  base::log::Capture logs;
  auto state = fresh_state();
  ASSERT_TRUE(restore(state, inputs(false)));

  ASSERT_EQ(services_.capabilities->armed.size(), 1u);
  EXPECT_EQ(services_.capabilities->armed[0].model, "model-x");

  ASSERT_TRUE(services_.mcp->published);
  EXPECT_EQ(services_.mcp->published->at("files")->state, McpHandleState::disconnected);
  EXPECT_EQ(services_.mcp->published->at("web")->state, McpHandleState::disabled) << "history switched it off";
  EXPECT_EQ(services_.mcp->published->at("web")->shutdown, services_.mcp->shutdown_flag);

  EXPECT_EQ(services_.tools->built_for, "model-x");
  EXPECT_EQ(services_.tools->published_tools, (std::vector<std::string>{"file_read", "mcp__files__call"}));
  EXPECT_EQ(services_.tools->mcp_tool_names, std::vector<std::string>{"mcp__files__call"});
  EXPECT_EQ(logs.lines_with_message("facet declares a tool that is not present in the tool registry; calls to it will "
                                    "fail (possible typo in ostrawind.tools, or an extension/MCP tool that is not "
                                    "loaded)")
                .size(),
            1u);

  // The degradation: logged, one reminder and one state update appended, the scratch value held.
  EXPECT_EQ(logs.lines_with_message("model group route is degraded").size(), 1u);
  const auto records = records_of(log());
  ASSERT_GE(records.size(), 2u);
  const auto& reminder = records[records.size() - 2].message;
  ASSERT_TRUE(std::holds_alternative<core::Message::SystemReminder>(reminder.value));
  EXPECT_EQ(std::get<core::Message::SystemReminder>(reminder.value).reminder.slug, "model-group-degraded");
  EXPECT_TRUE(std::holds_alternative<core::Message::StateUpdate>(records.back().message.value));
  const auto pad = state->session_state().session_scratch;
  ASSERT_TRUE(pad.contains(std::string(kModelGroupsDegradedKey)));

  ASSERT_TRUE(services_.permissions->current);
  EXPECT_TRUE(services_.permissions->current->name_is_denied("bash"));

  // A second start with the same degraded groups plans no transition and appends nothing.
  const auto before = slurp(log());
  ASSERT_TRUE(restore(fresh_state(), inputs(false)));
  EXPECT_EQ(slurp(log()), before);
}

TEST_F(RestoreTest, FailedRebuildsAreLoggedAndTheStartUpGoesOn) {
  services_.model_groups->degraded = {{"fast", {}}};
  services_.permissions->store_error = "permission store unreadable";
  write({user_message("go")});
  FaultyFileSystem seam({{FsOp::write, "log.jsonl", 0, EIO}});
  base::ScopedFileSystem installed(seam);
  base::log::Capture logs;
  auto state = fresh_state();
  ASSERT_TRUE(restore(state, inputs(false)));
  EXPECT_EQ(logs.lines_with_message("failed to persist model-group degradation transition").size(), 1u);
  EXPECT_TRUE(state->session_state().session_scratch.empty()) << "the in-memory state waits for a durable record";
  const auto kept = logs.lines_with_message(
      "startup permission evaluator rebuild failed; keeping base evaluator: permission store unreadable");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NE(kept[0].find("\"facet\":\"execute\""), std::string::npos);
  EXPECT_EQ(services_.permissions->publications, 0);
  EXPECT_EQ(logs.lines_with_message("startup phase finished").size(), 2u) << "both phases still finish";
}

TEST_F(RestoreTest, FacetAndModelFallBacks) {
  services_.facets->facets = {{"execute", std::nullopt}, {"plan", "gone-model"}};
  services_.facets->models = {{"model-x", selection_of("model-x")}, {"model-y", selection_of("model-y")}};
  services_.metadata->metadata = SessionMetadata{};
  services_.metadata->metadata->launch_seed_model = "removed-model";
  core::Message to_plan{core::Message::FacetSwitch{"execute", "plan", test_prompt(), {1700000000, 0}}};
  write({user_message("go"), to_plan});
  base::log::Capture logs;
  ASSERT_TRUE(restore(fresh_state(), inputs(true)));
  EXPECT_EQ(services_.facets->stored_facet, "plan");
  ASSERT_EQ(logs.lines_with_message("startup facet selected").size(), 1u);
  EXPECT_NE(logs.lines_with_message("startup facet selected")[0].find("replayed-history"), std::string::npos);
  EXPECT_EQ(logs.lines_with_message("could not resolve default facet model pin; falling back to config.default_model")
                .size(),
            1u);
  EXPECT_EQ(logs.lines_with_message("resume: session.json launch seed model is not in current config; falling back "
                                    "to facet pin/config default")
                .size(),
            1u);
  EXPECT_EQ(services_.startup->selection->model, "model-x");
}

core::Message state_update(const std::string& delta) {
  return core::Message{core::Message::StateUpdate{rl::from_json<core::StateDelta>(delta), {1700000200, 0}}};
}

// testdata/exec_session_log.jsonl is the log a real `ostrawind exec` run wrote (its session id
// renamed to the test's); the state updates appended to it exercise the rules the replay and the
// live application share.
TEST_F(RestoreTest, AResumedExecSessionReplaysItsAppendedState) {
  std::string log_text = slurp(fs::path(OW_SOURCE_DIR) / "src/daemon/session_resume/testdata/exec_session_log.jsonl");
  spit(log(), log_text);
  const std::size_t recorded = lines_of(log_text).size();

  core::CurrentGoal goal;
  goal.id = core::GoalId("g1");
  goal.summary = "ship";
  const std::string goal_json = rl::to_json(goal);
  std::vector<core::Message> appended = {state_update(
      R"({"type":"scratch_write","pad":"session","key":"builtin.skills.review","value":{"name":"review","body":"long"}})")};
  for (int i = 0; i < 70; ++i)
    appended.push_back(state_update(R"({"type":"git_metadata_observed_v1","git_dir":"/repo/r)" + std::to_string(i) +
                                    R"(/.git","fingerprint":"f"})"));
  appended.push_back(state_update(R"({"type":"goal_metadata_changed","transition":"created","goal":)" + goal_json + "}"));
  appended.push_back(state_update(R"({"type":"goal_metadata_changed","transition":"completed","goal":)" + goal_json + "}"));
  appended.push_back(state_update(
      R"({"type":"scratch_write","pad":"session","key":"builtin.skills.review","value":{"evicted":true}})"));
  appended.push_back(core::Message{core::Message::McpServerSwitchV1{"git", false, {1700000300, 0}, 5}});
  appended.push_back(core::Message{core::Message::McpServerSwitchV1{"git", true, {1700000301, 0}, 3}});
  write(appended, recorded);

  services_.mcp->servers = {"git"};
  auto state = fresh_state();
  auto r = restore(state, inputs(true));
  ASSERT_TRUE(r) << r.error().text;

  const core::DurableSessionState restored = state->session_state();
  ASSERT_EQ(restored.git_observations.size(), 64u);
  EXPECT_EQ(restored.git_observations.front().first.path(), "/repo/r6/.git") << "the first six were evicted";
  EXPECT_EQ(restored.git_observations.back().first.path(), "/repo/r69/.git");
  EXPECT_FALSE(restored.goal) << "a completed goal leaves none";
  EXPECT_EQ(restored.session_scratch.at("builtin.skills.review"), boost::json::parse(R"({"name":"review"})"));
  ASSERT_TRUE(services_.mcp->published);
  EXPECT_EQ(services_.mcp->published->at("git")->state, McpHandleState::disabled);
  EXPECT_EQ(mcp_intent_seq_floor(memory(*state)), 6u);
}

// A child process creates a session and appends to it one message at a time, then is killed
// with SIGKILL while it holds the session; the resume must bring everything back.
class KilledSessionTest : public RestoreTest {
 protected:
  void run_and_kill_writer() {
    const fs::path dir = v1_dir();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      auto capture = test_capture();
      capture.lineage = kOtherLineage;
      const std::vector<core::Message> session = {created_lifecycle_message(test_session_id(), {1700000000, 0}),
                                                  user_message("run the tests"), goal_message(core::GoalLifecycleKnown::active),
                                                  spawn_message("agent-1"), tool_use_message("toolu_1")};
      for (std::size_t i = 0; i < session.size(); ++i) {
        std::vector<core::Message> one{session[i]};
        if (!history::append_messages_batch_with_turn_history(dir, one, std::nullopt, {}, i + 1, capture)) ::_exit(2);
      }
      (void)!::write(ready[1], "r", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the writer did not finish";
    ::close(ready[0]);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
};

TEST_F(KilledSessionTest, ResumeRestoresHistoryStateAndReminders) {
  enum class Sibling { missing, rejected, accepted };
  struct Case {
    std::string what;
    Sibling sibling;
    bool seeded;
  };
  const std::vector<Case> cases = {{"usage file missing", Sibling::missing, true},
                                   {"usage file for another history", Sibling::rejected, true},
                                   {"usage file matching the history", Sibling::accepted, false}};
  for (const auto& c : cases) {
    reset();
    services_.goals->committed.clear();
    run_and_kill_writer();
    // Loaded 5, one repair result, the outcome of the turn the writer left unfinished and one
    // cancelled completion when the usage file is read.
    usage::UsageSnapshot usage;
    usage.input_tokens = 1234;
    if (c.sibling != Sibling::missing) {
      ASSERT_TRUE(history::write_usage_sibling(v1_dir(), c.sibling == Sibling::accepted ? 8 : 3, usage, {}));
    }

    base::log::Capture logs;
    auto state = fresh_state();
    auto r = restore(state, inputs(true));
    ASSERT_TRUE(r) << c.what << ": " << r.error().text;

    auto phases = logs.lines_with_message("startup phase finished");
    ASSERT_EQ(phases.size(), 2u) << c.what;
    EXPECT_NE(phases[0].find("\"session_history_load\""), std::string::npos) << c.what;
    EXPECT_NE(phases[1].find("\"facet_model_restoration\""), std::string::npos) << c.what;
    EXPECT_EQ(state->lineage(), kOtherLineage) << c.what;
    EXPECT_EQ(logs.lines_with_message("repaired dangling tool_use IDs in loaded history during session resume").size(),
              1u)
        << c.what;

    auto records = records_of(log());
    std::size_t tool_results = 0, completions = 0, goal_reminders = 0, outcomes = 0;
    for (const auto& rec : records) {
      EXPECT_EQ(rec.lineage, kOtherLineage) << c.what;
      if (const auto* result = std::get_if<core::Message::ToolResult>(&rec.message.value)) {
        ++tool_results;
        EXPECT_EQ(result->results.at(0).content, core::ToolResultContent::text(std::string(core::kUnknownToolOutcomeText)))
            << c.what << ": nobody cancelled the killed writer's tool";
      }
      if (const auto* outcome = std::get_if<core::Message::TurnOutcomeV1>(&rec.message.value)) {
        ++outcomes;
        EXPECT_EQ(outcome->outcome, core::make_turn_outcome(core::TurnOutcomeKnown::errored)) << c.what;
      }
      if (const auto* done = std::get_if<core::Message::SubagentComplete>(&rec.message.value)) {
        ++completions;
        EXPECT_EQ(done->handle, "agent-1");
        EXPECT_EQ(done->outcome.kind, core::SubagentResultKind::cancelled);
      }
      const auto* sr = std::get_if<core::Message::SystemReminder>(&rec.message.value);
      if (sr && sr->reminder.slug == "goal-paused-on-resume") ++goal_reminders;
    }
    EXPECT_EQ(tool_results, 1u) << c.what << ": the repair was rewritten into the log";
    EXPECT_EQ(outcomes, 1u) << c.what << ": the unfinished turn gets its one outcome";
    EXPECT_EQ(completions, 1u) << c.what;
    EXPECT_EQ(goal_reminders, 1u) << c.what;
    ASSERT_EQ(services_.goals->committed.size(), 1u) << c.what;
    EXPECT_EQ(services_.goals->committed[0].lifecycle, core::GoalLifecycle(core::GoalLifecycleKnown::paused));
    EXPECT_EQ(load_notification_queue_sibling(v1_dir()).size(), 1u) << c.what;
    EXPECT_EQ(*r, c.seeded) << c.what;
    if (!c.seeded) {
      EXPECT_EQ(state->history_slots().usage->get()->input_tokens, 1234u) << c.what;
    }
    EXPECT_EQ(memory(*state).size(), records.size()) << c.what;
  }
}

// A message kept only in memory after a failed write still takes its number: the created
// marker whose append failed, and the repair whose rewrite failed. Later writers, the
// transaction's and the by-path one alike, must never reuse an index on disk.
// A log whose last record was written twice is refused by the resume, renumbered by the repair,
// and then resumes with every record.
TEST_F(RestoreTest, ARepairedDuplicateIndexLogResumes) {
  write({user_message("one"), user_message("two")});
  std::string text = slurp(log());
  const std::size_t last = text.rfind('\n', text.size() - 2) + 1;
  std::ofstream(log(), std::ios::app) << text.substr(last);
  auto refused = restore(fresh_state(), inputs(true));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("duplicate index"), std::string::npos) << refused.error().text;

  const auto roots = session_history::SessionStoreRoots::from_legacy_dir(sessions());
  auto repaired = session_history::repair_v1_order_corrupt_log(roots, test_session_id());
  ASSERT_TRUE(repaired) << repaired.error().display();
  auto resumed = restore(fresh_state(), inputs(true));
  ASSERT_TRUE(resumed) << resumed.error().text;
  std::vector<std::uint64_t> indexes;
  for (const auto& rec : records_of(log())) indexes.push_back(rec.index);
  ASSERT_GE(indexes.size(), 3u);
  for (std::size_t i = 0; i < indexes.size(); ++i) EXPECT_EQ(indexes[i], i);
}

TEST_F(RestoreTest, IndexesStayUniqueAfterWritesThatFailed) {
  v1_dir();
  auto append_tx = [](std::shared_ptr<InMemoryRestoreState> state, core::Message m) {
    rt::Runtime runtime({.worker_threads = 2});
    std::vector<core::Message> batch{std::move(m)};
    return runtime.block_on(history::HistoryTx::for_state(state).append(std::move(batch)));
  };
  // A new session whose created marker never reaches the disk.
  auto first = fresh_state();
  {
    FaultyFileSystem seam({{FsOp::open, "/log.jsonl", 1, EIO}});
    base::ScopedFileSystem installed(seam);
    ASSERT_TRUE(restore(first, inputs(false)));
  }
  ASSERT_TRUE(append_tx(first, user_message("hello")));
  std::vector<core::Message> completion{complete_message("agent-9")};
  ASSERT_TRUE(history::append_messages_to_path_with_capture(log(), completion, test_capture()));
  // A restart: the resumed-session reminder is the next append.
  auto second = fresh_state();
  ASSERT_TRUE(restore(second, inputs(true)));
  ASSERT_TRUE(append_tx(second, tool_use_message("toolu_9")));
  // A restart whose repair rewrite fails keeps the repair in memory only.
  auto third = fresh_state();
  {
    FaultyFileSystem seam({{FsOp::rename, "/log.jsonl", 0, EIO}});
    base::ScopedFileSystem installed(seam);
    base::log::Capture logs;
    ASSERT_TRUE(restore(third, inputs(true)));
    EXPECT_EQ(logs.lines_with_message("failed to persist dangling tool_use repair to disk; in-memory history is "
                                      "repaired but log.jsonl may retain corruption")
                  .size(),
              1u);
  }
  ASSERT_TRUE(append_tx(third, user_message("again")));
  ASSERT_TRUE(history::append_messages_to_path_with_capture(log(), completion, test_capture()));
  // The next resume reads every record, each with its own index.
  auto last = fresh_state();
  auto r = restore(last, inputs(true));
  ASSERT_TRUE(r) << r.error().text;
  std::set<std::uint64_t> seen;
  for (const auto& rec : records_of(log())) EXPECT_TRUE(seen.insert(rec.index).second) << "index " << rec.index;
}

}  // namespace
}  // namespace ow::daemon::session_resume
