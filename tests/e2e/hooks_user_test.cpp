// Hooks as a user meets them, the configuration in the user layer of a fresh HOME: a
// `hooks.json` that does not parse, in the user's directory or in the project, as `ostrawind
// exec` and `ostrawind new` report it (the file, the reader's words, the line and the column,
// and no session left behind); a hook's error in the session's trace; and the permission gate
// that judges a call before a guard hook does.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cstdlib>
#include <optional>

#include "base/test_peers.hpp"
#include "base/test_temp_dir.hpp"
#include "daemon/process_files/registry.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"

namespace ow::e2e {
namespace {

constexpr const char* kMovedByEnvironment[] = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                                               "OSTRAWIND_CONFIG_PATH", "OSTRAWIND_DATA_PATH"};

class hooks_user : public ::testing::Test {
 protected:
  void SetUp() override {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    saved_.emplace_back("HOME", env("HOME"));
    for (const char* name : kMovedByEnvironment) saved_.emplace_back(name, env(name));
    for (const char* name : kMovedByEnvironment) ::unsetenv(name);
    fs::create_directories(project());
    ::setenv("HOME", home().c_str(), 1);
    spit(user_dir() / "config.yaml", scripted_config("", {}, "{ignore: {text: \"Done.\"}}"));
  }
  void TearDown() override {
    for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(data() / "sessions"))
      stop_process(static_cast<pid_t>(record.pid));
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  static std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }

  fs::path home() const { return dir_.path() / "home"; }
  fs::path user_dir() const { return home() / ".config" / "ostrawind"; }
  fs::path project() const { return dir_.path() / "project"; }
  fs::path data() const { return home() / ".local" / "share" / "ostrawind"; }
  CommandResult run(const std::string& args) const {
    return run_shell("cd " + quoted(project()) + " && " + OW_BINARY + " " + args + " 2>&1 </dev/null");
  }
  // Every session directory of every store root, the migration namespaces included.
  std::vector<std::string> session_dirs() const {
    std::vector<std::string> out;
    for (const char* root : {"sessions", "sessions-v1", "sessions-migration"}) {
      std::error_code ec;
      for (fs::directory_iterator it(data() / root, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(std::string(root) + "/" + it->path().filename().string());
    }
    return out;
  }

  base::TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(hooks_user, EachCommandNamesTheFileLineAndColumnAndLeavesNoSession) {
  const std::string hook = R"({"name": "a", "event": "stop", "handler": {"bash": "true"}})";
  const struct {
    std::string name;
    std::string text;
    std::string error;  // the reader's words and the position
  } files[] = {
      {"a trailing comma", "[\n  " + hook + ",\n]\n", "trailing comma at line 3 column 1"},
      {"a missing comma", "[\n  " + hook + "\n  " + hook + "\n]\n", "expected `,` or `]` at line 3 column 3"},
      {"an empty file", "", "EOF while parsing a value at line 1 column 0"},
  };
  for (const fs::path& file : {user_dir() / "hooks.json", project() / ".ostrawind" / "hooks.json"}) {
    for (const auto& broken : files) {
      SCOPED_TRACE(broken.name + " in " + file.string());
      spit(file, broken.text);
      const std::string cause = file.string() + ": JSON error: " + broken.error + "\n";

      const CommandResult exec = run("exec hello");
      EXPECT_EQ(exec.status, 1);
      EXPECT_EQ(exec.out, "Error: hook load failed: " + cause);
      EXPECT_EQ(session_dirs(), std::vector<std::string>{});

      const CommandResult made = run("new --no-attach");
      EXPECT_EQ(made.status, 1);
      EXPECT_EQ(made.out, "Error: daemon reported startup failure: hooks load failed: " + cause);
      EXPECT_EQ(session_dirs(), std::vector<std::string>{});
      fs::remove(file);
    }
  }
  // Mended, both start as before.
  const CommandResult exec = run("exec hello");
  EXPECT_EQ(exec.status, 0) << exec.out;
  EXPECT_EQ(exec.out, "Done.\n");
}

// A pre_tool_use hook that prints broken JSON: its warning in the session's trace.jsonl names
// the event and the hook, and every line reads under a JSON reader that refuses a repeated key.
TEST_F(hooks_user, AHookErrorTracesWithoutARepeatedKey) {
  OW_SKIP_WITHOUT_PEER(std::system("python3 --version >/dev/null 2>&1") == 0, "python3");
  spit(user_dir() / "config.yaml", slurp(fs::path(OW_SOURCE_DIR) / "docs/examples/offline/config.yaml"));
  spit(user_dir() / "hooks.json", R"([{"name": "guard", "event": "pre_tool_use", "handler": {"bash": "echo '{oops'"}}])");
  const CommandResult exec = run("exec 'list the files'");
  ASSERT_EQ(exec.status, 0) << exec.out;
  const fs::path trace = data() / "sessions-v1";
  const std::string script =
      "import glob, json, sys\n"
      "def strict(pairs):\n"
      "    keys = [k for k, _ in pairs]\n"
      "    if len(keys) != len(set(keys)): raise ValueError('repeated key in ' + repr(keys))\n"
      "    return dict(pairs)\n"
      "found = []\n"
      "for path in glob.glob(sys.argv[1] + '/*/trace.jsonl'):\n"
      "    for line in open(path):\n"
      "        doc = json.loads(line, object_pairs_hook=strict)\n"
      "        if doc['fields']['message'] == 'hook returned typed Error': found.append(doc['fields'])\n"
      "assert len(found) == 1, found\n"
      "f = found[0]\n"
      "print(f['event'], f['hook'], f['message_2'])\n";
  spit(dir_.path() / "strict.py", script);
  const CommandResult read = run_shell("python3 " + quoted(dir_.path() / "strict.py") + " " + quoted(trace) + " 2>&1");
  EXPECT_EQ(read.status, 0) << read.out;
  EXPECT_EQ(read.out, "pre_tool_use guard malformed typed hook stdout: syntax error\n");
}

// The hooks guide's rule: in `exec` a guard hook sees a call only once the permission rules allow it.
TEST_F(hooks_user, AGuardHookInExecSeesOnlyCallsThePermissionRulesAllow) {
  const std::string rule = "version: 2\nallow: [{tool: shell_exec}]\n";
  const std::string guide = slurp(fs::path(OW_SOURCE_DIR) / "docs/hooks.md");
  EXPECT_NE(guide.find(rule), std::string::npos) << "docs/hooks.md shows the rule this test writes";
  spit(user_dir() / "config.yaml",
       scripted_config("        - {matcher: {substring: \"make the file\"}, count: 1, response: {tool_use: {calls: "
                       "[{id: call-1, name: shell_exec, input: {command: \"touch made\"}}]}}}\n",
                       {}, "{ignore: {text: \"Done.\"}}"));
  spit(user_dir() / "hooks.json",
       R"([{"name": "guard", "event": "pre_tool_use", "matcher": "shell_exec",)"
       R"( "handler": {"bash": "touch guard-ran; echo '{\"outcome\":\"deny\",\"reason\":\"guarded\"}'"}}])");

  CommandResult refused = run("exec 'make the file'");
  EXPECT_EQ(refused.status, 0) << refused.out;
  EXPECT_NE(refused.out.find("warning: permission for tool 'shell_exec' denied: exec has no approver"),
            std::string::npos)
      << refused.out;
  EXPECT_FALSE(fs::exists(project() / "guard-ran")) << "the gate refused the call before the hook";
  EXPECT_FALSE(fs::exists(project() / "made"));

  spit(user_dir() / "permissions.yaml", rule);
  const CommandResult guarded = run("exec 'make the file'");
  EXPECT_EQ(guarded.status, 0) << guarded.out;
  EXPECT_EQ(guarded.out.find("exec has no approver"), std::string::npos) << guarded.out;
  EXPECT_TRUE(fs::exists(project() / "guard-ran")) << guarded.out;
  EXPECT_FALSE(fs::exists(project() / "made")) << "the hook denied the call";
}

}  // namespace
}  // namespace ow::e2e
