// Observations of touched files over real files, links and directories, the project path texts
// they are kept under, the refresh after the agent's own tool work, and the reminder that names
// the files changed outside the session, read from a real application state.
#include "daemon/system_reminders/touched_files.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <fstream>

#include "base/test_other_user.hpp"
#include "base/test_temp_dir.hpp"
#include "daemon/agent_loop/turn_runner_impl/turn_runner_impl_testing.hpp"

namespace ow::daemon::system_reminders::touched_files_test {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Sets the modification time to whole seconds since the epoch.
void set_mtime(const fs::path& path, std::int64_t seconds) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

core::FileObservation present(std::uint64_t len, std::int64_t seconds) {
  core::FileObservation o;
  o.exists = true;
  o.len = len;
  o.modified_unix_nanos = seconds * 1'000'000'000;
  return o;
}

TEST(TouchedFiles, ProjectPathTexts) {
  const std::pair<std::string, std::string> rows[] = {
      {"./src//a.rs", "src/a.rs"}, {"/src/a.rs", "src/a.rs"}, {"src/a.rs", "src/a.rs"}, {"src/", "src"},
      {"src/../a.rs", "src/a.rs"}, {"a/\xff/b", "a/b"},           {"", ""},                 {"./", ""},
  };
  for (const auto& [path, text] : rows) EXPECT_EQ(pathbuf_to_project_string(path), text) << path;
}

TEST(TouchedFiles, WhatAnObservationSees) {
  base::TempDir tmp;
  write(tmp.path() / "a.txt", "hello");
  set_mtime(tmp.path() / "a.txt", 1'700'000'000);
  fs::create_directories(tmp.path() / "dir");
  fs::create_symlink("a.txt", tmp.path() / "link");
  fs::create_symlink("missing.txt", tmp.path() / "dangling");
  ASSERT_EQ(::mkfifo((tmp.path() / "fifo").c_str(), 0600), 0);
  write(tmp.path() / "old.txt", "abc");
  set_mtime(tmp.path() / "old.txt", -5);
  struct Row {
    std::string path;
    core::FileObservation seen;
  };
  core::FileObservation before_epoch;
  before_epoch.exists = true;
  before_epoch.len = 3;
  const std::vector<Row> rows = {
      {"a.txt", present(5, 1'700'000'000)},
      {"link", present(5, 1'700'000'000)},   // links are followed
      {"missing.txt", {}},
      {"dangling", {}},
      {"dir", {}},
      {"fifo", {}},
      {"old.txt", before_epoch},   // a time before the epoch is left out
  };
  for (const Row& row : rows) EXPECT_EQ(observe_project_file(tmp.path(), row.path), row.seen) << row.path;
}

TEST(TouchedFiles, ThePathsTheFileSystemRefusedAreAnsweredFromTheCache) {
  base::TempDir tmp;
  write(tmp.path() / "a.txt", "hello");
  core::DeniedAccessCache cache;
  cache.record(tmp.path() / "a.txt");
  EXPECT_EQ(observe_project_file(tmp.path(), "a.txt", &cache), core::FileObservation{}) << "no system call";
  EXPECT_TRUE(observe_project_file(tmp.path(), "a.txt").exists);

  if (!base::can_run_as_unprivileged()) GTEST_SKIP() << "only root can drop to another user";
  // The temporary directory is root's alone: another user is refused on the way to the file.
  const std::optional<std::string> seen = base::run_as_unprivileged([&] {
    core::DeniedAccessCache denied;
    const bool exists = observe_project_file(tmp.path(), "a.txt", &denied).exists;
    return std::string(exists ? "exists" : "absent") + (denied.check(tmp.path() / "a.txt") ? " recorded" : "");
  });
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, "absent recorded");
}

class TouchedFilesTest : public agent_loop::turn_runner_impl::testing::TurnRunnerImplTest {
 protected:
  fs::path project() const { return tmp_.path(); }
  // Written, timed and remembered as the agent saw it.
  void touch(const std::string& path, std::string_view text, std::int64_t seconds = 1'700'000'000) {
    write(project() / path, text);
    set_mtime(project() / path, seconds);
    app_->session.session_state.with([&](core::DurableSessionState& s) {
      if (s.cwd.floor().empty()) s.cwd = core::CwdStack(project());
      s.touched_files[pathbuf_to_project_string(path)] = observe_project_file(project(), path);
    });
  }
  void push_cwd(const fs::path& dir) {
    app_->session.session_state.with([&](core::DurableSessionState& s) { s.cwd.push(dir); });
  }
  fs::path cwd() const {
    return app_->session.session_state.with([](const core::DurableSessionState& s) { return s.cwd.current(); });
  }
  std::optional<TouchedFilesChanged> changed() {
    return build_recently_touched_files_changed_message(*app_, cwd(), project());
  }
  // Applies the reminder's deltas, as the prompt route does once they are durable.
  void apply(const TouchedFilesChanged& built) {
    app_->session.session_state.with([&](core::DurableSessionState& s) {
      for (const core::StateDelta& d : built.deltas) core::apply_delta(s, d, base::now_utc());
    });
  }
  static std::vector<std::string> listed(const TouchedFilesChanged& built) {
    const std::string& body = std::get<core::Message::SystemReminder>(built.message.value).reminder.body;
    std::vector<std::string> out;
    for (std::size_t at = body.find("\n- "); at != std::string::npos; at = body.find("\n- ", at + 1))
      out.push_back(body.substr(at + 3, body.find('\n', at + 1) - at - 3));
    return out;
  }
  static std::vector<std::string> delta_paths(const TouchedFilesChanged& built) {
    std::vector<std::string> out;
    for (const core::StateDelta& d : built.deltas) out.push_back(std::get<core::StateDelta::FileTouched>(d.v).path);
    return out;
  }
};

TEST_F(TouchedFilesTest, TheReminderNamesWhatChangedOutsideTheSession) {
  touch("a.txt", "one");
  touch("b.txt", "two");
  EXPECT_FALSE(changed()) << "nothing changed";

  write(project() / "a.txt", "three!");
  const std::optional<TouchedFilesChanged> built = changed();
  ASSERT_TRUE(built);
  const core::SystemReminder& r = std::get<core::Message::SystemReminder>(built->message.value).reminder;
  EXPECT_EQ(r.slug, "recently-touched-files-changed");
  EXPECT_EQ(r.display_name, "Recently touched files changed");
  EXPECT_EQ(r.reason.tag(), "session_start");
  EXPECT_EQ(r.body,
            "Reminder: recently-touched-files-changed (Recently touched files changed)\n\n"
            "Files the agent recently read or edited changed outside the session before this turn.\n"
            "Re-read any listed file before relying on previously observed contents.\n\n"
            "Changed files:\n- a.txt");
  ASSERT_EQ(built->deltas.size(), 1u);
  EXPECT_EQ(built->deltas[0], (core::StateDelta{core::StateDelta::FileTouched{"a.txt", observe_project_file(project(), "a.txt")}}));
  apply(*built);
  EXPECT_FALSE(changed()) << "the new observation is stored";
}

TEST_F(TouchedFilesTest, DeletionTimeAndSizeAreWhatCounts) {
  touch("gone.txt", "bytes");
  touch("retimed.txt", "same");
  touch("rewritten.txt", "abcd");
  fs::remove(project() / "gone.txt");
  set_mtime(project() / "retimed.txt", 1'700'000'100);
  write(project() / "rewritten.txt", "wxyz");   // same size, and its time put back below
  set_mtime(project() / "rewritten.txt", 1'700'000'000);
  std::optional<TouchedFilesChanged> built = changed();
  ASSERT_TRUE(built);
  EXPECT_EQ(listed(*built), (std::vector<std::string>{"gone.txt", "retimed.txt"}));
  EXPECT_EQ(built->deltas[0], (core::StateDelta{core::StateDelta::FileTouched{"gone.txt", {}}}));
  apply(*built);

  // Back with other content: reported again.
  write(project() / "gone.txt", "back again");
  built = changed();
  ASSERT_TRUE(built);
  EXPECT_EQ(listed(*built), std::vector<std::string>{"gone.txt"});
  apply(*built);

  // A directory where the file was is no file.
  fs::remove(project() / "gone.txt");
  fs::create_directories(project() / "gone.txt");
  built = changed();
  ASSERT_TRUE(built);
  EXPECT_EQ(built->deltas, (std::vector<core::StateDelta>{core::StateDelta{core::StateDelta::FileTouched{"gone.txt", {}}}}));
}

TEST_F(TouchedFilesTest, TwentyAreListedAndEveryChangeHasItsDelta) {
  std::vector<std::string> names;
  for (int i = 0; i < 23; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%02d.txt", i);
    names.emplace_back(name);
    touch(name, "x");
  }
  for (const std::string& name : names) write(project() / name, "changed");
  const std::optional<TouchedFilesChanged> built = changed();
  ASSERT_TRUE(built);
  std::vector<std::string> first_twenty(names.begin(), names.begin() + 20);
  first_twenty.push_back("... 3 more changed files omitted");
  EXPECT_EQ(listed(*built), first_twenty);
  EXPECT_EQ(delta_paths(*built), names);
}

TEST_F(TouchedFilesTest, OnlyFilesUnderTheWorkingDirectoryCount) {
  touch("other/x.rs", "x");
  touch("sub/y.rs", "y");
  push_cwd(project() / "sub");
  write(project() / "other/x.rs", "changed x");
  write(project() / "sub/y.rs", "changed y");
  const std::optional<TouchedFilesChanged> built = changed();
  ASSERT_TRUE(built);
  EXPECT_EQ(listed(*built), std::vector<std::string>{"y.rs"});
  EXPECT_EQ(delta_paths(*built), std::vector<std::string>{"sub/y.rs"});
}

TEST_F(TouchedFilesTest, TheRefreshGivesADeltaForEachFileThatNoLongerMatches) {
  touch("a.txt", "a");
  touch("b.txt", "b");
  touch("c.txt", "c");
  write(project() / "c.txt", "cc");
  fs::remove(project() / "a.txt");
  std::map<std::string, core::FileObservation> touched =
      app_->session.session_state.with([](const core::DurableSessionState& s) { return s.touched_files; });
  // A key stored as the tool gave it is written back as a project path text.
  touched["./b.txt"] = touched.at("b.txt");
  touched["./b.txt"].len = 99;
  const std::vector<core::StateDelta> deltas = resnapshot_touched_files(project(), touched);
  EXPECT_EQ(deltas, (std::vector<core::StateDelta>{
                        core::StateDelta{core::StateDelta::FileTouched{"b.txt", observe_project_file(project(), "b.txt")}},
                        core::StateDelta{core::StateDelta::FileTouched{"a.txt", {}}},
                        core::StateDelta{core::StateDelta::FileTouched{"c.txt", observe_project_file(project(), "c.txt")}}}));
}

}  // namespace
}  // namespace ow::daemon::system_reminders::touched_files_test
