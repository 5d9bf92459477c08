#include "cli/doctor_checks.hpp"

#include <gtest/gtest.h>

namespace ow::cli {
namespace {

config::EffectiveConfig with_disabled(std::vector<std::string> tools) {
  config::EffectiveConfig c;
  c.config.daemon.emplace();
  c.config.daemon->disabled_tools = std::move(tools);
  return c;
}

TEST(DoctorPolicyChecks, DisabledToolsNameOnlyTheReservedEntriesInListOrder) {
  const struct {
    std::vector<std::string> tools;
    Check expected;
  } rows[] = {
      {{}, Check::pass("disabled tools", "no disabled tools configured")},
      {{"file_read", "grep"}, Check::pass("disabled tools", "2 tool(s) disabled, none reserved")},
      {{"tool_search", "file_read", "exit_tool"},
       Check::warn("disabled tools", "reserved tool(s) in disabled_tools will be ignored: tool_search, exit_tool")},
  };
  for (const auto& row : rows) EXPECT_EQ(check_disabled_tools_reserved(with_disabled(row.tools)), row.expected);
  EXPECT_EQ(check_disabled_tools_reserved(config::EffectiveConfig{}),
            Check::pass("disabled tools", "no disabled tools configured"));
}

// The crash-reporting service as a test sets it up; counts the state probes.
class FakeCrash final : public CrashReadiness {
 public:
  std::optional<std::string> tui, daemon;
  std::optional<StateProblem> state;
  int probes = 0;
  std::optional<std::string> tui_dsn_error() const override { return tui; }
  std::optional<std::string> daemon_dsn_error() const override { return daemon; }
  std::optional<StateProblem> ensure_and_validate_state() override {
    ++probes;
    return state;
  }
};

TEST(DoctorPolicyChecks, CrashReadinessFirstMatchingRuleWinsAndAPolicyOffNeverProbes) {
  const struct {
    std::string name;
    bool enabled;
    std::optional<std::string> tui, daemon;
    std::optional<CrashReadiness::StateProblem> state;
    Check expected;
    int probes;
  } rows[] = {
      {"tui dsn", false, "bad scheme", "also bad", std::nullopt,
       Check::fail("crash reporting", "TUI crash reporting DSN is malformed: bad scheme"), 0},
      {"daemon dsn", true, std::nullopt, "no key", std::nullopt,
       Check::fail("crash reporting", "daemon crash reporting DSN is malformed: no key"), 0},
      {"policy off", false, std::nullopt, std::nullopt, CrashReadiness::StateProblem{true, "x"},
       Check::pass("crash reporting", "automatic crash reporting disabled by policy; readiness not probed"), 0},
      {"resolve", true, std::nullopt, std::nullopt, CrashReadiness::StateProblem{true, "io"},
       Check::fail("crash reporting", "could not resolve telemetry state at the expected path (io); check "
                                      "ownership/permissions or recreate via the supported flow"),
       1},
      {"validate", true, std::nullopt, std::nullopt, CrashReadiness::StateProblem{false, "mode"},
       Check::fail("crash reporting", "telemetry state file is invalid (mode); check ownership/permissions or recreate "
                                      "via the supported flow"),
       1},
      {"ready", true, std::nullopt, std::nullopt, std::nullopt,
       Check::pass("crash reporting", "automatic crash reporting enabled; telemetry state valid"), 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeCrash crash;
    crash.tui = row.tui;
    crash.daemon = row.daemon;
    crash.state = row.state;
    config::EffectiveConfig c;
    c.config.automatic_crash_reporting = row.enabled;
    EXPECT_EQ(check_crash_reporting_readiness(c, &crash), row.expected);
    EXPECT_EQ(crash.probes, row.probes);
  }
}

config::EffectiveConfig dynamic_config(bool dynamic) {
  config::EffectiveConfig c;
  config::ProviderConfig p;
  p.name = "live";
  p.dynamic = dynamic;
  c.config.providers.push_back(p);
  config::ModelConfig a;
  a.provider = "live";
  c.config.models.insert_or_assign("a", a);
  c.config.models.insert_or_assign("b", a);
  return c;
}

std::vector<Check> dynamic_checks(DynamicLoadOutcome outcome) {
  auto effective = doctor_effective_from_dynamic_outcome(std::move(outcome));
  if (!effective) return {Check::fail("error", effective.error().display())};
  return effective->dynamic_models;
}

TEST(DoctorDynamicModels, EachOutcomeGivesItsChecksInOrder) {
  const auto warn = [](std::string text) { return Check::warn("dynamic models", std::move(text)); };
  EXPECT_EQ(dynamic_checks({dynamic_config(false)}),
            std::vector<Check>{Check::pass("dynamic models", "no dynamic providers configured")});
  EXPECT_EQ(dynamic_checks({dynamic_config(true), {}, false, {"live"}}),
            std::vector<Check>{Check::pass("dynamic models", "2 dynamic model(s) resolved")});
  EXPECT_EQ(dynamic_checks({dynamic_config(true), {}, false, {"live"}, true, {"line one"}}),
            (std::vector<Check>{warn("2 dynamic model(s) resolved from stale cache (live fetch failed)"), warn("line one")}));
  EXPECT_EQ(dynamic_checks({dynamic_config(true), {}, false, {}, false, {"not resolved"}}),
            (std::vector<Check>{warn("dynamic provider(s) configured but no models discovered"), warn("not resolved")}));

  const config::Error failure{config::error::NoConfigFound{}};
  // A usable static configuration stands in, unless the loader says it cannot.
  const auto fallback = dynamic_checks({std::unexpected(failure), dynamic_config(true), false, {}, false, {"w"}});
  EXPECT_EQ(fallback,
            (std::vector<Check>{warn("dynamic catalog resolution failed, using static config: " + failure.display()), warn("w")}));
  for (const DynamicLoadOutcome& fatal :
       {DynamicLoadOutcome{std::unexpected(failure), dynamic_config(true), true},
        DynamicLoadOutcome{std::unexpected(failure), dynamic_config(false)}, DynamicLoadOutcome{std::unexpected(failure)}})
    EXPECT_EQ(dynamic_checks(fatal), std::vector<Check>{Check::fail("error", failure.display())});
}

TEST(DoctorPolicyChecks, ModelGroupsJoinTheirWarnings) {
  EXPECT_EQ(model_group_check({3, {}}), Check::pass("model groups", "3 published route(s)"));
  EXPECT_EQ(model_group_check({1, {"a skipped", "b withheld"}}), Check::warn("model groups", "a skipped; b withheld"));
}

}  // namespace
}  // namespace ow::cli
