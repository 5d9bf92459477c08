#include "daemon/turn_runner/turn_watchdog.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "base/log/log.hpp"

namespace ow::daemon::turn_runner {
namespace {

using Ids = std::vector<std::string>;

RepairReport synth(Ids ids) { return RepairReport{std::move(ids), {}}; }
RepairReport dropped(Ids ids) { return RepairReport{{}, std::move(ids)}; }
RepairReport none() { return RepairReport{}; }

constexpr std::string_view kConsecutive =
    "the same tool_use IDs are being synthesized across consecutive iterations; durable history is persistently "
    "corrupted and the model is running blind to those results";
constexpr std::string_view kWindowWide =
    "the same tool_use IDs are recurring across non-contiguous iterations; durable history is persistently "
    "corrupted and the model is running blind to those results";
constexpr std::string_view kCompleteness =
    "tool batch completeness violation: tool results synthesized or dropped during history repair";

std::optional<Ids> sorted(std::optional<Ids> ids) {
  if (ids) std::sort(ids->begin(), ids->end());
  return ids;
}

TEST(TurnWatchdog, ScanCases) {
  struct Row {
    std::string name;
    std::vector<RepairReport> reports;
    std::optional<Ids> last;   // what the last call returns
    std::size_t consecutive_events, window_events;
  };
  const Row rows[] = {
      {"three consecutive", {synth({"a"}), synth({"a"}), synth({"a"})}, Ids{"a"}, 2, 0},
      {"an empty report inside the run ends it", {synth({"a"}), synth({"a"}), none(), synth({"a"})}, Ids{"a"}, 2, 1},
      {"empty newest reports are skipped", {synth({"a"}), synth({"a"}), synth({"a"}), none()}, Ids{"a"}, 3, 0},
      {"dropped ids never extend a run", {dropped({"a"}), dropped({"a"}), dropped({"a"})}, Ids{"a"}, 0, 1},
      {"run of three whose recurring set ends empty", {synth({"a"}), synth({"a", "b"}), synth({"b"})}, std::nullopt, 1,
       0},
      {"the recurring set narrows and stays empty",
       {synth({"c"}), synth({"c", "a"}), synth({"a", "b"}), synth({"b"})}, std::nullopt, 1, 0},
      {"a report six iterations back has left the window",
       {synth({"a"}), synth({"x"}), synth({"a"}), none(), synth({"y"}), synth({"a"})}, std::nullopt, 0, 0},
      {"duplicates within one report count",
       {synth({"a", "a"}), none(), dropped({"a"}), none(), synth({"b"})}, Ids{"a"}, 0, 1},
      {"fewer than three non-empty reports", {RepairReport{{"a", "a"}, {"a"}}, none(), synth({"b"})}, std::nullopt,
       0, 0},
      {"several recurring ids", {synth({"a", "b"}), none(), dropped({"b", "a"}), none(), synth({"b", "a"})},
       Ids{"a", "b"}, 0, 1},
  };
  for (const auto& row : rows) {
    base::log::Capture logs;
    TurnWatchdog watchdog;
    std::optional<Ids> result;
    for (std::size_t i = 0; i < row.reports.size(); ++i) {
      result = watchdog.observe_repair(static_cast<std::uint32_t>(i + 1), row.reports[i]);
    }
    EXPECT_EQ(sorted(result), row.last) << row.name;
    EXPECT_EQ(logs.lines_with_message(kConsecutive).size(), row.consecutive_events) << row.name;
    EXPECT_EQ(logs.lines_with_message(kWindowWide).size(), row.window_events) << row.name;
    EXPECT_LE(watchdog.window().size(), TurnWatchdog::kWindowLimit);
  }
}

TEST(TurnWatchdog, ConsecutiveEventFieldsAndBreakerAtThree) {
  base::log::Capture logs;
  TurnWatchdog watchdog;
  EXPECT_FALSE(watchdog.observe_repair(1, synth({"a"})));
  EXPECT_FALSE(watchdog.observe_repair(2, synth({"a"})));
  auto second = logs.lines_with_message(kConsecutive);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0].find("\"consecutive_iterations\":2"), std::string::npos) << second[0];
  EXPECT_NE(second[0].find("watchdog.persistent_history_corruption"), std::string::npos);
  EXPECT_EQ(watchdog.observe_repair(3, synth({"a"})), (Ids{"a"}));
  auto third = logs.lines_with_message(kConsecutive);
  ASSERT_EQ(third.size(), 2u);
  EXPECT_NE(third[1].find("\"consecutive_iterations\":3"), std::string::npos) << third[1];
  EXPECT_NE(third[1].find("ostrawind_daemon::agent_loop::watchdog"), std::string::npos);
}

TEST(TurnWatchdog, EmptyReportsTakeAPlaceWithoutACompletenessEvent) {
  base::log::Capture logs;
  TurnWatchdog watchdog;
  watchdog.observe_repair(1, none());
  EXPECT_TRUE(logs.lines_with_message(kCompleteness).empty());
  EXPECT_EQ(watchdog.window().size(), 1u);
  watchdog.observe_repair(2, RepairReport{{"s"}, {"d1", "d2"}});
  auto lines = logs.lines_with_message(kCompleteness);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"dropped_count\":2"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("watchdog.batch_completeness_violation"), std::string::npos);
  for (std::uint32_t i = 3; i < 10; ++i) watchdog.observe_repair(i, none());
  EXPECT_EQ(watchdog.window().size(), 5u);
}

}  // namespace
}  // namespace ow::daemon::turn_runner
