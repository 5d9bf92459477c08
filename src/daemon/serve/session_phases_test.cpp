// The storage gate of a fresh session over real session trees, one row per layout it can meet.
#include "daemon/serve/session_phases.hpp"

#include <gtest/gtest.h>

#include "session_history/store.hpp"
#include "session_history/testing.hpp"

namespace ow::daemon::serve {
namespace {

namespace fs = std::filesystem;
using session_history::testing::spit;
using session_history::testing::TempDir;

const core::SessionId& sid() {
  static const core::SessionId id = *core::SessionId::parse("0k3a9z-amber");
  return id;
}

StartupContext context_for(const fs::path& sessions) {
  EarlyStartup early;
  early.options.sessions_dir = sessions;
  early.options.args.session_id = sid();
  return StartupContext(std::move(early));
}

TEST(SessionStorageGate, FreshSessionLayouts) {
  const std::string refused = "config resolution: fresh session 0k3a9z-amber unexpectedly has pre-existing "
                              "legacy/conflicting storage";
  const struct {
    const char* what;
    bool v1;
    bool legacy;
    bool legacy_log;
    std::string error;   // empty: the gate passes and a v1 session is in place
  } rows[] = {
      {"v1 only", true, false, false, ""},
      {"neither", false, false, false, ""},
      {"legacy only, no log", false, true, false, ""},
      {"legacy only, with log", false, true, true, refused},
      {"both, no legacy log", true, true, false, ""},
      {"both, with legacy log", true, true, true, refused},
  };
  for (const auto& row : rows) {
    TempDir dir;
    const fs::path sessions = dir / "sessions";
    const auto roots = session_history::SessionStoreRoots::from_legacy_dir(sessions);
    if (row.v1) {
      ASSERT_TRUE(roots.create_v1_session(sid(), {1700000000, 0}));
    }
    if (row.legacy) fs::create_directories(roots.legacy_session(sid()));
    if (row.legacy_log) spit(roots.legacy_session(sid()) / "log.jsonl", "{}\n");
    StartupContext ctx = context_for(sessions);
    auto passed = session_storage_gate(ctx);
    if (!row.error.empty()) {
      ASSERT_FALSE(passed) << row.what;
      EXPECT_EQ(passed.error().display(), row.error) << row.what;
      continue;
    }
    ASSERT_TRUE(passed) << row.what << ": " << passed.error().display();
    EXPECT_TRUE(fs::is_regular_file(roots.v1_session(sid()) / "format.json")) << row.what;
    EXPECT_TRUE(ctx.session_id_supplied);
    EXPECT_EQ(ctx.session_log_path, roots.v1_session(sid()) / "log.jsonl") << row.what;
    // The gate's one handle holds the session: a second one, even in this process, is refused.
    session_store::SessionStorage other(sessions);
    EXPECT_FALSE(other.acquire_ownership(sid())) << row.what;
  }
}

TEST(SessionStorageGate, WithoutAnIdentifierOneIsMintedAndClaimed) {
  TempDir dir;
  EarlyStartup early;
  early.options.sessions_dir = dir / "sessions";
  StartupContext ctx(std::move(early));
  ASSERT_TRUE(session_storage_gate(ctx));
  EXPECT_FALSE(ctx.session_id_supplied);
  const auto roots = session_history::SessionStoreRoots::from_legacy_dir(dir / "sessions");
  EXPECT_TRUE(fs::is_regular_file(roots.v1_session(ctx.session_id) / "format.json"));
}

}  // namespace
}  // namespace ow::daemon::serve
