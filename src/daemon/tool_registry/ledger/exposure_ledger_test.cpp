#include "daemon/tool_registry/ledger/exposure_ledger.hpp"

#include <limits>
#include <thread>

#include <gtest/gtest.h>

namespace ow::daemon::tool_registry {
namespace {

using Trace = core::ExposurePlanDiscontinuityTrace;

Trace facet(std::string to) { return Trace{Trace::FacetChanged{"execute", std::move(to)}}; }

TEST(ExposureLedger, ClaimTakesExactlyTheSnapshotPrefix) {
  ExposureLedger ledger;
  for (const char* f : {"a", "b", "c"}) ledger.arm_exposure_discontinuity(facet(f));
  const ExposureTraceSnapshot snapshot = ledger.snapshot_exposure_discontinuities();
  EXPECT_EQ(snapshot.ordinals(), (std::vector<std::uint64_t>{0, 1, 2}));
  ledger.arm_exposure_discontinuity(facet("d"));
  EXPECT_TRUE(ledger.claim_exposure_discontinuities(snapshot));
  const ExposureTraceSnapshot rest = ledger.snapshot_exposure_discontinuities();
  EXPECT_EQ(rest.traces(), (std::vector<Trace>{facet("d")}));
  EXPECT_EQ(rest.ordinals(), (std::vector<std::uint64_t>{3}));
  EXPECT_TRUE(ledger.claim_exposure_discontinuities({}));
}

TEST(ExposureLedger, ClaimAfterAnotherClaimerFailsAndChangesNothing) {
  ExposureLedger ledger;
  ledger.arm_exposure_discontinuity(facet("a"));
  ledger.arm_exposure_discontinuity(facet("b"));
  const ExposureTraceSnapshot both = ledger.snapshot_exposure_discontinuities();
  ExposureTraceSnapshot first{{both.entries[0]}};
  ASSERT_TRUE(ledger.claim_exposure_discontinuities(first));
  EXPECT_FALSE(ledger.claim_exposure_discontinuities(both));
  EXPECT_EQ(ledger.snapshot_exposure_discontinuities().ordinals(), (std::vector<std::uint64_t>{1}));
  // A failed persist puts the claimed entries back in front.
  ledger.restore_exposure_discontinuities(first.entries);
  EXPECT_EQ(ledger.snapshot_exposure_discontinuities().ordinals(), (std::vector<std::uint64_t>{0, 1}));
}

TEST(ExposureLedger, PreflightCommit) {
  struct Case {
    std::string label;
    bool arm_in_between;
    std::vector<std::uint64_t> replacement_ordinals;
    bool committed;
    std::uint64_t counter_after;
    std::vector<std::uint64_t> ledger_after;
  };
  const std::vector<Case> cases = {
      {"counter moved", true, {7, 9}, false, 3, {0, 1, 2}},
      {"replacement raises the counter", false, {7, 9}, true, 10, {7, 9}},
      {"empty replacement keeps the expected ordinal", false, {}, true, 2, {}},
      {"a lower replacement never lowers it", false, {0}, true, 2, {0}},
  };
  for (const Case& c : cases) {
    ExposureLedger ledger;
    ledger.arm_exposure_discontinuity(facet("a"));
    ledger.arm_exposure_discontinuity(facet("b"));
    const ExposureTraceSnapshot claimed = ledger.snapshot_exposure_discontinuities();
    const std::uint64_t expected = ledger.next_ordinal();
    if (c.arm_in_between) ledger.arm_exposure_discontinuity(facet("c"));
    std::vector<ExposureDiscontinuityEntry> replacement;
    for (std::uint64_t o : c.replacement_ordinals) replacement.push_back({facet("r"), o});
    EXPECT_EQ(ledger.commit_preflight_exposure_prefix(claimed, replacement, expected), c.committed) << c.label;
    EXPECT_EQ(ledger.next_ordinal(), c.counter_after) << c.label;
    EXPECT_EQ(ledger.snapshot_exposure_discontinuities().ordinals(), c.ledger_after) << c.label;
  }
}

TEST(ExposureLedger, TopOrdinalSaturates) {
  ExposureLedger ledger;
  const auto max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_TRUE(ledger.commit_preflight_exposure_prefix({}, {{facet("x"), max}}, 0));
  EXPECT_EQ(ledger.next_ordinal(), max);
}

TEST(ExposureLedger, ConcurrentArmsKeepListOrderEqualToOrdinalOrder) {
  ExposureLedger ledger;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&ledger] {
      for (int i = 0; i < 200; ++i) ledger.arm_exposure_discontinuity(facet("x"));
    });
  for (auto& t : threads) t.join();
  const auto ordinals = ledger.snapshot_exposure_discontinuities().ordinals();
  ASSERT_EQ(ordinals.size(), 800u);
  for (std::size_t i = 0; i < ordinals.size(); ++i) EXPECT_EQ(ordinals[i], i);
}

TEST(McpReminders, ReservationAndCommitWindows) {
  McpReminderBook book;
  const std::string s = "files";
  EXPECT_FALSE(book.try_reserve_mcp_reconnect_reminder(s, 1000)) << "no outage yet";
  book.mark_mcp_reconnect_outage(s);
  EXPECT_TRUE(book.try_reserve_mcp_reconnect_reminder(s, 1000));
  EXPECT_FALSE(book.try_reserve_mcp_reconnect_reminder(s, 1299));
  EXPECT_TRUE(book.try_reserve_mcp_reconnect_reminder(s, 1300)) << "a reservation blocks for 300 s";
  book.commit_mcp_reconnect_reminder(s, 2000);
  EXPECT_EQ(book.reminder_entry(s), (McpReconnectReminderEntry{2000, std::nullopt, false}));
  EXPECT_FALSE(book.try_reserve_mcp_reconnect_reminder(s, 5000)) << "no new outage";
  book.mark_mcp_reconnect_outage(s);
  EXPECT_FALSE(book.try_reserve_mcp_reconnect_reminder(s, 2300)) << "exactly 300 s is not enough";
  EXPECT_TRUE(book.try_reserve_mcp_reconnect_reminder(s, 2301));
  book.release_mcp_reconnect_reminder(s);
  EXPECT_TRUE(book.try_reserve_mcp_reconnect_reminder(s, 2302)) << "a released reservation frees the slot";
  // A clock that went back counts as no time passed.
  book.release_mcp_reconnect_reminder(s);
  book.clear_mcp_reconnect_outage(s);
  EXPECT_FALSE(book.try_reserve_mcp_reconnect_reminder(s, 10));
  book.remove_mcp_reconnect_reminder_entry(s);
  EXPECT_EQ(book.reminder_entry(s), std::nullopt);
  book.commit_mcp_reconnect_reminder("unknown", 1);
  EXPECT_EQ(book.reminder_entry("unknown"), std::nullopt);
}

TEST(McpReminders, TheReconnectWindow) {
  using E = McpReconnectReminderEntry;
  using std::nullopt;
  struct Row {
    std::string_view label;
    E entry;
    std::uint64_t now;
    bool attempt;
  };
  const Row rows[] = {
      {"no outage", {nullopt, nullopt, false}, 1000, false},
      {"never delivered", {nullopt, nullopt, true}, 1000, true},
      {"delivered exactly 300 s ago", {700, nullopt, true}, 1000, false},
      {"delivered 301 s ago", {699, nullopt, true}, 1000, true},
      {"a reservation 299 s old blocks though the delivery is older", {10, 701, true}, 1000, false},
      {"a reservation 300 s old no longer blocks", {10, 700, true}, 1000, true},
      {"a delivery stored in the future counts as just now", {5000, nullopt, true}, 1000, false},
      {"a reservation stored in the future blocks", {nullopt, 5000, true}, 1000, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(should_attempt_with_window(row.entry, row.now, kMcpReconnectReminderWindowSecs), row.attempt);
  }
}

TEST(McpReminders, CatalogBaselines) {
  McpReminderBook book;
  using Set = std::set<std::string>;
  const std::vector<McpServerCatalogEntry> first = {{"a", 1, Set{"x", "y", "z"}}, {"b", 2, Set{"q"}}};
  EXPECT_TRUE(book.transition_mcp_catalog_baselines(first).empty());
  // a drops two tools; b's catalog is unknown and keeps its baseline.
  const std::vector<McpServerCatalogEntry> second = {{"a", 1, Set{"y"}}, {"b", 2, std::nullopt}};
  EXPECT_EQ(book.transition_mcp_catalog_baselines(second),
            (std::vector<ShrunkMcpCatalog>{{"a", {"x", "z"}, 1}}));
  const std::vector<McpServerCatalogEntry> b_shrinks = {{"b", 5, Set{}}};
  EXPECT_EQ(book.transition_mcp_catalog_baselines(b_shrinks), (std::vector<ShrunkMcpCatalog>{{"b", {"q"}, 5}}));
  // a was not listed and lost its baseline: its first known catalog reports nothing.
  const std::vector<McpServerCatalogEntry> a_returns = {{"a", 1, Set{}}};
  EXPECT_TRUE(book.transition_mcp_catalog_baselines(a_returns).empty());
}

}  // namespace
}  // namespace ow::daemon::tool_registry
