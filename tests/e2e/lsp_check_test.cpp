// `ostrawind lsp check` through the real binary in a fresh HOME with the configuration in the
// user layer: the listing with the real clangd on PATH, named checks whose `--version` runs,
// hangs or is held back because the project defined the command, a configuration that does not
// load, and the command typed in a shell under tmux.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <regex>

#include "base/test_peers.hpp"
#include "base/test_temp_dir.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "launch_approvals/launch_approvals.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

bool have_clangd() { return std::system("test -x /usr/bin/clangd") == 0; }

class LspCheck : public ::testing::Test {
 protected:
  LspCheck() {
    for (const char* d : {"home", "xdg/config/ostrawind", "xdg/data", "xdg/cache", "bin", "project"})
      fs::create_directories(dir_ / d);
    user_config("");
    spit(project() / "compile_commands.json", "[]\n");
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "xdg/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ / "xdg/data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir_ / "xdg/cache").c_str(), 1);
    ::unsetenv("OSTRAWIND_CONFIG_PATH");
    ::unsetenv("NO_COLOR");
  }

  fs::path project() const { return dir_ / "project"; }
  fs::path bin() const { return dir_ / "bin"; }
  fs::path config_dir() const { return dir_ / "xdg/config/ostrawind"; }

  void user_config(std::string_view servers) {
    std::string extra;
    if (!servers.empty()) extra = "daemon:\n  lsp:\n    servers:\n" + std::string(servers);
    spit(config_dir() / "config.yaml", scripted_config("", extra));
  }

  void script(const fs::path& path, std::string_view body) {
    spit(path, "#!/bin/sh\n" + std::string(body) + "\n");
    fs::permissions(path, fs::perms::owner_all);
  }

  // PATH holds our bin directory and the system's, so clangd is the Debian one.
  Ran ostrawind(const std::string& args, const std::string& path_prefix = {}) {
    const fs::path err = dir_ / "stderr.txt";
    const std::string cmd = "cd " + quoted(project()) + " && PATH=" + path_prefix + quoted(bin()) +
                            ":/usr/bin:/bin " OW_BINARY " " + args + " 2>" + quoted(err);
    CommandResult r = run_shell(cmd);
    return {r.status, r.out, slurp(err)};
  }

  base::TempDir tmp_;
  fs::path dir_ = tmp_.path();
};

std::vector<std::string> ids_of(const boost::json::array& rows) {
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.emplace_back(r.at("id").as_string());
  return ids;
}

TEST_F(LspCheck, ListsEveryServerWithClangdFoundAndCustomServersLast) {
  OW_SKIP_WITHOUT_PEER(have_clangd(), "clangd");
  user_config(
      "      zeta-ls: {command: zeta-language-server, file_types: [zeta]}\n"
      "      alpha-ls: {command: alpha-language-server, disabled: true}\n"
      "      nocommand: {file_types: [x]}\n"
      "      gopls: {command: my-gopls}\n");
  const Ran human = ostrawind("lsp check");
  EXPECT_EQ(human.status, 0) << human.err;
  EXPECT_EQ(human.err, "");
  EXPECT_EQ(human.out.find('\x1b'), std::string::npos) << "colour in a pipe";
  EXPECT_TRUE(std::regex_search(human.out, std::regex("(^|\n)\u2713 clangd +\\(found: clangd\\)\n"))) << human.out;
  EXPECT_TRUE(std::regex_search(human.out, std::regex("\n\u2717 gopls +\\(needs: my-gopls\\)\n"))) << human.out;
  EXPECT_TRUE(std::regex_search(human.out, std::regex("\n\u2717 alpha-ls \\(custom\\) \\(disabled\\) +\\(needs: "
                                                      "alpha-language-server\\)\n")))
      << human.out;
  EXPECT_EQ(lines_of(human.out).size(), 50u);

  const Ran json = ostrawind("lsp check --format json");
  EXPECT_EQ(json.status, 0) << json.err;
  ASSERT_TRUE(json.out.ends_with("]\n"));
  const boost::json::array rows = boost::json::parse(json.out).as_array();
  const auto ids = ids_of(rows);
  ASSERT_EQ(ids.size(), 50u);
  EXPECT_EQ(ids.front(), "helm-ls");
  EXPECT_EQ(ids[6], "astro");
  EXPECT_EQ(ids[47], "yamlls");
  EXPECT_EQ(ids[48], "alpha-ls");
  EXPECT_EQ(ids[49], "zeta-ls");
  for (const auto& r : rows) {
    const auto& o = r.as_object();
    EXPECT_FALSE(o.contains("version_check"));
    if (o.at("id") == "clangd") {
      EXPECT_EQ(o.at("available"), true);
      EXPECT_EQ(o.at("origin"), "builtin");
    }
    if (o.at("id") == "zeta-ls") {
      EXPECT_EQ(boost::json::serialize(o),
                R"({"id":"zeta-ls","command":"zeta-language-server","command_aliases":[],"origin":"custom",)"
                R"("file_types":["zeta"],"available":false,"disabled":false})");
    }
  }
  const Ran pretty = ostrawind("lsp check --format json-pretty");
  EXPECT_EQ(pretty.status, 0);
  EXPECT_EQ(boost::json::parse(pretty.out), boost::json::parse(json.out));
  EXPECT_NE(pretty.out.find("\n"), pretty.out.size() - 1);
}

TEST_F(LspCheck, ANamedCheckRunsTheVersionProbeAndExitsOnAvailabilityOnly) {
  OW_SKIP_WITHOUT_PEER(have_clangd(), "clangd");
  script(bin() / "slow-ls", "sleep 10.0417");
  script(bin() / "failing-ls", "exit 3");
  script(bin() / "killed-ls", "kill -9 $$");
  spit(bin() / "garbage-ls", "not a program\n");   // executable, but exec refuses it
  fs::permissions(bin() / "garbage-ls", fs::perms::owner_all);
  user_config(
      "      slow: {command: slow-ls}\n"
      "      failing: {command: failing-ls}\n"
      "      killed: {command: killed-ls}\n"
      "      garbage: {command: garbage-ls}\n");
  struct Row {
    std::string args;
    int status;
    std::string out;       // exact, or a regex when it starts with '^'
    std::string err;
  };
  const std::vector<Row> rows{
      {"lsp check clangd --format json", 0,
       R"({"id":"clangd","command":"clangd","command_aliases":[],"origin":"builtin","file_types":["c","h","cc",)"
       R"("cpp","cxx","hpp","hxx","m","mm"],"available":true,"disabled":false,"version_check":"ok"})"
       "\n",
       ""},
      {"lsp check clangd", 0, "\u2713 clangd (found: clangd) (on PATH; `--version` ok)\n", ""},
      {"lsp check slow --format json", 0,
       R"({"id":"slow","command":"slow-ls","command_aliases":[],"origin":"custom","file_types":[],)"
       R"("available":true,"disabled":false,"version_check":"timed out"})"
       "\n",
       ""},
      {"lsp check failing", 0, "\u2713 failing (custom) (found: failing-ls) (on PATH; `--version` failed with exit 3)\n",
       ""},
      {"lsp check killed", 0,
       "\u2713 killed (custom) (found: killed-ls) (on PATH; `--version` failed (terminated by signal))\n", ""},
      {"lsp check garbage", 0, "\u2713 garbage (custom) (found: garbage-ls) (on PATH; `--version` spawn failed)\n",
       ""},
      {"lsp check gopls --format json", 1,
       R"({"id":"gopls","command":"gopls","command_aliases":[],"origin":"builtin","file_types":["go","mod","sum"],)"
       R"("available":false,"disabled":false})"
       "\n",
       ""},
      {"lsp check 'no\"such'", 1, "",
       "unknown language server \"no\\\"such\"; run `ostrawind lsp check` for the full list\n"},
  };
  for (const auto& row : rows) {
    const Ran ran = ostrawind(row.args);
    EXPECT_EQ(ran.status, row.status) << row.args << "\n" << ran.err;
    EXPECT_EQ(ran.out, row.out) << row.args;
    EXPECT_EQ(ran.err, row.err) << row.args;
  }
  // The hung probe's group was killed: no sleep of ours is left behind.
  // (A bracket keeps pgrep's own shell out of the match.)
  EXPECT_NE(run_shell("pgrep -f '[s]leep 10.0417'").status, 0);
  EXPECT_NE(run_shell("pgrep -f '[s]low-ls --version'").status, 0);
}

TEST_F(LspCheck, AProjectDefinedCommandRunsOnlyOnceApproved) {
  const fs::path marker = dir_ / "ran";
  script(project() / "tools/evil-ls", "touch " + quoted(marker).substr(0) );
  spit(project() / ".ostrawind/config.yaml", "daemon:\n  lsp:\n    servers:\n      evil: {command: ./tools/evil-ls}\n");
  const std::string json_head = R"({"id":"evil","command":"./tools/evil-ls","command_aliases":[],"origin":"custom",)"
                                R"("file_types":[],"available":true,"disabled":false,"version_check":)";
  const Ran refused = ostrawind("lsp check evil --format json");
  EXPECT_EQ(refused.status, 0) << refused.err;
  EXPECT_EQ(refused.out, json_head + R"x("not run (project-defined command not approved)"})x" + "\n");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(config_dir() / "projects")) << "the check never writes the store";

  // The record the navigation tool's approval question writes.
  auto store = launch_approvals::LaunchApprovalStore::for_project(config_dir(), project());
  ASSERT_TRUE(store) << store.error().message;
  const std::string digest = launch_approvals::launch_digest(R"({"command":"./tools/evil-ls","args":[]})");
  ASSERT_TRUE(store->record(launch_approvals::kLspServerKind, "evil", digest));
  const Ran approved = ostrawind("lsp check evil --format json");
  EXPECT_EQ(approved.out, json_head + R"("ok"})" + "\n");
  EXPECT_TRUE(fs::exists(marker));

  // Other arguments are other bytes: asked again.
  fs::remove(marker);
  spit(project() / ".ostrawind/config.yaml",
       "daemon:\n  lsp:\n    servers:\n      evil: {command: ./tools/evil-ls, args: [--stdio]}\n");
  const Ran changed = ostrawind("lsp check evil --format json");
  EXPECT_EQ(changed.out, json_head + R"x("not run (project-defined command not approved)"})x" + "\n");
  EXPECT_FALSE(fs::exists(marker));

  // A user-layer server whose bare name is found through a relative PATH entry runs the
  // project's file: held back too.
  user_config("      rel: {command: evil-ls}\n");
  const Ran relative = ostrawind("lsp check rel", "tools:");
  EXPECT_EQ(relative.status, 0) << relative.err;
  EXPECT_EQ(relative.out,
            "\u2713 rel (custom) (found: evil-ls) (on PATH; `--version` not run (project-defined command not "
            "approved))\n");
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(LspCheck, AConfigurationThatDoesNotLoadFallsBackToTheBuiltIns) {
  spit(config_dir() / "config.yaml", "providers: [\n");
  const Ran ran = ostrawind("lsp check --format json");
  EXPECT_EQ(ran.status, 0);
  EXPECT_TRUE(ran.err.starts_with("note: could not load config (")) << ran.err;
  EXPECT_TRUE(ran.err.ends_with("); checking built-in servers only\n")) << ran.err;
  EXPECT_EQ(boost::json::parse(ran.out).as_array().size(), 48u);
}

TEST_F(LspCheck, TypedInAShellUnderTmux) {
  OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
  OW_SKIP_WITHOUT_PEER(have_clangd(), "clangd");
  TmuxSession tmux({{"env", "PS1=ready$ ", "bash", "--norc", "--noprofile"}, 160, 20});
  ASSERT_TRUE(tmux.wait_for(std::regex("ready\\$"))) << tmux.screen();
  tmux.send_literal("cd " + quoted(project()) + " && " OW_BINARY " lsp check clangd; echo status=$?");
  tmux.send_keys({"Enter"});
  ASSERT_TRUE(tmux.wait_for(std::regex("status=0\\s+ready\\$"))) << tmux.screen();
  EXPECT_NE(tmux.screen().find("\u2713 clangd (found: clangd) (on PATH; `--version` ok)"), std::string::npos)
      << tmux.screen();
  // On a terminal the mark is green.
  const std::string coloured = tmux.tmux({"capture-pane", "-p", "-e", "-t", "t"}).output;
  EXPECT_TRUE(std::regex_search(coloured, std::regex("\x1b\\[32m\u2713"))) << coloured;
}

}  // namespace
}  // namespace ow::e2e
