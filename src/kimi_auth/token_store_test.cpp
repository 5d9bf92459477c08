// The Kimi Code token store on real files in a data root of the test's own: the file's exact
// form, the strict read, the private modes, the refusals of symbolic links, a failed write
// keeping the old file, and the profile lock held by another process.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "account_files/testing/account_fixtures.hpp"
#include "core/ids/directories.hpp"
#include "kimi_auth/token_store.hpp"

namespace ow::kimi_auth {
namespace {

namespace fs = std::filesystem;
using account_testing::ScopedDataRoot;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void spit(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

mode_t mode_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

KimiTokenRecord sample() {
  KimiTokenRecord record;
  record.version = 1;
  record.issuer = "https://auth.kimi.invalid/";
  record.client_id = "client-1";
  record.access_token = "access-1";
  record.access_token_expires_at = base::Timestamp{1'700'003'600, 0};
  record.refresh_token = "refresh-1";
  record.scope = "kimi-code";
  record.token_type = "Bearer";
  record.last_refresh = base::Timestamp{1'700'000'000, 0};
  return record;
}

TEST(KimiTokenStore, WritesNineKeysPrettyWithNullsAndPrivateModes) {
  ScopedDataRoot root;
  KimiTokenRecord record = sample();
  record.scope.reset();
  ASSERT_TRUE(write("work", record));
  const fs::path file = root.kimi_dir() / "work.json";
  EXPECT_EQ(slurp(file),
            "{\n"
            "  \"version\": 1,\n"
            "  \"issuer\": \"https://auth.kimi.invalid/\",\n"
            "  \"client_id\": \"client-1\",\n"
            "  \"access_token\": \"access-1\",\n"
            "  \"access_token_expires_at\": \"2023-11-14T23:13:20Z\",\n"
            "  \"refresh_token\": \"refresh-1\",\n"
            "  \"scope\": null,\n"
            "  \"token_type\": \"Bearer\",\n"
            "  \"last_refresh\": \"2023-11-14T22:13:20Z\"\n"
            "}");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(root.kimi_dir()), 0700u);
  EXPECT_FALSE(fs::exists(root.kimi_dir() / "work.json.tmp"));
  auto back = read("work");
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, record);
}

TEST(KimiTokenStore, TimestampsRoundTripWithTheDigitsTheyNeedAndOffsetsBecomeZulu) {
  ScopedDataRoot root;
  struct Row {
    std::uint32_t nanos;
    std::string_view written;
  };
  for (const Row& row : {Row{0, "2023-11-14T22:13:20Z"}, Row{500'000'000, "2023-11-14T22:13:20.500Z"},
                         Row{123'456'000, "2023-11-14T22:13:20.123456Z"}, Row{123'456'789, "2023-11-14T22:13:20.123456789Z"}}) {
    KimiTokenRecord record = sample();
    record.last_refresh = base::Timestamp{1'700'000'000, row.nanos};
    ASSERT_TRUE(write("work", record));
    const std::string text = slurp(root.kimi_dir() / "work.json");
    EXPECT_NE(text.find(std::string("\"last_refresh\": \"").append(row.written) + "\""), std::string::npos) << text;
    auto back = read("work");
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, record);
  }
  // Any offset reads, and the next write is in UTC.
  std::string text = slurp(root.kimi_dir() / "work.json");
  const auto at = text.find("\"last_refresh\": \"");
  text.replace(at, text.find('}', at) - at, "\"last_refresh\": \"2023-11-15T00:13:20+02:00\"\n");
  spit(root.kimi_dir() / "work.json", text);
  auto shifted = read("work");
  ASSERT_TRUE(shifted && *shifted) << (shifted ? "" : shifted.error().display());
  EXPECT_EQ((*shifted)->last_refresh, (base::Timestamp{1'700'000'000, 0}));
}

TEST(KimiTokenStore, StrictReadRefusesAndLeavesTheFileAlone) {
  ScopedDataRoot root;
  ASSERT_TRUE(write("work", sample()));
  const fs::path file = root.kimi_dir() / "work.json";
  const std::string good = slurp(file);
  auto without = [&](std::string_view key) {
    std::string text = good;
    const auto at = text.find("  \"" + std::string(key) + "\"");
    text.erase(at, text.find('\n', at) + 1 - at);
    if (text.ends_with(",\n}")) text.replace(text.size() - 3, 3, "\n}");
    return text;
  };
  struct Row {
    std::string name;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"unknown key", "{\"extra\": 1," + good.substr(1)},
      {"duplicate key", "{\"version\": 1," + good.substr(1)},
      {"missing token_type", without("token_type")},
      {"missing last_refresh", without("last_refresh")},
      {"wrong type", std::string(good).replace(good.find("\"version\": 1"), 12, "\"version\": \"1\"")},
      {"negative version", std::string(good).replace(good.find("\"version\": 1"), 12, "\"version\": -1")},
      {"bad timestamp", std::string(good).replace(good.find("2023-11-14T22"), 13, "2023-13-14T22")},
      {"not json", "{"},
  };
  for (const Row& row : rows) {
    spit(file, row.text);
    auto got = read("work");
    ASSERT_FALSE(got) << row.name;
    EXPECT_TRUE(got.error().display().starts_with("token store json error: ")) << row.name << ": " << got.error().display();
    EXPECT_EQ(slurp(file), row.text) << row.name;
  }
  // Optional keys may be missing.
  spit(file, without("scope"));
  auto no_scope = read("work");
  ASSERT_TRUE(no_scope && *no_scope);
  EXPECT_FALSE((*no_scope)->scope);
}

TEST(KimiTokenStore, NeverWrittenReadsNothingAndLeavesDirectoryAndLock) {
  ScopedDataRoot root;
  auto got = read("work");
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_EQ(mode_of(root.kimi_dir()), 0700u);
  EXPECT_EQ(fs::file_size(root.kimi_dir() / "work.lock"), 0u);
  EXPECT_EQ(mode_of(root.kimi_dir() / "work.lock"), 0600u);
  ASSERT_TRUE(remove("work"));
  ASSERT_TRUE(write("work", sample()));
  ASSERT_TRUE(remove("work"));
  ASSERT_TRUE(remove("work"));
  EXPECT_FALSE(fs::exists(root.kimi_dir() / "work.json"));
  EXPECT_TRUE(fs::exists(root.kimi_dir() / "work.lock"));
}

TEST(KimiTokenStore, StaysInTheDataRootWhateverTheAuthOverride) {
  ScopedDataRoot root;
  core::set_auth_dir_override(root.root() / "elsewhere");
  const bool written = write("work", sample()).has_value();
  ASSERT_TRUE(written);
  EXPECT_TRUE(fs::exists(root.kimi_dir() / "work.json"));
  EXPECT_FALSE(fs::exists(root.root() / "elsewhere"));
}

TEST(KimiTokenStore, SymbolicLinksAtTokenTemporaryAndLockNamesAreRefused) {
  ScopedDataRoot root;
  ASSERT_TRUE(write("seed", sample()));   // makes the directory
  const fs::path dir = root.kimi_dir();
  const fs::path target = root.root() / "target.json";
  spit(target, "planted");
  struct Row {
    std::string profile;
    std::string link_name;
    bool on_read;   // read fails (else write)
  };
  for (const Row& row : {Row{"a", "a.json", true}, Row{"b", "b.json.tmp", false}, Row{"c", "c.lock", true}}) {
    fs::create_symlink(target, dir / row.link_name);
    if (row.on_read) {
      auto got = read(row.profile);
      ASSERT_FALSE(got) << row.link_name;
      EXPECT_NE(got.error().display().find("i/o error"), std::string::npos) << got.error().display();
    } else {
      auto put = write(row.profile, sample());
      ASSERT_FALSE(put) << row.link_name;
      EXPECT_NE(put.error().display().find("token store i/o error"), std::string::npos) << put.error().display();
    }
    EXPECT_EQ(slurp(target), "planted") << row.link_name;
  }
}

TEST(KimiTokenStore, ReusedTemporaryEndsPrivateAndAReadOnlyDirectoryKeepsTheOldFile) {
  ScopedDataRoot root;
  ASSERT_TRUE(write("work", sample()));
  const fs::path dir = root.kimi_dir();
  spit(dir / "work.json.tmp", "left by a crash");
  ::chmod((dir / "work.json.tmp").c_str(), 0644);
  KimiTokenRecord second = sample();
  second.access_token = "access-2";
  // The temporary is created under the caller's umask: even a permissive one ends 0600.
  const mode_t old_mask = ::umask(0);
  const bool wrote = write("work", second).has_value();
  ::umask(old_mask);
  ASSERT_TRUE(wrote);
  EXPECT_EQ(mode_of(dir / "work.json"), 0600u);

  const std::string before = slurp(dir / "work.json");
  KimiTokenRecord third = sample();
  third.access_token = "access-3";
  // The write sets its own directory back to 0700, so a read-only directory stops a write only
  // when another user owns it: a child that gave root up writes into root's directory.
  if (::geteuid() != 0) GTEST_SKIP() << "needs a directory owned by another user";
  for (const fs::path& p : {root.root(), root.data_root(), root.data_root() / "auth"}) ::chmod(p.c_str(), 0755);
  ::chmod((dir / "work.lock").c_str(), 0666);   // the lock is taken before the write is refused
  ::chmod(dir.c_str(), 0555);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    auto put = write("work", third);
    ::_exit(!put && put.error().display().starts_with("token store i/o error: ") ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ::chmod(dir.c_str(), 0700);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(slurp(dir / "work.json"), before);
}

TEST(KimiTokenStore, ALockHeldByAnotherProcessPastTheWaitTimesOut) {
  ScopedDataRoot root;
  ASSERT_TRUE(read("work"));   // makes the directory and the lock file
  const fs::path lock = root.kimi_dir() / "work.lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(lock.c_str(), O_RDWR);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    ::sleep(11);
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  auto got = read("work");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "profile lock error: timed out acquiring profile lock for work");
  // Nothing was left held: the next read goes through at once.
  EXPECT_TRUE(read("work"));
}

TEST(KimiTokenStore, ASecondThreadWaitsForTheFirstHolder) {
  ScopedDataRoot root;
  std::atomic<bool> inside{false};
  std::atomic<int> order{0};
  int first_done = 0, second_done = 0;
  std::thread holder([&] {
    (void)with_profile_lock_with_timing("work", [&](LockedStore& store) {
      inside = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      first_done = ++order;
      return store.write(sample());
    });
  });
  while (!inside) std::this_thread::yield();
  auto got = with_profile_lock_with_timing("work", [&](LockedStore& store) {
    second_done = ++order;
    return store.read();
  });
  holder.join();
  ASSERT_TRUE(got && *got);
  EXPECT_LT(first_done, second_done);
  // The same thread asking again while it holds the lock fails after the wait.
  auto nested = with_profile_lock_with_timing("work", [](LockedStore&) {
    return lock_profile("work", LockTiming{std::chrono::milliseconds(200), std::chrono::milliseconds(50)}).has_value();
  });
  ASSERT_TRUE(nested);
  EXPECT_FALSE(*nested);
}

}  // namespace
}  // namespace ow::kimi_auth
