#include "daemon/lsp_runtime/lsp_runtime.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "base/test_temp_dir.hpp"

namespace ow::daemon::lsp_runtime {
namespace {
namespace fs = std::filesystem;

void write_file(const fs::path& p, std::string_view text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, mode);
}

constexpr auto kExecutable = fs::perms::owner_all;

class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (old_) ::setenv("PATH", old_->c_str(), 1);
    else ::unsetenv("PATH");
  }

 private:
  std::optional<std::string> old_;
};

TEST(DaemonCatalogProbeTest, ResolvesOnlyExecutableRegularFilesOnPath) {
  base::TempDir tmp;
  const fs::path first = tmp.path() / "first";
  const fs::path second = tmp.path() / "second";
  write_file(first / "gopls", "#!/bin/sh\n");                 // not executable
  write_file(second / "gopls", "#!/bin/sh\n", kExecutable);
  fs::create_directories(first / "clangd");                   // a directory named like the command
  write_file(tmp.path() / "bin/tool", "#!/bin/sh\n", kExecutable);

  EXPECT_TRUE(binary_resolves_in("gopls", {first, second}));
  EXPECT_EQ(resolve_binary_in("gopls", {first, second}), second / "gopls");
  EXPECT_FALSE(binary_resolves_in("gopls", {first}));
  EXPECT_FALSE(binary_resolves_in("clangd", {first}));
  EXPECT_FALSE(binary_resolves_in("", {first, second}));
  EXPECT_TRUE(binary_resolves_in((tmp.path() / "bin/tool").string(), {}));

  const DaemonCatalogProbe probe;
  {
    const ScopedPath path(first.string() + ":" + second.string());
    EXPECT_TRUE(probe.binary_resolves("gopls"));
    EXPECT_FALSE(probe.binary_resolves("clangd"));
  }
  // PATH is read at every call.
  const ScopedPath path(first.string());
  EXPECT_FALSE(probe.binary_resolves("gopls"));
}

TEST(DaemonCatalogProbeTest, SubtreeWalkStopsTwoLevelsDownAndSkipsHiddenDirectories) {
  struct Row {
    const char* what;
    std::vector<std::string> files;
    std::map<std::string, std::string> found;
  };
  const std::vector<Row> rows{
      {"depth 2", {"a/b/Cargo.toml"}, {{"Cargo.toml", "a/b"}}},
      {"depth 3 is too deep", {"a/b/c/Cargo.toml"}, {}},
      {"hidden directory", {".hidden/Cargo.toml", ".hidden/x/go.mod"}, {}},
      {"shallowest then first by name", {"z/Cargo.toml", "b/a/Cargo.toml", "a/x/Cargo.toml"}, {{"Cargo.toml", "z"}}},
      {"at the root, also a hidden marker", {"Cargo.toml", ".git/HEAD", "a/go.mod"},
       {{"Cargo.toml", "."}, {".git", "."}, {"go.mod", "a"}}},
      {"a marker with a slash only at the root", {"prisma/schema.prisma", "a/prisma/schema.prisma"},
       {{"prisma/schema.prisma", "."}}},
  };
  for (const auto& row : rows) {
    base::TempDir tmp;
    for (const auto& f : row.files) write_file(tmp.path() / f, "");
    const auto found = root_markers_in_subtree(tmp.path(), {"Cargo.toml", "go.mod", ".git", "prisma/schema.prisma"});
    EXPECT_EQ(found, row.found) << row.what;
  }
  base::TempDir tmp;
  EXPECT_TRUE(root_markers_in_subtree(tmp.path(), {}).empty());
}

TEST(ProjectTypeScriptTest, MajorVersionOfTheProjectsCompiler) {
  struct Row {
    std::optional<std::string> package_json;
    std::optional<std::uint64_t> major;
  };
  const std::vector<Row> rows{
      {R"({"version":"v7.0.2"})", 7}, {R"({"version":"7"})", 7},    {R"({"version":"seven"})", std::nullopt},
      {R"({"version":"6.9.3"})", 6},  {R"({"version":7})", std::nullopt}, {"{broken", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    base::TempDir tmp;
    if (row.package_json) write_file(tmp.path() / "node_modules/typescript/package.json", *row.package_json);
    EXPECT_EQ(project_typescript_major(tmp.path()), row.major) << row.package_json.value_or("(none)");
  }
}

TEST(ProjectTypeScriptTest, ATypeScriptSevenProjectIsServedByItsOwnCompiler) {
  base::TempDir tmp;
  const fs::path project = tmp.path();
  write_file(project / "package.json", "{}");
  write_file(project / "node_modules/.bin/tsc", "#!/bin/sh\n", kExecutable);
  const ScopedPath path((tmp.path() / "empty").string());
  const DaemonCatalogProbe probe;
  const std::string tsc = (project / "node_modules/.bin/tsc").string();

  struct Row {
    const char* what;
    std::string version;
    const char* file;
    lsp::ServerOverrides overrides;
    bool project_compiler;
  };
  config::LspServerOverride settings_only;
  settings_only.settings = lsp::SettingsMap{{"a", boost::json::value(1)}};
  config::LspServerOverride args_set;
  args_set.args = std::vector<std::string>{"--stdio"};
  const std::vector<Row> rows{
      {"ts in a 7 project", "7.0.2", "src/a.ts", {}, true},
      {"tsx", "v7.1.0", "src/a.tsx", {}, true},
      {"settings-only override", "7.0.0", "a.ts", {{"typescript-language-server", settings_only}}, true},
      {"js is not covered", "7.0.2", "a.js", {}, false},
      {"version 6", "6.9.3", "a.ts", {}, false},
      {"args override", "7.0.2", "a.ts", {{"typescript-language-server", args_set}}, false},
  };
  for (const auto& row : rows) {
    write_file(project / "node_modules/typescript/package.json", R"({"version":")" + row.version + R"("})");
    auto routed = route_file_for_project(project, project, project / row.file, "definition", probe, row.overrides);
    if (!row.project_compiler) {
      EXPECT_FALSE(routed) << row.what;   // typescript-language-server itself is not installed
      continue;
    }
    ASSERT_TRUE(routed) << row.what << ": " << routed.error().display();
    EXPECT_EQ(routed->selection.id, "typescript-language-server") << row.what;
    EXPECT_EQ(routed->launch_command, tsc) << row.what;
    EXPECT_EQ(routed->selection.args, (std::vector<std::string>{"--lsp", "--stdio"})) << row.what;
    EXPECT_EQ(routed->root, project) << row.what;
  }
}

TEST(LspPoolRuntime, ReaperPeriodsAndConfiguration) {
  using std::chrono::seconds;
  EXPECT_EQ(idle_reaper_period(seconds(1)), seconds(1));
  EXPECT_EQ(idle_reaper_period(seconds(10)), seconds(5));
  EXPECT_EQ(idle_reaper_period(seconds(600)), seconds(30));

  config::LspConfig section;
  EXPECT_FALSE(lsp_pool_config(&section).idle_timeout);
  section.idle_timeout_secs = 2;
  EXPECT_EQ(lsp_pool_config(&section).idle_timeout, seconds(2));
  for (const auto& [text, cap] : std::vector<std::pair<const char*, std::uint64_t>>{{"3", 3}, {"x3", 16}, {"", 16}, {"-1", 16}}) {
    ::setenv("OSTRAWIND_TEST_LSP_POOL_MAX_LIVE", text, 1);
    EXPECT_EQ(lsp_pool_config(nullptr).max_live, cap) << text;
  }
  ::unsetenv("OSTRAWIND_TEST_LSP_POOL_MAX_LIVE");
}

TEST(LspPoolRuntime, ExpectedFingerprints) {
  EXPECT_FALSE(expected_fingerprint("mine", nullptr, "/w"));
  config::LspServerOverride no_command;
  EXPECT_FALSE(expected_fingerprint("mine", &no_command, "/w"));
  config::LspServerOverride custom;
  custom.command = "mine-ls";
  custom.disabled = true;
  const auto fingerprint = expected_fingerprint("mine", &custom, "/w");
  ASSERT_TRUE(fingerprint);
  EXPECT_TRUE(fingerprint->disabled);
  EXPECT_EQ(fingerprint->command, "mine-ls");
  const auto builtin = expected_fingerprint("clangd", nullptr, "/w");
  ASSERT_TRUE(builtin);
  EXPECT_EQ(builtin->command, "clangd");
  EXPECT_FALSE(builtin->disabled);
}

}  // namespace
}  // namespace ow::daemon::lsp_runtime
