// The editor run against real programs: small sh scripts stand in for the editor, the
// temporary file is a real file, and the command comes from a table of configurations and
// environments.
#include "cli/tui/editor_shellout/editor_shellout.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "base/test_temp_dir.hpp"

namespace ow::cli::tui::editor_shellout {
namespace {

EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    const auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(EditorCommand, ComesFromTheConfigurationThenVisualThenEditorThenVim) {
  struct Row {
    const char* name;
    std::optional<std::string> configured;
    std::map<std::string, std::string> env;
    std::string program;
    std::vector<std::string> args;
  };
  const Row rows[] = {
      {"configured wins", "code --wait", {{"VISUAL", "nano"}, {"EDITOR", "vi"}}, "code", {"--wait"}},
      {"a blank configuration is absent", "  \t ", {{"VISUAL", "nano"}}, "nano", {}},
      {"a blank VISUAL is absent", std::nullopt, {{"VISUAL", " \t "}, {"EDITOR", "emacs -nw"}}, "emacs", {"-nw"}},
      {"VISUAL that is not UTF-8 is absent", std::nullopt, {{"VISUAL", "\xff"}, {"EDITOR", "vi"}}, "vi", {}},
      {"nothing set", std::nullopt, {}, "vim", {}},
      {"split at every ASCII space", " ed \t-s\n\f-p\r:  ", {}, "ed", {"-s", "-p", ":"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<std::string> pieces = split_editor_command(editor_command_text(row.configured, env_of(row.env)));
    ASSERT_FALSE(pieces.empty());
    EXPECT_EQ(pieces.front(), row.program);
    EXPECT_EQ(std::vector<std::string>(pieces.begin() + 1, pieces.end()), row.args);
  }
}

TEST(EditorCommand, ATrimmedVariableKeepsInnerSpaces) {
  EXPECT_EQ(editor_from_env("EDITOR", env_of({{"EDITOR", "  my editor \n"}})), "my editor");
  EXPECT_EQ(editor_from_env("EDITOR", env_of({})), std::nullopt);
}

class EditorRun : public ::testing::Test {
 protected:
  // An sh script as the editor; the file it edits is "$1" (its last argument).
  std::string script(std::string_view body) {
    const std::filesystem::path path = dir_ / ("editor" + std::to_string(scripts_++) + ".sh");
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  }
  std::expected<EditorRoundTrip, EditorShelloutError> run(std::string text, const std::string& command) {
    auto launch = prepare_editor_launch(std::move(text), command, env_of({}), dir_.path());
    if (!launch) return std::unexpected(launch.error());
    return run_editor_and_read_back(*launch);
  }
  base::TempDir dir_;
  int scripts_ = 0;
};

TEST_F(EditorRun, TheResultIsTheFileAsTheEditorLeftIt) {
  struct Row {
    const char* name;
    const char* body;
    std::expected<EditorRoundTrip, std::string> expected;
  };
  const Row rows[] = {
      {"left as it was", "exit 0", EditorRoundTrip::unchanged()},
      {"saved unchanged", "cat \"$1\" > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"", EditorRoundTrip::unchanged()},
      {"a trailing newline is an edit", "printf '\\n' >> \"$1\"", EditorRoundTrip{"draft\n"}},
      {"appended", "printf ' and more' >> \"$1\"", EditorRoundTrip{"draft and more"}},
      {"emptied", ": > \"$1\"", EditorRoundTrip{""}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = run("draft", script(row.body));
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(*result, *row.expected);
  }
}

TEST_F(EditorRun, FailuresNameTheProgramAndTheCause) {
  const std::string exits = script("printf ' changed' >> \"$1\"; exit 1");
  auto failed = run("draft", exits);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "editor `" + exits + "` exited with status 1");

  const std::string killed = script("kill -9 $$");
  failed = run("draft", killed);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "editor `" + killed + "` exited with status signal 9 (SIGKILL)");

  failed = run("draft", "nonexistent-editor-of-ostrawind");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, EditorShelloutError::Kind::Spawn);
  EXPECT_TRUE(failed.error().display().starts_with("failed to spawn editor `nonexistent-editor-of-ostrawind`: "))
      << failed.error().display();

  failed = run("draft", script("rm \"$1\""));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, EditorShelloutError::Kind::ReadBack);
  EXPECT_TRUE(failed.error().display().starts_with("failed to read edited prompt from " + dir_.path().string() +
                                                   "/ostrawind-editor-"))
      << failed.error().display();

  failed = run("draft", script("printf '\\377' >> \"$1\""));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, EditorShelloutError::Kind::ReadBack);
}

TEST_F(EditorRun, ATwoWordCommandGetsItsArgumentThenThePath) {
  const std::string record = script("printf '%s|' \"$@\" > \"$2\"");
  auto result = run("draft", "sh " + record + " --flag");
  ASSERT_TRUE(result.has_value()) << result.error().display();
  ASSERT_TRUE(result->edited.has_value());
  EXPECT_TRUE(result->edited->starts_with("--flag|" + dir_.path().string() + "/ostrawind-editor-")) << *result->edited;
  EXPECT_TRUE(result->edited->ends_with(".md|")) << *result->edited;
}

TEST_F(EditorRun, TheFileIsPrivateAndGoneWhenTheLaunchIsDropped) {
  std::filesystem::path path;
  {
    auto launch = prepare_editor_launch("secret draft", std::string("true"), env_of({}), dir_.path());
    ASSERT_TRUE(launch.has_value()) << launch.error().display();
    path = launch->temp_file.path();
    EXPECT_EQ(path.parent_path(), dir_.path());
    EXPECT_EQ(path.extension(), ".md");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(slurp(path), "secret draft");
    ASSERT_TRUE(run_editor_and_read_back(*launch).has_value());
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  // A failed run removes it as well.
  {
    auto launch = prepare_editor_launch("x", std::string("false"), env_of({}), dir_.path());
    ASSERT_TRUE(launch.has_value());
    path = launch->temp_file.path();
    EXPECT_FALSE(run_editor_and_read_back(*launch).has_value());
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(EditorRun, AMissingTemporaryDirectoryIsATempFileFailure) {
  auto launch = prepare_editor_launch("x", std::string("true"), env_of({}), dir_ / "missing");
  ASSERT_FALSE(launch.has_value());
  EXPECT_EQ(launch.error().kind, EditorShelloutError::Kind::TempFile);
  EXPECT_EQ(launch.error().display(), "No such file or directory");
}

}  // namespace
}  // namespace ow::cli::tui::editor_shellout
