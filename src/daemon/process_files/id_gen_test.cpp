#include "daemon/process_files/id_gen.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/test_other_user.hpp"
#include "daemon/process_files/path_helpers.hpp"
#include "session_history/testing.hpp"

namespace ow::daemon::id_gen {
namespace {

namespace fs = std::filesystem;
using session_history::testing::spit;
using session_history::testing::TempDir;

constexpr base::Timestamp kNow{1'780'000'000, 0};

// The twenty candidates a generator seeded with `seed` offers at kNow, in order.
std::vector<std::string> candidates(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> out;
  (void)core::SessionId::generate_with(kNow, rng, [&](std::string_view c) {
    out.emplace_back(c);
    return true;
  });
  return out;
}

std::expected<core::SessionId, SessionIdMintError> mint(const fs::path& sessions, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  return generate_session_id_exclusive(sessions, kNow, rng);
}

TEST(SessionIdMinting, ClaimsTheFirstFreeCandidate) {
  const auto names = candidates(7);
  ASSERT_EQ(names.size(), 20u);
  struct Row {
    const char* name;
    std::size_t taken;        // the first `taken` candidates exist already
    bool v1_only = false;     // ... in the v1 layout only
    std::string expected;     // a candidate, or the error text
  };
  const Row rows[] = {
      {"empty directory", 0, false, names[0]},
      {"one-word candidates taken", 10, false, names[10]},
      {"taken in the v1 layout only", 1, true, names[1]},
      {"every candidate taken", 20, false, "exhausted 20 session ID candidates"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const fs::path sessions = dir / "sessions";
    for (std::size_t i = 0; i < row.taken; ++i)
      fs::create_directories((row.v1_only ? dir / "sessions-v1" : sessions) / names[i]);
    auto minted = mint(sessions, 7);
    const std::string got = minted ? minted->as_str() : minted.error().display();
    EXPECT_EQ(got, row.expected);
    if (minted) {
      EXPECT_TRUE(fs::is_directory(sessions / got));
    }
    if (row.v1_only) {
      EXPECT_FALSE(fs::exists(sessions / names[0]));
    }
  }
}

TEST(SessionIdMinting, StopsAtTheFirstFailure) {
  TempDir dir;
  spit(dir / "file", "x");
  auto not_a_dir = mint(dir / "file", 7);
  ASSERT_FALSE(not_a_dir);
  EXPECT_EQ(not_a_dir.error().display(), "session ID allocation I/O failed: Not a directory (os error 20)");

  if (!base::can_run_as_unprivileged()) GTEST_SKIP() << "needs root to act as another user";
  // A root-owned sessions directory: its mode cannot be set to 0700, so no candidate is tried.
  const fs::path sessions = dir / "sessions";
  fs::create_directories(sessions);
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(sessions.c_str(), 0777);
  auto seen = base::run_as_unprivileged([&] {
    auto minted = mint(sessions, 7);
    return minted ? minted->as_str() : minted.error().display();
  });
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, "session ID allocation I/O failed: Operation not permitted (os error 1)");
  EXPECT_TRUE(fs::is_empty(sessions));
}

TEST(SessionIdMinting, RacingMintersNeverShareAnIdentifier) {
  TempDir dir;
  const fs::path sessions = dir / "sessions";
  std::vector<std::thread> threads;
  std::vector<std::string> got(8);
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Same seed everywhere: every minter tries the same names in the same order.
    threads.emplace_back([&, i] { got[i] = mint(sessions, 11).value().as_str(); });
  }
  for (auto& t : threads) t.join();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
}

TEST(PathHelpers, OverridesAndCanonicalProjectPaths) {
  EXPECT_EQ(path_helpers::resolve_sessions_dir(fs::path("rel/sessions")).value(), fs::path("rel/sessions"));
  EXPECT_EQ(path_helpers::resolve_log_dir(fs::path("logs")).value(), fs::path("logs"));
  TempDir dir;
  fs::create_directories(dir / "project");
  fs::create_directory_symlink(dir / "project", dir / "link");
  EXPECT_EQ(path_helpers::canonicalize_project_path(dir / "link" / ".").value(), fs::canonical(dir / "project"));
  auto missing = path_helpers::canonicalize_project_path(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().error_number, ENOENT);
}

TEST(PathHelpers, DefaultsNeedADataRoot) {
  const char* names[] = {"OSTRAWIND_DATA_PATH", "XDG_DATA_HOME", "HOME"};
  std::vector<std::optional<std::string>> saved;
  for (const char* n : names) {
    const char* v = std::getenv(n);
    saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    ::unsetenv(n);
  }
  EXPECT_FALSE(path_helpers::resolve_sessions_dir(std::nullopt));
  EXPECT_FALSE(path_helpers::resolve_log_dir(std::nullopt));
  ::setenv("OSTRAWIND_DATA_PATH", "/data", 1);
  EXPECT_EQ(path_helpers::resolve_sessions_dir(std::nullopt).value(), fs::path("/data/sessions"));
  EXPECT_EQ(path_helpers::resolve_log_dir(std::nullopt).value(), fs::path("/data/logs"));
  for (std::size_t i = 0; i < saved.size(); ++i) {
    if (saved[i]) {
      ::setenv(names[i], saved[i]->c_str(), 1);
    } else {
      ::unsetenv(names[i]);
    }
  }
}

}  // namespace
}  // namespace ow::daemon::id_gen
