#include "updater/update_seq.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/test_temp_dir.hpp"
#include "updater/feed_fixture.hpp"
#include "updater/lock.hpp"

namespace ow::updater {
namespace {

namespace fs = std::filesystem;
using testing::write_all_to;

TEST(SequenceFloor, Rows) {
  struct Row {
    std::optional<std::string> seq_file;
    std::optional<std::string> check_file;
    std::optional<std::uint64_t> floor;   // empty: Malformed
    std::string message;
  };
  const std::vector<Row> rows = {
      {std::nullopt, std::nullopt, 0, ""},
      {"42\n", std::nullopt, 42, ""},
      {" +7 ", std::nullopt, 7, ""},
      {"-1", std::nullopt, std::nullopt, "invalid digit found in string"},
      {"abc", std::nullopt, std::nullopt, "invalid digit found in string"},
      {"", std::nullopt, std::nullopt, "cannot parse integer from empty string"},
      {"18446744073709551616", std::nullopt, std::nullopt, "number too large to fit in target type"},
      {"42", R"({"schema_version":1,"highest_seq":100})", 100, ""},
      {"420", R"({"highest_seq":100})", 420, ""},
      {std::nullopt, R"({"highest_seq":null})", 0, ""},
      {"3", "not json", 3, ""},
      {"3", R"({"highest_seq":"9"})", 3, ""},
  };
  for (const auto& row : rows) {
    base::TempDir root;
    fs::create_directories(root / "update");
    if (row.seq_file) write_all_to(root / "update" / "update.seq", *row.seq_file);
    if (row.check_file) write_all_to(root / "update_check.json", *row.check_file);
    auto got = read_state(root.path());
    if (row.floor) {
      ASSERT_TRUE(got.has_value()) << row.seq_file.value_or("-") << ": " << got.error().display();
      EXPECT_EQ(*got, *row.floor) << row.seq_file.value_or("-");
      continue;
    }
    ASSERT_FALSE(got.has_value()) << *row.seq_file;
    EXPECT_EQ(got.error().display(), "malformed anti-rollback sequence state at " +
                                         (root / "update" / "update.seq").string() + ": " + row.message +
                                         "; remove or repair the file and retry the update");
    // A malformed file blocks every write and stays as it was.
    EXPECT_EQ(write_state(root.path(), 5).error().kind, SeqStateError::Kind::Malformed);
    EXPECT_EQ(testing::read_all(root / "update" / "update.seq"), *row.seq_file);
  }
}

TEST(SequenceFloor, WritesNeverLower) {
  base::TempDir root;
  write_all_to(root / "update_check.json", R"({"highest_seq":100})");
  EXPECT_EQ(write_state(root.path(), 50).value(), 100u);
  const fs::path file = root / "update" / "update.seq";
  EXPECT_EQ(testing::read_all(file), "100");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(write_state(root.path(), 120).value(), 120u);
  EXPECT_EQ(write_state(root.path(), 7).value(), 120u);
  EXPECT_EQ(testing::read_all(file), "120");
}

TEST(UpdateLock, FileRules) {
  base::TempDir dir;
  const fs::path path = dir / "deep" / "update.lock";
  {
    write_all_to(dir / "existing.lock", "kept");
    ::chmod((dir / "existing.lock").c_str(), 0644);
    auto lock = UpdateLock::acquire(dir / "existing.lock");
    ASSERT_TRUE(lock.has_value()) << lock.error().display();
    struct stat st{};
    ASSERT_EQ(::stat((dir / "existing.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(testing::read_all(dir / "existing.lock"), "kept");
  }
  fs::create_symlink(dir / "elsewhere", dir / "link.lock");
  auto linked = UpdateLock::acquire(dir / "link.lock");
  ASSERT_FALSE(linked.has_value());
  EXPECT_TRUE(linked.error().display().starts_with("update lock error: ")) << linked.error().display();
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));

  // A second lock in this process waits for the first like another process would.
  auto first = UpdateLock::acquire(path);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  std::atomic<bool> second_held{false};
  std::thread second([&] {
    auto lock = UpdateLock::acquire(path);
    second_held = lock.has_value();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(second_held.load());
  { auto release = std::move(*first); }
  second.join();
  EXPECT_TRUE(second_held.load());
  EXPECT_TRUE(fs::exists(path));
}

}  // namespace
}  // namespace ow::updater
