// The command line as a person meets it: the real executable in a private HOME and XDG tree,
// standard input from /dev/null, one table of argument vectors and environments against exit
// status, standard output and standard error; the help texts against the golden files in
// testdata/help (OW_UPDATE_GOLDEN=1 rewrites them); pipes, colours and the start-up log.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "providers/testing/scripted_config.hpp"
#include "session_history/testing.hpp"
#include "e2e_helpers.hpp"

namespace ow::e2e {
namespace {

namespace fs = std::filesystem;

struct Ran {
  int status = -1;
  std::string out, err;
};

using Env = std::map<std::string, std::string>;

class CliTest : public ::testing::Test {
 protected:
  CliTest() {
    char tmpl[] = "/tmp/ow-cli-e2e-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    for (const char* d : {"home", "xdg/config", "xdg/data", "xdg/cache", "project", "configured", "io"})
      fs::create_directories(root_ / d);
    spit(root_ / "configured/.ostrawind/config.yaml", ow::providers::testing::kScriptedProviderConfig);
  }
  ~CliTest() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path user_config_dir() const { return root_ / "xdg/config/ostrawind"; }
  fs::path logs_dir() const { return root_ / "xdg/data/ostrawind/logs"; }

  // A clean environment: the private tree, PATH, and `extra` (which may also unset by "").
  Env environment(const Env& extra) const {
    Env env{{"HOME", (root_ / "home").string()},
            {"XDG_CONFIG_HOME", (root_ / "xdg/config").string()},
            {"XDG_DATA_HOME", (root_ / "xdg/data").string()},
            {"XDG_CACHE_HOME", (root_ / "xdg/cache").string()},
            {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}};
    for (const auto& [k, v] : extra) env[k] = v;
    return env;
  }

  // Runs the binary in the project directory with standard input from /dev/null.
  Ran run(const std::vector<std::string>& args, const Env& extra = {}, const fs::path& cwd = {}) const {
    std::vector<std::string> argv{OW_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn(argv, extra, cwd.empty() ? root_ / "project" : cwd);
  }

  Ran spawn(const std::vector<std::string>& argv, const Env& extra, const fs::path& cwd) const {
    const fs::path out = root_ / "io/out", err = root_ / "io/err";
    std::vector<char*> cargv;
    std::vector<std::string> args = argv;
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> env_texts;
    for (const auto& [k, v] : environment(extra)) env_texts.push_back(k + "=" + v);
    std::vector<char*> cenv;
    for (auto& e : env_texts) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = 0;
    Ran result;
    if (::posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data()) == 0) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    result.out = slurp(out);
    result.err = slurp(err);
    return result;
  }

  // Every path under the tree but the captured output, to see that nothing was written.
  std::set<std::string> tree() const {
    std::set<std::string> all;
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      if (e.path().parent_path() != root_ / "io") all.insert(e.path().string());
    }
    return all;
  }

  // Every gated row runs in (or names) the project directory, which holds no configuration.
  std::string no_config_report() const {
    const std::string dir = user_config_dir().string();
    return "Error: No Ostrawind config was found. Run `ostrawind --config-dir " + dir +
           " config ui` from an interactive terminal, or edit config directly with `ostrawind --config-dir " + dir +
           " config edit --user`.\n";
  }

  fs::path root_;
};

std::string help_of(const Ran& run) {
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  return run.out;
}

const std::vector<std::string> kDaemonRequired = {"daemon", "--harness-type", "t", "--project-dir", "p",
                                                  "--credential-file", "c"};
std::vector<std::string> daemon_with(std::vector<std::string> more) {
  std::vector<std::string> args = kDaemonRequired;
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST_F(CliTest, ParseFailuresEndWithStatusTwoAndTouchNothing) {
  const struct {
    std::vector<std::string> args;
    Env env;
    std::vector<std::string> err_has;
  } rows[] = {
      {{"new", "-V"}, {}, {"error: unexpected argument '-V'\n", "Run `ostrawind new --help` for the options."}},
      {{"new", "--no-atach"},
       {},
       {"error: unexpected argument '--no-atach'\n\nUsage: ostrawind new [OPTIONS]\n\n"
        "Run `ostrawind new --help` for the options.\n"}},
      {{"new", "--no-attach", "--no-attach"}, {}, {"error: the argument '--no-attach' cannot be used multiple times"}},
      {{"new", "--log-dir", "a", "--log-dir", "b"}, {}, {"'--log-dir <LOG_DIR>' cannot be used multiple times"}},
      {{"daemon", "--project-dir", "p", "--credential-file", "c"}, {}, {"error: --harness-type is required"}},
      {{"daemon", "--harness-type", "t", "--project-dir", "p"}, {}, {"error: --credential-file is required"}},
      {{"daemon", "--harness-type", "t", "--project-dir", "p"},
       {{"OSTRAWIND_DAEMON_CREDENTIAL_FILE", ""}},
       {"error: --credential-file is required"}},
      {{"print", "commands", "--config-dir", "d"},
       {},
       {"error: unexpected argument '--config-dir'", "Run `ostrawind print commands --help` for the options."}},
      {{"sessions", "repair", "0k3a9z-amber", "--all"}, {}, {"error: unexpected argument '--all'"}},
      {{"openapi", "--formats", "yaml"}, {}, {"error: unexpected argument '--formats'"}},
      {daemon_with({"--permission-mode", "Standard"}),
       {},
       {"invalid permission mode \"Standard\"; expected standard, bypass, bypass_plus, or autonomous\n"}},
      {daemon_with({"--reasoning-effort", "a b"}), {}, {"invalid reasoning effort \"a b\""}},
      {daemon_with({"--listen", "localhost:1"}), {}, {"invalid socket address syntax"}},
      {daemon_with({"--listener-fd", "2147483648"}), {}, {"--listener-fd: number too large to fit in target type"}},
      {{"exec", "--max-tool-turns", "-1"}, {}, {"--max-tool-turns: invalid digit found in string (got '-1')"}},
      {{"exec", "--max-tool-turns", "4294967296"}, {}, {"--max-tool-turns: number too large to fit in target type"}},
      {{"exec", "--max-tool-turns"}, {}, {"a value is required for '--max-tool-turns <MAX_TOOL_TURNS>'"}},
      {{"continue", "--no-attach"}, {}, {"error: --no-attach requires session_id"}},
      {{"attach", "not-an-id"}, {}, {"session id"}},
      {{"sessions", "--all", "--unattached"}, {}, {"excludes"}},
      {{"models", "--format", "xml"}, {}, {"invalid value 'xml' [possible values: human, json, json-pretty, yaml]"}},
      {{"--config-dir", "a", "--config-dir", "b"}, {}, {"'--config-dir <CONFIG>' cannot be used multiple times"}},
      {{"bogus"}, {}, {"error: unexpected argument 'bogus'", "Run `ostrawind --help` for the options."}},
      {{"help", "bogus"}, {}, {"error: unrecognized subcommand 'bogus'"}},
  };
  const auto before = tree();
  for (const auto& row : rows) {
    const Ran r = run(row.args, row.env);
    const std::string name = row.args.front() + " " + row.args.back();
    EXPECT_EQ(r.status, 2) << name << "\n" << r.err;
    EXPECT_EQ(r.out, "") << name;
    for (const std::string& part : row.err_has) EXPECT_NE(r.err.find(part), std::string::npos) << name << "\n" << r.err;
    EXPECT_EQ(r.err.find("\x1b["), std::string::npos) << "plain when piped";
  }
  EXPECT_EQ(tree(), before) << "a parse failure touches no file";

  // Bare `print` prints its help on standard error.
  const Ran bare = run({"print"});
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_EQ(bare.err, help_of(run({"print", "-h"})));
}

TEST_F(CliTest, OutcomesOfStartUpAndDispatch) {
  const std::string configured = (root_ / "configured/.ostrawind").string();
  const std::string not_interactive =
      "Error: ostrawind config ui requires an interactive terminal. Run it from a TTY, or edit config directly with "
      "`ostrawind config edit --user`.\n";
  const std::string tiny_report =
      "default_model: tiny\n\nmodels:\n- tiny (default)\n  provider: scripted/tiny-1\n  variant: other\n"
      "  tool_loading: eager\n  reasoning: none\n  selectable: tiny\n";
  const struct {
    std::vector<std::string> args;
    Env env;
    int status;
    std::string out;
    std::string err;  // exact
  } rows[] = {
      {{"--version"}, {}, 0, "ostrawind 0.10.2\n", ""},
      // The worker reads frames, not arguments: closed input is an orderly end with no output.
      {{"--version"}, {{"OSTRAWIND_TOOL_FLOW_WORKER", ""}}, 0, "", ""},
      // No configuration anywhere.
      {{}, {}, 1, "", no_config_report()},
      {{"exec", "hi"}, {}, 1, "", no_config_report()},
      {{"models"}, {}, 1, "", no_config_report()},
      {{"new", "--no-attach"}, {}, 1, "", no_config_report()},
      {{"--working-dir", "/nonexistent", "exec", "hi"}, {}, 1, "",
       "Error: failed to set working directory from --working-dir /nonexistent: No such file or directory (os error "
       "2)\n"},
      // A daemon started by hand is gated; the variable stood in for --credential-file.
      {{"daemon", "--harness-type", "t", "--project-dir", (root_ / "project").string()},
       {{"OSTRAWIND_DAEMON_CREDENTIAL_FILE", "/nonexistent/credential.json"}},
       1,
       "",
       no_config_report()},
      // Past the gate.
      {{"--config-dir", configured, "models"}, {}, 0, tiny_report, ""},
      {{"--working-dir", (root_ / "configured").string(), "--config-dir", ".ostrawind", "models"}, {}, 0,
       tiny_report, ""},
      // Commands the gate does not concern.
      {{"print", "models"}, {}, 1, "", "Error: no config file found in any searched location\n"},
      {{"--config-dir", configured, "print", "models"}, {}, 0, "tiny\n", ""},
      {{"--config-dir", configured, "print", "fenrock-openapi"}, {}, 0,
       slurp(fs::path(OW_SOURCE_DIR) / "tests/e2e/testdata/fenrock-openapi.json"), ""},
      {{"cleanup", "logs", "--logs-dir", (root_ / "no-logs").string(), "--older-than", "3d"}, {}, 0,
       "deleted 0 log files, reclaimed 0 B (0 bytes)\n", ""},
      {{"auth", "provider", "status"}, {}, 1, "", "Error: no config file found in any searched location\n"},
      {{"doctor", "--format", "json"}, {}, 1,
       R"({"checks":[{"name":"multi-thread runtime","status":"pass","detail":"current runtime is multi-threaded"},)"
       R"({"name":"config","status":"fail","detail":"no config file found in any searched location"}],)"
       R"("summary":{"total":2,"passed":1,"warnings":0,"failures":1}})"
       "\n",
       "Error: doctor detected failures\n"},
      // No feed is built into the product: the URL check fails before anything is sent.
      {{"update", "--check"}, {}, 2, "",
       "Warning: could not load config (no config file found in any searched location); using the default update "
       "channel 'latest'. Pass --channel to choose a channel without loading config.\nError: URL does not match "
       "trusted base URL profile: invalid base URL: empty URL\n"},
      {{"sessions"}, {}, 0, "no live sessions\n", ""},
      {{"sessions", "--format", "json"}, {}, 0, "[]\n", ""},
      {{"sessions", "--all"}, {}, 0, "no sessions found\n", ""},
      {{"resume"}, {}, 1, "", "Error: the session picker needs an interactive terminal; pass a session id\n"},
      // Standard output is a file here: the configurator leaves the terminal alone.
      {{"config", "ui"}, {}, 1, "", not_interactive},
      {{"--config-dir", "/cfg", "config", "--global-config-dir", "/g", "configure"}, {}, 1, "", not_interactive},
      {{"config", "--global-config-dir", "/g", "ui"}, {}, 1, "", not_interactive},
      {{"plugin", "list"}, {}, 0, "No plugins discovered.\n", ""},
      {{"attach"}, {}, 1, "", "Error: the session picker needs an interactive terminal; pass a session id\n"},
  };
  for (const auto& row : rows) {
    const Ran r = run(row.args, row.env);
    const std::string name = row.args.empty() ? "(no command)" : row.args.front() + " " + row.args.back();
    EXPECT_EQ(r.status, row.status) << name << "\n" << r.err;
    EXPECT_EQ(r.out, row.out) << name;
    EXPECT_EQ(r.err, row.err) << name;
  }
}

TEST_F(CliTest, MetadataCommandsWriteNoLog) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"print", "commands"}, {"print-tools"}, {"schemas", "app-config"}, {"openapi"},
        {"--config-dir", (root_ / "configured/.ostrawind").string(), "print", "tools"}})
    EXPECT_EQ(run(args).status, 0) << args.back();
  EXPECT_FALSE(fs::exists(logs_dir()));
  // `attach` does write one: it would show the terminal interface.
  EXPECT_EQ(run({"attach"}).status, 1);
  EXPECT_TRUE(fs::exists(logs_dir()));
}

TEST_F(CliTest, HelpSpellingsAgree) {
  const auto long_help = [&](std::vector<std::string> args) {
    args.push_back("--help");
    return help_of(run(args));
  };
  EXPECT_EQ(help_of(run({"resume", "--help"})), long_help({"continue"}));
  EXPECT_EQ(help_of(run({"help", "new"})), long_help({"new"}));
  EXPECT_EQ(help_of(run({"help"})), long_help({}));
  EXPECT_EQ(help_of(run({"help", "resume"})), long_help({"continue"}));
  EXPECT_EQ(help_of(run({"help", "sessions", "repair"})), long_help({"sessions", "repair"}));
  EXPECT_EQ(help_of(run({"sessions", "help", "repair"})), long_help({"sessions", "repair"}));
  EXPECT_EQ(help_of(run({"print", "help", "schema"})), long_help({"print", "schema"}));
  EXPECT_EQ(help_of(run({"config", "help", "ui"})), long_help({"config", "ui"}));
  // Help wins over missing required options.
  EXPECT_NE(help_of(run({"daemon", "-h"})).find("Usage: ostrawind daemon [OPTIONS] --harness-type <HARNESS_TYPE>"),
            std::string::npos);
}

// Whitespace runs as one space.
std::string squeezed(std::string_view text) {
  std::string out;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n';
    if (space && (out.empty() || out.back() == ' ')) continue;
    out += space ? ' ' : c;
  }
  return out;
}

std::string trimmed(const std::string& line) {
  const auto first = line.find_first_not_of(' ');
  return first == std::string::npos ? "" : line.substr(first);
}

// The text column of a help line: an option's or command's own column left out.
std::string text_part(const std::string& line) {
  std::string text = trimmed(line);
  if (text.starts_with("-")) {
    const auto gap = text.find("  ");
    if (gap != std::string::npos) text = trimmed(text.substr(gap));
  }
  return text;
}

// The text parts of the lines of `a` that `b` does not have, blank lines aside.
std::vector<std::string> only_in(const std::string& a, const std::string& b) {
  const auto b_lines = all_lines_of(b);
  std::vector<std::string> out;
  for (const std::string& line : all_lines_of(a)) {
    if (!trimmed(line).empty() && std::find(b_lines.begin(), b_lines.end(), line) == b_lines.end())
      out.push_back(text_part(line));
  }
  return out;
}

TEST_F(CliTest, ShortAndLongHelpDifferOnlyInLongTexts) {
  const struct {
    std::vector<std::string> command;
    std::string short_texts;  // what -h shows in place of the long texts
    std::string long_texts;
  } rows[] = {
      {{},
       "Config directory for this invocation Print help (see more with '--help')",
       "Config directory for this invocation.\n\nRuntime commands use this as the project config directory. Config "
       "management commands use it as the user/global config directory. Print help (see a summary with '-h')"},
      {{"daemon"},
       "Override where todo records are read from and written to Print help (see more with '--help')",
       "Override where todo records are read from and written to.\n\nBy default, todos live under "
       "`$XDG_DATA_HOME/ostrawind/sessions/{session_id}/todos/` (or the `$HOME/.local/share/ostrawind/...` "
       "fallback). That default is session-local: every new daemon session gets its own empty todo directory, todos "
       "are not committed alongside source code, and resuming a fresh session never inherits old work.\n\nPass "
       "`--todo-dir <path>` only when you want multiple sessions to share one todo list. The directory is created "
       "if it does not exist. Print help (see a summary with '-h')"},
      {{"models"},
       "Output format [default: human] [possible values: human, json, json-pretty, yaml] Print help (see more with "
       "'--help')",
       "Output format [default: human] Possible values: - human: Human-readable text (default) - json: Compact JSON - "
       "json-pretty: Pretty-printed JSON with indentation - yaml: YAML Print help (see a summary with '-h')"},
      {{"new"}, "", ""},
      {{"continue"}, "", ""},
      {{"print"}, "", ""},
  };
  for (const auto& row : rows) {
    std::vector<std::string> s = row.command, l = row.command;
    s.push_back("-h");
    l.push_back("--help");
    const std::string short_help = help_of(run(s)), long_help = help_of(run(l));
    const std::string name = row.command.empty() ? "root" : row.command.front();
    if (row.long_texts.empty()) {
      EXPECT_EQ(short_help, long_help) << name;
      continue;
    }
    for (const std::string& line : only_in(short_help, long_help))
      EXPECT_NE(squeezed(row.short_texts).find(squeezed(line)), std::string::npos) << name << ": -h only: " << line;
    for (const std::string& line : only_in(long_help, short_help))
      EXPECT_NE(squeezed(row.long_texts).find(squeezed(line)), std::string::npos) << name << ": --help only: " << line;
  }
}

TEST_F(CliTest, HiddenItemsAreAcceptedButNeverShown) {
  std::string every_help, root_help;
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{}, {"new"}, {"daemon"}, {"continue"}, {"print"}, {"sessions"}}) {
    for (const char* depth : {"-h", "--help"}) {
      std::vector<std::string> args = command;
      args.push_back(depth);
      const std::string help = help_of(run(args));
      every_help += help;
      if (command.empty()) root_help += help;
      if (command.empty() || command.front() != "daemon") {
        EXPECT_EQ(help.find("--global-config-dir"), std::string::npos) << help;
      }
    }
  }
  for (const char* hidden : {"\n  resume", "print-commands", "print-tools", "print-lsp-servers", "print-slash-commands",
                             "print-tui-command-actions", "\n  openapi", "\n  event-schema", "\n  schemas"})
    EXPECT_EQ(root_help.find(hidden), std::string::npos) << hidden;
  for (const char* hidden : {"--isolated", "--initiation-prompt", "--log-file", "--permission-mode", "--reasoning-effort",
                             "--fenrock-services-bootstrap-file", "STARTUP_", "aliases: resume", "resume]"})
    EXPECT_EQ(every_help.find(hidden), std::string::npos) << hidden;
  // ... and accepted.
  const Ran legacy = run({"print-commands", "--formats", "yaml"});
  EXPECT_EQ(legacy.status, 0) << legacy.err;
  EXPECT_TRUE(legacy.out.starts_with("name: ostrawind\n")) << legacy.out.substr(0, 100);
  // Accepted (not a usage error, 2): the gate then finds no configuration there.
  const Ran gated = run({"new", "--global-config-dir", (root_ / "nowhere").string(), "--no-attach"});
  EXPECT_EQ(gated.status, 1);
  EXPECT_EQ(gated.err.find("unexpected argument"), std::string::npos) << gated.err;
}

TEST_F(CliTest, HelpMatchesTheGoldenFiles) {
  const fs::path dir = fs::path(OW_SOURCE_DIR) / "tests/e2e/testdata/help";
  const bool update = std::getenv("OW_UPDATE_GOLDEN") != nullptr;
  const struct {
    std::string file;
    std::vector<std::string> args;
  } goldens[] = {
      {"root.txt", {"--help"}},          {"root-short.txt", {"-h"}},         {"new.txt", {"new", "--help"}},
      {"daemon.txt", {"daemon", "--help"}}, {"continue.txt", {"continue", "--help"}},
      {"sessions.txt", {"sessions", "--help"}}, {"print.txt", {"print", "--help"}},
      {"lsp.txt", {"lsp", "--help"}},    {"lsp-check.txt", {"lsp", "check", "--help"}},
      {"auth-provider.txt", {"auth", "provider", "--help"}},
      {"auth-provider-login.txt", {"auth", "provider", "login", "--help"}},
      {"auth-provider-status.txt", {"auth", "provider", "status", "--help"}},
      {"auth-provider-refresh.txt", {"auth", "provider", "refresh", "--help"}},
      {"auth-provider-logout.txt", {"auth", "provider", "logout", "--help"}},
  };
  for (const auto& golden : goldens) {
    const std::string help = help_of(run(golden.args));
    if (update) {
      spit(dir / golden.file, help);
      continue;
    }
    EXPECT_EQ(help, slurp(dir / golden.file)) << golden.file << " (OW_UPDATE_GOLDEN=1 rewrites it)";
  }
}

TEST_F(CliTest, AClosedPipeEndsHelpQuietly) {
  const std::string binary = OW_BINARY;
  const Ran head = spawn({"bash", "-c", "'" + binary + "' --help | head -1; echo \"status=${PIPESTATUS[0]}\" >&2"},
                         {}, root_ / "project");
  EXPECT_EQ(head.out, "Ostrawind CLI\n");
  EXPECT_TRUE(head.err == "status=0\n" || head.err == "status=1\n") << head.err;
  // A reader that is gone before the first write: EPIPE, status 1, no message.
  const Ran gone = spawn({"bash", "-c", "(sleep 0.3; exec '" + binary + "' --help) | true; echo \"status=${PIPESTATUS[0]}\""},
                         {}, root_ / "project");
  EXPECT_EQ(gone.out, "status=1\n");
  EXPECT_EQ(gone.err, "");
}

TEST_F(CliTest, ErrorIsColouredOnlyOnATerminalWithoutNoColor) {
  // python3's pty gives the child a terminal on all three streams and relays what it writes.
  const std::string script =
      "import os, pty, sys\n"
      "pid, fd = pty.fork()\n"
      "if pid == 0:\n"
      "    os.execv(sys.argv[1], sys.argv[1:])\n"
      "out = b''\n"
      "while True:\n"
      "    try:\n"
      "        data = os.read(fd, 4096)\n"
      "    except OSError:\n"
      "        break\n"
      "    if not data:\n"
      "        break\n"
      "    out += data\n"
      "os.waitpid(pid, 0)\n"
      "sys.stdout.write(out.decode())\n";
  const fs::path py = root_ / "relay.py";
  spit(py, script);
  const std::vector<std::string> failing = {"python3", py.string(), OW_BINARY, "cleanup", "logs", "--logs-dir", "/dev/null"};
  const Ran coloured = spawn(failing, {}, root_ / "project");
  EXPECT_NE(coloured.out.find("\x1b[1;31mError:\x1b[0m failed to read log dir /dev/null: "), std::string::npos)
      << coloured.out;
  const Ran plain = spawn(failing, {{"NO_COLOR", "1"}}, root_ / "project");
  EXPECT_NE(plain.out.find("Error: failed to read log dir /dev/null: "), std::string::npos) << plain.out;
  EXPECT_EQ(plain.out.find("\x1b["), std::string::npos);
  const Ran failure = spawn({"python3", py.string(), OW_BINARY, "new", "--bogus"}, {}, root_ / "project");
  EXPECT_NE(failure.out.find("\x1b[1;31merror:\x1b[0m unexpected argument '--bogus'"), std::string::npos)
      << failure.out;
}

TEST_F(CliTest, TheInteractiveLogHoldsTheStartUpPhases) {
  const fs::path project = root_ / "configured";
  // `attach` installs the interactive log, then is refused without spawning anything.
  const Ran refused = run({"attach"}, {{"OSTRAWIND_LOG", "info,ostrawind_cli::dispatch=debug"}}, project);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("the session picker needs an interactive terminal"), std::string::npos) << refused.err;
  std::vector<fs::path> logs;
  for (const auto& e : fs::directory_iterator(logs_dir())) logs.push_back(e.path());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(logs[0].filename().string().ends_with("-tui.log")) << logs[0];
  std::vector<std::string> seen;
  for (const std::string& line : all_lines_of(slurp(logs[0]))) {
    const auto at = line.find("\"phase\":\"");
    if (at == std::string::npos) continue;
    seen.push_back(line.substr(at + 9, line.find('"', at + 9) - at - 9));
    EXPECT_NE(line.find("\"target\":\"ostrawind_cli::dispatch\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"level\":\"DEBUG\""), std::string::npos) << line;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"run_cli_entry", "schema_early_escape_check", "clap_parse",
                                            "apply_working_dir", "first_run_config_gate", "init_command_tracing",
                                            "dispatch_entry"}));
  EXPECT_NE(slurp(logs[0]).find("\"interactive session started\""), std::string::npos);

  // The default filter leaves the DEBUG phases out; a bad filter stops start-up.
  fs::remove_all(logs_dir());
  EXPECT_EQ(run({"attach"}, {}, project).status, 1);
  for (const auto& e : fs::directory_iterator(logs_dir()))
    EXPECT_EQ(slurp(e.path()).find("startup phase"), std::string::npos);
  const Ran bad = run({"attach"}, {{"OSTRAWIND_LOG", "loud"}}, project);
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err,
            "Error: failed to initialize TUI logging: invalid OSTRAWIND_LOG filter \"loud\": invalid filter directive "
            "`loud`\n");
}

}  // namespace
}  // namespace ow::e2e
