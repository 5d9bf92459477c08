#include "daemon/process_files/session_store.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "daemon/history/path_registry.hpp"
#include "daemon/process_files/legacy_migration.hpp"
#include "daemon/process_files/registry.hpp"
#include "proc/start_token.hpp"
#include "session_history/testing.hpp"

namespace ow::daemon::session_store::session_store_test {
namespace {

namespace fs = std::filesystem;
using session_history::SessionLocation;
using session_history::testing::TempDir;

const core::SessionId kId = *core::SessionId::parse("0k3a9z-amber");
const core::SessionId kOther = *core::SessionId::parse("0k3a9z-birch");
constexpr base::Timestamp kNow{1'780'000'000, 0};

// Prepared into the v1 tree when `expected` is empty, else refused with that text.
void expect_prepared(const Result<MigrationOutcome>& prepared, const std::string& expected) {
  if (expected.empty()) {
    ASSERT_TRUE(prepared) << prepared.error().display();
    EXPECT_EQ(*prepared, MigrationOutcome{MigrationOutcome::AlreadyV1{}});
  } else {
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().display(), expected);
  }
}

core::SessionRecord record_of(std::uint32_t pid, std::optional<std::uint64_t> token) {
  core::SessionRecord r;
  r.session_id = kId;
  r.pid = pid;
  r.process_start_token = token;
  return r;
}

// What a storage handle in a separate process gets when it asks for `id`.
std::string acquire_in_child(const fs::path& sessions, const core::SessionId& id) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    auto got = SessionStorage(sessions).acquire_ownership(id);
    const std::string text = got ? "acquired" : got.error().display();
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return text;
}

TEST(SessionStorage, OneHandleOwnsOneSession) {
  TempDir dir;
  const fs::path sessions = dir / "sessions";
  const SessionStorage storage(sessions);
  ASSERT_TRUE(storage.acquire_ownership(kId));
  EXPECT_TRUE(storage.acquire_ownership(kId));  // twice is harmless
  const SessionStorage copy = storage;           // copies share the slot
  EXPECT_TRUE(copy.acquire_ownership(kId));
  EXPECT_EQ(storage.acquire_ownership(kOther).error().display(),
            "session storage error: session storage handle already owns a different session");
  // The lock belongs to the open file: a second handle, in this process or another, is refused.
  EXPECT_EQ(SessionStorage(sessions).acquire_ownership(kId).error().display(),
            "session storage is already owned by another daemon");
  EXPECT_EQ(acquire_in_child(sessions, kId), "session storage is already owned by another daemon");
  storage.release_ownership();
  EXPECT_EQ(acquire_in_child(sessions, kId), "acquired");
  EXPECT_TRUE(SessionStorage(sessions).acquire_ownership(kId));
}

TEST(SessionStorage, ResolvesListsCreatesAndReaps) {
  TempDir dir;
  const fs::path sessions = dir / "sessions";
  const SessionStorage storage(sessions);
  fs::create_directories(storage.roots().v1_session(kId));  // no format.json yet
  EXPECT_EQ(storage.resolve_dir(kId), storage.roots().legacy_session(kId));

  ASSERT_TRUE(storage.create_new_session(kOther, kNow));
  EXPECT_EQ(storage.locate(kOther), SessionLocation::V1);
  EXPECT_EQ(storage.resolve_dir(kOther), storage.roots().v1_session(kOther));
  EXPECT_EQ(resolve_session_dir(sessions, kOther), storage.roots().v1_session(kOther));
  fs::create_directories(storage.roots().legacy_session(kOther));
  fs::create_directories(storage.roots().legacy_session(kId));
  std::vector<std::string> listed;
  for (const auto& id : storage.list_all_sessions()) listed.push_back(id.as_str());
  EXPECT_EQ(listed, (std::vector<std::string>{"0k3a9z-amber", "0k3a9z-birch"}));  // each once

  storage.release_ownership();
  ASSERT_TRUE(storage.reap_session(kOther));
  EXPECT_EQ(storage.locate(kOther), SessionLocation::Missing);
}

TEST(SessionStorage, DetailTexts) {
  TempDir dir;
  const SessionStorage storage(dir / "sessions");
  EXPECT_EQ(storage.session_live_detail(kId, 42),
            "session 0k3a9z-amber is owned by a live daemon (pid 42); use `ostrawind attach 0k3a9z-amber`");
  const std::string without = storage.conflicting_trees_detail(kId);
  EXPECT_EQ(without, "Both session trees exist: " + storage.roots().legacy_session(kId).string() + " and " +
                         storage.roots().v1_session(kId).string() +
                         ". This resolution attempt deleted neither tree. Move the tree that should not be resumed "
                         "out of the sessions directory, then resume the session again.");
  fs::create_directories(storage.roots().backup_dir(kId));
  EXPECT_NE(storage.conflicting_trees_detail(kId).find(" The original legacy tree is retained at " +
                                                        storage.roots().backup_dir(kId).string() + ". Move "),
            std::string::npos);
}

TEST(SessionStorage, PrepareForRuntimeRefusesALiveOwner) {
  const auto own_token = *proc::process_start_token(::getpid());
  const auto self = static_cast<std::uint32_t>(::getpid());
  const struct {
    const char* name;
    std::optional<core::SessionRecord> record;
    std::string expected;  // empty: prepared
  } rows[] = {
      {"no record", std::nullopt, ""},
      {"live owner", record_of(self, own_token), "session 0k3a9z-amber is owned by a live daemon (pid " +
                                                     std::to_string(self) + ")"},
      {"pid reused by another process", record_of(self, own_token + 1), ""},
      {"dead owner", record_of(0, std::nullopt), ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const fs::path sessions = dir / "sessions";
    const SessionStorage storage(sessions);
    ASSERT_TRUE(storage.roots().create_v1_session(kId, kNow));
    if (row.record) {
      ASSERT_TRUE(registry::write_atomic(sessions, *row.record));
    }
    expect_prepared(storage.prepare_for_runtime(kId, core::CredentialInventory{}, kNow), row.expected);
  }
}

TEST(SessionStorage, PrepareForRuntimeWaitsForNoWriterOfItsOwn) {
  TempDir dir;
  const fs::path sessions = dir / "sessions";
  const SessionStorage storage(sessions);
  ASSERT_TRUE(storage.roots().create_v1_session(kId, kNow));
  const fs::path log = storage.roots().v1_session(kId) / "log.jsonl";
  auto writer = history::HistoryPathLease::writer(log);
  ASSERT_TRUE(writer);
  auto refused = storage.prepare_for_runtime(kId, core::CredentialInventory{}, kNow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "session storage error: blocking task failure: history storage repair rejected while a live writer exists: " +
                                           writer->path().string());
}

// Every migration behind prepare_for_runtime keeps these promises.
class MigrationContract : public ::testing::TestWithParam<std::shared_ptr<SessionMigration>> {};

TEST_P(MigrationContract, SessionsOutsideTheLegacyTree) {
  const struct {
    const char* name;
    bool legacy;
    bool v1;
    std::string expected;  // empty: already in the v1 tree
  } rows[] = {
      {"v1 only", false, true, ""},
      {"neither tree", false, false, "session history unavailable"},
      {"both trees", true, true, "conflicting session trees"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const SessionStorage storage(dir / "sessions", GetParam());
    if (row.legacy) {
      fs::create_directories(storage.roots().legacy_session(kId));
      session_history::testing::spit(storage.roots().legacy_session(kId) / "log.jsonl", "");
    }
    if (row.v1) {
      ASSERT_TRUE(storage.roots().create_v1_session(kId, kNow));
    }
    expect_prepared(storage.prepare_for_runtime(kId, core::CredentialInventory{}, kNow), row.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(StandIn, MigrationContract,
                         ::testing::Values(std::make_shared<LegacyRefusingMigration>()));
INSTANTIATE_TEST_SUITE_P(Real, MigrationContract, ::testing::Values(std::make_shared<LegacyMigration>()));

TEST(LegacyRefusingMigration, RefusesALegacyOnlySession) {
  TempDir dir;
  const SessionStorage storage(dir / "sessions", std::make_shared<LegacyRefusingMigration>());
  fs::create_directories(storage.roots().legacy_session(kId));
  auto refused = storage.prepare_for_runtime(kId, core::CredentialInventory{}, kNow);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().as<SessionStorageError::Storage>());
  EXPECT_EQ(refused.error().display(),
            "session storage error: invalid migration state: session 0k3a9z-amber is stored in the legacy layout, "
            "which this build cannot migrate");
  EXPECT_TRUE(fs::is_directory(storage.roots().legacy_session(kId)));  // left as it was
}

}  // namespace
}  // namespace ow::daemon::session_store::session_store_test
