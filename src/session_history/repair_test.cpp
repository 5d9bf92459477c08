#include <gtest/gtest.h>

#include <thread>

#include "core/ids/session_record.hpp"
#include "proc/child.hpp"
#include "proc/start_token.hpp"
#include "session_history/migration_testing.hpp"
#include "session_history/lock.hpp"
#include "session_history/reader.hpp"
#include "session_history/repair.hpp"

namespace ow::session_history::repair_test {
namespace {

namespace fs = std::filesystem;
using namespace testing;

struct Store {
  TempDir dir;
  SessionStoreRoots roots = SessionStoreRoots::from_legacy_dir(dir / "sessions");
  const core::SessionId& id = migration_session_id();
  fs::path v1() const { return roots.v1_session(id); }
  fs::path log() const { return v1() / "log.jsonl"; }
  std::vector<fs::path> artifacts() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(v1()))
      if (e.path().filename().string().starts_with("log.jsonl.")) out.push_back(e.path());
    return out;
  }
};

std::string lines_with_indexes(const fs::path& dir, std::initializer_list<std::uint64_t> indexes) {
  std::string out;
  std::size_t n = 0;
  for (std::uint64_t index : indexes) out += v1_line(dir, index, user_message("m" + std::to_string(n++)));
  return out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

TEST(Repair, RenumbersAnOrderCorruptLogKeepingEveryOtherByte) {
  Store s;
  fs::create_directories(s.v1());
  const std::string third = v1_line(s.v1(), 1, user_message("m2"));
  // Member order and spacing of a hand-edited line survive.
  const std::string spaced = "{ \"index\" : 1 ,\"lineage\":" + third.substr(third.find("\"lineage\":") + 10);
  const std::string before = v1_line(s.v1(), 0, user_message("m0")) + v1_line(s.v1(), 1, user_message("m1")) + "\n" +
                             spaced + v1_line(s.v1(), 2, non_public_message("/clear"));
  write_v1_session(s.roots, s.id, before);
  auto repaired = repair_v1_order_corrupt_log(s.roots, s.id);
  ASSERT_TRUE(repaired) << repaired.error().display();
  ASSERT_TRUE(repaired->backup);
  EXPECT_EQ(slurp(*repaired->backup), before);
  EXPECT_EQ(mode_of(*repaired->backup), 0600u);
  EXPECT_EQ(repaired->backup->parent_path(), s.v1());
  EXPECT_TRUE(repaired->backup->filename().string().starts_with("log.jsonl.corrupt-"));

  const std::vector<std::string> old_lines = lines_of(before);
  const std::vector<std::string> new_lines = lines_of(slurp(s.log()));
  ASSERT_EQ(new_lines.size(), old_lines.size());
  EXPECT_EQ(new_lines[0], old_lines[0]);
  EXPECT_EQ(new_lines[1], old_lines[1]);
  EXPECT_EQ(new_lines[2], "");   // the blank line stays and takes no position
  // Index and raw index of the third record both become 2; nothing else moves.
  EXPECT_EQ(new_lines[3], replace_all(replace_all(old_lines[3], "\"index\" : 1 ", "\"index\" : 2 "),
                                      "\"raw_index\":1", "\"raw_index\":2"));
  // The non-public record changes its index only.
  EXPECT_EQ(new_lines[4], replace_all(old_lines[4], "{\"index\":2,", "{\"index\":3,"));
  EXPECT_NE(old_lines[4].find("\"state\":\"non_public\""), std::string::npos);

  auto strict = read_v1_history(s.log());
  ASSERT_TRUE(strict);
  ASSERT_EQ(strict->records.size(), 4u);
  for (std::uint64_t i = 0; i < 4; ++i) EXPECT_EQ(strict->records[i].index, i);

  // Run again: already valid, no new artifact.
  const auto artifacts = s.artifacts().size();
  auto again = repair_v1_order_corrupt_log(s.roots, s.id);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->backup);
  EXPECT_EQ(s.artifacts().size(), artifacts);
}

TEST(Repair, RefusalsAndValidLogs) {
  const auto late = rl::Timestamp{1700000100, 0};
  const auto early = rl::Timestamp{1700000000, 0};
  const struct {
    const char* name;
    std::function<std::string(const fs::path&)> log;
    std::string expected;   // "already valid" or the error text
  } cases[] = {
      {"valid", [](const fs::path& d) { return lines_with_indexes(d, {0, 1, 2}); }, "already valid"},
      {"gaps are valid", [](const fs::path& d) { return lines_with_indexes(d, {0, 5, 9}); }, "already valid"},
      {"empty", [](const fs::path&) { return std::string(); }, "already valid"},
      {"no final line feed",
       [](const fs::path& d) {
         std::string t = lines_with_indexes(d, {0, 0});
         t.pop_back();
         return t;
       },
       "repair refused a torn final history line"},
      {"negative index",
       [](const fs::path& d) {
         return lines_with_indexes(d, {0}) + replace_all(v1_line(d, 1, user_message("x")), "{\"index\":1", "{\"index\":-1");
       },
       "repair refused malformed history record at line 2"},
      {"index as a string",
       [](const fs::path& d) {
         return lines_with_indexes(d, {0}) +
                replace_all(v1_line(d, 1, user_message("x")), "{\"index\":1", "{\"index\":\"1\"");
       },
       "repair refused malformed history record at line 2"},
      {"not a record", [](const fs::path& d) { return lines_with_indexes(d, {0}) + "\n{}\n"; },
       "repair refused malformed history record at line 3"},
      {"invalid UTF-8", [](const fs::path& d) { return lines_with_indexes(d, {0}) + "\xff\n"; },
       "repair refused malformed history record at line 1"},
      {"decreasing commit time",
       [&](const fs::path& d) {
         return v1_line(d, 0, user_message("a"), late) + v1_line(d, 0, user_message("b"), early);
       },
       "repair refused decreasing committed_at at line 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    fs::create_directories(s.v1());
    const std::string text = c.log(s.v1());
    write_v1_session(s.roots, s.id, text);
    auto result = repair_v1_order_corrupt_log(s.roots, s.id);
    EXPECT_EQ(result ? (result->backup ? "repaired" : "already valid") : result.error().display(), c.expected);
    EXPECT_EQ(slurp(s.log()), text);
    EXPECT_TRUE(s.artifacts().empty());
  }
}

TEST(Repair, NothingToRepair) {
  Store s;
  auto none = repair_v1_order_corrupt_log(s.roots, s.id);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().as<SessionHistoryError::NoRepairableHistory>());
  fs::create_directories(s.v1());
  none = repair_v1_order_corrupt_log(s.roots, s.id);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().as<SessionHistoryError::NoRepairableHistory>());
}

TEST(Repair, ArtifactNamesAreNeverReused) {
  TempDir dir;
  EXPECT_EQ(*unique_artifact_path(dir.path(), "log.jsonl.corrupt-x"), dir / "log.jsonl.corrupt-x");
  spit(dir / "log.jsonl.corrupt-x", "");
  EXPECT_EQ(*unique_artifact_path(dir.path(), "log.jsonl.corrupt-x"), dir / "log.jsonl.corrupt-x-1");
  spit(dir / "log.jsonl.corrupt-x-1", "");
  EXPECT_EQ(*unique_artifact_path(dir.path(), "log.jsonl.corrupt-x"), dir / "log.jsonl.corrupt-x-2");

  EXPECT_EQ(repair_backup_name(rl::Timestamp{1800000000, 0}), "log.jsonl.corrupt-20270115T080000Z");
  EXPECT_EQ(repair_backup_name(rl::Timestamp{1800000000, 120000000}), "log.jsonl.corrupt-20270115T080000.120Z");
  EXPECT_EQ(repair_backup_name(rl::Timestamp{1800000000, 1}), "log.jsonl.corrupt-20270115T080000.000000001Z");
}

OwnershipProbe real_probe() {
  return [](std::uint32_t pid, std::optional<std::uint64_t> token) -> std::expected<bool, std::string> {
    auto alive = proc::is_alive_and_matches(static_cast<pid_t>(pid), token);
    if (!alive) return std::unexpected(alive.error().display());
    return *alive;
  };
}

void write_record(const Store& s, std::uint32_t pid, std::optional<std::uint64_t> token,
                  const core::SessionId* id = nullptr) {
  core::SessionRecord record;
  record.session_id = id ? *id : s.id;
  record.pid = pid;
  record.process_start_token = token;
  spit(s.v1() / "record.json", rl::to_json(record));
}

TEST(Repair, OwnershipIsCheckedUnderTheLock) {
  Store s;
  fs::create_directories(s.v1());
  const std::string corrupt = lines_with_indexes(s.v1(), {0, 1, 1, 2});
  write_v1_session(s.roots, s.id, corrupt);

  auto child = proc::spawn({.program = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(child) << child.error().display();
  const auto pid = static_cast<std::uint32_t>(child->id());
  const std::uint64_t token = *proc::process_start_token(child->id());
  write_record(s, pid, token);
  auto refused = repair_v1_order_corrupt_log_with_lock(s.roots, s.id, real_probe());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "session is owned by a live daemon (pid " + std::to_string(pid) + ")");
  EXPECT_EQ(slurp(s.log()), corrupt);

  {
    auto held = SessionStorageLock::try_acquire(s.roots.lock_path(s.id));
    ASSERT_TRUE(held);
    auto busy = repair_v1_order_corrupt_log_with_lock(s.roots, s.id, real_probe());
    ASSERT_FALSE(busy);
    EXPECT_TRUE(busy.error().as<SessionHistoryError::LockHeld>());
  }

  const core::SessionId other = *core::SessionId::parse("0k3a9z-other");
  write_record(s, pid, std::nullopt, &other);
  auto foreign = repair_v1_order_corrupt_log_with_lock(s.roots, s.id, real_probe());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().display(),
            "could not verify session ownership (record.json names a different session); resolve ownership manually "
            "before repairing");

  spit(s.v1() / "record.json", "{");
  auto malformed = repair_v1_order_corrupt_log_with_lock(s.roots, s.id, real_probe());
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(malformed.error().display().starts_with("could not verify session ownership (record.json is malformed: "));

  write_record(s, pid, std::nullopt);
  auto unverified = repair_v1_order_corrupt_log_with_lock(
      s.roots, s.id, [](std::uint32_t, std::optional<std::uint64_t>) -> std::expected<bool, std::string> {
        return std::unexpected("could not verify process 7 identity: denied");
      });
  ASSERT_FALSE(unverified);
  EXPECT_EQ(unverified.error().display(),
            "could not verify session ownership (could not verify process 7 identity: denied); resolve ownership "
            "manually before repairing");

  // Once the daemon is gone the repair goes ahead.
  (void)child->signal(SIGKILL);
  while (true) {
    auto done = child->try_wait();
    if (!done || *done) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  write_record(s, pid, token);
  auto repaired = repair_v1_order_corrupt_log_with_lock(s.roots, s.id, real_probe());
  ASSERT_TRUE(repaired) << repaired.error().display();
  EXPECT_TRUE(repaired->backup);
  EXPECT_EQ(slurp(s.log()), lines_with_indexes(s.v1(), {0, 1, 2, 3}));
}

}  // namespace
}  // namespace ow::session_history::repair_test
