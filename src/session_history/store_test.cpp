#include <gtest/gtest.h>

#include "session_history/store.hpp"
#include "session_history/testing.hpp"

namespace ow::session_history {
namespace {

namespace fs = std::filesystem;
using namespace testing;

const core::SessionId kId = *core::SessionId::parse("0k3a9z-amber");

TEST(StoreRoots, DerivedFromTheLegacyRoot) {
  struct Case {
    fs::path legacy;
    fs::path v1;
    fs::path migration;
  };
  const std::vector<Case> cases = {
      {"/data/sessions", "/data/sessions-v1", "/data/sessions-migration"},
      {"/data/sessions/", "/data/sessions-v1", "/data/sessions-migration"},
      {"/", "./sessions-v1", "./sessions-migration"},
      {"sessions", "sessions-v1", "sessions-migration"},
      {"/data/x/..", "/data/x/sessions-v1", "/data/x/sessions-migration"},
  };
  for (const auto& c : cases) {
    const auto roots = SessionStoreRoots::from_legacy_dir(c.legacy);
    EXPECT_EQ(roots.legacy_dir(), c.legacy);
    EXPECT_EQ(roots.v1_dir(), c.v1) << c.legacy;
    EXPECT_EQ(roots.migration_dir(), c.migration) << c.legacy;
  }
  const auto roots = SessionStoreRoots::from_legacy_dir("/d/sessions");
  EXPECT_EQ(roots.lock_path(kId), "/d/sessions-migration/0k3a9z-amber/storage.lock");
  EXPECT_EQ(roots.journal_path(kId), "/d/sessions-migration/0k3a9z-amber/journal.json");
  EXPECT_EQ(roots.staging_dir(kId), "/d/sessions-migration/0k3a9z-amber/staging");
  EXPECT_EQ(roots.backup_dir(kId), "/d/sessions-migration/0k3a9z-amber/legacy-backup");
  EXPECT_EQ(roots.recreated_stub_dir(kId), "/d/sessions-migration/0k3a9z-amber/recreated-stub");
}

TEST(StoreRoots, LocatesSessions) {
  struct Case {
    std::string what;
    bool legacy_dir;
    bool v1_dir;
    bool manifest;
    SessionLocation expected;
  };
  const std::vector<Case> cases = {
      {"nothing", false, false, false, SessionLocation::Missing},
      {"legacy only", true, false, false, SessionLocation::Legacy},
      {"v1 with manifest", false, true, true, SessionLocation::V1},
      {"both", true, true, true, SessionLocation::Conflict},
      {"v1 without manifest beside legacy", true, true, false, SessionLocation::Legacy},
      {"v1 without manifest alone", false, true, false, SessionLocation::Missing},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto roots = SessionStoreRoots::from_legacy_dir(dir / "sessions");
    if (c.legacy_dir) fs::create_directories(roots.legacy_session(kId));
    if (c.v1_dir) fs::create_directories(roots.v1_session(kId));
    if (c.manifest) spit(roots.v1_session(kId) / "format.json", "{}");
    EXPECT_EQ(roots.locate(kId), c.expected) << c.what;
    EXPECT_EQ(roots.v1_session_if_manifest(kId), c.manifest ? roots.v1_session(kId) : roots.legacy_session(kId))
        << c.what;
  }
}

TEST(StoreRoots, ListingSkipsWhatIsNotASessionAndSorts) {
  TempDir dir;
  const auto roots = SessionStoreRoots::from_legacy_dir(dir / "sessions");
  EXPECT_TRUE(roots.list_legacy_sessions().empty()) << "a missing root lists nothing";
  for (const char* name : {"0k3a9z-zebra", "0k3a9z-amber", "not-a-session", "0k3a9z-bad\xff"})
    fs::create_directories(roots.legacy_dir() / name);
  spit(roots.legacy_dir() / "0k3a9z-cedar", "a file named like a session");
  std::vector<std::string> names;
  for (const auto& id : roots.list_legacy_sessions()) names.push_back(id.as_str());
  EXPECT_EQ(names, (std::vector<std::string>{"0k3a9z-amber", "0k3a9z-zebra"}));
}

TEST(StoreRoots, CreatesAndCleansUpSessions) {
  TempDir dir;
  const auto roots = SessionStoreRoots::from_legacy_dir(dir / "sessions");
  auto created = roots.create_v1_session(kId, {1700000000, 0});
  ASSERT_TRUE(created.has_value()) << created.error().display();
  EXPECT_EQ(*created, roots.v1_session(kId));
  EXPECT_EQ(mode_of(*created), 0700u);
  EXPECT_EQ(roots.locate(kId), SessionLocation::V1);

  auto again = roots.create_v1_session(kId, {1700000000, 0});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().display(),
            "invalid migration state: v1 session root already exists: " + roots.v1_session(kId).string());

  fs::create_directories(roots.legacy_session(kId));
  fs::create_directories(roots.staging_dir(kId) / "deep");
  spit(roots.journal_path(kId), "{}");
  spit(roots.lock_path(kId), "1\n");
  fs::create_symlink(dir / "elsewhere", roots.migration_session(kId) / "link");
  ASSERT_TRUE(roots.cleanup_session_namespaces(kId));
  EXPECT_FALSE(fs::exists(roots.v1_session(kId)));
  EXPECT_FALSE(fs::exists(roots.legacy_session(kId)));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(roots.migration_session(kId))) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"storage.lock"});

  fs::remove(roots.lock_path(kId));
  ASSERT_TRUE(roots.cleanup_session_namespaces(kId));
  EXPECT_FALSE(fs::exists(roots.migration_session(kId)));
}

TEST(StoreRoots, ResolvesRepairRoots) {
  TempDir dir;
  const fs::path x = dir.path();
  auto v1_session_under = [&](const fs::path& root) {
    fs::create_directories(root / kId.as_str());
    spit(root / kId.as_str() / "format.json", "{}");
  };
  v1_session_under(x / "sessions-v1");
  v1_session_under(x / "lonely-v1");
  v1_session_under(x / "-v1");
  v1_session_under(x / "archive");
  fs::create_directories(x / "sessions");
  fs::create_directories(x / "sessions-migration");

  auto legacy = SessionStoreRoots::resolve_for_repair(x / "sessions", kId);
  ASSERT_TRUE(legacy.has_value());
  EXPECT_EQ(*legacy, SessionStoreRoots::from_legacy_dir(x / "sessions"));

  auto canonical = SessionStoreRoots::resolve_for_repair(x / "sessions-v1", kId);
  ASSERT_TRUE(canonical.has_value());
  EXPECT_EQ(*canonical, SessionStoreRoots(x / "sessions", x / "sessions-v1", x / "sessions-migration"));

  struct Case {
    fs::path dir;
    std::string text;
  };
  const std::vector<Case> refusals = {
      {x / "lonely-v1",
       "the supplied v1 sessions directory " + (x / "lonely-v1").string() +
           " is not at its canonical location: no sibling legacy root " + (x / "lonely").string() +
           " and migration sibling " + (x / "lonely-migration").string() +
           " pair with it; repair works only at the canonical location, so this moved copy cannot be repaired where "
           "it is \u2014 move it back beside its siblings or pass the legacy sessions root"},
      {x / "-v1", "the supplied v1 sessions directory " + (x / "-v1").string() + " has a degenerate `-v1` basename"},
      {x / "archive", "the supplied directory " + (x / "archive").string() +
                          " holds v1 session data but is not named like a canonical v1 root (`<name>-v1`), so its "
                          "legacy root and migration sibling cannot be derived"},
  };
  for (const auto& c : refusals) {
    auto r = SessionStoreRoots::resolve_for_repair(c.dir, kId);
    ASSERT_FALSE(r.has_value()) << c.dir;
    EXPECT_EQ(r.error().display(), c.text);
  }
}

}  // namespace
}  // namespace ow::session_history
