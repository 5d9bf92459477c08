#include <gtest/gtest.h>

#include "session_history/startup_wait.hpp"

namespace ow::session_history {
namespace {

using namespace std::chrono_literals;
using V = MigrationWaitVerdict;

TEST(MigrationWait, Deadline) {
  struct Case {
    bool seen;
    std::chrono::nanoseconds since_start, since_first, since_advance;
    V expected;
  };
  const std::vector<Case> cases = {
      {false, 29s, 0s, 0s, V::Wait},
      {false, 30s, 0s, 0s, V::TimedOut},
      {true, 900s, 599s, 59900ms, V::Wait},
      {true, 900s, 599s, 60s, V::Stalled},
      {true, 900s, 700s, 60s, V::Stalled},
      {true, 900s, 600s, 1s, V::CeilingExceeded},
      {true, 0s, 599s, 59999999999ns, V::Wait},
  };
  for (const auto& c : cases)
    EXPECT_EQ(migration_wait_deadline(c.seen, c.since_start, c.since_first, c.since_advance, 30s, 60s, 600s), c.expected)
        << c.seen << " " << c.since_advance.count();
}

TEST(MigrationWait, Advanced) {
  const MigrationWaitSnapshot base{MigrationProgressPhase::main_log, 10, 100, 1, 3, 4096};
  auto with = [&](auto change) {
    MigrationWaitSnapshot s = base;
    change(s);
    return s;
  };
  EXPECT_TRUE(migration_wait_advanced(std::nullopt, base));
  EXPECT_FALSE(migration_wait_advanced(base, base));
  EXPECT_FALSE(migration_wait_advanced(base, with([](auto& s) { s.records_total = 200; })));
  EXPECT_TRUE(migration_wait_advanced(base, with([](auto& s) { s.phase = MigrationProgressPhase::validate; })));
  EXPECT_TRUE(migration_wait_advanced(base, with([](auto& s) { s.records_done = 11; })));
  EXPECT_TRUE(migration_wait_advanced(base, with([](auto& s) { s.bytes_staged = 1; })));
  EXPECT_TRUE(migration_wait_advanced(base, with([](auto& s) { s.sublogs_done = 2; })));
  EXPECT_TRUE(migration_wait_advanced(base, with([](auto& s) { s.sublogs_total = std::nullopt; })));
  EXPECT_TRUE(migration_wait_advanced(base, with([](auto& s) { s.sublogs_total = 4; })));
}

}  // namespace
}  // namespace ow::session_history
