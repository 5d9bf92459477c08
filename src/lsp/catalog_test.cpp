#include "lsp/catalog.hpp"

#include <gtest/gtest.h>

#include <set>

namespace ow::lsp {
namespace {
namespace fs = std::filesystem;

// The machine as a test describes it: programs that resolve and paths that exist.
class FakeProbe : public CatalogProbe {
 public:
  std::set<std::string> programs;
  std::set<std::string> paths;
  std::map<std::string, std::string> subtree;

  bool binary_resolves(std::string_view command) const override { return programs.contains(std::string(command)); }
  bool root_marker_exists(const fs::path& dir, std::string_view marker) const override {
    return paths.contains((dir / marker).string());
  }
  std::optional<fs::path> resolve_root_marker(const fs::path& root, const fs::path& file,
                                              std::string_view marker) const override {
    return resolve_marker_through_file_chain(root, file, marker,
                                             [&](const fs::path& p) { return paths.contains(p.string()); });
  }
  std::map<std::string, std::string> root_markers_in_subtree(const fs::path&,
                                                             const std::vector<std::string>& markers) const override {
    std::map<std::string, std::string> out;
    for (const auto& m : markers)
      if (auto hit = subtree.find(m); hit != subtree.end()) out.insert(*hit);
    return out;
  }
};

config::LspServerOverride entry(std::optional<std::string> command = std::nullopt) {
  config::LspServerOverride o;
  o.command = std::move(command);
  return o;
}

std::vector<std::string> ids_of(const std::vector<CatalogSelection>& list) {
  std::vector<std::string> ids;
  for (const auto& s : list) ids.push_back(s.id);
  return ids;
}

TEST(CatalogTable, HoldsFortyEightServersAndOrdersThemByWeightThenId) {
  ASSERT_EQ(builtin_servers().size(), 48u);
  std::vector<std::string> order;
  for (const auto* b : weight_ordered()) order.push_back(b->id);
  const std::vector<std::string> heavy{"helm-ls",  "pyright-langserver", "roslyn-language-server",
                                       "ruby-lsp", "rust-vireo",         "typescript-language-server"};
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 6), heavy);
  EXPECT_EQ(order[6], "astro");
  EXPECT_EQ(order.back(), "yamlls");
  EXPECT_TRUE(std::is_sorted(order.begin() + 6, order.end()));
  EXPECT_TRUE(std::is_sorted(builtin_servers().begin(), builtin_servers().end(),
                             [](const auto& a, const auto& b) { return a.id < b.id; }));
  std::size_t with_options = 0;
  for (const auto& b : builtin_servers()) {
    EXPECT_TRUE(b.command_aliases.empty() && b.settings.empty() && !b.default_disabled) << b.id;
    with_options += b.init_options.has_value();
  }
  EXPECT_EQ(with_options, 1u);
  const auto vireo = merge_server_override(*find_builtin("rust-vireo"), nullptr);
  ASSERT_TRUE(vireo.init_options);
  EXPECT_EQ(boost::json::serialize(*vireo.init_options),
            R"({"diagnostics":{"onStartup":true,"onSave":false,"command":"check","cargoArguments":["--workspace"],"extraEnv":{}}})");
}

TEST(CatalogMerge, OverridesReplaceOnlyTheFieldsTheySet) {
  const BuiltinServer& gopls = *find_builtin("gopls");
  config::LspServerOverride args_only;
  args_only.args = std::vector<std::string>{"-rpc.trace"};
  const auto merged = merge_server_override(gopls, &args_only);
  EXPECT_EQ(merged.command, "gopls");
  EXPECT_EQ(merged.args, std::vector<std::string>{"-rpc.trace"});
  EXPECT_EQ(merged.file_types, gopls.file_types);
  EXPECT_EQ(merged.root_markers, gopls.root_markers);

  BuiltinServer aliased = gopls;
  aliased.command_aliases = {"gopls-nightly"};
  EXPECT_EQ(merge_server_override(aliased, nullptr).command_aliases, aliased.command_aliases);
  const auto command_set = entry("/opt/gopls");
  EXPECT_TRUE(merge_server_override(aliased, &command_set).command_aliases.empty());
  EXPECT_TRUE(command_aliases_for_override(aliased, &command_set).empty());

  config::LspServerOverride bad_options;
  bad_options.init_options = std::nullopt;
  BuiltinServer broken = gopls;
  broken.init_options = "{not json";
  EXPECT_FALSE(merge_server_override(broken, nullptr).init_options);
  EXPECT_FALSE(parsed_init_options(std::string("{not json")));
}

TEST(CatalogMerge, SettingsAreSortedAsTextAndAsJson) {
  SettingsMap settings{{"b", boost::json::value(1)}, {"a", boost::json::value("x")}};
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(settings_pairs(settings), (Pairs{{"a", "x"}, {"b", "1"}}));
  const auto typed = settings_typed(settings);
  ASSERT_EQ(typed.size(), 2u);
  EXPECT_EQ(typed[0].first, "a");
  EXPECT_EQ(typed[1].second, boost::json::value(1));
  EXPECT_TRUE(settings_pairs(std::nullopt).empty());
}

TEST(CatalogSelections, FollowTheConfiguration) {
  struct Row {
    const char* what;
    ServerOverrides overrides;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  config::LspServerOverride off;
  off.disabled = true;
  config::LspServerOverride on;
  on.disabled = false;
  config::LspServerOverride ruff_on;
  ruff_on.is_linter = false;
  const std::vector<Row> rows{
      {"nothing configured", {}, {"clangd", "gopls"}, {"ruff", "biome", "eslint", "rubocop"}},
      {"disabled built-in", {{"gopls", off}}, {"clangd"}, {"gopls"}},
      {"disabled false keeps it", {{"gopls", on}}, {"gopls"}, {}},
      {"case differs: custom", {{"Gopls", entry("gopls")}}, {"gopls", "Gopls"}, {}},
      {"custom without command", {{"mine", entry()}}, {}, {"mine"}},
      {"custom with empty command", {{"mine", entry("")}}, {}, {"mine"}},
      {"linter turned off", {{"ruff", ruff_on}}, {"ruff"}, {}},
  };
  for (const auto& row : rows) {
    const auto ids = ids_of(effective_catalog_selections(row.overrides));
    for (const auto& id : row.present)
      EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << row.what << ": " << id;
    for (const auto& id : row.absent)
      EXPECT_EQ(std::find(ids.begin(), ids.end(), id), ids.end()) << row.what << ": " << id;
  }
  const auto ids = ids_of(effective_catalog_selections({{"zeta", entry("z")}, {"alpha", entry("a")}}));
  ASSERT_GE(ids.size(), 2u);
  EXPECT_EQ(ids[ids.size() - 2], "alpha");
  EXPECT_EQ(ids.back(), "zeta");
  const auto pos = [&](std::string_view id) { return std::find(ids.begin(), ids.end(), id) - ids.begin(); };
  EXPECT_LT(pos("typescript-language-server"), pos("denols"));
  EXPECT_LT(pos("rust-vireo"), pos("rust-analyzer"));
  EXPECT_TRUE(is_builtin_id("gopls"));
  EXPECT_FALSE(is_builtin_id("Gopls"));
}

TEST(CatalogMatching, FileTypesMatchExtensionsAndWholeNames) {
  CatalogSelection s;
  s.file_types = {".rs", "Dockerfile", ".vimrc"};
  const auto matches = [&](const char* path) {
    const auto parts = file_name_parts(path);
    return match_selection(s, parts.name, parts.extension);
  };
  EXPECT_TRUE(matches("src/MAIN.RS"));
  EXPECT_TRUE(matches("dockerfile"));
  EXPECT_TRUE(matches(".vimrc"));
  EXPECT_FALSE(matches("notes.xyz"));
  EXPECT_EQ(file_label("a/notes.xyz"), ".xyz");
  EXPECT_EQ(file_label("Makefile"), "Makefile");
  EXPECT_EQ(file_label(".vimrc"), ".vimrc");
}

TEST(CatalogRouting, PicksTheFirstCandidateThatMatchesAndResolves) {
  struct Row {
    const char* what;
    std::set<std::string> programs;
    std::set<std::string> paths;
    const char* file;
    const char* op;
    std::string id;          // empty: an error
    std::string root;
    std::string message;     // of the error
    std::vector<std::string> missing;
  };
  const std::vector<Row> rows{
      {"pyright over basedpyright", {"pyright-langserver", "basedpyright-langserver"}, {"/w/pyproject.toml"},
       "/w/app/main.py", "definition", "pyright-langserver", "/w", "", {}},
      {"rust-vireo missing, rust-analyzer", {"rust-analyzer"}, {"/w/Cargo.toml"}, "src/main.rs", "definition",
       "rust-analyzer", "/w", "", {}},
      {"neither rust server", {}, {"/w/Cargo.toml"}, "src/main.rs", "definition", "", "",
       "no language server available for .rs: rust-vireo: command `rust-vireo` not found on PATH; rust-analyzer: "
       "command `rust-analyzer` not found on PATH",
       {"rust-vireo", "rust-analyzer"}},
      {"ruff only, definition", {"ruff"}, {"/w/pyproject.toml"}, "a.py", "definition", "", "",
       "no language server available for .py: pyright-langserver: command `pyright-langserver` not found on PATH; "
       "basedpyright-langserver: command `basedpyright-langserver` not found on PATH; pylsp: command `pylsp` not "
       "found on PATH",
       {"pyright-langserver", "basedpyright-langserver", "pylsp"}},
      {"ruff only, diagnostics", {"ruff"}, {"/w/pyproject.toml"}, "a.py", "diagnostics", "ruff", "/w", "", {}},
      {"unknown extension", {}, {}, "notes.xyz", "definition", "", "", "no known language server for .xyz", {}},
      {"no extension", {}, {}, "Makefile", "definition", "", "", "no known language server for Makefile", {}},
      {"nearest marker on the chain", {"rust-analyzer"}, {"/w/a/b/Cargo.toml"}, "/w/a/b/src/lib.rs", "definition",
       "rust-analyzer", "/w/a/b", "", {}},
      {"marker at the root wins", {"rust-analyzer"}, {"/w/Cargo.toml", "/w/a/b/Cargo.toml"}, "/w/a/b/src/lib.rs",
       "definition", "rust-analyzer", "/w", "", {}},
      {"outside the root", {"rust-analyzer"}, {"/x/Cargo.toml"}, "/x/src/lib.rs", "definition", "", "",
       "no language server available for .rs: rust-vireo: command `rust-vireo` not found on PATH; rust-analyzer: no "
       "project root marker found (expected one of: Cargo.toml, rust-analyzer.toml)",
       {"rust-vireo"}},
      {"a .. component", {"rust-analyzer"}, {"/w/a/Cargo.toml"}, "a/../a/lib.rs", "definition", "", "",
       "no language server available for .rs: rust-vireo: command `rust-vireo` not found on PATH; rust-analyzer: no "
       "project root marker found (expected one of: Cargo.toml, rust-analyzer.toml)",
       {"rust-vireo"}},
  };
  for (const auto& row : rows) {
    FakeProbe probe;
    probe.programs = row.programs;
    probe.paths = row.paths;
    auto routed = route_file("/w", row.file, row.op, probe, {});
    if (!row.id.empty()) {
      ASSERT_TRUE(routed) << row.what << ": " << routed.error().display();
      EXPECT_EQ(routed->selection.id, row.id) << row.what;
      EXPECT_EQ(routed->root, fs::path(row.root)) << row.what;
      EXPECT_EQ(routed->launch_command, routed->selection.command) << row.what;
      continue;
    }
    ASSERT_FALSE(routed) << row.what;
    EXPECT_EQ(routed.error().display(), row.message) << row.what;
    const auto* other = routed.error().as<LspError::Other>();
    ASSERT_NE(other, nullptr) << row.what;
    EXPECT_EQ(other->missing_programs, row.missing) << row.what;
  }
}

TEST(CatalogRouting, CustomServersAndAliases) {
  FakeProbe probe;
  probe.programs = {"second"};
  probe.paths = {"/w/.marker"};
  CatalogSelection s;
  s.command = "first";
  s.command_aliases = {"one", "second"};
  EXPECT_EQ(resolve_launch_command(s, probe), "second");

  auto mine = entry("second");
  mine.file_types = std::vector<std::string>{"xyz"};
  mine.root_markers = std::vector<std::string>{".marker"};
  auto routed = route_file("/w", "notes.xyz", "definition", probe, {{"mine", mine}});
  ASSERT_TRUE(routed) << routed.error().display();
  EXPECT_EQ(routed->selection.id, "mine");
  // A custom linter is gated on its configured flag.
  mine.is_linter = true;
  EXPECT_FALSE(route_file("/w", "notes.xyz", "definition", probe, {{"mine", mine}}));
  EXPECT_TRUE(route_file("/w", "notes.xyz", "diagnostics", probe, {{"mine", mine}}));
}

TEST(CandidateFailures, DescribeThemselves) {
  struct Row {
    CandidateFailure failure;
    std::string text;
    bool names_missing;
  };
  using K = CandidateFailureKind;
  const std::vector<Row> rows{
      {{"x", "x", {}, {"a", "b"}, K::root_marker_missing}, "x: no project root marker found (expected one of: a, b)",
       false},
      {{"x", "x", {}, {}, K::root_marker_missing}, "x: no project root marker configured", false},
      {{"x", "xc", {}, {}, K::command_missing}, "x: command `xc` not found on PATH", true},
      {{"x", "xc", {"y", "z"}, {}, K::command_missing}, "x: command `xc` (or alias `y`, `z`) not found on PATH", true},
      {{"x", "", {}, {}, K::command_missing}, "x: no command configured", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.failure.describe(), row.text);
    EXPECT_EQ(row.failure.names_missing_command(), row.names_missing) << row.text;
  }
}

TEST(CatalogAvailabilityTest, SupersessionNeedsStrongerServersEverywhereTheMarkersAre) {
  struct Row {
    const char* what;
    std::set<std::string> programs;
    std::map<std::string, std::string> subtree;
    std::map<std::string, std::string> expected;   // id -> superseded by ("" for none)
  };
  const std::vector<Row> rows{
      {"three python servers",
       {"pyright-langserver", "basedpyright-langserver", "pylsp", "ruff"},
       {{"pyproject.toml", "."}},
       {{"pyright-langserver", ""}, {"basedpyright-langserver", "pyright-langserver"}, {"pylsp", "pyright-langserver"}}},
      {"pyright not installed",
       {"basedpyright-langserver", "pylsp"},
       {{"pyproject.toml", "."}},
       {{"pyright-langserver", ""}, {"basedpyright-langserver", ""}, {"pylsp", "basedpyright-langserver"}}},
      {"typescript over deno",
       {"typescript-language-server", "deno"},
       {{"package.json", "."}, {"deno.json", "."}},
       {{"denols", "typescript-language-server"}, {"typescript-language-server", ""}}},
      {"markers in two directories, one uncovered",
       {"typescript-language-server", "deno"},
       {{"package.json", "."}, {"deno.json", "."}, {"deno.lock", "tools"}},
       {{"denols", ""}}},
  };
  for (const auto& row : rows) {
    FakeProbe probe;
    probe.programs = row.programs;
    probe.subtree = row.subtree;
    const auto entries = probe_catalog_availability("/w", probe, {});
    const auto result = superseded_by(entries);
    ASSERT_EQ(result.size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_NE(entries[i].selection.id, "ruff") << row.what;
      auto want = row.expected.find(entries[i].selection.id);
      if (want == row.expected.end()) continue;
      EXPECT_EQ(result[i].value_or(""), want->second) << row.what << ": " << want->first;
    }
  }
  FakeProbe probe;
  probe.subtree = {{"Cargo.toml", "."}};
  for (const auto& e : probe_catalog_availability("/w", probe, {})) {
    if (e.selection.id == "rust-analyzer" || e.selection.id == "rust-vireo") {
      EXPECT_EQ(e.marker_dirs, std::vector<std::string>{"."});
      EXPECT_FALSE(e.available);
    }
  }
}

TEST(CatalogDetection, KeepsServersWithARootMarkerAndAProgram) {
  FakeProbe probe;
  probe.programs = {"clangd", "gopls"};
  probe.paths = {"/w/compile_commands.json"};
  EXPECT_EQ(ids_of(detect_servers("/w", probe, {})), std::vector<std::string>{"clangd"});
  const auto parts = file_name_parts("main.go");
  EXPECT_EQ(ids_of(matched_candidates(parts.name, parts.extension, {})), std::vector<std::string>{"gopls"});
}

}  // namespace
}  // namespace ow::lsp
