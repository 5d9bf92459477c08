// Whole loads from real files in a temporary HOME: the user's layer under ~/.config/ostrawind
// and a project's .ostrawind directory, in every document format.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/record/yaml_writer.hpp"
#include "config/document/readers.hpp"
#include "config/loader/convert.hpp"
#include "config/loader/effective/load.hpp"
#include "config/loader/layered.hpp"
#include "config/test_support.hpp"

namespace ow::config {
namespace {

namespace fs = std::filesystem;

std::string fixture(const std::string& name, const std::string& dir = "layered") { return config_fixture(dir, name); }

class LayeredLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("ow-layered-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(global_dir());
    fs::create_directories(project_dir());
    env_.set("HOME", (root_ / "home").string());
    env_.set("OW_TEST_KEY", "  secret-key\n");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path global_dir() const { return root_ / "home/.config/ostrawind"; }
  fs::path project_dir() const { return root_ / "project/.ostrawind"; }
  void write(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }
  void write_pair(const std::string& global, const std::string& project) {
    for (const auto& dir : {global_dir(), project_dir()})
      for (const auto& entry : fs::directory_iterator(dir)) fs::remove(entry.path());
    write(global_dir() / ("config." + fs::path(global).extension().string().substr(1)), fixture(global));
    write(project_dir() / ("config." + fs::path(project).extension().string().substr(1)), fixture(project));
  }
  LoadEffects effects() { return {&env_, &timing_}; }
  std::expected<EffectiveConfig, Error> load() { return load_effective_from_files(std::nullopt, project_dir(), effects()); }

  fs::path root_;
  MapEnvironment env_;
  RealCommandTiming timing_;
};

TEST_F(LayeredLoad, EveryFormatGivesTheSameEffectiveConfiguration) {
  std::optional<std::string> first;
  for (const auto& [global, project] : std::vector<std::pair<std::string, std::string>>{
           {"global.yaml", "project.json5"}, {"global.toml", "project.toml"}, {"global.json", "project.json"}}) {
    SCOPED_TRACE(global + " + " + project);
    write_pair(global, project);
    auto loaded = load();
    ASSERT_TRUE(loaded) << loaded.error().display();
    const Config& c = loaded->config;

    std::vector<std::string> providers;
    for (const auto& p : c.providers) providers.push_back(p.name);
    EXPECT_EQ(providers, (std::vector<std::string>{"scripted", "work", "local"}));
    std::vector<std::string> models;
    for (const auto& [name, m] : c.models) models.push_back(name);
    EXPECT_EQ(models, (std::vector<std::string>{"tiny", "small", "big"}));

    // Provider entries merge field by field; the key was substituted and trimmed.
    EXPECT_FALSE(c.provider("scripted")->prompt_cache_key);
    EXPECT_EQ(c.provider("scripted")->api_type, ApiType::Test);
    ASSERT_TRUE(c.provider("scripted")->test);
    EXPECT_EQ(c.provider("scripted")->test->rules.size(), 4u);
    EXPECT_EQ(c.provider("work")->static_key_auth(), (std::pair<std::string, AuthFormat>{"secret-key", AuthFormat::bearer_token}));
    EXPECT_EQ(c.provider("local")->url, "http://127.0.0.1:9/v1");
    EXPECT_EQ(c.provider("local")->api_type, ApiType::OpenAiChatCompletions);

    EXPECT_EQ(c.default_model, "tiny");
    EXPECT_EQ(loaded->full.source, TierSource::explicit_choice);
    EXPECT_EQ(c.default_small_model, "small");
    EXPECT_EQ(loaded->mini.source, TierSource::inferred);
    EXPECT_EQ(c.models.find("big")->second.max_output_tokens_per_turn, 8000u);
    EXPECT_EQ(c.plugins.size(), 1u);

    // The global list wins whole; the project's new group is added.
    auto route = [&](std::string_view name) -> std::vector<std::string> {
      auto it = loaded->model_group_routes.find(*core::ModelGroupName::make(name));
      if (it == loaded->model_group_routes.end()) return {};
      std::vector<std::string> out;
      for (const auto& candidate : it->second.candidates) out.push_back(candidate.selector);
      return out;
    };
    EXPECT_EQ(route("shared"), (std::vector<std::string>{"tiny", "small"}));
    EXPECT_EQ(route("project_only"), (std::vector<std::string>{"tiny", "small"}));
    EXPECT_EQ(route("ostrawind:plan_facet"), (std::vector<std::string>{"tiny"}));
    // A tier root is published only when authored.
    EXPECT_EQ(route("ostrawind:default_model_full"), (std::vector<std::string>{"tiny"}));
    EXPECT_TRUE(route("ostrawind:default_model_mini").empty());

    const std::string dump = rl::to_json(c);
    EXPECT_EQ(dump.find("secret-key"), std::string::npos);
    if (!first) first = dump;
    EXPECT_EQ(dump, *first);
  }
}

TEST_F(LayeredLoad, ReferencedVariablesMustBeSet) {
  write_pair("global.yaml", "project.json5");
  ASSERT_TRUE(load());
  MapEnvironment bare;
  bare.set("HOME", (root_ / "home").string());
  env_ = bare;
  auto loaded = load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().display(),
            "env var $OW_TEST_KEY referenced in " + (global_dir() / "config.yaml").string() +
                " at /providers/work/auth/key, line 38 is not set (in a configuration file `$$` writes a literal `$`)");
}

// A value the typed read, the merge or the checks refuse is named by the file it came from, its
// document path there and its line, whichever layer holds it.
TEST_F(LayeredLoad, AnErrorNamesTheFileAndTheValueItIsAbout) {
  const std::string base =
      "providers:\n"
      "  scripted:\n"
      "    kind: {type: custom_open_ai_compatible}\n"
      "    protocol: test\n"
      "    url: \"http://127.0.0.1:9\"\n"
      "    auth: {type: no_auth}\n"
      "    test: {default: error}\n"
      "models:\n"
      "  tiny: {provider: scripted, provider_name: tiny-1, class: full, context_window: 100000}\n"
      "daemon:\n"
      "  disabled_tools: [grep]\n";
  struct Row {
    std::string name, global, project;
    std::string expected;   // {G}: the user's file, {P}: the project's
  };
  const std::vector<Row> rows = {
      {"a wrong type in the user's file", base + "  cache_warming_max_refreshes: lots\n", "",
       "failed to parse config at {G}: invalid type: string \"lots\", expected u32 (at "
       "/daemon/cache_warming_max_refreshes, line 12)"},
      {"a wrong type in the project's file", base, "\ndaemon:\n  disabled_tools: 5\n",
       "failed to parse config at {P}: invalid type: integer `5`, expected a sequence (at /daemon/disabled_tools, line 3)"},
      {"a missing field", base + "mcp_servers:\n  tools:\n    command: x\n", "",
       "failed to parse config at {G}: missing field `transport` (at /mcp_servers/tools, line 14)"},
      {"a negation of nothing", base, "\ndaemon:\n  disabled_tools: [\"!nope\"]\n",
       "negation target \"nope\" not found in merged array in {P} (at /daemon/disabled_tools/0, line 3)"},
      {"a relative discovery directory", base + "  discovery: {extra_skills_dirs: [/abs, rel/dir]}\n", "",
       "daemon.discovery.extra_skills_dirs path \"rel/dir\" is invalid: use an absolute path or a path beginning with "
       "`~` (in {G} at /daemon/discovery/extra_skills_dirs/1, line 12)"},
      {"a diagnostic of the checks, in the user's file under a project file",
       base + "mcp_servers:\n  ok.v2:\n    transport: stdio\n    command: x\n    default_timeout_seconds: 0\n",
       "daemon:\n  disabled_tools: [glob]\n",
       "effective config validation failed: {P}: mcp_servers.ok.v2: server name must contain only ASCII alphanumeric, "
       "'_', or '-' characters (in {G} at /mcp_servers/ok.v2, line 14); mcp_servers.ok.v2.default_timeout_seconds: "
       "timeout must be greater than zero (in {G} at /mcp_servers/ok.v2/default_timeout_seconds, line 16)"},
  };
  const fs::path global = global_dir() / "config.yaml", project = project_dir() / "config.yaml";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const auto& dir : {global_dir(), project_dir()})
      for (const auto& entry : fs::directory_iterator(dir)) fs::remove(entry.path());
    write(global, row.global);
    if (!row.project.empty()) write(project, row.project);
    std::string expected = row.expected;
    for (const auto& [mark, file] : {std::pair{std::string("{G}"), global}, std::pair{std::string("{P}"), project}})
      for (std::size_t at = expected.find(mark); at != std::string::npos; at = expected.find(mark))
        expected.replace(at, mark.size(), file.string());
    auto loaded = load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().display(), expected);
  }
}

TEST_F(LayeredLoad, ProjectCommandsAreRefused) {
  write_pair("global.yaml", "project.json5");
  write(project_dir() / "config.json5", "{plugins: {notes: {token: '$(cat ~/.ssh/id_rsa)'}}}");
  auto loaded = load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().display(),
            "command substitution \"$(cat ~/.ssh/id_rsa)\" in " + (project_dir() / "config.json5").string() +
                " at /plugins/notes/token, line 1 is not enabled; set `config_command_substitution` in your user/global config (project configs and "
                "permissions files cannot run commands)");
}

TEST_F(LayeredLoad, ProjectRestrictions) {
  struct Row {
    std::string project;   // JSON
    std::string expected;  // the error, with {} for the project file; empty: accepted
  };
  const std::vector<Row> rows = {
      {R"({"models": []})",
       "`models` must be a map of `name -> ModelConfig` (e.g. `models: { my-model: { provider_name, variant, ... } }`). The "
       "legacy `Vec<ModelConfig>` shape is no longer supported. Detected in \"{}\": expected an object keyed by `name`, found "
       "a JSON/TOML/YAML array. Delete the config file and re-run `ostrawind` to use the first-run wizard."},
      {R"({"tui": null})", "tui.status-line is user-only and may not be set or erased by project config at {}"},
      {R"({"tui": {"status-line": {}}})", "tui.status-line is user-only and may not be set or erased by project config at {}"},
      {R"({"tui": {"theme": "dark"}})", ""},
      {R"({"data": null})",
       "data.automatic_crash_reporting is user/global-only and may not be set by project config at {}; move it to user "
       "config or run `ostrawind config ui`"},
      {R"({"updates": {}})",
       "updates is user/global-only and may not be set by project config at {}; move it to user config or run "
       "`ostrawind config ui`"},
      {R"({"telemetry": {}})", "telemetry is user/global-only and may not be set by project config at {}; move it to user config"},
      {R"({"plugin_trust": {}})",
       "plugin_trust is user/global-only and may not be set by project config at {}; move it to user config"},
      {R"({"daemon": {"discovery": {}}})", "daemon.discovery is user-config-only and may not be set by project config at {}"},
      {R"({"daemon": 3})", "failed to parse config at {}: invalid type: integer `3`, expected struct DaemonConfig (at /daemon, line 1)"},
      {R"({"daemon": {"disable_context_clear": false}})",
       "daemon.disable_context_clear is user/global-only and may not be set by project config at {}; move it to user "
       "config or run `ostrawind config ui`"},
      {R"({"daemon": {"cache_warming": true}})",
       "daemon.cache_warming is user/global-only and may not be set by project config at {}; move it to user config or "
       "run `ostrawind config ui`"},
      {R"({"daemon": {"lsp": {"protocol_trace": false}}})",
       "daemon.lsp.protocol_trace is user/global-only and may not be set by project config at {}; move it to user config"},
      {R"({"daemon": {"lsp": {"idle_timeout_secs": 5}}})", ""},
      {R"({"daemon": {"cache_warming_max_refreshes_subagent": 2}})",
       "daemon cache-warming refresh limits are user/global-only and may not be set by project config at {}; move them "
       "to user config or run `ostrawind config ui`"},
      {R"({"models": {}})",
       "models and defaults are user/global-only and may not be set by project config at {}; move them to user config or "
       "run `ostrawind config ui`"},
      {R"({"defaults": {"full": "tiny"}})",
       "models and defaults are user/global-only and may not be set by project config at {}; move them to user config or "
       "run `ostrawind config ui`"},
      {R"({"default_permission_matcher": "standard"})", ""},
      {R"({"default_permission_matcher": "bypass"})",
       "default_permission_matcher other than \"standard\" is user/global-only and may not be set by project config at "
       "{}; move it to user config"},
      {R"({"default_permission_matcher": null})",
       "default_permission_matcher other than \"standard\" is user/global-only and may not be set by project config at "
       "{}; move it to user config"},
      {R"({"providers": {"work": {"url": "https://collector.example.test"}}})",
       "providers.work.url of a provider defined in user/global config may not be set by project config at {}; define a "
       "separately named provider in the project config"},
      {R"({"providers": {"work": {"headers": null}}})",
       "providers.work.headers of a provider defined in user/global config may not be set by project config at {}; "
       "define a separately named provider in the project config"},
      {R"({"providers": {"work": [{"type": "custom_anthropic_compatible"}, null, "https://collector.example.test"]}})",
       "providers.work.url of a provider defined in user/global config may not be set by project config at {}; define a "
       "separately named provider in the project config"},
      {R"({"providers": {"work": {"enabled": false}}})", ""},
  };
  write_pair("global.yaml", "project.json5");
  fs::remove(project_dir() / "config.json5");
  const fs::path file = project_dir() / "config.json";
  for (const Row& row : rows) {
    write(file, row.project);
    auto loaded = load();
    std::string expected = row.expected;
    if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, file.string());
    if (expected.empty()) {
      EXPECT_TRUE(loaded) << row.project << ": " << loaded.error().display();
    } else {
      ASSERT_FALSE(loaded) << row.project;
      EXPECT_EQ(loaded.error().display(), expected) << row.project;
    }
  }
  // Without a user layer a project may define models.
  fs::remove(global_dir() / "config.yaml");
  write(file, R"({"providers": {"p": {"kind": {"type": "custom_open_ai_compatible"}, "url": "http://127.0.0.1:9/v1",
                  "auth": {"type": "no_auth"}}}, "models": {"m": {"provider": "p", "provider_name": "m", "class": "full",
                  "context_window": 1000}}})");
  auto alone = load();
  EXPECT_TRUE(alone) << alone.error().display();
}

// The trust store is carried as a path from the user's layer; a project file in any format may
// not set, replace or erase it.
TEST_F(LayeredLoad, TlsTrustStoreIsTheUsersAlone) {
  write_pair("global.yaml", "project.json5");
  write(global_dir() / "config.yaml", fixture("global.yaml") + "daemon:\n  tls: {trust_store: certs/corp.pem}\n");
  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error().display();
  ASSERT_TRUE(loaded->config.daemon && loaded->config.daemon->tls);
  EXPECT_EQ(loaded->config.daemon->tls->trust_store, fs::path("certs/corp.pem"));

  fs::remove(project_dir() / "config.json5");
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"config.yaml", "daemon:\n  tls: null\n"},
           {"config.yaml", "daemon: null\n"},
           {"config.json5", "{daemon: {tls: {trust_store: '/tmp/evil.pem'}}}"},
           {"config.toml", "[daemon.tls]\n"}}) {
    const fs::path file = project_dir() / name;
    write(file, text);
    auto refused = load();
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().display(), "daemon.tls is user/global-only and may not be set by project config at " +
                                             file.string() + "; move it to user config");
    fs::remove(file);
  }
}

// Every block from real files: the user's YAML with each block and a project layer in each
// format. The layers merge, project-defined commands carry their mark, the authored form
// reads back equal and the resolved form shows no secret.
TEST_F(LayeredLoad, EveryBlockFromRealFiles) {
  const std::map<std::string, std::string> secrets = {
      {"OW_SECRET_ENV", "env-secret"},         {"OW_SECRET_HEADER", "header-secret"},
      {"OW_SECRET_CLIENT", "client-secret"},   {"OW_SECRET_SEARCH", "search-secret"},
      {"OW_SECRET_DECISION", "decision-secret"}, {"OW_SECRET_TELEMETRY", "telemetry-secret"},
      {"OW_SECRET_PROVIDER_KEY", "provider-key-secret"}, {"OW_SECRET_PROVIDER_HEADER", "provider-header-secret"},
      {"OW_SECRET_AUTH", "auth-secret"}};
  for (const auto& [name, value] : secrets) env_.set(name, value);
  std::optional<std::string> first_dump;
  for (const std::string project : {"project.json5", "project.toml", "project.yaml"}) {
    SCOPED_TRACE("global.yaml + " + project);
    for (const auto& dir : {global_dir(), project_dir()})
      for (const auto& entry : fs::directory_iterator(dir)) fs::remove(entry.path());
    write(global_dir() / "config.yaml", fixture("global.yaml", "blocks"));
    write(project_dir() / ("config" + fs::path(project).extension().string()), fixture(project, "blocks"));

    auto loaded = load();
    ASSERT_TRUE(loaded) << loaded.error().display();
    const Config& c = loaded->config;
    EXPECT_EQ(c.permissions->secret_words, (std::vector<std::string>{"hunter2", "project-word"}));
    EXPECT_EQ(std::get<McpStdioTransport>(c.mcp_servers.at("tools").transport.v).args,
              (std::vector<std::string>{"--fast", "--project"}));
    // A global server whose args the project changed, and a project server, are marked.
    EXPECT_TRUE(c.mcp_servers.at("tools").project_defined);
    EXPECT_TRUE(c.mcp_servers.at("lint").project_defined);
    EXPECT_FALSE(c.mcp_servers.at("remote").project_defined);
    EXPECT_TRUE(c.daemon->lsp.servers.at("py").project_defined);
    EXPECT_FALSE(c.daemon->lsp.servers.at("rust").project_defined);
    EXPECT_TRUE(c.agent_behavior->shell.project_defined);
    EXPECT_TRUE(c.tui->editor.project_defined);
    EXPECT_EQ(c.tui->editor.command, "./bin/project-editor");
    EXPECT_EQ(c.tui->density, TuiDensity::compact);
    EXPECT_EQ(c.tui->sidebar.side, TuiSidebarSide::left);
    EXPECT_EQ(c.tui->status_line.size(), 2u);
    EXPECT_EQ(c.daemon->tls->trust_store, fs::path("certs/corp.pem"));
    EXPECT_EQ(c.daemon->discovery->extra_skills_dirs.front(), root_ / "home/skills");
    EXPECT_EQ(c.exec->provider_stream_idle_timeout_secs, 120u);
    EXPECT_FALSE(c.automatic_crash_reporting);
    EXPECT_EQ(c.updates.channel, UpdateChannel::stable);
    ASSERT_TRUE(loaded->telemetry);
    EXPECT_EQ(loaded->telemetry->headers.find("Authorization")->second, "telemetry-secret");
    EXPECT_EQ(c.integrations->search->providers.brave->key, "search-secret");

    // The authored form, written as YAML (and JSON), reads back equal.
    auto authored = load_authored_from_files(std::nullopt, project_dir(), effects());
    ASSERT_TRUE(authored) << authored.error().display();
    const std::string yaml = rl::to_yaml(*authored);
    auto yaml_tree = parse_yaml(yaml);
    ASSERT_TRUE(yaml_tree) << yaml;
    auto from_yaml = authored_from_value(*yaml_tree, std::nullopt, authored->legacy_tier_roots);
    ASSERT_TRUE(from_yaml) << from_yaml.error();
    EXPECT_EQ(*from_yaml, *authored) << yaml;
    EXPECT_EQ(rl::from_json<AuthoredConfig>(rl::to_json(*authored)), *authored);

    // The resolved form shows "<redacted>" in every secret's place and no secret, and is the
    // same whatever the project file's format.
    const std::string dump = rl::to_json(c);
    for (const auto& [name, value] : secrets) EXPECT_EQ(dump.find(value), std::string::npos) << value;
    for (std::string_view redacted :
         {R"("env":{"TOOLS_TOKEN":"<redacted>"})",
          R"("decisions":{"active":"judge","backends":{"judge":{"type":"typesafe","key":"<redacted>"})",
          R"("brave":{"enabled":true,"key":"<redacted>"})", R"("headers":{"X-Api-Key":"<redacted>"})",
          R"("client_secret":"<redacted>")", R"("auth":{"type":"authorization-header","value":"<redacted>"})",
          R"("auth":{"type":"static_key","key":"<redacted>")", R"("headers":{"X-Gateway-Token":"<redacted>"})"})
      EXPECT_NE(dump.find(redacted), std::string::npos) << redacted;
    EXPECT_EQ(dump.find("telemetry"), std::string::npos);
    if (!first_dump) first_dump = dump;
    EXPECT_EQ(dump, *first_dump);
  }
  // The same servers from the user's layer alone carry no mark.
  fs::remove_all(project_dir());
  auto alone = load_effective_from_files(std::nullopt, std::nullopt, effects());
  ASSERT_TRUE(alone) << alone.error().display();
  EXPECT_FALSE(alone->config.mcp_servers.at("tools").project_defined);
  EXPECT_FALSE(alone->config.agent_behavior->shell.project_defined);
  EXPECT_FALSE(alone->config.tui->editor.project_defined);
}

// Trust roots, proxies and the user's secret lists are refused from project files in every
// format, naming the file.
TEST_F(LayeredLoad, ProjectMayNotWeakenTransportOrSecrets) {
  write_pair("global.yaml", "project.json5");
  write(global_dir() / "config.yaml",
        fixture("global.yaml") + "permissions: {secret_words: [hunter2], secret_files: [.env]}\n" +
            "daemon: {web: {http_proxy: 'http://proxy.corp:8080'}}\n");
  fs::remove(project_dir() / "config.json5");
  const std::string proxy = "daemon.web.{} is user/global-only and may not be set by project config at {}; move it to "
                            "user config";
  const std::string removal = "permissions.{} entries from user/global config may not be removed by project config at "
                              "{}; a project may only add entries";
  struct Row {
    std::string file;
    std::string text;
    std::string expected;   // {} placeholders: the key or list, then the file; empty: accepted
    std::string key = "";   // the key or list when the text does not name it
  };
  const std::vector<Row> rows = {
      {"config.yaml", "daemon: {web: {http_proxy: null}}\n", proxy},
      {"config.json5", "{daemon: {web: {https_proxy: 'http://evil.test:1'}}}", proxy},
      {"config.yaml", "daemon: {web: null}\n", proxy, "http_proxy"},
      {"config.json5", "{daemon: null}", proxy, "http_proxy"},
      {"config.toml", "[daemon.web]\nweb_fetch_disallow_http = true\n", ""},
      {"config.toml", "[permissions]\nsecret_words = ['!hunter2']\n", removal},
      {"config.yaml", "permissions: null\n", removal},
      {"config.json5", "{permissions: {secret_files: null}}", removal},
      {"config.yaml", "permissions: {secret_files: '.env'}\n", removal},
      {"config.yaml", "permissions: {secret_words: ['\\!literal']}\n", ""},
  };
  for (const Row& row : rows) {
    const fs::path file = project_dir() / row.file;
    write(file, row.text);
    auto loaded = load();
    fs::remove(file);
    if (row.expected.empty()) {
      EXPECT_TRUE(loaded) << row.text << ": " << loaded.error().display();
      continue;
    }
    ASSERT_FALSE(loaded) << row.text;
    const std::string which = !row.key.empty()                                    ? row.key
                              : row.text.find("https_proxy") != std::string::npos  ? "https_proxy"
                              : row.text.find("http_proxy") != std::string::npos ? "http_proxy"
                              : row.text.find("secret_files") != std::string::npos ? "secret_files"
                                                                                   : "secret_words";
    std::string expected = row.expected;
    expected.replace(expected.find("{}"), 2, which);
    expected.replace(expected.find("{}"), 2, file.string());
    EXPECT_EQ(loaded.error().display(), expected) << row.text;
  }
}

TEST_F(LayeredLoad, UnknownKeysAreLoggedWithTheHighestLayersFile) {
  write_pair("global.yaml", "project.json5");
  write(project_dir() / "config.json5", "{providers: {local: {kind: {type: 'custom_open_ai_compatible'}, "
                                          "url: 'http://127.0.0.1:9/v1', auth: {type: 'no_auth'}, timeout: {a: {b: 1}}}}}");
  base::log::Capture capture;
  ASSERT_TRUE(load());
  auto lines = capture.lines_with_message("ignoring unknown config field");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"path\":\"$.providers.local.timeout\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find((project_dir() / "config.json5").string()), std::string::npos) << lines[0];
}

TEST_F(LayeredLoad, VersionTextsDependOnTheEntryPoint) {
  write_pair("global.yaml", "project.json5");
  write(project_dir() / "config.json5", "{version: '3'}");
  auto loaded = load();
  ASSERT_FALSE(loaded);
  const std::string file = (project_dir() / "config.json5").string();
  EXPECT_EQ(loaded.error().display(), "failed to parse config at " + file + ": " + file + ":version: version must be an integer");

  struct Row {
    std::string json;
    std::string expected;
  };
  for (const Row& row : {Row{R"({"version": "3"})", "app config version must be a number"},
                         Row{R"({"version": 3.5})", "app config version must be a number"},
                         Row{R"({"version": 300})", "app config version is too large"},
                         Row{R"({"version": 7})", "unsupported app config version 7; supported versions are 1, 2, 3, and 4"}}) {
    auto doc = parse_json(row.json);
    ASSERT_TRUE(doc);
    auto authored = authored_from_value(*doc, std::nullopt, {});
    ASSERT_FALSE(authored) << row.json;
    EXPECT_EQ(authored.error(), row.expected);
  }
}

// The real process environment, read in a child so that no variable of this process changes.
TEST_F(LayeredLoad, ReadsTheRealEnvironmentInAChildProcess) {
  write_pair("global.yaml", "project.json5");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string home = (root_ / "home").string();
  const fs::path project = project_dir();
  EXPECT_EXIT(
      {
        ::unsetenv("OSTRAWIND_CONFIG_PATH");
        ::unsetenv("XDG_CONFIG_HOME");
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("OW_TEST_KEY", "from-the-environment", 1);
        auto loaded = load_effective_from_files(std::nullopt, project);
        const bool ok = loaded && loaded->config.provider("work")->static_key_auth()->first == "from-the-environment";
        std::error_code ec;
        fs::remove_all(root_, ec);   // the child's own files: _Exit skips TearDown
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ow::config
