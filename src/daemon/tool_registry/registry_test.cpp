#include "daemon/tool_registry/registry.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/log/log.hpp"
#include "base/test_temp_dir.hpp"
#include "daemon/services/todo_storage.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/sync/inert_sync_authority.hpp"
#include "daemon/tool_registry/testing.hpp"
#include "rt/runtime.hpp"

namespace ow::daemon::tool_registry {
namespace {

using testing::FakeMcpServer;
using testing::plugin_tool;
using Names = std::vector<std::string>;

config::ModelConfig model_with_format(std::optional<std::string> format) {
  config::ModelConfig m;
  m.name = "m1";
  m.edit_format = std::move(format);
  return m;
}

class RegistryTest : public ::testing::Test {
 protected:
  base::TempDir tmp;
  rt::TestRuntime runtime;
  config::EffectiveConfig config;
  std::shared_ptr<rt::Locked<core::DurableSessionState>> session_state =
      std::make_shared<rt::Locked<core::DurableSessionState>>();

  std::shared_ptr<state::AppState> app_state() {
    state::AppStateArgs args;
    args.context = state::SessionContext{core::SessionId::random(), tmp.path(), "untitled", base::Timestamp{1, 0}};
    args.sessions_root = tmp / "sessions";
    args.credential = std::make_shared<const std::string>("secret");
    args.selection.model = "m1";
    args.config = config;
    return state::new_with_context_and_routes(std::move(args)).state;
  }

  RegistryInputs inputs(std::optional<std::string> format, std::shared_ptr<state::AppState> app = nullptr) {
    RegistryInputs in;
    in.config = std::make_shared<const config::EffectiveConfig>(config);
    in.model = model_with_format(std::move(format));
    in.sessions_root = tmp / "sessions";
    in.session_id = core::SessionId::random();
    in.session_state = session_state;
    in.app_state = std::move(app);
    return in;
  }

  ToolRegistryBuildReport build(RegistryInputs in) {
    auto built = runtime.block_on(build_tool_registry_with_extensions_report(std::move(in)));
    EXPECT_TRUE(built) << (built ? "" : built.error().display());
    return built ? std::move(*built) : ToolRegistryBuildReport{};
  }

  void add_mcp_server_config(const std::string& name) { config.config.mcp_servers[name] = config::McpServerConfig{}; }
  void add_model(const std::string& name, core::ToolLoading loading) {
    config::ModelConfig m = model_with_format(std::nullopt);
    m.name = name;
    m.tool_loading = loading;
    config.config.models.insert_or_assign(name, m);
  }
};

Names names_of(const ToolRegistry& registry) {
  Names out;
  for (const auto& entry : registry) out.push_back(entry.first);
  return out;
}

Names merged(Names a, const Names& b) {
  a.insert(a.end(), b.begin(), b.end());
  std::ranges::sort(a);
  return a;
}

// Golden listings over edit format × application state × extensions. The rows of tools that have
// not landed are absent everywhere, so the application-state tools add nothing yet.
TEST_F(RegistryTest, GoldenListings) {
  struct Format {
    std::optional<std::string> format;
    std::vector<std::string> retained;
    Names expected;
  };
  const std::vector<Format> formats = {
      {"hashline",
       {},
       {"ask_user_question", "file_delete", "file_edit_hashline", "file_read_hashline", "file_write", "glob", "grep",
        "job_block", "job_cancel", "job_result", "job_status", "list_jobs", "popd", "pushd", "shell_exec", "shell_monitor"}},
      {"search_replace",
       {"hashline"},
       {"ask_user_question", "file_delete", "file_edit_hashline", "file_edit_search_replace", "file_read_hashline",
        "file_write", "glob", "grep", "job_block", "job_cancel", "job_result", "job_status", "list_jobs", "popd", "pushd", "shell_exec",
        "shell_monitor"}},
      {"patch",
       {},
       {"ask_user_question", "file_delete", "file_read", "file_write", "glob", "grep", "job_block", "job_cancel",
        "job_result", "job_status", "list_jobs", "patch_edit", "popd", "pushd", "shell_exec", "shell_monitor"}},
      {"no-such-format",
       {},
       {"ask_user_question", "file_delete", "file_read", "file_write", "glob", "grep", "job_block", "job_cancel",
        "job_result", "job_status", "list_jobs", "popd", "pushd", "shell_exec", "shell_monitor"}},
      {std::nullopt,
       {},
       {"ask_user_question", "file_delete", "file_edit_search_replace", "file_read", "file_write", "glob", "grep",
        "job_block", "job_cancel", "job_result", "job_status", "list_jobs", "popd", "pushd", "shell_exec", "shell_monitor"}},
  };

  enum class Extensions { none, one_mcp_server, native_deferred_model };
  struct Variant {
    Extensions extensions;
    Names adds;
  };
  const std::vector<Variant> variants = {
      {Extensions::none, {}},
      {Extensions::one_mcp_server,
       {"mcp__files__read", "mcp__files__write", "mcp_list_resources", "mcp_read_resource", "tool_search"}},
      {Extensions::native_deferred_model, {"tool_search"}},
  };
  for (const Format& f : formats) {
    for (const bool with_app_state : {false, true}) {
      for (const Variant& v : variants) {
        config = {};
        add_model("m1", core::ToolLoading::Eager);
        if (v.extensions == Extensions::native_deferred_model) add_model("deferred", core::ToolLoading::NativeDeferred);
        if (v.extensions == Extensions::one_mcp_server) add_mcp_server_config("files");
        session_state->with([&](core::DurableSessionState& s) { s.retained_edit_formats = {f.retained.begin(), f.retained.end()}; });
        RegistryInputs in = inputs(f.format, with_app_state ? app_state() : nullptr);
        if (v.extensions == Extensions::one_mcp_server)
          in.mcp = std::make_shared<const McpServerMap>(
              McpServerMap{{"files", std::make_shared<FakeMcpServer>("files", Names{"read", "write"})}});
        const ToolRegistryBuildReport report = build(std::move(in));
        // The skill tool reads the state's skill registry, lsp its traces and launch approvals and
        // shell_service its service manager: only a build with a state has them.
        const Names with_state = with_app_state ? Names{"block_goal", "complete_goal", "lsp", "propose_goal", "read_goal",
                                                         "resume_goal", "shell_service", "skill", "tool_flow"}
                                                  : Names{};
        EXPECT_EQ(names_of(report.tools),
                  merged(merged(merged(f.expected, {"compact_context", "conversation_update", "decision_agent", "edit_plan",
                                                    "flag_important", "handoff_plan", "message_subagent", "switch_facet",
                                                    "web_fetch", "web_search", "write_plan"}),
                                v.adds),
                         with_state))
            << f.format.value_or("(default)") << " app_state=" << with_app_state << " variant="
            << static_cast<int>(v.extensions);
      }
    }
  }
}

// The todo tools come with the session's todo store, over that store, and pass the affordance check.
TEST_F(RegistryTest, TodoToolsNeedTheSessionsStore) {
  add_model("m1", core::ToolLoading::Eager);
  const Names todo_tools = {"todo_complete", "todo_create", "todo_delete", "todo_list", "todo_update"};
  const auto todo_names = [&](const ToolRegistry& registry) {
    Names out;
    for (const std::string& name : names_of(registry))
      if (name.starts_with("todo_")) out.push_back(name);
    return out;
  };
  auto app = app_state();
  EXPECT_EQ(todo_names(build(inputs("search_replace", app)).tools), Names{});
  app->services.todo_storage = std::make_shared<services::TodoStorage>(tmp / "todos");
  auto registry = std::make_shared<const ToolRegistry>(build(inputs("search_replace", app)).tools);
  EXPECT_EQ(todo_names(*registry), todo_tools);
  const auto checked = runtime.block_on(validate_native_tools(registry));
  EXPECT_TRUE(checked) << (checked ? "" : checked.error().display());
  core::ToolContext context(tmp.path(), {}, nullptr, "s", "a");
  auto created = runtime.block_on(registry->at("todo_create")->execute(
      boost::json::parse(R"({"title":"a","description":"b"})"), context));
  EXPECT_FALSE(created.is_error);
  EXPECT_TRUE(std::filesystem::exists(tmp / "todos" / "1.json"));
}

// With a scratch area the session gets the scratch trio of the model's format, minus disabled names.
TEST_F(RegistryTest, TheScratchTrioFollowsTheModelFormat) {
  const std::vector<std::pair<std::string, Names>> formats = {
      {"search_replace", {"scratch_file_edit_search_replace", "scratch_file_read"}},
      {"hashline", {"scratch_file_edit_hashline", "scratch_file_read_hashline"}},
      {"patch", {"scratch_file_read", "scratch_patch_edit"}},
  };
  add_model("m1", core::ToolLoading::Eager);
  config.config.daemon.emplace();
  config.config.daemon->disabled_tools = std::vector<std::string>{"scratch_file_write"};
  for (const auto& [format, expected] : formats) {
    SCOPED_TRACE(format);
    auto app = app_state();
    const auto scratch_names = [&] {
      Names out;
      for (const std::string& name : names_of(build(inputs(format, app)).tools))
        if (name.starts_with("scratch_")) out.push_back(name);
      return out;
    };
    EXPECT_EQ(scratch_names(), Names{}) << "no scratch area yet";
    auto scratch = *protections::ScratchSpace::initialize(tmp / "sessions", app->session_id(), true).value();
    app->install_scratch_space(scratch);
    EXPECT_EQ(scratch_names(), expected);
  }
}

// Every native tool of each edit format has input schemas that its permission metadata covers.
TEST_F(RegistryTest, NativeToolsOfEveryFormatPassTheAffordanceCheck) {
  for (const std::string format : {"hashline", "search_replace", "patch"}) {
    add_model("m1", core::ToolLoading::Eager);
    auto registry = std::make_shared<const ToolRegistry>(build(inputs(format)).tools);
    const auto checked = runtime.block_on(validate_native_tools(registry));
    EXPECT_TRUE(checked) << format << ": " << (checked ? "" : checked.error().display());
  }
}

TEST_F(RegistryTest, PendingRowsArePinned) {
  EXPECT_EQ(pending_rows(), Names{});
}

TEST_F(RegistryTest, ResourceToolsComeWithAConfiguredServer) {
  const ToolRegistryBuildReport none = build(inputs("search_replace"));
  EXPECT_FALSE(none.tools.contains("mcp_list_resources"));
  EXPECT_FALSE(none.tools.contains("mcp_read_resource"));
  add_mcp_server_config("alpha");
  const ToolRegistryBuildReport some = build(inputs("search_replace"));
  for (const char* name : {"mcp_list_resources", "mcp_read_resource"}) {
    ASSERT_TRUE(some.tools.contains(name)) << name;
    EXPECT_TRUE(some.tools.at(name)->bypasses_input_validation()) << name;
    EXPECT_FALSE(some.tools.at(name)->is_read_only()) << name;
  }
}

TEST_F(RegistryTest, ProtectedToolsSurviveTheDisabledList) {
  add_model("deferred", core::ToolLoading::NativeDeferred);
  config.config.daemon = config::DaemonConfig{};
  config.config.daemon->disabled_tools = {"tool_search", "shell_exec", "not_registered"};
  const ToolRegistryBuildReport report = build(inputs("search_replace"));
  EXPECT_TRUE(report.tools.contains("tool_search"));
  EXPECT_FALSE(report.tools.contains("shell_exec"));
}

TEST_F(RegistryTest, NoToolSearchWithoutDeferredModelOrMcpServer) {
  add_model("m1", core::ToolLoading::Eager);
  EXPECT_FALSE(build(inputs("search_replace")).tools.contains("tool_search"));
}

TEST_F(RegistryTest, ExtensionPrecedence) {
  add_mcp_server_config("alpha");
  add_mcp_server_config("alpha__x");
  // "alpha" + "x__dup" and "alpha__x" + "dup" synthesize the same name: the first server by
  // name wins. A server tool named like a built-in never replaces it.
  auto servers = std::make_shared<const McpServerMap>(McpServerMap{
      {"alpha__x", std::make_shared<FakeMcpServer>("alpha__x", Names{"dup"})},
      {"alpha", std::make_shared<FakeMcpServer>("alpha", Names{"x__dup", "only"})},
  });
  RegistryInputs in = inputs("search_replace");
  in.mcp = servers;
  // A plugin whose name collides with nothing is registered; a disabled one drops out.
  in.plugins = std::make_shared<const std::vector<PluginToolRegistration>>(std::vector<PluginToolRegistration>{
      plugin_tool("zeta", "run"), plugin_tool("demo", "hidden"), plugin_tool("demo", "run")});
  config.config.daemon = config::DaemonConfig{};
  config.config.daemon->disabled_tools = {"plugin__demo__hidden"};
  in.config = std::make_shared<const config::EffectiveConfig>(config);
  base::log::Capture logs;
  const ToolRegistryBuildReport report = build(std::move(in));
  ASSERT_TRUE(report.tools.contains("mcp__alpha__x__dup"));
  const auto definition = runtime.block_on(report.tools.at("mcp__alpha__x__dup")->definition());
  EXPECT_EQ(definition.description, "MCP tool x__dup");
  EXPECT_EQ(logs.lines_with_message(
                    "build_tool_registry_with_extensions_report: MCP synthetic tool name already present; skipping "
                    "duplicate")
                .size(),
            1u);
  EXPECT_TRUE(report.skipped_plugin_collisions.empty());
  EXPECT_EQ(report.plugin_tool_names, (std::set<std::string, std::less<>>{"plugin__demo__run", "plugin__zeta__run"}));
  EXPECT_FALSE(report.tools.contains("plugin__demo__hidden"));
}

// A plugin tool can only collide with another registration of the same name (an MCP name has a
// different prefix): the later registration is skipped and listed once.
TEST_F(RegistryTest, PluginCollisionsAreListedOnce) {
  RegistryInputs in = inputs("search_replace");
  in.plugins = std::make_shared<const std::vector<PluginToolRegistration>>(
      std::vector<PluginToolRegistration>{plugin_tool("demo", "run"), plugin_tool("demo", "run"),
                                          plugin_tool("demo", "run")});
  const ToolRegistryBuildReport report = build(std::move(in));
  EXPECT_EQ(report.skipped_plugin_collisions, (Names{"plugin__demo__run"}));
  EXPECT_EQ(report.plugin_tool_names, (std::set<std::string, std::less<>>{"plugin__demo__run"}));
}

// Plugin tools register in the byte order of (plugin, tool); equal entries keep their input
// order, so of two same-named registrations the first one given is the one built.
TEST_F(RegistryTest, PluginToolsRegisterInByteOrder) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> input;
    Names built;   // "plugin/tool#input position", in the order the tools were made
  };
  const std::vector<Case> cases = {
      {{{"b", "x"}, {"a", "z"}, {"a", "y"}}, {"a/y#2", "a/z#1", "b/x#0"}},
      {{{"demo", "alpha"}, {"demo", "Zeta"}}, {"demo/Zeta#1", "demo/alpha#0"}},
      {{{"fs2", "run"}, {"fs", "run"}}, {"fs/run#1", "fs2/run#0"}},
      {{{"demo", "run"}, {"demo", "run"}}, {"demo/run#0"}},
  };
  for (const Case& c : cases) {
    auto built = std::make_shared<Names>();
    std::vector<PluginToolRegistration> registrations;
    for (std::size_t i = 0; i < c.input.size(); ++i) {
      PluginToolRegistration r = plugin_tool(c.input[i].first, c.input[i].second);
      auto make = r.make_tool;
      r.make_tool = [built, make, label = c.input[i].first + "/" + c.input[i].second + "#" + std::to_string(i)] {
        built->push_back(label);
        return make();
      };
      registrations.push_back(std::move(r));
    }
    RegistryInputs in = inputs("search_replace");
    in.plugins = std::make_shared<const std::vector<PluginToolRegistration>>(std::move(registrations));
    (void)build(std::move(in));
    EXPECT_EQ(*built, c.built) << c.built.front();
  }
}

TEST(ReadToolSelection, FollowsPrimaryAndRetainedFormats) {
  struct Case {
    std::string primary;
    Names retained;
    Names before;
    Names after;
  };
  const std::vector<Case> cases = {
      {"search_replace", {}, {"file_read_hashline"}, {"file_read"}},
      {"patch", {}, {}, {"file_read"}},
      {"hashline", {}, {"file_read"}, {"file_edit_hashline", "file_read_hashline"}},
      {"search_replace", {"hashline"}, {"file_read"}, {"file_edit_hashline", "file_read_hashline"}},
      // file_edit_hashline stays: removing a format's tools is a separate step.
      {"search_replace", {}, {"file_edit_hashline", "file_read_hashline"}, {"file_edit_hashline", "file_read"}},
  };
  for (const Case& c : cases) {
    ToolRegistry registry;
    for (const auto& n : c.before) registry.emplace(n, std::make_shared<testing::FakeTool>(n));
    select_read_tool(registry, c.primary, c.retained);
    EXPECT_EQ(names_of(registry), c.after) << c.primary;
  }
}

TEST(EditFormatTools, InsertKeepsExistingAndRemoveTakesTheRow) {
  ToolRegistry registry;
  auto mine = std::make_shared<testing::FakeTool>("file_edit_search_replace");
  registry.emplace("file_edit_search_replace", mine);
  insert_edit_format_tools(registry, "search_replace");
  EXPECT_EQ(registry.at("file_edit_search_replace"), mine);
  insert_edit_format_tools(registry, "unknown");
  EXPECT_EQ(registry.size(), 1u);
  remove_edit_format_tools(registry, "search_replace");
  EXPECT_TRUE(registry.empty());
}

TEST(FacetToolCheck, WarnsOnlyForUnresolvableNames) {
  const auto registry_of = [](Names names) {
    ToolRegistry r;
    for (auto& n : names) r.emplace(n, std::make_shared<testing::FakeTool>(n));
    return r;
  };
  struct Case {
    Names registry;
    std::string tool;
    bool warns;
  };
  const std::vector<Case> cases = {
      {{"file_read", "file_edit_search_replace"}, "file_edit_hashline", false},   // follows the model's format
      {{"shell_exec"}, "file_read_hashline", true},                               // no read tool at all
      {{"shell_exec"}, "file_edit_hashline", false},
      {{"file_read_hashline"}, "file_read", false},
      {{}, "scratch_file_write", false},
      {{"shell_exec"}, "shell_exec", false},
      {{"shell_exec"}, "shel_exec", true},
  };
  for (const Case& c : cases) {
    base::log::Capture logs;
    const std::vector<FacetTools> facets = {{"execute", {c.tool}}};
    warn_unresolved_facet_tools(facets, registry_of(c.registry));
    const auto lines = logs.lines_with_message(
        "facet declares a tool that is not present in the tool registry; calls to it will fail (possible typo in "
        "ostrawind.tools, or an extension/MCP tool that is not loaded)");
    EXPECT_EQ(lines.size(), c.warns ? 1u : 0u) << c.tool;
    if (c.warns && !lines.empty()) {
      EXPECT_NE(lines[0].find(c.tool), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace ow::daemon::tool_registry
