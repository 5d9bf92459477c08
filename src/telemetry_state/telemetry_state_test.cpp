// The telemetry state file on real files, modes and processes: what ensure_or_resolve and
// lookup create, accept and refuse, and that nothing they refuse is ever rewritten.
#include "telemetry_state/telemetry_state.hpp"

#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "base/test_other_user.hpp"
#include "base/test_temp_dir.hpp"

namespace ow::telemetry_state {
namespace {
namespace fs = std::filesystem;
using Kind = TelemetryStateError::Kind;

std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void spit(const fs::path& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

const std::regex kLowerV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

TEST(TelemetryState, NoDataRootIsCreatedPrivateWithOneFreshIdentifier) {
  base::TempDir tmp;
  const fs::path root = tmp.path() / "a" / "b" / "ostrawind";
  auto first = ensure_or_resolve_in(root);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_TRUE(std::regex_match(first->installation_id, kLowerV4)) << first->installation_id;
  EXPECT_EQ(first->version, 1u);
  EXPECT_FALSE(first->notices);
  for (const fs::path& dir : {tmp.path() / "a", tmp.path() / "a" / "b", root}) EXPECT_EQ(mode_of(dir), 0700u) << dir;
  EXPECT_EQ(mode_of(root / "telemetry-state.json"), 0600u);
  EXPECT_EQ(mode_of(root / "telemetry-state.lock"), 0600u);
  EXPECT_EQ(slurp(root / "telemetry-state.json"),
            "{\n  \"version\": 1,\n  \"installation_id\": \"" + first->installation_id + "\"\n}");
  auto second = ensure_or_resolve_in(root);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->installation_id, first->installation_id);
  auto looked = lookup_in(root);
  ASSERT_TRUE(looked);
  EXPECT_EQ(looked->installation_id, first->installation_id);
  // Only the state and the lock: no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 2);
}

TEST(TelemetryState, AnOpenDataRootIsTightenedByBothEntryPoints) {
  for (bool ensure : {true, false}) {
    base::TempDir tmp;
    const fs::path root = tmp.path() / "data";
    fs::create_directory(root);
    ::chmod(root.c_str(), 0755);
    if (!ensure) spit(root / "telemetry-state.json", R"({"version":1,"installation_id":"6b1d6a4e-5c0f-4a8e-9b1d-2f3e4a5b6c7d"})");
    auto state = ensure ? ensure_or_resolve_in(root) : lookup_in(root);
    ASSERT_TRUE(state) << state.error().display();
    EXPECT_EQ(mode_of(root), 0700u);
  }
}

// Files the reader refuses, each left exactly as it was.
TEST(TelemetryState, RefusedFilesAreNeverRewritten) {
  struct Row {
    std::string name;
    std::string content;      // empty with `make` set: something other than a file
    mode_t mode;
    Kind kind;
    std::string text;         // the whole display, or its beginning when `prefix`
    bool prefix = false;
    int make = 0;             // 1: a symbolic link, 2: a directory
  };
  const std::string v4 = "6b1d6a4e-5c0f-4a8e-9b1d-2f3e4a5b6c7d";
  const std::vector<Row> rows = {
      {"mode 0644", R"({"version":1,"installation_id":")" + v4 + "\"}", 0644, Kind::FileMode,
       "telemetry state file mode is not 0600 (got 0o100644): telemetry-state.json"},
      {"symbolic link", "", 0600, Kind::Symlink, "telemetry state file is a symlink: telemetry-state.json", false, 1},
      {"directory", "", 0600, Kind::Symlink, "telemetry state file is a symlink: telemetry-state.json", false, 2},
      {"upper case", R"({"version":1,"installation_id":"6B1D6A4E-5C0F-4A8E-9B1D-2F3E4A5B6C7D"})", 0600,
       Kind::ContentValidation,
       "telemetry state content validation failed: installation_id is not in canonical form: expected " + v4, true},
      {"no hyphens", R"({"version":1,"installation_id":"6b1d6a4e5c0f4a8e9b1d2f3e4a5b6c7d"})", 0600,
       Kind::ContentValidation,
       "telemetry state content validation failed: installation_id is not in canonical form: expected ", true},
      {"version 1 uuid", R"({"version":1,"installation_id":"6b1d6a4e-5c0f-1a8e-9b1d-2f3e4a5b6c7d"})", 0600,
       Kind::UuidNotV4, "telemetry state uuid is not version 4: 6b1d6a4e-5c0f-1a8e-9b1d-2f3e4a5b6c7d"},
      {"version 2", R"({"version":2,"installation_id":")" + v4 + "\"}", 0600, Kind::VersionMismatch,
       "telemetry state file version mismatch: expected 1, got 2"},
      {"not a uuid", R"({"version":1,"installation_id":"nope"})", 0600, Kind::ContentValidation,
       "telemetry state content validation failed: ", true},
      {"invalid json", "{\"version\": 1,", 0600, Kind::Serialization, "telemetry state serialization error: ", true},
      {"missing id", R"({"version":1})", 0600, Kind::Serialization,
       "telemetry state serialization error: missing field `installation_id`", true},
      {"key twice", R"({"version":1,"version":1,"installation_id":")" + v4 + "\"}", 0600, Kind::Serialization,
       "telemetry state serialization error: duplicate field `version`", true},
  };
  for (const Row& row : rows) {
    for (bool ensure : {true, false}) {
      SCOPED_TRACE(row.name + (ensure ? " (ensure)" : " (lookup)"));
      base::TempDir tmp;
      const fs::path root = tmp.path();
      const fs::path file = root / "telemetry-state.json";
      if (row.make == 1) {
        spit(root / "elsewhere.json", R"({"version":1,"installation_id":")" + v4 + "\"}");
        fs::create_symlink(root / "elsewhere.json", file);
      } else if (row.make == 2) {
        fs::create_directory(file);
      } else {
        spit(file, row.content, row.mode);
      }
      auto state = ensure ? ensure_or_resolve_in(root) : lookup_in(root);
      ASSERT_FALSE(state);
      EXPECT_EQ(state.error().kind, row.kind) << state.error().display();
      if (row.prefix) {
        EXPECT_TRUE(state.error().display().starts_with(row.text)) << state.error().display();
      } else {
        EXPECT_EQ(state.error().display(), row.text);
      }
      if (row.make == 0) {
        EXPECT_EQ(slurp(file), row.content);
        EXPECT_EQ(mode_of(file), row.mode);
      } else if (row.make == 1) {
        EXPECT_TRUE(fs::is_symlink(file));
      }
    }
  }
}

TEST(TelemetryState, UnknownKeysAndNoticesAreAccepted) {
  base::TempDir tmp;
  const std::string text = R"({"version":1,"installation_id":"6b1d6a4e-5c0f-4a8e-9b1d-2f3e4a5b6c7d",)"
                           R"("later":true,"notices":{"shown":{"a":"b"}}})";
  spit(tmp.path() / "telemetry-state.json", text);
  auto state = ensure_or_resolve_in(tmp.path());
  ASSERT_TRUE(state) << state.error().display();
  ASSERT_TRUE(state->notices);
  EXPECT_EQ(state->notices->shown.at("a"), "b");
  EXPECT_EQ(slurp(tmp.path() / "telemetry-state.json"), text);
}

TEST(TelemetryState, LookupCreatesNothing) {
  base::TempDir tmp;
  for (const fs::path& root : {tmp.path() / "missing" / "ostrawind", tmp.path()}) {
    auto state = lookup_in(root);
    ASSERT_FALSE(state);
    EXPECT_TRUE(state.error().is_not_found()) << state.error().display();
    EXPECT_EQ(state.error().display(), "telemetry state i/o error: No such file or directory (os error 2)");
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "missing"));
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(TelemetryState, ADataRootOfAnotherUserIsRefused) {
  if (!base::can_run_as_unprivileged()) GTEST_SKIP() << "needs root to act as another user";
  base::TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  const fs::path root = tmp.path() / "data";
  fs::create_directory(root);
  ::chmod(root.c_str(), 0755);
  const auto seen = base::run_as_unprivileged([&] {
    auto state = ensure_or_resolve_in(root);
    return state ? std::string("ok") : state.error().display();
  });
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, "telemetry state file owner uid (0) does not match effective uid (65534)");
  EXPECT_EQ(mode_of(root), 0755u);   // not ours: left alone
  EXPECT_FALSE(fs::exists(root / "telemetry-state.json"));
}

TEST(TelemetryState, ALockHeldLongerThanTenSecondsTimesOut) {
  base::TempDir tmp;
  ASSERT_TRUE(ensure_or_resolve_in(tmp.path()));
  fs::remove(tmp.path() / "telemetry-state.json");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open((tmp.path() / "telemetry-state.lock").c_str(), O_RDWR);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    (void)::write(ready[1], "x", 1);
    ::sleep(11);
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  auto state = ensure_or_resolve_in(tmp.path());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().kind, Kind::LockTimeout);
  EXPECT_EQ(state.error().display(), "telemetry state advisory lock timeout");
  EXPECT_FALSE(fs::exists(tmp.path() / "telemetry-state.json"));
}

TEST(TelemetryState, ProcessesStartingTogetherEndWithOneIdentifier) {
  base::TempDir tmp;
  const fs::path root = tmp.path() / "shared";
  std::vector<pid_t> children;
  std::vector<int> reads;
  for (int i = 0; i < 6; ++i) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto state = ensure_or_resolve_in(root);
      const std::string id = state ? state->installation_id : "error";
      (void)::write(out[1], id.data(), id.size());
      ::_exit(0);
    }
    ::close(out[1]);
    children.push_back(child);
    reads.push_back(out[0]);
  }
  std::set<std::string> ids;
  for (std::size_t i = 0; i < children.size(); ++i) {
    char buffer[64] = {};
    const ssize_t n = ::read(reads[i], buffer, sizeof buffer);
    ids.insert(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0));
    ::close(reads[i]);
    ::waitpid(children[i], nullptr, 0);
  }
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_TRUE(std::regex_match(*ids.begin(), kLowerV4));
}

}  // namespace
}  // namespace ow::telemetry_state
