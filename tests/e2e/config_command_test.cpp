// `ostrawind config validate` and `config edit` on the real binary in a private HOME, with the
// user layer in XDG and EDITOR a python3 script that writes the content the test names.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <set>

#include "base/test_peers.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "providers/testing/scripted_config.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;

// Writes the file named by EDIT_SOURCE over its last argument (when set), logs its arguments
// to EDIT_LOG, and exits with EDIT_STATUS.
constexpr std::string_view kEditor = R"PY(import os, sys
log = os.environ.get("EDIT_LOG")
if log:
    with open(log, "a") as f:
        f.write(" ".join(sys.argv[1:]) + "\n")
src = os.environ.get("EDIT_SOURCE")
if src:
    with open(src, "rb") as f:
        data = f.read()
    with open(sys.argv[-1], "wb") as f:
        f.write(data)
sys.exit(int(os.environ.get("EDIT_STATUS", "0")))
)PY";

const std::string kUserConfig = std::string(providers::testing::kScriptedProviderConfig);

struct Outcome {
  int status = -1;
  std::string out, err;
};

class ConfigCommand : public ::testing::Test, public SpawnTree {
 protected:
  ConfigCommand() {
    spit(script(), kEditor);
    fs::remove(project() / ".ostrawind" / "config.yaml");
  }

  fs::path script() const { return dir_ / "edit.py"; }
  fs::path user_dir() const { return dir_ / "xdg/config/ostrawind"; }
  fs::path log() const { return dir_ / "edit.log"; }
  fs::path source(std::string_view name) const { return dir_ / ("src-" + std::string(name)); }

  // Runs `ostrawind {args}` in the project with `env` ("NAME=value ..." words) and `input`.
  Outcome run(const std::string& args, const std::string& env = {}, const std::string& input = {}) const {
    spit(dir_ / "stdin", input);
    const std::string command = "cd " + quoted(project()) + " && env " + env + " EDIT_LOG=" + quoted(log()) + " " +
                                OW_BINARY + " " + args + " <" + quoted(dir_ / "stdin") + " 2>" + quoted(dir_ / "stderr");
    CommandResult r = run_shell(command);
    return {r.status, r.out, slurp(dir_ / "stderr")};
  }
  // `config edit` with EDITOR writing `content`.
  Outcome edit(const std::string& args, std::string_view content, const std::string& input = {},
               const std::string& env = {}) const {
    spit(source("content"), content);
    return run("config edit " + args,
               "EDITOR=" + quoted(fs::path("python3 " + script().string())) + " EDIT_SOURCE=" + quoted(source("content")) + " " + env,
               input);
  }
  std::set<std::string> names_in(const fs::path& dir) const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
  }
  std::size_t backups_in(const fs::path& dir) const {
    std::size_t n = 0;
    for (const std::string& name : names_in(dir)) n += name.ends_with(".bak");
    return n;
  }
  static unsigned mode(const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  static bool has_edit_copy(const std::set<std::string>& names) {
    for (const std::string& n : names)
      if (n.starts_with(".config-edit-")) return true;
    return false;
  }
};

TEST_F(ConfigCommand, ValidateBranches) {
  spit(user_dir() / "config.yaml", kUserConfig);
  spit(project() / ".ostrawind" / "config.yaml", "active_session:\n  default_facet: plan\n");
  const std::string unset = "active_session.default_facet (info): <unset> \u2014 daemon startup falls back to 'execute'\n";

  Outcome merged = run("config validate");
  EXPECT_EQ(merged.status, 0) << merged.err;
  EXPECT_EQ(merged.out, "merged config valid\nactive_session.default_facet (info): plan\n");

  Outcome user = run("config validate --user");
  EXPECT_EQ(user.status, 0) << user.err;
  EXPECT_EQ(user.out, "user config valid: " + user_dir().string() + "\n" + unset);

  Outcome proj = run("config validate --project");
  EXPECT_EQ(proj.status, 0) << proj.err;
  EXPECT_EQ(proj.out, "project config valid: " + (project() / ".ostrawind").string() +
                          "\nactive_session.default_facet (info): plan\n");

  Outcome both = run("config validate --user --project");
  EXPECT_EQ(both.status, 2);
  EXPECT_TRUE(both.err.starts_with("error: --user excludes --project\n")) << both.err;

  Outcome homeless = run("config validate --user", "-u HOME -u XDG_CONFIG_HOME");
  EXPECT_EQ(homeless.status, 1);
  EXPECT_EQ(homeless.err,
            "Error: no user config directory is available; set XDG_CONFIG_HOME or HOME, or pass root --config-dir "
            "<dir>\n");

  // A vision model on a dialect that carries no images in tool results.
  std::string with_vision = std::regex_replace(
      kUserConfig, std::regex("providers:\n"),
      "providers:\n  chat:\n    kind: {type: custom_open_ai_compatible}\n    protocol: openai_chat_completions\n"
      "    url: \"http://127.0.0.1:9\"\n    auth: {type: no_auth}\n");
  with_vision = std::regex_replace(
      with_vision, std::regex("models:\n"),
      "models:\n  eye: {provider: chat, provider_name: eye-1, class: mini, context_window: 1000, supports_vision: true}\n");
  spit(user_dir() / "config.yaml", with_vision);
  Outcome vision = run("config validate");
  EXPECT_EQ(vision.status, 0) << vision.err;
  EXPECT_NE(vision.out.find("\nwarning: vision tool-result split: model \"eye\" (provider \"chat\""),
            std::string::npos)
      << vision.out;

  spit(project() / ".ostrawind" / "config.yaml", "active_session: [unclosed\n");
  Outcome broken = run("config validate");
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.out, "");
  EXPECT_TRUE(broken.err.starts_with("Error: ostrawind config validate failed\n\nCaused by:\n    ")) << broken.err;
  EXPECT_NE(broken.err.find((project() / ".ostrawind" / "config.yaml").string()), std::string::npos) << broken.err;
  Outcome broken_project = run("config validate --project");
  EXPECT_TRUE(broken_project.err.starts_with("Error: ostrawind config validate --project failed\n")) << broken_project.err;
}

TEST_F(ConfigCommand, EditUserInstallsBacksUpAndSkipsUnchangedSaves) {
  const fs::path file = user_dir() / "config.yaml";
  Outcome first = edit("--user", kUserConfig);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(slurp(file), kUserConfig);
  EXPECT_EQ(mode(file), 0600u);
  EXPECT_EQ(backups_in(user_dir()), 0u) << "a new file has nothing to back up";
  // The directory is made only after the sweep found nothing to read.
  EXPECT_EQ(first.err, "warning: failed to scan config directory for stale temp files: No such file or directory (os "
                       "error 2)\n");

  const std::string changed = kUserConfig + "active_session:\n  default_facet: plan\n";
  Outcome second = edit("--user", changed);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(slurp(file), changed);
  ASSERT_EQ(backups_in(user_dir()), 1u);
  EXPECT_TRUE(second.err.starts_with("Backed up config to " + (user_dir() / "config.yaml.").string())) << second.err;

  Outcome same = edit("--user", changed);
  ASSERT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(backups_in(user_dir()), 1u) << "an unchanged save makes no backup";
  EXPECT_EQ(mode(file), 0600u);
  EXPECT_FALSE(has_edit_copy(names_in(user_dir())));
}

TEST_F(ConfigCommand, EditorCommandWordsStaleCopiesAndTheViFallback) {
  spit(user_dir() / ".config-edit-1-1.yaml", "left by a crash");
  spit(source("content"), kUserConfig);
  Outcome flagged = run("config edit --user", "EDITOR=" + quoted(fs::path("  python3\t" + script().string() + " --flag ")) +
                                                 " EDIT_SOURCE=" + quoted(source("content")));
  ASSERT_EQ(flagged.status, 0) << flagged.err;
  const std::string logged = slurp(log());
  EXPECT_TRUE(std::regex_match(logged, std::regex("--flag " + user_dir().string() + "/\\.config-edit-[0-9]+-1\\.yaml\n")))
      << logged;
  EXPECT_FALSE(fs::exists(user_dir() / ".config-edit-1-1.yaml"));

  // Blank EDITOR: `vi` from PATH.
  fs::create_directories(dir_ / "bin");
  spit(dir_ / "bin" / "vi", "#!/usr/bin/env python3\n" + std::string(kEditor));
  fs::permissions(dir_ / "bin" / "vi", fs::perms::owner_all);
  const std::string changed = kUserConfig + "# via vi\n";
  spit(source("content"), changed);
  Outcome vi = run("config edit --user", "EDITOR=' \t ' PATH=" + quoted(fs::path((dir_ / "bin").string() + ":/usr/bin:/bin")) +
                                             " EDIT_SOURCE=" + quoted(source("content")));
  ASSERT_EQ(vi.status, 0) << vi.err;
  EXPECT_EQ(slurp(user_dir() / "config.yaml"), changed);

  // A failing editor is reported and the attempt goes on to validate what it left.
  Outcome failing = edit("--user", kUserConfig, {}, "EDIT_STATUS=1");
  ASSERT_EQ(failing.status, 0) << failing.err;
  EXPECT_TRUE(failing.err.starts_with("editor `python3` exited with status 1\n")) << failing.err;
  EXPECT_EQ(slurp(user_dir() / "config.yaml"), kUserConfig);
}

TEST_F(ConfigCommand, InvalidSavesCancelOrRunOutOfAttempts) {
  const fs::path file = user_dir() / "config.yaml";
  spit(file, kUserConfig);
  Outcome cancelled = edit("--user", "models: [unclosed\n", "  C \n");
  EXPECT_EQ(cancelled.status, 1);
  EXPECT_NE(cancelled.err.find("Config validation failed:\n"), std::string::npos) << cancelled.err;
  EXPECT_NE(cancelled.err.find("(R)eopen editor or (C)ancel? [r]: Error: config edit cancelled; no changes made\n"),
            std::string::npos)
      << cancelled.err;
  EXPECT_EQ(slurp(file), kUserConfig);
  EXPECT_EQ(names_in(user_dir()), (std::set<std::string>{"config.yaml"}));

  // Enter each time: every answer reopens the editor.
  Outcome exhausted = edit("--user", "models: [unclosed\n", std::string(10, '\n'));
  EXPECT_EQ(exhausted.status, 1);
  EXPECT_TRUE(exhausted.err.ends_with("Error: config edit failed after 10 attempts; no changes made\n")) << exhausted.err;
  std::size_t runs = 0;
  for (char c : slurp(log())) runs += c == '\n';
  EXPECT_EQ(runs, 11u) << "one run above, ten here";
  EXPECT_EQ(slurp(file), kUserConfig);
  EXPECT_EQ(names_in(user_dir()), (std::set<std::string>{"config.yaml"}));
}

TEST_F(ConfigCommand, EditTargetsTheProjectOrTheDirectoryOption) {
  // The project layer: `.ostrawind` created, a new file in the asked format.
  fs::remove_all(project() / ".ostrawind");
  spit(user_dir() / "config.yaml", kUserConfig);
  Outcome project_edit = edit("--format toml", "[active_session]\ndefault_facet = \"plan\"\n");
  ASSERT_EQ(project_edit.status, 0) << project_edit.err;
  EXPECT_EQ(names_in(project() / ".ostrawind"), (std::set<std::string>{"config.toml"}));
  EXPECT_NE(project_edit.err.find("warning: failed to scan config directory for stale temp files"), std::string::npos)
      << project_edit.err;

  // The root option beats the command's.
  const fs::path root = dir_ / "root-dir", own = dir_ / "own-dir";
  spit(source("content"), "active_session:\n  default_facet: plan\n");
  Outcome both = run("--config-dir " + quoted(root) + " config --global-config-dir " + quoted(own) + " edit",
                     "EDITOR=" + quoted(fs::path("python3 " + script().string())) + " EDIT_SOURCE=" + quoted(source("content")));
  ASSERT_EQ(both.status, 0) << both.err;
  EXPECT_TRUE(fs::exists(root / "config.yaml"));
  EXPECT_FALSE(fs::exists(own / "config.yaml"));
}

TEST_F(ConfigCommand, InvalidSaveInATerminalPromptsAndCancels) {
  OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
  const fs::path file = user_dir() / "config.yaml";
  spit(file, kUserConfig);
  spit(source("content"), "models: [unclosed\n");
  const std::string script_text = "cd " + quoted(project()) + " && EDITOR=" + quoted(fs::path("python3 " + script().string())) +
                                  " EDIT_SOURCE=" + quoted(source("content")) + " " + OW_BINARY +
                                  " config edit --user; echo EXIT=$?; sleep 60";
  TmuxSession tmux(TmuxOptions{{"/bin/sh", "-c", script_text}, 120, 40});
  ASSERT_TRUE(tmux.wait_for(literal("(R)eopen editor or (C)ancel? [r]:"), 30s)) << tmux.screen();
  EXPECT_NE(tmux.screen().find("Config validation failed:"), std::string::npos) << tmux.screen();
  tmux.send_literal("C");
  tmux.send_keys({"Enter"});
  ASSERT_TRUE(tmux.wait_for(literal("EXIT=1"), 15s)) << tmux.screen();
  EXPECT_NE(tmux.screen().find("Error: config edit cancelled; no changes made"), std::string::npos) << tmux.screen();
  EXPECT_EQ(slurp(file), kUserConfig);
  EXPECT_EQ(names_in(user_dir()), (std::set<std::string>{"config.yaml"}));
}

}  // namespace
}  // namespace ow::e2e
