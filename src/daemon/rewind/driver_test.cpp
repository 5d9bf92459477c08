#include <gtest/gtest.h>

#include "base/fs_seam.hpp"
#include "base/log/log.hpp"
#include "daemon/history/load.hpp"
#include "daemon/rewind/rewind_testing.hpp"

namespace ow::daemon::rewind {
namespace {

using namespace testing;
using todo_store::TodoRecord;

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = write_fixture(sessions(), plan());
    reload();
  }
  void reload() {
    auto loaded = load_session(sessions(), project());
    ASSERT_FALSE(loaded.error) << *loaded.error;
    state_ = loaded.state;
  }
  fs::path sessions() const { return tmp_.path() / "sessions"; }
  fs::path project() const { return tmp_.path() / "project"; }
  fs::path plan() const { return tmp_.path() / "plan.md"; }
  fs::path log() const { return history::log_path(dir_); }
  fs::path marker() const { return session_resume::rewind_marker_path(dir_); }
  std::vector<core::Message> on_disk() const {
    auto log = history::load_history_snapshot_from_path(this->log());
    if (!log) throw std::runtime_error(log.error().display());
    return *log;
  }
  std::vector<TodoRecord> todos() const { return *todo_store::list_todos(todo_store::TodoStorage(dir_ / "todos")); }
  std::expected<RewindReport, RewindError> rewind(std::uint64_t index, const std::vector<std::string>& domains = all_domains(),
                                                  std::optional<fs::path> todo_dir = std::nullopt) {
    return run_task(run_rewind(driver_for(state_, project(), domains, todo_dir), index));
  }
  // What every untouched-session check compares.
  struct Files {
    std::string log, queue, todos;
    friend bool operator==(const Files&, const Files&) = default;
  };
  Files files() const {
    std::string listed;
    for (const TodoRecord& t : todos()) listed += rl::to_json(t);
    return {slurp(log()), slurp(session_resume::notifications_sibling_path(dir_)), listed};
  }

  TempDir tmp_;
  fs::path dir_;
  std::shared_ptr<session_resume::InMemoryRestoreState> state_;
};

TEST_F(DriverTest, RewindToTheImagePromptCutsEveryDomainBackAndCarriesThePlan) {
  const auto before = on_disk();
  base::log::Capture logs;
  auto report = rewind(kImagePrompt);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->kept_messages, kKeptBeforeImagePrompt);
  EXPECT_TRUE(report->appendix);
  EXPECT_EQ(report->descriptions,
            (std::vector<std::string>{"todos replayed up to message index 13", "flags replayed up to message index 13",
                                      "goals replayed up to message index 13",
                                      "conversation truncated to message index 13", "notification queue cleared"}));

  // The prompt and its two images are gone, the other prompt's image stays, the plan carrier follows.
  const auto after = on_disk();
  ASSERT_EQ(after.size(), kKeptBeforeImagePrompt + 1);
  EXPECT_TRUE(std::equal(after.begin(), after.begin() + kKeptBeforeImagePrompt, before.begin()));
  const auto* carrier = std::get_if<core::Message::SystemReminder>(&after.back().value);
  ASSERT_NE(carrier, nullptr) << after.back().type_tag();
  EXPECT_EQ(state_->history_slots().messages->get().messages(), after);
  const auto* kept_image = std::get_if<core::Message::ImageReference>(&after[5].value);
  ASSERT_NE(kept_image, nullptr);
  EXPECT_EQ(kept_image->path, "other.png");

  EXPECT_EQ(todos(), (std::vector<TodoRecord>{{1, "first", "", core::TodoStatus::done, {}},
                                              {2, "second", "", core::TodoStatus::pending, {}}}));
  EXPECT_TRUE(state_->notification_queue().snapshot().empty());
  EXPECT_TRUE(session_resume::load_notification_queue_sibling(dir_).empty());
  EXPECT_FALSE(fs::exists(marker()));

  // The session state follows the kept history.
  const auto session = state_->session_state();
  EXPECT_EQ(session.todos.size(), 2u);

  // And a restart reads the same session back without completing anything.
  reload();
  EXPECT_EQ(state_->history_slots().messages->get().messages(), after);
  EXPECT_TRUE(logs.lines_with_message("completing interrupted rewind").empty());
}

TEST_F(DriverTest, FailedNotificationCommitRollsBackTheCommittedDomains) {
  const Files before = files();
  const auto prepared_todos = todos();
  history::testing::FaultyFileSystem seam({{history::testing::FsOp::rename, "/log.jsonl.notifications", 1, EIO}});
  std::expected<RewindReport, RewindError> report;
  base::log::Capture logs;
  {
    base::ScopedFileSystem scoped(seam);
    report = rewind(kImagePrompt);
  }
  ASSERT_FALSE(report.has_value());
  EXPECT_TRUE(report.error().display().starts_with("rewind error: failed to persist notification queue: "))
      << report.error().display();
  EXPECT_EQ(files(), before);   // log.jsonl byte for byte, queue and todos
  EXPECT_EQ(todos(), prepared_todos);
  EXPECT_EQ(state_->history_slots().messages->get().messages(), on_disk());
  EXPECT_EQ(state_->notification_queue().snapshot().size(), 1u);
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_TRUE(logs.lines_with_message("failed to roll back committed rewind domain after later commit failure").empty());
}

TEST_F(DriverTest, RollbackFailureIsLoggedAndTheCommitErrorReported) {
  // The notification write fails, then the todo rollback's record 3 (only the rollback writes it).
  history::testing::FaultyFileSystem seam({{history::testing::FsOp::rename, "/log.jsonl.notifications", 1, EIO},
                                          {history::testing::FsOp::open, "/3.json", 1, EIO}});
  const std::string log_before = slurp(log());
  std::expected<RewindReport, RewindError> report;
  base::log::Capture logs;
  {
    base::ScopedFileSystem scoped(seam);
    report = rewind(kImagePrompt);
  }
  ASSERT_FALSE(report.has_value());
  EXPECT_TRUE(report.error().display().starts_with("rewind error: failed to persist notification queue: "));
  EXPECT_EQ(logs.lines_with_message("failed to roll back committed rewind domain after later commit failure").size(), 1u);
  EXPECT_EQ(slurp(log()), log_before);   // the conversation's rollback still ran
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(DriverTest, RefusalsChangeNothing) {
  const fs::path shared = tmp_.path() / "shared-todos";
  ASSERT_TRUE(todo_store::rebuild_todos(todo_store::open_todo_storage(shared),
                                        {TodoRecord{7, "another session's", "", core::TodoStatus::pending, {}}}));
  struct Case {
    std::string what;
    std::uint64_t index;
    std::vector<std::string> domains;
    std::optional<fs::path> todo_dir;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"index past the end", 17, all_domains(), std::nullopt,
       "rewind error: message index 17 is past the end of the conversation (17 messages)"},
      {"shared todo directory", 6, all_domains(), shared,
       "rewind error: todos domain cannot rewind a shared todo directory " + shared.string()},
      // A plan-carrier failure: its text is the whole message.
      {"a plan to carry without the conversation", kImagePrompt, {"todos", "notifications"}, std::nullopt,
       "conversation rewind did not prepare a conversation commit"},
  };
  for (const Case& c : cases) {
    const Files before = files();
    const auto shared_before = slurp(shared / "7.json");
    history::testing::FaultyFileSystem seam;
    std::expected<RewindReport, RewindError> report;
    {
      base::ScopedFileSystem scoped(seam);
      report = rewind(c.index, c.domains, c.todo_dir);
    }
    ASSERT_FALSE(report.has_value()) << c.what;
    EXPECT_EQ(report.error().display(), c.error) << c.what;
    // Preparation may read; nothing is written, and an index past the end reads nothing at all.
    for (const std::string& call : seam.calls()) {
      if (c.index >= 17 || !(call.starts_with("open ") || call.starts_with("close "))) ADD_FAILURE() << c.what << ": " << call;
    }
    EXPECT_EQ(files(), before) << c.what;
    EXPECT_EQ(slurp(shared / "7.json"), shared_before) << c.what;
    EXPECT_EQ(state_->notification_queue().snapshot().size(), 1u) << c.what;
    EXPECT_FALSE(fs::exists(marker())) << c.what;
  }
}

// A marker left by a killed rewind is completed (or discarded) by the next start.
TEST_F(DriverTest, ResumeCompletesOrDiscardsAnInterruptedRewind) {
  const auto before = on_disk();
  const std::size_t kept = kKeptBeforeImagePrompt;
  session_resume::RewindMarker m;
  m.target_index = kImagePrompt;
  m.domains = {"todos", "flags", "goals", "conversation", "notifications"};
  m.kept_len = kept;
  m.kept_digest = session_resume::digest_messages(std::span<const core::Message>(before).first(kept));
  m.before_len = before.size();
  m.before_digest = session_resume::digest_messages(before);
  // The plan carrier a rewind of this session appends.
  m.appendix = session_resume::testing::production_reminders()->build_active_plan_updated_message(plan(), "# Plan\n", kAt);
  ASSERT_TRUE(m.appendix);
  std::vector<core::Message> expected(before.begin(), before.begin() + kept);
  expected.push_back(*m.appendix);
  const std::vector<TodoRecord> replayed = {{1, "first", "", core::TodoStatus::done, {}},
                                            {2, "second", "", core::TodoStatus::pending, {}}};

  struct Case {
    std::string what;
    std::function<void()> arrange;   // after the marker is written
    std::vector<core::Message> log;
    std::size_t queue;
    std::size_t todos;
    std::string warning;
  };
  const auto other = [&] {
    auto changed = m;
    changed.kept_digest = std::string(64, '0');
    return changed;
  };
  const std::vector<Case> cases = {
      {"killed before any commit", [] {}, expected, 0, 2, "completing interrupted rewind"},
      {"killed after the conversation commit",
       [&] { ASSERT_TRUE(history::rewrite_truncated(dir_, expected, test_capture())); }, expected, 0, 2,
       "completing interrupted rewind"},
      {"prefix no longer matches", [&] { ASSERT_TRUE(session_resume::write_rewind_marker(dir_, other())); }, before, 1,
       3, "discarding interrupted rewind marker; history does not start with its kept prefix"},
      {"history moved on after the rewind",
       [&] {
         auto moved = expected;
         moved.push_back(user(2, "after the rewind"));
         ASSERT_TRUE(history::rewrite_truncated(dir_, moved, test_capture()));
       },
       {}, 1, 3, "discarding interrupted rewind marker; history moved on after the rewind"},
  };
  for (const Case& c : cases) {
    fs::remove_all(tmp_.path());
    dir_ = write_fixture(sessions(), plan());
    ASSERT_TRUE(session_resume::write_rewind_marker(dir_, m));
    c.arrange();
    base::log::Capture logs;
    reload();
    EXPECT_EQ(logs.lines_with_message(c.warning).size(), 1u) << c.what;
    EXPECT_FALSE(fs::exists(marker())) << c.what;
    if (!c.log.empty()) {
      EXPECT_EQ(on_disk(), c.log) << c.what;
    }
    EXPECT_EQ(state_->history_slots().messages->get().messages(), on_disk()) << c.what;
    EXPECT_EQ(state_->notification_queue().snapshot().size(), c.queue) << c.what;
    EXPECT_EQ(todos().size(), c.todos) << c.what;
    if (c.todos == 2) {
      EXPECT_EQ(todos(), replayed) << c.what;
    }
  }
}

class DriverStepsTest : public DriverTest {
 protected:
  std::expected<RewindReport, RewindError> rewind_with(std::uint64_t index, const std::vector<std::string>& domains,
                                                       RewindSessionSteps steps) {
    RewindDriver driver = driver_for(state_, project(), domains);
    driver.steps = std::move(steps);
    return run_task(run_rewind(std::move(driver), index));
  }
  static RewindSessionSteps marker_steps(int& writes, std::optional<std::string> refusal = std::nullopt) {
    RewindSessionSteps steps;
    steps.needs_usage_evidence = [](RewindSessionSteps::Kept) { return true; };
    steps.persist_usage_marker = [&writes, refusal]() -> rt::Task<std::expected<void, std::string>> {
      ++writes;
      if (refusal) co_return std::unexpected(*refusal);
      co_return std::expected<void, std::string>{};
    };
    return steps;
  }
};

TEST_F(DriverStepsTest, TheUsageMarkerIsWrittenOnlyForAConversationRewindAndStaysWhenItFails) {
  int writes = 0;
  auto todos_only = rewind_with(0, {"todos"}, marker_steps(writes));
  ASSERT_TRUE(todos_only) << todos_only.error().display();
  EXPECT_EQ(writes, 0) << "without the conversation no marker is written";
  EXPECT_FALSE(todos_only->usage_marker_written);

  const Files before = files();
  auto refused = rewind_with(0, all_domains(), marker_steps(writes, "disk full"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, RewindError::Kind::usage_marker);
  EXPECT_EQ(refused.error().display(), "cannot rewind without durable activity evidence: disk full");
  EXPECT_EQ(files(), before) << "nothing is committed after a failed marker";

  auto done = rewind_with(0, all_domains(), marker_steps(writes));
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(writes, 2);
  EXPECT_TRUE(done->usage_marker_written);
  EXPECT_TRUE(on_disk().empty());
}

TEST_F(DriverStepsTest, ANeededPlanCarrierThatCannotBeReadFailsTheRewind) {
  struct Case {
    std::string what;
    std::optional<std::string> plan_text;   // none: the file is gone
    std::string error;
  };
  const std::vector<Case> cases = {
      {"deleted plan", std::nullopt, "cannot rewind: failed to read restored active plan `" + plan().string() + "`: "},
      {"blank plan", " \n\t", "cannot rewind: restored active plan `" + plan().string() + "` is empty"},
  };
  for (const Case& c : cases) {
    if (c.plan_text) spit(plan(), *c.plan_text);
    else fs::remove(plan());
    RewindSessionSteps steps;
    steps.plan_carrier_needed = [](RewindSessionSteps::Kept, const fs::path&) { return true; };
    const Files before = files();
    auto report = rewind_with(kImagePrompt, all_domains(), std::move(steps));
    ASSERT_FALSE(report) << c.what;
    EXPECT_EQ(report.error().kind, RewindError::Kind::plan_carrier) << c.what;
    EXPECT_TRUE(report.error().display().starts_with(c.error)) << c.what << ": " << report.error().display();
    EXPECT_EQ(files(), before) << c.what;
  }
  // Not needed: no carrier, no read, the rewind goes through.
  RewindSessionSteps steps;
  steps.plan_carrier_needed = [](RewindSessionSteps::Kept, const fs::path&) { return false; };
  auto report = rewind_with(kImagePrompt, all_domains(), std::move(steps));
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_FALSE(report->appendix);
}

TEST_F(DriverStepsTest, ATodosRewindKeepsTheConversationAndAppendsTheReminder) {
  const std::size_t length = on_disk().size();
  int delivered = 0;
  RewindSessionSteps steps;
  steps.plan_carrier_needed = [](RewindSessionSteps::Kept, const fs::path&) { return false; };
  steps.todo_storage_reminder = [] { return assistant(2, "todo storage rewound"); };
  steps.todo_reminder_delivered = [&delivered](const core::Message&) { ++delivered; };
  bool after_conversation = false;
  steps.after_conversation_rewind = [&after_conversation](const std::vector<core::Message>&) -> rt::Task<void> {
    after_conversation = true;
    co_return;
  };
  auto report = rewind_with(6, {"todos"}, std::move(steps));
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_TRUE(report->todo_storage_changed);
  EXPECT_FALSE(report->conversation_applied);
  EXPECT_FALSE(after_conversation);
  EXPECT_EQ(delivered, 1);
  // The log stands, with the reminder after it; only the todo part of the state goes back to
  // the rows through the target (todo 1 alone).
  const auto now = on_disk();
  ASSERT_EQ(now.size(), length + 1);
  EXPECT_EQ(now.back(), assistant(2, "todo storage rewound"));
  const core::DurableSessionState state = state_->session_state();
  ASSERT_EQ(state.todos.size(), 1u);
  EXPECT_EQ(state.todos.begin()->first, 1u);
  ASSERT_EQ(todos().size(), 1u);
}

}  // namespace
}  // namespace ow::daemon::rewind
