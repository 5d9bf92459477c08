// The tolerant load from real files: what unresolved references take out of the configuration
// with the exact note lines, the recording merge's negations and repointed warnings, model
// groups pruned in passes, and providers of an unknown protocol disabled.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/test_temp_dir.hpp"
#include "config/loader/effective/load.hpp"
#include "config/loader/tolerant.hpp"
#include "config/test_support.hpp"

namespace ow::config {
namespace {

namespace fs = std::filesystem;

class TolerantLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(global_dir());
    fs::create_directories(project_dir());
    env_.set("HOME", (root_ / "home").string());
    std::ofstream(global_file()) << config_fixture("tolerant", "global.yaml");
  }
  fs::path global_dir() const { return root_ / "home/.config/ostrawind"; }
  fs::path project_dir() const { return root_ / "project/.ostrawind"; }
  fs::path global_file() const { return global_dir() / "config.yaml"; }
  fs::path project_file() const { return project_dir() / "config.yaml"; }
  void use_project(const std::string& fixture) { std::ofstream(project_file()) << config_fixture("tolerant", fixture); }
  LoadEffects effects() { return {&env_, &timing_}; }
  std::expected<TolerantEffectiveLoad, Error> load() {
    return load_effective_from_files_tolerant(std::nullopt, project_dir(), effects());
  }

  // The note lines for the user's layer, `reminder_at` being where its unresolved slug ends up.
  std::vector<std::string> global_notes(const std::string& reminder_at) const {
    const std::string g = global_file().string();
    return {
        "note: ${OW_SPARE_NAME} referenced in " + g + " at /models/spare/provider_name \u2014 model \"spare\" is unavailable "
        "(overlay and underlying entry suppressed)",
        "note: ${OW_MCP_KEY} referenced in " + g + " at /mcp_servers/remote/headers/X-Key \u2014 MCP server \"remote\" is "
        "unavailable in this surface",
        "note: ${OW_PROXY} referenced in " + g + " at /daemon/web/https_proxy \u2014 the proxy setting is dropped",
        "note: ${OW_SLUG} referenced in " + g + " at /daemon/system_reminders/disabled/" + reminder_at +
            " \u2014 the reminder-slug entry is dropped",
        "note: ${OW_SKILLS} referenced in " + g + " at /daemon/discovery/extra_skills_dirs/1 \u2014 the discovery "
        "directory entry is dropped",
        "note: ${OW_BRAVE_KEY} referenced in " + g + " at /integrations/search/providers/brave/key \u2014 web-search "
        "provider \"brave\" is unavailable",
        "note: ${OW_JUDGE_KEY} referenced in " + g + " at /integrations/decisions/backends/judge/key \u2014 the decisions "
        "integration is unavailable",
        "note: ${OW_OTEL_TOKEN} referenced in " + g + " at /telemetry/headers/Authorization \u2014 the telemetry block is "
        "absent",
    };
  }

  base::TempDir root_;
  MapEnvironment env_;
  RealCommandTiming timing_;
};

std::vector<std::string> notes_of(const TolerantEffectiveLoad& l) {
  std::vector<std::string> out;
  for (const auto& w : l.quarantine_warnings()) out.push_back(w.note_line());
  return out;
}

std::vector<std::string> keys_of(const auto& map) {
  std::vector<std::string> out;
  for (const auto& [k, v] : map) out.push_back(std::string(k));
  return out;
}

std::vector<std::string> group_names(const TolerantEffectiveLoad& l) {
  std::vector<std::string> out;
  for (const auto& [name, group] : l.authored().modelgroups) out.push_back(name.as_str());
  return out;
}

TEST_F(TolerantLoad, AProjectLiteralResolvesTheUsersReference) {
  use_project("project-literal.yaml");
  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(notes_of(*loaded), global_notes("1"));
  const Config& c = loaded->effective().config;
  ASSERT_TRUE(loaded->provider("work"));
  EXPECT_EQ(loaded->provider("work")->static_key_auth()->first, "project-literal-key");
  EXPECT_EQ(keys_of(c.models), (std::vector<std::string>{"tiny", "big"}));
  EXPECT_EQ(group_names(*loaded),
            (std::vector<std::string>{"ostrawind:default_model_full", "only_big", "via_group", "mixed", "keeps"}));
  EXPECT_EQ(keys_of(c.mcp_servers), std::vector<std::string>{"local"});
  EXPECT_FALSE(c.daemon->web->http_proxy || c.daemon->web->https_proxy);
  EXPECT_EQ(c.daemon->system_reminders.disabled, (std::vector<std::string>{"repository-status", "session-resumed"}));
  EXPECT_EQ(c.daemon->discovery->extra_skills_dirs, (std::vector<fs::path>{"/skills/one", "/skills/three"}));
  EXPECT_FALSE(c.integrations->search->providers.brave);
  EXPECT_TRUE(c.integrations->search->providers.exa);
  EXPECT_FALSE(c.integrations->decisions);
  EXPECT_FALSE(loaded->effective().telemetry);
  EXPECT_EQ(loaded->default_model(), "tiny");
  EXPECT_EQ(loaded->default_small_model(), std::nullopt);

  // The provider of an unknown protocol is disabled with its models and reported.
  EXPECT_EQ(loaded->unsupported_provider_protocols(),
            (std::vector<UnsupportedProviderProtocol>{{"future", "quantum_messages"}}));
  EXPECT_FALSE(loaded->provider("future"));
  const std::string isolation =
      "warning: providers.future.protocol: provider \"future\" uses protocol \"quantum_messages\", which this version "
      "of Ostrawind does not support; Ostrawind skipped the provider and its models";
  EXPECT_TRUE(std::ranges::any_of(loaded->effective().diagnostics,
                                  [&](const ConfigDiagnostic& d) { return d.display() == isolation; }));

  const PickerCatalogInputs picker = loaded->picker_catalog_inputs();
  EXPECT_EQ(keys_of(picker.models), (std::vector<std::string>{"tiny", "big"}));
  EXPECT_EQ(picker.mcp_server_names, std::vector<std::string>{"local"});
  EXPECT_EQ(picker.disabled_tools, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(picker.follow_symlinks_for_configs);
  EXPECT_FALSE(picker.any_native_deferred);
}

TEST_F(TolerantLoad, AnUnresolvedProviderTakesItsModelsAndGroups) {
  use_project("project-unset.yaml");
  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error().display();
  auto expected = global_notes("1");
  expected.push_back("note: ${OW_PROJECT_KEY} referenced in " + project_file().string() +
                     " at /providers/work/auth/key \u2014 provider \"work\" is unavailable in this surface");
  EXPECT_EQ(notes_of(*loaded), expected);
  EXPECT_FALSE(loaded->provider("work"));
  EXPECT_EQ(keys_of(loaded->effective().config.models), std::vector<std::string>{"tiny"});
  // only_big goes with its model, via_group in the next pass through its reference.
  EXPECT_EQ(group_names(*loaded), (std::vector<std::string>{"ostrawind:default_model_full", "keeps"}));
  EXPECT_EQ(loaded->quarantine_warnings().back().subject, "work");
}

TEST_F(TolerantLoad, NegationsAndRepointedWarnings) {
  use_project("project-negations.yaml");
  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error().display();
  const std::string p = project_file().string();
  std::vector<std::string> expected = {
      "note: ${OW_NEGATED_TOOL} referenced in " + p + " at /daemon/disabled_tools/0 \u2014 unresolved env reference in "
      "array negation operand \"${OW_NEGATED_TOOL}\"; the removal cannot be determined, inherited entries are preserved"};
  // The user's unresolved provider key is the first of the user's references.
  expected.push_back("note: ${OW_WORK_KEY} referenced in " + global_file().string() +
                     " at /providers/work/auth/key \u2014 provider \"work\" is unavailable in this surface");
  // The project removed the first reminder: the user's unresolved slug moved from index 1 to 0,
  // and the project's own, its second entry, landed at index 2 of the merged list.
  for (auto& note : global_notes("0")) expected.push_back(note);
  expected.push_back("note: ${OW_PROJECT_SLUG} referenced in " + p +
                     " at /daemon/system_reminders/disabled/2 \u2014 the reminder-slug entry is dropped");
  EXPECT_EQ(notes_of(*loaded), expected);
  const auto& daemon = *loaded->effective().config.daemon;
  EXPECT_EQ(daemon.disabled_tools, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(daemon.system_reminders.disabled, std::vector<std::string>{"session-resumed"});
}

TEST_F(TolerantLoad, StrictLoadsFailOnTheSameFiles) {
  use_project("project-literal.yaml");
  auto missing = load_effective_from_files(std::nullopt, project_dir(), effects());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().display().starts_with("env var $OW_WORK_KEY referenced in " + global_file().string() + " at /"))
      << missing.error().display();
  for (std::string_view var : {"OW_SPARE_NAME", "OW_MCP_KEY", "OW_PROXY", "OW_SLUG", "OW_SKILLS", "OW_BRAVE_KEY",
                               "OW_JUDGE_KEY", "OW_OTEL_TOKEN", "OW_WORK_KEY"})
    env_.set(std::string(var), "x");
  auto refused = load_effective_from_files(std::nullopt, project_dir(), effects());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "failed to parse config after merge: providers.future.protocol: provider \"future\" uses protocol "
            "\"quantum_messages\", which this version of Ostrawind does not support; remove the provider from the "
            "configuration or upgrade Ostrawind");
}

// Commands a project file defines carry the project mark on the tolerant load as on the strict one.
TEST_F(TolerantLoad, ProjectDefinedCommandsAreMarked) {
  std::ofstream(project_file()) << "mcp_servers:\n  tools: {transport: stdio, command: ./bin/tools}\n";
  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error().display();
  const Config& c = loaded->effective().config;
  EXPECT_TRUE(c.mcp_servers.at("tools").project_defined);
  EXPECT_FALSE(c.mcp_servers.at("local").project_defined);
}

TEST_F(TolerantLoad, OtherProblemsStillFail) {
  std::ofstream(project_file()) << "daemon: {disabled_tools: ['!nope']}\n";
  auto loaded = load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().display(),
            "negation target \"nope\" not found in merged array in " + project_file().string() +
                " (at /daemon/disabled_tools/0, line 1)");
  std::ofstream(project_file()) << "telemetry: {}\n";
  EXPECT_EQ(load().error().display(), "telemetry is user/global-only and may not be set by project config at " +
                                          project_file().string() + "; move it to user config");
}

}  // namespace
}  // namespace ow::config
