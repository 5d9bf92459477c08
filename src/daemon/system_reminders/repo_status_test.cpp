// The source-control reminders over real repositories made by git (and a Jujutsu marker), read
// from a real application state: the repository status, the Git metadata observation with its
// three states, the latch across repository kinds, and the switches that turn each kind off.
#include "daemon/system_reminders/repo_status.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "base/test_peers.hpp"
#include "config/effective_config.hpp"
#include "daemon/agent_loop/turn_runner_impl/turn_runner_impl_testing.hpp"
#include "daemon/source_control/repository_status.hpp"
#include "daemon/system_reminders/touched_files.hpp"

namespace ow::daemon::system_reminders::repo_status_test {
namespace {

namespace fs = std::filesystem;
using M = core::Message;

const core::SystemReminder& reminder_of(const M& message) { return std::get<M::SystemReminder>(message.value).reminder; }

M reminder(std::string slug, core::SystemReminderReason reason) {
  return M{M::SystemReminder{core::SystemReminder{std::move(slug), "t", "b", std::move(reason), base::Timestamp{}}}};
}

bool have_git() { return std::system("git --version >/dev/null 2>&1") == 0; }

void git(const fs::path& dir, const std::string& args) {
  const std::string command = "git -C '" + dir.string() +
                              "' -c user.name=t -c user.email=t@example.com -c commit.gpgsign=false " + args +
                              " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Every file under .git dated into the past, so that the next write shows in its time even
// within the kernel's timestamp grain.
void backdate_git_metadata(const fs::path& repo) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1'600'000'000, 0}};
  for (const auto& entry : fs::recursive_directory_iterator(repo / ".git"))
    if (entry.is_regular_file()) ::utimensat(AT_FDCWD, entry.path().c_str(), times, 0);
}

TEST(RepositoryStatus, SessionStartIsTheRepositoryStatusWithThatReason) {
  const core::SystemReminderReason start = core::KnownSystemReminderReason::SessionStart{};
  struct Row {
    std::string name;
    std::vector<M> conversation;
    bool found;
  };
  const std::vector<Row> rows = {
      {"nothing", {}, false},
      {"the status at session start", {reminder("repository-status", start)}, true},
      {"the status after a directory change", {reminder("repository-status", core::KnownSystemReminderReason::CwdChanged{})}, false},
      {"another kind at session start", {reminder("recently-touched-files-changed", start)}, false},
      {"exec's own slug", {reminder("repository-status:session-start", start)}, false},
  };
  for (const Row& row : rows) EXPECT_EQ(has_session_start_repository_status(row.conversation), row.found) << row.name;
}

class RepoStatusTest : public agent_loop::turn_runner_impl::testing::TurnRunnerImplTest {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_git(), "git");
    TurnRunnerImplTest::SetUp();
    app_->session.session_state.with([&](core::DurableSessionState& s) { s.cwd = core::CwdStack(project()); });
  }
  fs::path project() const { return tmp_.path(); }
  void make_repository() {
    git(project(), "init -q -b main");
    std::ofstream(project() / "a.txt") << "a\n";
    git(project(), "add a.txt");
    git(project(), "commit -q -m one");
    backdate_git_metadata(project());
  }
  void commit_outside(const std::string& text) {
    std::ofstream(project() / "a.txt", std::ios::app) << text;
    git(project(), "commit -q -am more");
  }
  void disable(std::vector<std::string> kinds) {
    config::EffectiveConfig effective;
    effective.config.daemon.emplace();
    effective.config.daemon->system_reminders.disabled = std::move(kinds);
    app_->models.config.store(std::move(effective));
  }
  // What the prompt route does with the result once it is durable.
  PreTurnChangeReminders pre_turn() {
    PreTurnChangeReminders built = build_pre_turn_change_reminders(*app_);
    app_->session.session_state.with([&](core::DurableSessionState& s) {
      for (const core::StateDelta& d : built.deltas) core::apply_delta(s, d, base::now_utc());
    });
    return built;
  }
  static std::vector<std::string> slugs(const PreTurnChangeReminders& built) {
    std::vector<std::string> out;
    for (const M& m : built.messages) out.push_back(reminder_of(m).slug);
    return out;
  }
  static std::vector<std::string> delta_kinds(const PreTurnChangeReminders& built) {
    std::vector<std::string> out;
    for (const core::StateDelta& d : built.deltas) {
      using D = core::StateDelta;
      out.push_back(std::holds_alternative<D::FileTouched>(d.v)             ? kTouched
                    : std::holds_alternative<D::GitMetadataObservedV1>(d.v) ? kObserved
                    : std::holds_alternative<D::ScratchWrite>(d.v)          ? "scratch_write"
                                                                            : "other");
    }
    return out;
  }
  static constexpr const char* kObserved = "git_metadata_observed_v1";
  static constexpr const char* kTouched = "file_touched";
};

TEST_F(RepoStatusTest, TheStatusOfARepositoryAndNothingOutsideOne) {
  EXPECT_FALSE(build_repository_status_message(project(), core::KnownSystemReminderReason::SessionStart{}));
  make_repository();
  const core::SystemReminderReason reason = core::KnownSystemReminderReason::SessionStart{};
  const std::optional<M> built = build_repository_status_message(project(), reason);
  ASSERT_TRUE(built);
  EXPECT_EQ(reminder_of(*built).slug, "repository-status");
  EXPECT_EQ(reminder_of(*built).display_name, "Repository status");
  EXPECT_EQ(reminder_of(*built).reason, reason);
  EXPECT_EQ(reminder_of(*built).body, source_control::render_repository_status_reminder(
                                          *source_control::repository_status_snapshot(project()), reason, project()));
  const std::optional<M> moved = build_cwd_repository_status_message(project());
  ASSERT_TRUE(moved);
  EXPECT_EQ(reminder_of(*moved).reason.tag(), "cwd_changed");
  EXPECT_TRUE(build_cwd_scoped_repository_status_message(*app_, core::KnownSystemReminderReason::PostContextCleared{}));
}

TEST_F(RepoStatusTest, GitMetadataIsObservedSilentlyFirstThenReportedWhenItChanges) {
  EXPECT_EQ(delta_kinds(pre_turn()), std::vector<std::string>{}) << "no repository, nothing to observe";
  make_repository();
  PreTurnChangeReminders first = pre_turn();
  EXPECT_TRUE(first.messages.empty());
  ASSERT_EQ(delta_kinds(first), std::vector<std::string>{kObserved});
  EXPECT_EQ(std::get<core::StateDelta::GitMetadataObservedV1>(first.deltas[0].v).fingerprint,
            source_control::git_metadata_fingerprint(project())->fingerprint);
  EXPECT_TRUE(pre_turn().deltas.empty()) << "unchanged: nothing";

  commit_outside("b\n");
  PreTurnChangeReminders changed = pre_turn();
  ASSERT_EQ(slugs(changed), std::vector<std::string>{"repository-metadata-changed"});
  EXPECT_EQ(delta_kinds(changed), std::vector<std::string>{kObserved});
  const core::SystemReminder& r = reminder_of(changed.messages[0]);
  EXPECT_EQ(r.display_name, "Repository metadata changed");
  EXPECT_EQ(r.reason.tag(), "session_start");
  EXPECT_EQ(r.body,
            "Reminder: repository-metadata-changed (Repository metadata changed)\n\n"
            "Git metadata changed outside the session before this turn. Branch, index, refs, or repository status may "
            "have changed since the last observation.\n\n"
            "Do not run git status or git diff solely to rediscover this information. Run Git commands when the "
            "user's request asks for them or when current repository details are necessary to complete the task.");
  EXPECT_TRUE(pre_turn().deltas.empty()) << "reported once";
}

TEST_F(RepoStatusTest, TouchedFilesComeBeforeTheMetadata) {
  make_repository();
  (void)pre_turn();
  app_->session.session_state.with([&](core::DurableSessionState& s) {
    s.touched_files["a.txt"] = observe_project_file(project(), "a.txt");
  });
  commit_outside("b\n");
  const PreTurnChangeReminders built = pre_turn();
  EXPECT_EQ(slugs(built), (std::vector<std::string>{"recently-touched-files-changed", "repository-metadata-changed"}));
  EXPECT_EQ(delta_kinds(built), (std::vector<std::string>{kTouched, kObserved}));
}

TEST_F(RepoStatusTest, AWorkingDirectoryInAnotherKindOfRepositoryLatchesThePreTurnRemindersOff) {
  make_repository();
  fs::create_directories(project() / "vendor/lib/.jj");
  app_->session.session_state.with([&](core::DurableSessionState& s) {
    s.cwd.push(project() / "vendor/lib");
    s.touched_files["vendor/lib/x.rs"] = core::FileObservation{};
  });
  std::ofstream(project() / "vendor/lib/x.rs") << "changed outside";
  EXPECT_FALSE(build_cwd_scoped_repository_status_message(*app_, core::KnownSystemReminderReason::PostCompaction{}))
      << "across kinds before the latch";

  const PreTurnChangeReminders first = pre_turn();
  EXPECT_TRUE(first.messages.empty());
  ASSERT_EQ(first.deltas.size(), 1u);
  EXPECT_EQ(first.deltas[0], repo_latch_disable_delta());
  EXPECT_EQ(first.deltas[0], (core::StateDelta{core::StateDelta::ScratchWrite{
                                 core::ScratchPad::session, "builtin.repo_hooks.disabled", true}}));
  const PreTurnChangeReminders later = pre_turn();
  EXPECT_TRUE(later.messages.empty());
  EXPECT_TRUE(later.deltas.empty());

  // Back in the project's own repository the latch still holds; the directory-change status
  // does not consult it.
  app_->session.session_state.with([&](core::DurableSessionState& s) { (void)s.cwd.pop(); });
  commit_outside("c\n");
  EXPECT_TRUE(pre_turn().deltas.empty());
  EXPECT_FALSE(build_cwd_scoped_repository_status_message(*app_, core::KnownSystemReminderReason::SessionStart{}));
  EXPECT_TRUE(build_cwd_repository_status_message(project() / "vendor/lib"));
}

TEST_F(RepoStatusTest, EachKindFollowsItsSwitch) {
  make_repository();
  app_->session.session_state.with([&](core::DurableSessionState& s) {
    s.touched_files["a.txt"] = core::FileObservation{};   // as if it did not exist when read
  });
  disable({"recently-touched-files-changed", "repository-metadata-changed"});
  EXPECT_TRUE(pre_turn().deltas.empty());
  disable({"repository-metadata-changed"});
  EXPECT_EQ(delta_kinds(pre_turn()), std::vector<std::string>{kTouched});
  disable({"recently-touched-files-changed"});
  EXPECT_EQ(delta_kinds(pre_turn()), std::vector<std::string>{kObserved});
}

}  // namespace
}  // namespace ow::daemon::system_reminders::repo_status_test
