#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/log/log.hpp"
#include "daemon/history/append.hpp"
#include "daemon/history/tx_testing.hpp"
#include "daemon/history/usage_sibling.hpp"
#include "session_history/reader.hpp"

namespace ow::daemon::history {
namespace {

namespace fs = std::filesystem;
using namespace testing;

class AppendTest : public V1SessionTest {
 protected:
  std::vector<std::uint64_t> indexes() const {
    auto read = session_history::read_v1_history(log_path(dir_));
    EXPECT_TRUE(read.has_value()) << read.error().display();
    std::vector<std::uint64_t> out;
    for (const auto& r : read->records) out.push_back(r.index);
    return out;
  }
};

TEST_F(AppendTest, RecordIndexesFollowTheMessageCount) {
  struct Case {
    std::string what;
    std::size_t batch;   // 0: the single append
    std::uint64_t count;
    std::vector<std::uint64_t> indexes;
  };
  const std::vector<Case> cases = {
      {"single, count 0", 0, 0, {0}},
      {"single, count 5", 0, 5, {4}},
      {"batch of 3, count 10", 3, 10, {7, 8, 9}},
      {"batch of 3, count 2", 3, 2, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    fs::remove(log_path(dir_));
    Result<void> r;
    if (c.batch == 0) {
      r = append_message_with_turn_history(dir_, user_message("one"), std::nullopt, {}, c.count, test_capture());
    } else {
      std::vector<core::Message> batch(c.batch, user_message("m"));
      r = append_messages_batch_with_turn_history(dir_, batch, std::nullopt, {}, c.count, test_capture());
    }
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().display();
    EXPECT_EQ(indexes(), c.indexes) << c.what;
  }
}

TEST_F(AppendTest, RecordsCarryTheCapture) {
  ASSERT_TRUE(append_messages_batch_with_turn_history(dir_, std::vector{user_message("key sk-test-secret-value-0001")},
                                                      std::nullopt, {}, 1, test_capture()));
  const std::string line = slurp(log_path(dir_));
  EXPECT_NE(line.find(R"("attribution":{"facet":"build","model":"model-x","provenance":"captured","secret_coverage":"current_inventory"})"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("[ostrawind-redacted]"), std::string::npos) << "public text scrubbed";
  EXPECT_NE(line.find(R"("lineage":"AAAAAAAAAAAAAAAAAAAAAA")"), std::string::npos);
}

TEST_F(AppendTest, EmptyBatchTouchesNothing) {
  const fs::path absent = tmp_ / "never";
  ASSERT_TRUE(append_messages_batch_with_turn_history(absent, {}, usage::UsageSnapshot{5, 1}, {}, 0, test_capture()));
  EXPECT_FALSE(fs::exists(absent));
  spit(usage_sibling_path(dir_), "keep");
  ASSERT_TRUE(append_messages_batch_with_turn_history(dir_, {}, usage::UsageSnapshot{5, 1}, {}, 0, test_capture()));
  EXPECT_EQ(slurp(usage_sibling_path(dir_)), "keep");
}

TEST_F(AppendTest, V1NeedsACaptureLegacyDoesNot) {
  ASSERT_TRUE(append_message_with_turn_history(dir_, user_message("first"), std::nullopt, {}, 1, test_capture()));
  const std::string before = slurp(log_path(dir_));
  auto refused = append_message_with_turn_history(dir_, user_message("second"), std::nullopt, {}, 2, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "blocking task failure: v1-format session write requires a capture context; refusing to write a raw "
            "Message into an envelope log");
  EXPECT_EQ(slurp(log_path(dir_)), before);

  set_session_capture_provider([] { return std::optional<SessionCapture>(test_capture()); });
  ASSERT_TRUE(append_message_with_turn_history(dir_, user_message("second"), std::nullopt, {}, 2, std::nullopt));
  EXPECT_EQ(indexes(), (std::vector<std::uint64_t>{0, 1}));

  const fs::path legacy = tmp_ / "sessions" / "0k3a9z-birch";
  set_session_capture_provider({});
  ASSERT_TRUE(append_message_with_turn_history(legacy, user_message("bare"), std::nullopt, {}, 1, std::nullopt));
  EXPECT_EQ(slurp(log_path(legacy)), rl::to_json(user_message("bare")) + "\n");
}

TEST_F(AppendTest, PathAppendsNumberFromTheLinesInTheFile) {
  const fs::path sub = dir_ / "subagent-a.jsonl";
  ASSERT_TRUE(append_messages_to_path_with_capture(sub, std::vector(12, user_message("x")), test_capture()));
  ASSERT_TRUE(append_messages_to_path_with_capture(sub, std::vector{user_message("y")}, test_capture()));
  auto read = session_history::read_v1_history(sub);
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->records.size(), 13u);
  EXPECT_EQ(read->records.back().index, 12u);

  struct Case {
    std::string what;
    fs::path log;
    std::optional<SessionCapture> capture;
    bool v1;
  };
  fs::create_directories(dir_ / "nested");
  const std::vector<Case> cases = {
      {"beside format.json with a capture", dir_ / "subagent-b.jsonl", test_capture(), true},
      {"one level down with a capture", dir_ / "nested" / "subagent-c.jsonl", test_capture(), true},
      {"beside format.json without a capture", dir_ / "subagent-d.jsonl", std::nullopt, false},
      {"no manifest around", tmp_ / "loose" / "subagent-e.jsonl", test_capture(), false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(append_messages_to_path_with_capture(c.log, std::vector{user_message("z")}, c.capture)) << c.what;
    EXPECT_EQ(detect_path_format(c.log), c.v1) << c.what;
  }
}

TEST_F(AppendTest, UsageSideFileFailureOnlyWarns) {
  base::log::Capture logs;
  fs::create_directory(usage_sibling_path(dir_));   // a directory cannot be replaced by a file
  const usage::UsageSnapshot usage{10, 2};
  ASSERT_TRUE(append_message_with_turn_history(dir_, user_message("a"), usage, {}, 1, test_capture()));
  ASSERT_TRUE(append_messages_batch_with_turn_history(dir_, std::vector{user_message("b")}, usage, {}, 2, test_capture()));
  EXPECT_EQ(indexes(), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(logs.lines_with_message("failed to update usage sibling; log entry is durable, usage cache invalidated").size(), 1u);
  EXPECT_EQ(logs.lines_with_message("failed to update usage sibling; log entries are durable, usage cache invalidated").size(),
            1u);
}

// The side file's temporary copy is written before the log is synced, so its bytes travel
// with the log's; it is renamed only after the log's sync, and nothing else is synced: one disk
// round trip per append.
TEST_F(AppendTest, AnAppendWithUsageSyncsOnlyTheLog) {
  const usage::UsageSnapshot usage{10, 2};
  ASSERT_TRUE(append_message_with_turn_history(dir_, user_message("a"), usage, {}, 1, test_capture()));
  FaultyFileSystem seam;
  base::ScopedFileSystem installed(seam);
  ASSERT_TRUE(append_messages_batch_with_turn_history(dir_, std::vector{user_message("b"), user_message("c")},
                                                      usage::UsageSnapshot{30, 4}, {}, 3, test_capture()));
  const std::string log = log_path(dir_).string();
  const std::string side = usage_sibling_path(dir_).string();
  std::vector<std::string> steps;   // the calls that order the two files
  for (const std::string& call : seam.calls()) {
    const bool temp = call.find("/.log.jsonl.usage.") != std::string::npos;
    if (call == "write " + log) steps.push_back("write log");
    else if (call == "fsync " + log) steps.push_back("fsync log");
    else if (temp && call.starts_with("write ")) steps.push_back("write temp");
    else if (call == "rename " + side) steps.push_back("rename");
    else if (call.starts_with("fsync ")) steps.push_back(call);
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"write log", "write temp", "fsync log", "rename"}));
  EXPECT_EQ(indexes(), (std::vector<std::uint64_t>{0, 1, 2}));
  auto cached = load_usage_sibling_with_history(dir_, 3);
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->usage, (usage::UsageSnapshot{30, 4}));
  EXPECT_EQ(mode_of(usage_sibling_path(dir_)), 0600u);
}

// A child forked from a process that has appended before appends with the side file too (the
// side file once had a sync thread of the parent's that a child must not wait for).
TEST_F(AppendTest, AForkedChildStillWritesTheSideFile) {
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer cannot start threads in the child of a multi-threaded fork.
  GTEST_SKIP() << "fork with threads under the thread sanitizer";
#endif
  ASSERT_TRUE(append_message_with_turn_history(dir_, user_message("a"), usage::UsageSnapshot{10, 2}, {}, 1, test_capture()));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool ok = append_message_with_turn_history(dir_, user_message("b"), usage::UsageSnapshot{20, 3}, {}, 2,
                                                     test_capture())
                        .has_value();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  pid_t done = 0;
  for (int waited = 0; waited < 2000 && done == 0; ++waited) {
    done = ::waitpid(child, &status, WNOHANG);
    if (done == 0) ::usleep(10'000);
  }
  if (done == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the forked child's append did not finish";
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(indexes(), (std::vector<std::uint64_t>{0, 1}));
  auto cached = load_usage_sibling_with_history(dir_, 2);
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->usage, (usage::UsageSnapshot{20, 3}));
}

// A log append that fails leaves the old side file and no temporary copy.
TEST_F(AppendTest, AFailedLogSyncKeepsTheOldSideFile) {
  ASSERT_TRUE(append_message_with_turn_history(dir_, user_message("a"), usage::UsageSnapshot{10, 2}, {}, 1, test_capture()));
  const std::string before = slurp(usage_sibling_path(dir_));
  FaultyFileSystem seam({{FsOp::fsync, "/log.jsonl", 1, EIO}});
  {
    base::ScopedFileSystem installed(seam);
    EXPECT_FALSE(append_message_with_turn_history(dir_, user_message("b"), usage::UsageSnapshot{30, 4}, {}, 2,
                                                  test_capture()));
  }
  EXPECT_EQ(slurp(usage_sibling_path(dir_)), before);
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << "temporary file left: " << e.path();
}

TEST_F(AppendTest, AttachmentFailureAppendsNothing) {
  ASSERT_TRUE(append_message_with_turn_history(dir_, user_message("a"), std::nullopt, {}, 1, test_capture()));
  const std::string before = slurp(log_path(dir_));
  spit(dir_ / "attachments", "not a directory");
  auto r = append_messages_batch_with_turn_history(dir_, std::vector{user_message("b"), image_message("p.png", {1, 2})},
                                                   std::nullopt, {}, 3, test_capture());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().display().starts_with("history attachment capture failed at " + (dir_ / "attachments").string()))
      << r.error().display();
  EXPECT_EQ(slurp(log_path(dir_)), before);
}

TEST_F(AppendTest, OnlyTheCreatingAppendSyncsTheDirectory) {
  FaultyFileSystem seam;
  base::ScopedFileSystem installed(seam);
  ASSERT_TRUE(append_message_with_turn_history(dir_, user_message("a"), std::nullopt, {}, 1, test_capture()));
  const std::vector<std::string> creating = seam.calls();
  seam.clear_calls();
  ASSERT_TRUE(append_message_with_turn_history(dir_, user_message("b"), std::nullopt, {}, 2, test_capture()));
  const std::vector<std::string> later = seam.calls();
  const std::string log = log_path(dir_).string();
  EXPECT_EQ(creating, (std::vector<std::string>{"open " + log, "write " + log, "fsync " + log, "close " + log,
                                                 "open " + dir_.string(), "fsync " + dir_.string(),
                                                 "close " + dir_.string()}));
  EXPECT_EQ(later, (std::vector<std::string>{"open " + log, "write " + log, "fsync " + log, "close " + log}));
}

TEST_F(AppendTest, WriteAndSyncFailuresAreIoErrors) {
  struct Case {
    std::string what;
    FsFault fault;
  };
  const std::vector<Case> cases = {
      {"short write then a full disk", {FsOp::write, "log.jsonl", 1, ENOSPC, true}},
      {"sync fails", {FsOp::fsync, "log.jsonl", 1, EIO}},
      {"open fails", {FsOp::open, "log.jsonl", 1, EACCES}},
  };
  for (const auto& c : cases) {
    FaultyFileSystem seam({c.fault});
    base::ScopedFileSystem installed(seam);
    auto r = append_message_with_turn_history(dir_, user_message("a"), std::nullopt, {}, 1, test_capture());
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_TRUE(r.error().display().starts_with("history I/O error at " + log_path(dir_).string() + ": ")) << c.what;
  }
}

// A link planted at the log path is refused, not followed: the append must not write elsewhere.
TEST_F(AppendTest, ALinkAtTheLogPathIsNotFollowed) {
  const fs::path elsewhere = dir_.parent_path() / "elsewhere.jsonl";
  fs::create_symlink(elsewhere, log_path(dir_));
  auto r = append_message_with_turn_history(dir_, user_message("a"), std::nullopt, {}, 1, test_capture());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().display().starts_with("history I/O error at " + log_path(dir_).string() + ": "))
      << r.error().display();
  EXPECT_FALSE(fs::exists(elsewhere));
}

}  // namespace
}  // namespace ow::daemon::history
