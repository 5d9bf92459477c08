#include "cli/config_gate.hpp"

#include <gtest/gtest.h>

#include "cli/grammar.hpp"
#include "config/loader/environment.hpp"
#include "session_history/testing.hpp"

namespace ow::cli {
namespace {

namespace fs = std::filesystem;
using session_history::testing::spit;
using session_history::testing::TempDir;

Cli parsed(std::vector<std::string> args) { return parse_command_line(args).value(); }

fs::path canonical_or_given(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? p : c;
}

TEST(ConfigGate, WhichCommandsAndWhichDirectories) {
  const fs::path cwd = fs::current_path();
  const fs::path user = config::user_config_dir().value_or("<global-config-dir>");
  const struct {
    std::vector<std::string> args;
    std::optional<GateDirectories> expected;
  } rows[] = {
      {{}, GateDirectories{user, canonical_or_given(cwd / ".ostrawind")}},
      {{"exec", "hi"}, GateDirectories{user, canonical_or_given(cwd / ".ostrawind")}},
      {{"--config-dir", "/c", "models"}, GateDirectories{"/c", "/c"}},
      {{"new", "--global-config-dir", "/g"}, GateDirectories{"/g", canonical_or_given(cwd / ".ostrawind")}},
      {{"--config-dir", "/c", "new", "--global-config-dir", "/g"}, GateDirectories{"/c", "/c"}},
      {{"daemon", "--harness-type", "t", "--project-dir", "/p", "--credential-file", "c"},
       GateDirectories{user, "/p/.ostrawind"}},
      {{"daemon", "--harness-type", "t", "--project-dir", "/p", "--credential-file", "c", "--global-config-dir", "/g",
        "--project-config-dir", "/pc"},
       GateDirectories{"/g", "/pc"}},
      // A daemon the front end spawned always has its listener.
      {{"daemon", "--harness-type", "t", "--project-dir", "/p", "--credential-file", "c", "--listener-fd", "3"},
       std::nullopt},
      {{"--config-dir", "/c", "print", "commands"}, std::nullopt},
      {{"attach"}, std::nullopt},
      {{"doctor"}, std::nullopt},
  };
  for (const auto& row : rows) {
    const auto dirs = gate_directories(parsed(row.args));
    const std::string name = row.args.empty() ? "(none)" : row.args.back();
    ASSERT_EQ(dirs.has_value(), row.expected.has_value()) << name;
    if (!dirs) continue;
    EXPECT_EQ(dirs->global_dir, row.expected->global_dir) << name;
    EXPECT_EQ(dirs->project_dir, row.expected->project_dir) << name;
  }
}

TEST(ConfigGate, AFileInEitherDirectoryPassesAndABrokenOneIsReported) {
  TempDir dir;
  const fs::path global = dir / "global", project = dir / "project";
  fs::create_directories(global);
  fs::create_directories(project);
  const auto daemon = [&] {
    return parsed({"daemon", "--harness-type", "t", "--project-dir", "/p", "--credential-file", "c",
                   "--global-config-dir", global.string(), "--project-config-dir", project.string()});
  };
  auto refused = first_run_config_gate(daemon());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, no_config_found_error(global.string()));
  EXPECT_EQ(no_config_found_error("/g"),
            "No Ostrawind config was found. Run `ostrawind --config-dir /g config ui` from an interactive terminal, or "
            "edit config directly with `ostrawind --config-dir /g config edit --user`.");

  spit(project / "config.toml", "");
  EXPECT_TRUE(first_run_config_gate(daemon()));

  // Two candidates in one directory: the discovery's own error, not the first-run report.
  spit(global / "config.yaml", "");
  spit(global / "config.json", "{}");
  auto broken = first_run_config_gate(daemon());
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message.find(global.string()), std::string::npos) << broken.error().message;
  EXPECT_EQ(broken.error().message.find("No Ostrawind config"), std::string::npos);
}

}  // namespace
}  // namespace ow::cli
