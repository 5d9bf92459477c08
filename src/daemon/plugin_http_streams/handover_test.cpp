#include "daemon/plugin_http_streams/handover.hpp"

#include <gtest/gtest.h>

#include "daemon/plugin_http_streams/test_support.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "rt/runtime.hpp"
#include "rt/time.hpp"

namespace ow::daemon::plugin_http_streams {
namespace {

using testing::owner;
using testing::registry;

using std::chrono::seconds;
using Owners = std::vector<PluginHttpStreamOwner>;

extensions::PluginHttpSnapshot snapshot(std::string plugin, std::uint64_t generation, bool current = true) {
  extensions::PluginHttpSnapshot s;
  s.plugin = std::move(plugin);
  s.generation = generation;
  s.serves_http = true;
  s.current = current;
  return s;
}

// Holds a lease for 30 s of the manual clock, then drops it and notes when.
rt::Task<void> hold_lease(OwnerInvocationLease lease, std::shared_ptr<rt::ManualClock> clock,
                          std::shared_ptr<std::optional<rt::Instant>> dropped_at) {
  co_await rt::sleep(*clock, seconds(30));
  *dropped_at = clock->now();
  { OwnerInvocationLease released = std::move(lease); }
}

rt::Task<rt::Instant> retire_and_note(std::vector<extensions::PluginHttpSnapshot> snapshots,
                                      std::shared_ptr<PluginHttpStreamRegistry> reg,
                                      std::shared_ptr<rt::ManualClock> clock) {
  auto retired = co_await retire_running_generations(std::move(snapshots), std::move(reg));
  EXPECT_TRUE(retired);
  co_return clock->now();
}

TEST(PluginHttpHandover, RetirementWaitsForTheLastLease) {
  rt::TestRuntime runtime;
  auto reg = registry();
  auto dropped_at = std::make_shared<std::optional<rt::Instant>>();
  const rt::Instant start = runtime.clock().now();
  auto lease = runtime.block_on(reg->take_owner_lease(owner("demo", 4)));
  ASSERT_TRUE(lease);
  auto holder = runtime.spawn(hold_lease(std::move(*lease), runtime.clock_ptr(), dropped_at));
  const rt::Instant retired_at = runtime.block_on(retire_and_note({snapshot("demo", 4)}, reg, runtime.clock_ptr()));
  ASSERT_TRUE(dropped_at->has_value()) << "retirement returned while the lease was held";
  EXPECT_GE(retired_at, **dropped_at);
  EXPECT_GE(retired_at - start, seconds(30));
  EXPECT_FALSE(runtime.block_on(reg->has_lease_state(owner("demo", 4)))) << "the lease state is gone";
  EXPECT_EQ(runtime.block_on(reg->retired_generation("demo")), 4u);

  // No lease: retirement returns at once.
  const rt::Instant before = runtime.clock().now();
  EXPECT_EQ(runtime.block_on(retire_and_note({snapshot("demo", 5)}, reg, runtime.clock_ptr())), before);
}

TEST(PluginHttpHandover, WhatIsRetired) {
  rt::TestRuntime runtime;
  // The registry was never created: nothing is retired even with serving snapshots.
  auto none = runtime.block_on(retire_running_generations({snapshot("demo", 3)}, nullptr));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto reg = registry();
  extensions::PluginHttpSnapshot quiet = snapshot("quiet", 2);
  quiet.serves_http = false;
  auto retired = runtime.block_on(
      retire_running_generations({snapshot("alpha", 1), snapshot("zero", 0), quiet, snapshot("beta", 7)}, reg));
  ASSERT_TRUE(retired);
  EXPECT_EQ(*retired, (Owners{owner("alpha", 1), owner("beta", 7)}));
  EXPECT_EQ(runtime.block_on(reg->retired_generation("zero")), std::nullopt);
  EXPECT_EQ(runtime.block_on(reg->retired_generation("quiet")), std::nullopt);

  auto empty = runtime.block_on(retire_running_generations({}, reg));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(PluginHttpHandover, SecondRetirementFailsAndTheFirstIsReadmitted) {
  struct Row {
    const char* name;
    std::vector<extensions::PluginHttpSnapshot> current;
    std::set<std::string> approved;
    bool alpha_serves_again;
  };
  const std::vector<Row> rows = {
      {"current and approved", {snapshot("alpha", 1), snapshot("beta", 2)}, {"alpha", "beta"}, true},
      {"approval withdrawn", {snapshot("alpha", 1), snapshot("beta", 2)}, {"beta"}, false},
      {"not marked current", {snapshot("alpha", 1, false), snapshot("beta", 2)}, {"alpha", "beta"}, false},
      {"snapshot gone", {snapshot("beta", 2)}, {"alpha", "beta"}, false},
      {"another generation now", {snapshot("alpha", 9), snapshot("beta", 2)}, {"alpha", "beta"}, false},
  };
  for (const Row& row : rows) {
    rt::TestRuntime runtime;
    auto reg = registry();
    reg->fail_next_retirement_for_test(owner("beta", 2), PluginHttpStreamError(StreamErrorKind::SyncFailed));
    auto retired = runtime.block_on(retire_running_generations({snapshot("alpha", 1), snapshot("beta", 2)}, reg));
    ASSERT_FALSE(retired) << row.name;
    EXPECT_EQ(retired.error().message(),
              "plugin HTTP stream retirement failed: plugin HTTP stream registry synchronization failed");
    EXPECT_EQ(retired.error().retired_owners, Owners{owner("alpha", 1)}) << row.name;

    const std::set<std::string> approved = row.approved;
    runtime.block_on(readmit_retired_owners(
        row.current, reg, retired.error().retired_owners,
        [approved](const extensions::PluginHttpSnapshot& s) { return approved.contains(s.plugin); }));
    EXPECT_EQ(runtime.block_on(reg->take_owner_lease(owner("alpha", 1))).has_value(), row.alpha_serves_again)
        << row.name;
    EXPECT_EQ(runtime.block_on(reg->retired_generation("beta")), 2u) << row.name << ": the failing owner keeps its mark";
  }
}

TEST(PluginHttpHandover, RestoreNeverLowersANewerRetirement) {
  rt::TestRuntime runtime;
  auto reg = registry();
  ASSERT_TRUE(runtime.block_on(reg->retire_generation(owner("demo", 7))));
  runtime.block_on(restore_retired_owners(reg, {owner("demo", 5)}));
  EXPECT_EQ(runtime.block_on(reg->retired_generation("demo")), 7u);
  // The readmission routine is held to the same rule.
  runtime.block_on(readmit_retired_owners({snapshot("demo", 5)}, reg, {owner("demo", 5)},
                                          [](const extensions::PluginHttpSnapshot&) { return true; }));
  EXPECT_EQ(runtime.block_on(reg->retired_generation("demo")), 7u);
}

TEST(PluginHttpHandover, FailedCommitRestoresEveryOwnerWithoutChecks) {
  rt::TestRuntime runtime;
  auto reg = registry();
  auto retired = runtime.block_on(
      retire_running_generations({snapshot("a", 1), snapshot("b", 2), snapshot("c", 3)}, reg));
  ASSERT_TRUE(retired);
  ASSERT_EQ(retired->size(), 3u);
  runtime.block_on(restore_retired_owners(reg, *retired));
  for (const PluginHttpStreamOwner& o : *retired) {
    EXPECT_EQ(runtime.block_on(reg->retired_generation(o.plugin())), std::nullopt) << o.plugin();
    EXPECT_TRUE(runtime.block_on(reg->take_owner_lease(o))) << o.plugin();
  }
}

TEST(PluginHttpHandover, AdmissionHeldByAnotherHolder) {
  const HttpAdmissionFlag flag = make_http_admission_flag();
  auto closed_by_other = HttpAdmissionGuard::close(flag);
  ASSERT_TRUE(closed_by_other);
  std::optional<HttpAdmissionGuard> held(std::move(*closed_by_other));
  auto second = close_admission_for_publication(flag);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "plugin HTTP admission could not close: plugin HTTP stream registry is shut down");
  held.reset();
  auto closed = close_admission_for_publication(flag);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(http_admission_closed(flag));
}

}  // namespace
}  // namespace ow::daemon::plugin_http_streams
