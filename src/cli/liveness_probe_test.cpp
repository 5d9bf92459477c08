#include "cli/liveness_probe.hpp"

#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/ids/session_record.hpp"
#include "proc/child.hpp"
#include "proc/start_token.hpp"
#include "session_history/migration_testing.hpp"
#include "session_history/repair.hpp"

namespace ow::cli {
namespace {

namespace fs = std::filesystem;
using namespace session_history::testing;

// The repair as the front end runs it: refused while a live daemon owns the session.
TEST(DaemonLivenessProbe, GuardsTheRepairAgainstALiveOwner) {
  TempDir dir;
  const auto roots = session_history::SessionStoreRoots::from_legacy_dir(dir / "sessions");
  const auto& id = migration_session_id();
  const fs::path v1 = roots.v1_session(id);
  fs::create_directories(v1);
  std::string log;
  for (std::uint64_t index : {0, 1, 1, 2}) log += v1_line(v1, index, user_message("m" + std::to_string(index)));
  write_v1_session(roots, id, log);

  auto child = proc::spawn({.program = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(child) << child.error().display();
  const auto pid = static_cast<std::uint32_t>(child->id());
  const std::uint64_t token = *proc::process_start_token(child->id());
  core::SessionRecord record;
  record.session_id = id;
  record.pid = pid;
  record.process_start_token = token;
  spit(v1 / "record.json", rl::to_json(record));

  EXPECT_EQ(daemon_liveness_probe(pid, token), true);
  EXPECT_EQ(daemon_liveness_probe(pid, token + 1), false);   // a later process reusing the pid
  auto refused = session_history::repair_v1_order_corrupt_log_with_lock(roots, id, daemon_liveness_probe);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "session is owned by a live daemon (pid " + std::to_string(pid) + ")");
  EXPECT_EQ(slurp(v1 / "log.jsonl"), log);

  (void)child->signal(SIGKILL);
  for (;;) {
    auto done = child->try_wait();
    if (!done || *done) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(daemon_liveness_probe(pid, token), false);
  auto repaired = session_history::repair_v1_order_corrupt_log_with_lock(roots, id, daemon_liveness_probe);
  ASSERT_TRUE(repaired) << repaired.error().display();
  EXPECT_TRUE(repaired->backup);
}

}  // namespace
}  // namespace ow::cli
