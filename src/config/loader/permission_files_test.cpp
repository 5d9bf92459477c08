// Permission rule files of both layers from real files: discovery by extension, load order and
// sources, the path variables, strict substitution without commands, and the errors naming the file.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/record/api.hpp"
#include "base/test_temp_dir.hpp"
#include "config/loader/permission_files.hpp"

namespace ow::config {
namespace {

namespace fs = std::filesystem;

class PermissionFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(global_dir());
    fs::create_directories(project_dir());
    env_.set("HOME", "/home/u");
  }

  fs::path global_dir() const { return root_ / "home/.config/ostrawind"; }
  fs::path project_dir() const { return root_ / "project/.ostrawind"; }
  void write(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }
  LoadEffects effects() { return {&env_, &timing_}; }
  std::expected<LoadedPermissions, Error> load() {
    return load_permissions_from_explicit_files(global_dir(), project_dir(), effects());
  }

  base::TempDir root_;
  MapEnvironment env_;
  RealCommandTiming timing_;
};

TEST_F(PermissionFiles, BothLayersLoadInOrderWithTheirSources) {
  write(global_dir() / "permissions.yml", "version: 2\nallow: [{tool: global-shared}]\n");
  write(global_dir() / "permissions.local.yaml", "allow: [{tool: global-local}]\n");   // version 0
  write(project_dir() / "permissions.yaml",
        "version: 2\nallow: [{tool: project-shared}]\nfilesystem: {allow: [{access: [read], path: /repo}]}\n");
  write(project_dir() / "permissions.local.yml",
        "version: 1\nallow: [{tool: shell_exec, args: {command: 'cd /work'}}]\n");
  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(rl::to_json(loaded->rules),
            R"({"version":2,"allow":[{"tool":"global-shared"},{"tool":"global-local"},{"tool":"project-shared"},)"
            R"({"tool":"shell_exec","args":{"command":"cd /work"}}],"filesystem":{"allow":[)"
            R"({"access":["read"],"path":"/repo"},{"access":["chdir"],"path":"/work"}]}})");
  const auto& s = loaded->sources;
  EXPECT_EQ(s.allow, (std::vector<fs::path>{global_dir() / "permissions.yml", global_dir() / "permissions.local.yaml",
                                            project_dir() / "permissions.yaml", project_dir() / "permissions.local.yml"}));
  EXPECT_EQ(s.filesystem_allow,
            (std::vector<fs::path>{project_dir() / "permissions.yaml", project_dir() / "permissions.local.yml"}));
  EXPECT_TRUE(s.deny.empty() && s.filesystem_deny.empty());
}

TEST_F(PermissionFiles, DiscoveryAndEmptyFiles) {
  auto none = load();
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_TRUE(none->rules.is_empty());

  // A configuration file as the location: its directory is searched. An empty file is skipped.
  write(project_dir() / "config.yaml", "{}\n");
  write(project_dir() / "permissions.local.yml", "");
  write(project_dir() / "permissions.yml", "deny: [{tool: file_write}]\n");
  auto from_file = load_permissions_from_explicit_files(std::nullopt, project_dir() / "config.yaml", effects());
  ASSERT_TRUE(from_file) << from_file.error().display();
  EXPECT_EQ(rl::to_json(from_file->rules), R"({"version":2,"deny":[{"tool":"file_write"}]})");

  write(project_dir() / "permissions.yaml", "deny: []\n");
  auto collision = load();
  ASSERT_FALSE(collision);
  EXPECT_EQ(collision.error().display(), "multiple config files in " + project_dir().string() +
                                             ": [\"permissions.yaml\", \"permissions.yml\"]");
  EXPECT_NE(collision.error().get_if<error::ExtensionCollision>(), nullptr);
}

TEST_F(PermissionFiles, TheUsersDirectoryIsTheFallback) {
  env_.set("OSTRAWIND_CONFIG_PATH", global_dir().string());
  write(global_dir() / "permissions.yml", "allow: [{tool: from-user-dir}]\n");
  auto fallback = load_permissions_from_files(std::nullopt, std::nullopt, effects());
  ASSERT_TRUE(fallback) << fallback.error().display();
  EXPECT_EQ(fallback->rules.allow.size(), 1u);
  auto explicit_only = load_permissions_from_explicit_files(std::nullopt, std::nullopt, effects());
  ASSERT_TRUE(explicit_only) << explicit_only.error().display();
  EXPECT_TRUE(explicit_only->rules.is_empty());
}

TEST_F(PermissionFiles, PathVariablesAndSubstitution) {
  const fs::path file = project_dir() / "permissions.yml";
  struct Row {
    std::string path;       // the path of a filesystem rule as written
    std::string expected;   // as loaded, or the error with {} for the file
  };
  const std::vector<Row> rows = {
      {"$OSTRAWIND_CONFIG/x", "$OSTRAWIND_CONFIG/x"},
      {"${OSTRAWIND_LOCAL}/y", "${OSTRAWIND_LOCAL}/y"},
      {"$HOME/z", "/home/u/z"},
      {"${OSTRAWIND_CONFIG:-/cfg}/d", "/cfg/d"},
      {"$$HOME", "$HOME"},
      {"$OTHER/x", "env var $OTHER referenced in {} at /filesystem/allow/0/path, line 2 is not set (in a configuration file `$$` writes a literal `$`)"},
      {"$HOME_DIR/x", "env var $HOME_DIR referenced in {} at /filesystem/allow/0/path, line 2 is not set (in a configuration file `$$` writes a literal `$`)"},
      {"$(echo /tmp)", "command substitution \"$(echo /tmp)\" in {} at /filesystem/allow/0/path, line 2 is not enabled; "
                       "set `config_command_substitution` "
                       "in your user/global config (project configs and permissions files cannot run commands)"},
  };
  // Commands stay refused even where the user's configuration turns them on.
  write(global_dir() / "config.yaml", "config_command_substitution: true\n");
  for (const Row& row : rows) {
    write(file, "version: 2\nfilesystem: {allow: [{access: [read], path: '" + row.path + "'}]}\n");
    auto loaded = load();
    std::string expected = row.expected;
    if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, file.string());
    if (!loaded) {
      EXPECT_EQ(loaded.error().display(), expected) << row.path;
      continue;
    }
    ASSERT_EQ(loaded->rules.filesystem.allow.size(), 1u);
    EXPECT_EQ(loaded->rules.filesystem.allow[0].path, expected) << row.path;
  }
  env_.set("OSTRAWIND_CONFIG", "/etc/ow");
  write(file, "version: 2\nfilesystem: {allow: [{access: [read], path: '$OSTRAWIND_CONFIG/x'}]}\n");
  EXPECT_EQ(load()->rules.filesystem.allow[0].path, "/etc/ow/x");
}

TEST_F(PermissionFiles, ABrokenFileStopsTheLoadNamingIt) {
  write(global_dir() / "permissions.yml", "allow: [{tool: fine}]\n");
  const fs::path file = project_dir() / "permissions.local.yaml";
  struct Row {
    std::string text;
    std::string cause;
  };
  for (const Row& row : std::vector<Row>{
           {"version: 2\nalow: []\n",
            "failed to deserialize permission file: unknown field `alow`, expected one of `version`, `allow`, `ask`, "
            "`ask-unless-allowed`, `deny`, `filesystem`"},
           {"version: 9\n", "unsupported permission file version 9; supported versions are 0, 1, and 2"},
           {"allow: [{tool: a, decision: allow}]\n",
            "failed to deserialize permission file: unknown field `decision`, expected one of `tool`, `args`, `message`"},
       }) {
    write(file, row.text);
    auto loaded = load();
    ASSERT_FALSE(loaded) << row.text;
    EXPECT_EQ(loaded.error().display(), "failed to parse config at " + file.string() + ": " + row.cause);
  }
  write(file, "allow: [unclosed\n");
  auto unparsable = load();
  ASSERT_FALSE(unparsable);
  EXPECT_TRUE(unparsable.error().get_if<error::Parse>());
  EXPECT_EQ(unparsable.error().get_if<error::Parse>()->path, file);
}

}  // namespace
}  // namespace ow::config
