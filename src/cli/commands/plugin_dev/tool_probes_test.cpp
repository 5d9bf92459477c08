#include "cli/commands/plugin_dev/tool_probes.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

#include "base/test_temp_dir.hpp"

namespace ow::cli::commands::plugin_dev {
namespace {

namespace fs = std::filesystem;

void script(const fs::path& path, std::string_view body, fs::perms perms = fs::perms::owner_all) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, perms);
}

// Sets PATH (or unsets it) for one scope.
class ScopedPath {
 public:
  explicit ScopedPath(const char* value) {
    if (const char* old = std::getenv("PATH")) saved_ = old;
    if (value) {
      ::setenv("PATH", value, 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  ~ScopedPath() {
    if (saved_) ::setenv("PATH", saved_->c_str(), 1);
  }

 private:
  std::optional<std::string> saved_;
};

TEST(VersionProbeMatches, TokensWithLeadingVsRemoved) {
  const struct {
    std::string_view reported;
    std::string_view tested;
    bool matches;
  } rows[] = {
      {"wasm-opt version 132 (version_132)", "132", true},
      {"v1.7.0", "1.7.0", true},
      {"vv1.7.0", "1.7.0", true},
      {"1.7.0-beta", "1.7.0", true},
      {"extism-js 1.7.01", "1.7.0", false},
      {"0.25.110", "0.25.11", false},
      {"", "1.7.0", false},
      {"version1.7.0", "1.7.0", false},
  };
  for (const auto& row : rows) EXPECT_EQ(version_probe_matches(row.reported, row.tested), row.matches) << row.reported;
}

TEST(FindExecutableOnPath, FirstEntryWithAnExecuteBit) {
  base::TempDir tmp;
  script(tmp / "plain/esbuild", "exit 0", fs::perms::owner_read | fs::perms::owner_write);
  script(tmp / "other/esbuild", "exit 0", fs::perms::owner_read | fs::perms::others_exec);
  fs::create_directories(tmp / "dir/esbuild");
  fs::create_directories(tmp / "links");
  fs::create_symlink(tmp / "other/esbuild", tmp / "links/esbuild");
  const std::string plain = (tmp / "plain").string(), other = (tmp / "other").string(), dir = (tmp / "dir").string(),
                    links = (tmp / "links").string();
  const struct {
    std::optional<std::string> path;
    std::optional<fs::path> found;
  } rows[] = {
      {plain + ":" + dir + ":" + other, tmp / "other/esbuild"},
      {plain + ":" + links + ":" + other, tmp / "links/esbuild"},
      {plain, std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    const ScopedPath scoped(row.path ? row.path->c_str() : nullptr);
    EXPECT_EQ(find_executable_on_path("esbuild"), row.found) << row.path.value_or("(unset)");
  }

  // An empty entry is the current directory, and the finding its bare name.
  const fs::path cwd = fs::current_path();
  fs::current_path(tmp / "other");
  const ScopedPath scoped((plain + "::" + dir).c_str());
  const auto found = find_executable_on_path("esbuild");
  fs::current_path(cwd);
  EXPECT_EQ(found, fs::path("esbuild"));
}

TEST(ProbeToolVersion, StandardOutputElseStandardError) {
  base::TempDir tmp;
  const struct {
    const char* body;
    std::optional<std::string> version;
  } rows[] = {
      {"echo '  esbuild 0.25.11  '; echo ignored >&2", "esbuild 0.25.11"},
      {"echo v1.7.0 >&2; exit 3", "v1.7.0"},
      {"exit 0", std::nullopt},
      {"printf '\\377 1.0\\n'", "\xEF\xBF\xBD 1.0"},
  };
  int n = 0;
  for (const auto& row : rows) {
    const fs::path tool = tmp / ("tool" + std::to_string(n++));
    script(tool, row.body);
    EXPECT_EQ(probe_tool_version(tool), row.version) << row.body;
  }
  EXPECT_EQ(probe_tool_version(tmp / "missing"), std::nullopt);
}

TEST(DescribeExitStatus, CodeOrSignal) {
  base::TempDir tmp;
  script(tmp / "three", "exit 3");
  script(tmp / "killed", "kill -KILL $$");
  auto three = run_captured(tmp / "three", {}, std::nullopt);
  auto killed = run_captured(tmp / "killed", {}, std::nullopt);
  ASSERT_TRUE(three.has_value() && killed.has_value());
  EXPECT_EQ(describe_exit_status(three->status), "exit code 3");
  EXPECT_EQ(describe_exit_status(killed->status), "terminated by signal");
}

TEST(ResolvePluginProjectDir, CanonicalOrTheGivenPathInTheError) {
  base::TempDir tmp;
  fs::create_directories(tmp / "project/src");
  auto found = resolve_plugin_project_dir(tmp / "project/src/..");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, fs::canonical(tmp / "project"));
  auto missing = resolve_plugin_project_dir(tmp / "nowhere");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().path, (tmp / "nowhere").string());
  EXPECT_EQ(missing.error().error, "No such file or directory (os error 2)");
}

TEST(ProbeRequiredTools, EveryRowInTableOrder) {
  base::TempDir tmp;
  script(tmp / "bin/wasm-opt", "echo 'wasm-opt version 132 (version_132)'");
  const ScopedPath scoped((tmp / "bin").c_str());
  const auto probes = probe_required_tools();
  ASSERT_EQ(probes.size(), 4u);
  const char* names[] = {"esbuild", "extism-js", "wasm-opt", "wasm-merge"};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(probes[i].tool->name, names[i]);
  EXPECT_FALSE(probes[0].found());
  EXPECT_EQ(probes[2].path, tmp / "bin/wasm-opt");
  EXPECT_EQ(probes[2].version, "wasm-opt version 132 (version_132)");
}

}  // namespace
}  // namespace ow::cli::commands::plugin_dev
