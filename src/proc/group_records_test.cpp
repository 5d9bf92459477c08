#include "proc/group_records.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

namespace ow::proc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<StatIds> ids_of(pid_t pid) {
  std::ifstream in(fs::path("/proc") / std::to_string(pid) / "stat");
  std::string text;
  if (!in || !std::getline(in, text)) return std::nullopt;
  if (const auto close = text.rfind(')'); close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'Z')
    return std::nullopt;   // a zombie has ended
  return parse_stat_ids(text);
}

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1500 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

// What a daemon's stdio server looks like after a crash: a group leader (`sh`, then `sleep` in
// its place) that left a child of its own in the group, in a session the test process is not
// in. The intermediate process plays the daemon: it leads the session, parents the group, and
// exits when `release` is called.
class Owner {
 public:
  Owner() {
    int down[2], up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) std::abort();
    mid_ = ::fork();
    if (mid_ == 0) {
      ::close(down[1]);
      ::close(up[0]);
      ::setsid();
      const pid_t leader = ::fork();
      if (leader == 0) {
        ::setpgid(0, 0);
        ::execl("/bin/sh", "sh", "-c", "sleep 300 & exec sleep 300", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      (void)::write(up[1], &leader, sizeof leader);
      char byte;
      (void)::read(down[0], &byte, 1);   // until released
      ::_exit(0);
    }
    ::close(down[0]);
    ::close(up[1]);
    release_fd_ = down[1];
    (void)::read(up[0], &leader_, sizeof leader_);
    ::close(up[0]);
  }
  ~Owner() {
    release();
    for (pid_t pid : members()) ::kill(pid, SIGKILL);
  }
  pid_t leader() const { return leader_; }
  // The live members of the leader's group, once both are there.
  std::vector<pid_t> members() const {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const auto ids = ids_of(std::stoi(name));
      if (ids && ids->pgrp == leader_) out.push_back(std::stoi(name));
    }
    return out;
  }
  void release() {
    if (release_fd_ < 0) return;
    ::close(release_fd_);
    release_fd_ = -1;
    ::waitpid(mid_, nullptr, 0);
  }

 private:
  pid_t mid_ = -1;
  pid_t leader_ = -1;
  int release_fd_ = -1;
};

class GroupRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ow-group-records-XXXXXX";
    dir_ = fs::path(::mkdtemp(tmpl)) / std::string(kGroupRecordsDirName);
  }
  void TearDown() override { fs::remove_all(dir_.parent_path()); }
  fs::path dir_;
};

TEST_F(GroupRecordsTest, AnOrphanedGroupIsEndedAndAParentedOneLeftAlone) {
  Owner owner;
  ASSERT_TRUE(eventually([&] { return owner.members().size() == 2; })) << "the leader's child did not start";
  auto record = GroupRecord::write(dir_, owner.leader());
  ASSERT_TRUE(record) << record.error();
  const fs::path file = record->path();
  EXPECT_EQ(file, dir_ / std::to_string(owner.leader()));

  // The owner still runs: its group is its own business.
  GroupSweep sweep = end_recorded_groups(dir_);
  EXPECT_EQ(sweep.left, 1u);
  EXPECT_EQ(sweep.ended, 0u);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(owner.members().size(), 2u);

  // The owner dies without a word: the group is orphaned and ended, leader and child alike.
  const std::vector<pid_t> members = owner.members();
  owner.release();   // the kernel hands the leader to init (or a subreaper) as the owner exits
  sweep = end_recorded_groups(dir_);
  EXPECT_EQ(sweep.ended, 1u);
  EXPECT_EQ(sweep.removed, 1u);
  EXPECT_FALSE(fs::exists(file));
  for (pid_t pid : members) EXPECT_TRUE(eventually([&] { return !ids_of(pid); })) << pid << " outlived the sweep";
  record->forget();   // the file is gone already; forgetting it again is fine
}

// Records that do not name a live group of their session are only removed: a group id taken
// again by somebody else's group is never signalled.
TEST_F(GroupRecordsTest, StaleAndUnreadableRecordsAreRemovedWithoutSignals) {
  Owner owner;
  ASSERT_TRUE(eventually([&] { return owner.members().size() == 2; }));
  owner.release();   // orphaned, but recorded under another session below
  fs::create_directories(dir_);
  struct Row {
    std::string name, content;
  };
  const std::vector<Row> rows = {
      {std::to_string(owner.leader()), "1\n"},   // the id now lives in another session
      {"999999999", "1\n"},                      // no such group
      {"not-a-pid", "1\n"},
      {"12345", "garbage"},
  };
  for (const Row& row : rows) std::ofstream(dir_ / row.name) << row.content;
  const GroupSweep sweep = end_recorded_groups(dir_);
  EXPECT_EQ(sweep.ended, 0u);
  EXPECT_EQ(sweep.removed, rows.size());
  EXPECT_TRUE(fs::is_empty(dir_));
  EXPECT_EQ(owner.members().size(), 2u) << "a group the records do not describe was signalled";
  EXPECT_EQ(end_recorded_groups(dir_ / "missing").removed, 0u);
}

TEST_F(GroupRecordsTest, ADroppedRecordRemovesItsFile) {
  fs::path file;
  {
    auto record = GroupRecord::write(dir_, ::getpid());
    ASSERT_TRUE(record) << record.error();
    file = record->path();
    std::string session;
    std::ifstream(file) >> session;
    EXPECT_EQ(session, std::to_string(::getsid(0)));
    GroupRecord moved = std::move(*record);
    EXPECT_TRUE(fs::exists(file)) << "a move keeps the file";
  }
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(GroupRecord::write(dir_, 999999999)) << "no record for a process that is not there";
}

TEST(StatIds, ParsesTheFieldsAfterTheName) {
  EXPECT_EQ(parse_stat_ids("42 (a) b) S 7 42 5 0 -1").value().pgrp, 42);
  const auto ids = parse_stat_ids("42 (sleep) S 1 40 30 0");
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->ppid, 1);
  EXPECT_EQ(ids->session, 30);
  EXPECT_FALSE(parse_stat_ids("42 (x) S 1"));
  EXPECT_FALSE(parse_stat_ids("no parenthesis"));
}

}  // namespace
}  // namespace ow::proc
