#include "daemon/serve/launch_helpers.hpp"

#include <gtest/gtest.h>

#include "config/loader/effective/load.hpp"
#include "daemon/serve/session_phases.hpp"
#include "daemon/serve/state_assembly.hpp"
#include "session_history/testing.hpp"
#include "providers/testing/scripted_config.hpp"

namespace ow::daemon {
namespace {

namespace fs = std::filesystem;
using session_history::testing::spit;
using session_history::testing::TempDir;

const std::string kConfig = std::string(ow::providers::testing::kScriptedProviderConfig) +
                            "  big: {provider: scripted, provider_name: big-1, class: mini, context_window: 200000}\n";

// `global` goes to the user layer, where the user-only blocks may be set.
config::EffectiveConfig load(const TempDir& dir, std::string_view global = "", std::string base = std::string(kConfig)) {
  fs::create_directories(dir / "global");
  fs::create_directories(dir / "project");
  // With a user layer the models must live there too.
  if (global.empty()) {
    spit(dir / "project" / "config.yaml", base);
  } else {
    spit(dir / "global" / "config.yaml", base + std::string(global));
  }
  auto loaded = config::load_effective_from_explicit_files(dir / "global", dir / "project");
  if (!loaded) throw std::runtime_error(loaded.error().display());
  return std::move(*loaded);
}

TEST(LaunchHelpers, FacetSeedAndGatedDefault) {
  EXPECT_EQ(startup_facet_seed_for_fresh_session("plan", "review"), "plan");
  EXPECT_EQ(startup_facet_seed_for_fresh_session(std::nullopt, "review"), "review");
  EXPECT_EQ(startup_facet_seed_for_fresh_session(std::nullopt, std::nullopt), "execute");
  const std::vector<std::string> registered{"plan"};
  EXPECT_EQ(startup_gated_default("plan", registered), "plan");
  EXPECT_EQ(startup_gated_default("missing", registered), "execute");
  EXPECT_EQ(startup_gated_default("execute", {}), "execute") << "accepted though not registered";
  EXPECT_EQ(startup_gated_default(std::nullopt, registered), "execute");
}

TEST(LaunchHelpers, StartupFacetCandidatesNameEachFacetOnceWithItsSource) {
  using C = StartupFacetCandidate;
  const struct {
    const char* what;
    std::string requested;
    std::optional<std::string> seed;
    std::optional<std::string> configured;
    std::vector<std::string> registered;
    std::vector<C> expected;
  } rows[] = {
      {"all four", "plan", "review", "deep", {"deep"},
       {{"plan", "explicit-request"}, {"review", "registered-seed"}, {"deep", "config-default"},
        {"execute", "execute-fallback"}}},
      {"a seed equal to the request is not added twice", "plan", "plan", std::nullopt, {},
       {{"plan", "explicit-request"}, {"execute", "execute-fallback"}}},
      {"requesting execute gives no second execute", "execute", std::nullopt, std::nullopt, {},
       {{"execute", "explicit-request"}}},
      {"an unregistered default is replaced by execute", "plan", std::nullopt, "gone", {},
       {{"plan", "explicit-request"}, {"execute", "execute-fallback"}}},
      {"a configured execute is the default", "plan", std::nullopt, "execute", {},
       {{"plan", "explicit-request"}, {"execute", "config-default"}}},
  };
  for (const auto& row : rows)
    EXPECT_EQ(startup_facet_candidates(row.requested, row.seed, row.configured, row.registered), row.expected)
        << row.what;
}

TEST(LaunchHelpers, ExtraDirectories) {
  TempDir dir;
  const auto with_discovery = load(dir, "daemon:\n  discovery: {extra_skills_dirs: [/cfg/s, /dup]}\n");
  const ExtraDirs session{{"/dup", "/own"}, {"/f"}, {}};
  const ExtraDirs both = session_extra_dirs(with_discovery.config, session);
  EXPECT_EQ(both.skills, (std::vector<fs::path>{"/cfg/s", "/dup", "/dup", "/own"})) << "configuration first, repeats kept";
  EXPECT_EQ(both.facets, std::vector<fs::path>{"/f"});
  EXPECT_EQ(session_extra_dirs(config::Config{}, session), session);
  EXPECT_EQ(persisted_extra_dirs(true, session), session);
  EXPECT_EQ(persisted_extra_dirs(false, session), ExtraDirs{}) << "without --session-id nothing is recorded";
}

TEST(LaunchHelpers, FreshLaunchSelection) {
  TempDir dir;
  const auto config = load(dir);
  const auto catalog = model_routing::ModelRoutingCatalog::from_config(config, 0);
  const struct {
    std::optional<std::string> pin;
    std::optional<std::string> model;
    std::string chosen;   // empty: the resolution fails
  } rows[] = {
      {std::nullopt, std::nullopt, "tiny"},
      {"big", std::nullopt, "big"},
      {"big", "tiny", "tiny"},
      {std::nullopt, "nope", ""},
  };
  for (const auto& row : rows) {
    auto launch = resolve_fresh_launch_selection(config.config, catalog, row.pin, row.model, std::nullopt);
    if (row.chosen.empty()) {
      ASSERT_FALSE(launch);
      EXPECT_TRUE(launch.error().display().starts_with("config resolution: startup model selection 'nope': "))
          << launch.error().display();
      continue;
    }
    ASSERT_TRUE(launch) << launch.error().display();
    EXPECT_EQ(launch->model, row.chosen);
    EXPECT_EQ(launch->selection.model, row.chosen);
    EXPECT_EQ(launch->reasoning_effort, std::nullopt) << "a model without reasoning takes no effort";
  }
}

TEST(LaunchHelpers, BashPathAndGlobalDirectory) {
  EXPECT_TRUE(resolved_process_bash_path().is_absolute());
  EXPECT_EQ(resolve_effective_global_config_dir(fs::path("/given")), fs::path("/given"));
}

TEST(LaunchHelpers, CrashReportingSwitchAndReservedTools) {
  EXPECT_FALSE(serve::crash_reporting_enabled(true, "1"));
  EXPECT_TRUE(serve::crash_reporting_enabled(true, "true"));
  EXPECT_TRUE(serve::crash_reporting_enabled(true, "0"));
  EXPECT_TRUE(serve::crash_reporting_enabled(true, nullptr));
  EXPECT_FALSE(serve::crash_reporting_enabled(false, nullptr));
  EXPECT_EQ(serve::reserved_disabled_tools({"tool_search", "web_fetch", "exit_tool"}),
            (std::vector<std::string>{"tool_search", "exit_tool"}));
}

}  // namespace
}  // namespace ow::daemon
