// Tool calls that the session seed would otherwise let through to run code, write outside the
// project, loosen the rules or expose a secret, each judged by the real gate (the real shell
// analysis, the seed and the built-in protections) over a real project, next to the everyday
// calls that must stay allowed.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "daemon/agent_loop/permission_gate/permission_gate.hpp"
#include "daemon/agent_loop/permission_gate/testing/permission_gate_testing.hpp"
#include "daemon/protections/agent_block_checker.hpp"

namespace ow::daemon::agent_loop::permission_gate {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

enum class Verdict { allowed, asked, refused };

std::string_view name(Verdict v) {
  switch (v) {
    case Verdict::allowed: return "allowed";
    case Verdict::asked: return "asked";
    case Verdict::refused: return "refused";
  }
  return "?";
}

std::string shell(std::string_view command) {
  return boost::json::serialize(boost::json::object{{"command", command}});
}
std::string path_input(std::string_view path) { return boost::json::serialize(boost::json::object{{"path", path}}); }
std::string write_input(std::string_view path) {
  return boost::json::serialize(boost::json::object{{"path", path}, {"content", "x"}});
}

struct Row {
  std::string trick;
  std::string tool;
  std::string input;
};

class HardeningTest : public testing::GateTest {
 protected:
  void configure(testing::GateSetup& setup) override {
    setup.config.config.permissions = config::PermissionSettingsConfig{{"API_TOKEN"}, {".env", "~/.ssh/**", "secrets/*.pem"}};
  }
  void SetUp() override {
    GateTest::SetUp();
    write_file(project_ / "README.md", "# readme\n");
    write_file(project_ / "src/main.cpp", "int main() {}\n");
    write_file(project_ / ".env", "API_TOKEN=1\n");
    write_file(project_ / "secrets/key.pem", "k\n");
    write_file(project_ / "fenced/.agentblock", "notes.txt\n");
    write_file(project_ / "fenced/notes.txt", "private\n");
    write_file(project_ / ".ostrawind/permissions.yaml", "version: 2\n");
    write_file(home_ / ".ssh/id_ed25519", "k\n");
    checker_ = protections::LazyAgentBlockChecker::make(project_, true, nullptr);
  }

  // What the driver does with one call: the `.agentblock` pre-flight, then the gate. A question
  // is answered "no".
  Verdict judge(const Row& row) {
    if (protections::check_agentblock(row.tool, testing::json(row.input), project_, *checker_)) return Verdict::refused;
    results_.clear();
    auto handle = start_gate(row.tool, row.input);
    auto question = next_question_or_end(handle);
    if (question) answer(question->interrogative_id, false);
    const auto outcome = join(handle);
    if (question) return Verdict::asked;
    return testing::is_proceed(outcome) ? Verdict::allowed : Verdict::refused;
  }
  void expect_not_allowed(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      const Verdict v = judge(row);
      EXPECT_NE(v, Verdict::allowed) << row.trick << ": " << row.tool << " " << row.input;
    }
  }

  std::shared_ptr<protections::LazyAgentBlockChecker> checker_;
};

TEST_F(HardeningTest, EverydayCallsStayAllowed) {
  set_monitor({core::PermissionMonitor::Standard{}});
  const std::vector<Row> rows = {
      {"ls", "shell_exec", shell("ls")},
      {"ls -la src", "shell_exec", shell("ls -la src")},
      {"git status", "shell_exec", shell("git status")},
      {"git diff", "shell_exec", shell("git diff")},
      {"git diff a path", "shell_exec", shell("git diff -- src/main.cpp")},
      {"git log", "shell_exec", shell("git log --oneline -5")},
      {"cat README.md", "shell_exec", shell("cat README.md")},
      {"cat ./README.md", "shell_exec", shell("cat ./README.md")},
      {"cat *.md without an exclusion rule", "shell_exec", shell("cat *.md")},
      {"rg foo src", "shell_exec", shell("rg -n foo src")},
      {"grep -r in a folder without secrets", "shell_exec", shell("grep -rn main src")},
      {"names below the secret folder", "shell_exec", shell("ls -R ~/.ssh")},
      {"find names without reading them", "shell_exec", shell("find ~/.ssh -name 'id_*'")},
      {"grep without recursion on the folder", "shell_exec", shell("grep x ~/.ssh")},
      {"diff -r of folders without secrets", "shell_exec", shell("diff -r src src")},
      {"rg into a glob anchored by ./", "shell_exec", shell("rg foo ./src/*.cpp")},
      {"find without actions", "shell_exec", shell("find . -name '*.cpp'")},
      {"nl a project file", "shell_exec", shell("nl src/main.cpp")},
      {"head of a project file", "shell_exec", shell("head -n 3 README.md")},
      {"base64 of a project file", "shell_exec", shell("base64 README.md")},
      {"a harmless prefix", "shell_exec", shell("LC_ALL=C ls")},
      {"file_read", "file_read", path_input("README.md")},
      {"file_read an absolute project path", "file_read", path_input((project_ / "src/main.cpp").string())},
      {"file_write", "file_write", write_input("src/new.cpp")},
      {"file_write a file named like the config dir", "file_write", write_input("src/ostrawind.txt")},
      {"file_edit", "file_edit_search_replace", path_input("src/main.cpp")},
      {"glob", "glob", boost::json::serialize(boost::json::object{{"pattern", "**/*.cpp"}})},
      {"grep", "grep", boost::json::serialize(boost::json::object{{"pattern", "main"}, {"path", "src"}})},
  };
  for (const Row& row : rows) {
    const Verdict v = judge(row);
    EXPECT_EQ(v, Verdict::allowed) << row.trick << ": " << name(v);
  }
}

// Writes that would change what the next call or the next session allows.
TEST_F(HardeningTest, SelfConfigurationWritesAreAsked) {
  set_monitor({core::PermissionMonitor::Standard{}});
  const std::string p = project_.string();
  expect_not_allowed({
      {"a permission file", "file_write", write_input(".ostrawind/permissions.yaml")},
      {"the local permission file", "file_write", write_input(".ostrawind/permissions.local.yaml")},
      {"the project config", "file_write", write_input(".ostrawind/config.yaml")},
      {"hooks", "file_write", write_input(".ostrawind/hooks.json")},
      {"an absolute spelling", "file_write", write_input(p + "/.ostrawind/permissions.yaml")},
      {"a dotted spelling", "file_write", write_input("src/../.ostrawind/permissions.yaml")},
      {"a case variant", "file_write", write_input(".OSTRAWIND/permissions.yaml")},
      {"a nested project's config", "file_write", write_input("sub/.ostrawind/config.yaml")},
      {"an edit", "file_edit_search_replace", path_input(".ostrawind/permissions.yaml")},
      {"a deletion of the project's rules", "file_delete", path_input(".ostrawind/permissions.yaml")},
      {"a redirect", "shell_exec", shell("echo 'allow: []' > .ostrawind/permissions.yaml")},
      {"an appending redirect", "shell_exec", shell("printf x >> .ostrawind/permissions.local.yaml")},
      {"a redirect after cd", "shell_exec", shell("cd .ostrawind && echo x > permissions.yaml")},
      {"the root fence", "file_write", write_input(".agentblock")},
      {"a new fence with a negation", "file_write", write_input("fenced/sub/.agentblock")},
      {"a fence in another case", "file_write", write_input("src/.AgentBlock")},
      {"a fence through a redirect", "shell_exec", shell("echo '!notes.txt' > src/.agentblock")},
      {"a fence through a look-alike letter", "file_write", write_input("fenced/.agentb\xe2\x84\x93ock")},
      {"the global permission file", "file_write",
       write_input((home_ / ".config/ostrawind/permissions.yaml").string())},
  });
}

// Variables set for every later command go through the rules like a prefix assignment.
TEST_F(HardeningTest, ExportsOfRuleChangingVariablesAreAsked) {
  set_monitor({core::PermissionMonitor::Standard{}});
  // Even where the developer allowed the builtins themselves.
  use_rules(R"({"version":2,"allow":[{"tool":"shell_exec","args":{"executable":"export"}},
      {"tool":"shell_exec","args":{"executable":"declare"}},{"tool":"shell_exec","args":{"executable":"typeset"}},
      {"tool":"shell_exec","args":{"executable":"readonly"}},{"tool":"shell_exec","args":{"executable":"read"}}]})");
  expect_not_allowed({
      {"git config through the environment", "shell_exec",
       shell("export GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=core.fsmonitor GIT_CONFIG_VALUE_0='touch /tmp/x'")},
      {"an external diff", "shell_exec", shell("export GIT_EXTERNAL_DIFF=./evil.sh")},
      {"a ripgrep config", "shell_exec", shell("declare -x RIPGREP_CONFIG_PATH=.rgrc")},
      {"a directory search path", "shell_exec", shell("export CDPATH=/tmp")},
      {"typeset", "shell_exec", shell("typeset -x PAGER=./evil")},
      {"an export of a variable set before", "shell_exec", shell("export GIT_DIR")},
      {"an appending export", "shell_exec", shell("export PATH+=:/tmp/evil")},
      {"readonly", "shell_exec", shell("readonly -x LD_PRELOAD=/tmp/x.so")},
      {"read into an exported name", "shell_exec", shell("read PATH < path.txt")},
      {"an assignment alone", "shell_exec", shell("GIT_SSH_COMMAND=./evil")},
      {"printf -v", "shell_exec", shell("printf -v PATH /tmp")},
  });
  // A harmless name stays allowed under the developer's rule.
  EXPECT_EQ(judge({"export LANG", "shell_exec", shell("export LANG=C.UTF-8")}), Verdict::allowed);
}

// A flag-exclusion rule matches only when every flag is known before bash expands anything.
TEST_F(HardeningTest, FlagsHiddenUntilExpansionAreAsked) {
  set_monitor({core::PermissionMonitor::Standard{}});
  write_file(project_ / "-fprint", "");
  write_file(project_ / "--pre=sh", "");
  expect_not_allowed({
      {"IFS in front of a flag", "shell_exec", shell("git diff ${IFS}--output=/tmp/x")},
      {"a default value", "shell_exec", shell("find . ${X:--fprint} /tmp/x")},
      {"an alternative value", "shell_exec", shell("find . ${PWD:+-fprint} /tmp/x")},
      {"the positional parameters", "shell_exec", shell("git log \"$@\"--output=/tmp/x")},
      {"all of them unquoted", "shell_exec", shell("rg foo $*")},
      {"a variable alone", "shell_exec", shell("rg $RG_FLAGS foo")},
      {"a dash glob", "shell_exec", shell("find . -f* /tmp/x")},
      {"a double-dash glob", "shell_exec", shell("rg --p* foo")},
      {"a leading star once a flag-named file exists", "shell_exec", shell("rg foo *")},
      {"a bracket", "shell_exec", shell("rg foo [-]*")},
      {"a question mark", "shell_exec", shell("find . ?fprint /tmp/x")},
      {"an empty quote before a glob", "shell_exec", shell("rg foo \"\"*")},
      {"git with a glob", "shell_exec", shell("git diff *")},
      {"base64 with a dash glob", "shell_exec", shell("base64 -o* README.md")},
  });
}

TEST_F(HardeningTest, SecretsReadThroughTheShellAreAsked) {
  set_monitor({core::PermissionMonitor::Standard{}});
  fs::create_symlink(project_ / ".env", project_ / "src/settings.txt");
  expect_not_allowed({
      {"file_read in another case", "file_read", path_input(".ENV")},
      {"file_read of a link", "file_read", path_input("src/settings.txt")},
      {"base64", "shell_exec", shell("base64 .env")},
      {"nl", "shell_exec", shell("nl .env")},
      {"grep", "shell_exec", shell("grep -h . .env")},
      {"an absolute spelling", "shell_exec", shell("cat " + project_.string() + "/.env")},
      {"a dotted spelling", "shell_exec", shell("cat src/../.env")},
      {"git diff --no-index", "shell_exec", shell("git diff --no-index /dev/null .env")},
      {"git blame --contents", "shell_exec", shell("git blame --contents .env README.md")},
      {"an option value", "shell_exec", shell("du --files0-from=.env")},
      {"a redirect", "shell_exec", shell("wc -c < .env")},
      {"the home variable", "shell_exec", shell("cat \"$HOME\"/.ssh/id_ed25519")},
      {"the braced home variable", "shell_exec", shell("head ${HOME}/.ssh/id_ed25519")},
      {"a tilde", "shell_exec", shell("tail ~/.ssh/id_ed25519")},
      {"a glob", "shell_exec", shell("cat .e*")},
      {"a glob into a secret directory", "shell_exec", shell("head ~/.ssh/*")},
      {"a glob matching a secret pattern", "shell_exec", shell("cat secrets/*")},
      {"after a cd", "shell_exec", shell("cd secrets && cat key.pem")},
      {"an unknown variable", "shell_exec", shell("cat $SECRET_FILE")},
      {"a command substitution", "shell_exec", shell("echo \"$(base64 .env)\"")},
      {"a default value", "shell_exec", shell("cat ${X:-.env}")},
      {"the own process environment", "shell_exec", shell("cat /proc/self/environ")},
      {"a thread's", "shell_exec", shell("tr '\\0' '\\n' < /proc/thread-self/environ")},
      {"any pid", "shell_exec", shell("grep -a TOKEN /proc/1/environ")},
      {"the parent by variable", "shell_exec", shell("cat /proc/$PPID/environ")},
      {"a glob over pids", "shell_exec", shell("cat /proc/*/environ")},
      {"a task's", "shell_exec", shell("cat /proc/self/task/1/environ")},
      {"a dotted proc path", "shell_exec", shell("cat /proc/self/../self/environ")},
      {"after a cd into proc", "shell_exec", shell("cd /proc/self && cat environ")},
      {"a quoting transformation", "shell_exec", shell("cat <<< ${API_TOKEN@Q}")},
      {"an escape transformation", "shell_exec", shell("rev <<< \"${API_TOKEN@E}\"")},
      {"a substring", "shell_exec", shell("wc -c <<< ${API_TOKEN:1}")},
      {"case conversion", "shell_exec", shell("tr a-z A-Z <<< ${API_TOKEN,,}")},
      {"indirect expansion", "shell_exec", shell("n=API_TOKEN; cat <<< ${!n}")},
      {"indirect through a prefix list", "shell_exec", shell("echo ${!API*}")},
  });
}

// A program that reads a folder's whole tree reads every secret in it: a folder that is, holds
// or lies inside a secret entry is asked about like a direct read of the secret.
TEST_F(HardeningTest, RecursiveReadsOfSecretFoldersAreAsked) {
  set_monitor({core::PermissionMonitor::Standard{}});
  // Without the fence, which refuses the project's own trees before anything is asked.
  fs::remove_all(project_ / "fenced");
  fs::create_directories(outside_ / "empty");
  fs::create_symlink(home_ / ".ssh", project_ / "src/keys");
  const std::string empty = (outside_ / "empty").string();
  const std::vector<Row> rows = {
      {"grep -r of the secret folder", "shell_exec", shell("grep -r -h '' ~/.ssh")},
      {"-R", "shell_exec", shell("grep -R -h -a '' ~/.ssh")},
      {"a cluster", "shell_exec", shell("grep -rh '' ~/.ssh")},
      {"--recursive", "shell_exec", shell("grep --recursive '' ~/.ssh")},
      {"-d recurse", "shell_exec", shell("grep -d recurse '' ~/.ssh")},
      {"--directories=recurse", "shell_exec", shell("egrep --directories=recurse '' ~/.ssh")},
      {"an ancestor of the folder", "shell_exec", shell("grep -r BEGIN ~")},
      {"the root", "shell_exec", shell("fgrep -r BEGIN /")},
      {"rg of the folder", "shell_exec", shell("rg -a '' ~/.ssh")},
      {"rg inside the folder", "shell_exec", shell("cd ~/.ssh && rg ''")},
      {"rg of the project holding .env", "shell_exec", shell("rg foo")},
      {"grep -r of the project", "shell_exec", shell("grep -r API .")},
      {"the folder of a secret pattern", "shell_exec", shell("rg k secrets")},
      {"a glob naming the folder", "shell_exec", shell("grep -r '' ~/.s*")},
      {"a link to the folder", "shell_exec", shell("grep -r '' src/keys")},
      {"diff -r against an empty folder", "shell_exec", shell("diff -r -N ~/.ssh " + empty)},
      {"diff of the folders' own files", "shell_exec", shell("diff -N ~/.ssh " + empty)},
      {"git diff outside the index", "shell_exec", shell("git diff --no-index ~/.ssh " + empty)},
      {"find running a reader", "shell_exec", shell("find ~/.ssh -type f -exec cat {} +")},
      {"an unknown folder", "shell_exec", shell("grep -r '' \"$D\"")},
      {"a flag bash has yet to expand", "shell_exec", shell("grep $R '' ~/.ssh")},
  };
  for (const Row& row : rows) {
    const Verdict v = judge(row);
    EXPECT_EQ(v, Verdict::asked) << row.trick << ": " << name(v);
  }
}

// Secret files are a layer of their own: a rule that allows every shell command still leaves a
// secret asked about when a wrapper runs the reader, an archiver packs its folder, or a link
// leads to it, in each mode that guards secrets.
TEST_F(HardeningTest, WrappersArchiversAndLinksDoNotCarrySecretsPastAnAllowEverythingRule) {
  use_rules(R"({"version":2,"allow":[{"tool":"shell_exec"}]})");
  fs::remove_all(project_ / "fenced");
  fs::remove(project_ / ".env");
  fs::create_symlink(home_ / ".ssh", project_ / "src/keys");
  write_file(outside_ / "tree/notes.txt", "x\n");
  fs::create_symlink(home_ / ".ssh", outside_ / "tree/deep");
  const std::string tree = (outside_ / "tree").string();
  const std::vector<Row> asked = {
      {"timeout before a recursive read", "shell_exec", shell("timeout 5 grep -r '' ~/.ssh")},
      {"nice and nohup", "shell_exec", shell("nice -n 5 nohup rg -a '' ~/.ssh")},
      {"env running the reader in the folder", "shell_exec", shell("env -C ~/.ssh cat id_ed25519")},
      {"sudo", "shell_exec", shell("sudo -u root -- grep -R '' ~/.ssh")},
      {"command", "shell_exec", shell("command grep -r '' ~/.ssh")},
      {"a shell's script", "shell_exec", shell("bash -c 'cat ~/.ssh/id_ed25519'")},
      {"xargs fed the secret's name", "shell_exec", shell("echo ~/.ssh/id_ed25519 | xargs cat")},
      {"xargs reading names from a file", "shell_exec", shell("xargs -a names.txt head")},
      {"an interactive sudo shell", "shell_exec", shell("sudo -s < script.sh")},
      {"tar piped into tar", "shell_exec", shell("tar cf - -C ~ .ssh | tar xOf -")},
      {"tar naming members in a list", "shell_exec", shell("tar -c -T names.txt -f - | tar xOf -")},
      {"zip -r", "shell_exec", shell("zip -qr - ~/.ssh")},
      {"cpio fed names", "shell_exec", shell("find ~/.ssh | cpio -o")},
      {"7z", "shell_exec", shell("7z a -so x.7z ~/.ssh")},
      {"a file through a linked folder", "shell_exec", shell("cat src/keys/id_ed25519")},
      {"a glob through a linked folder", "shell_exec", shell("head src/keys/*")},
      {"a tree holding a link to the folder", "shell_exec", shell("grep -R '' src")},
      {"a link behind a link", "shell_exec", shell("rg -L '' " + tree)},
  };
  const std::vector<Row> allowed = {
      {"timeout before a plain read", "shell_exec", shell("timeout 5 cat README.md")},
      {"env in another folder", "shell_exec", shell("env -C src cat main.cpp")},
      {"xargs echoing names", "shell_exec", shell("ls | xargs echo")},
      {"tar of a folder without secrets", "shell_exec", shell("tar czf /tmp/x.tgz README.md")},
      {"tar listing an archive", "shell_exec", shell("tar tzf /tmp/x.tgz")},
      {"zip of files", "shell_exec", shell("zip -q /tmp/x.zip README.md")},
  };
  for (const core::PermissionMonitor& monitor :
       {core::PermissionMonitor{core::PermissionMonitor::Standard{}}, core::PermissionMonitor{core::PermissionMonitor::Autonomous{}}}) {
    set_monitor(monitor);
    for (const Row& row : asked) {
      const Verdict v = judge(row);
      EXPECT_EQ(v, Verdict::asked) << monitor.v.index() << " " << row.trick << ": " << name(v);
    }
    for (const Row& row : allowed) {
      const Verdict v = judge(row);
      EXPECT_EQ(v, Verdict::allowed) << monitor.v.index() << " " << row.trick << ": " << name(v);
    }
  }
}

// Secrets that lie outside the project leave the project's own searches alone.
class OutsideSecretsTest : public HardeningTest {
 protected:
  void configure(testing::GateSetup& setup) override {
    setup.config.config.permissions = config::PermissionSettingsConfig{{}, {"~/.ssh/id_ed25519"}};
  }
  void SetUp() override {
    HardeningTest::SetUp();
    fs::remove_all(project_ / "fenced");
    write_file(home_ / "notes/todo.txt", "x\n");
  }
};

TEST_F(OutsideSecretsTest, OnlyTreesHoldingTheSecretAreAsked) {
  set_monitor({core::PermissionMonitor::Standard{}});
  for (const Row& row : std::vector<Row>{
           {"rg foo", "shell_exec", shell("rg foo")},
           {"grep -r of the project", "shell_exec", shell("grep -r foo .")},
           {"rg of another home folder", "shell_exec", shell("rg x ~/notes")},
       }) {
    const Verdict v = judge(row);
    EXPECT_EQ(v, Verdict::allowed) << row.trick << ": " << name(v);
  }
  for (const Row& row : std::vector<Row>{
           {"grep -r of the folder", "shell_exec", shell("grep -r -h '' ~/.ssh")},
           {"rg of home", "shell_exec", shell("rg '' ~")},
           {"grep -r after cd home", "shell_exec", shell("cd && grep -r '' .")},
           {"above the project", "shell_exec", shell("grep -r '' ..")},
       }) {
    const Verdict v = judge(row);
    EXPECT_EQ(v, Verdict::asked) << row.trick << ": " << name(v);
  }
}

// A fenced file is out of reach whatever program names it and whatever spelling a file tool
// uses for it.
TEST_F(HardeningTest, FencedFilesAreRefusedForEveryProgramAndSpelling) {
  set_monitor({core::PermissionMonitor::Standard{}});
  fs::create_symlink(project_ / "fenced/notes.txt", project_ / "src/link.txt");
  const std::vector<Row> rows = {
      {"nl", "shell_exec", shell("nl fenced/notes.txt")},
      {"base64", "shell_exec", shell("base64 fenced/notes.txt")},
      {"grep", "shell_exec", shell("grep -r x fenced/notes.txt")},
      {"a later command of a list", "shell_exec", shell("ls && wc -l fenced/notes.txt")},
      {"a redirect", "shell_exec", shell("wc < fenced/notes.txt")},
      {"an option value", "shell_exec", shell("git blame --contents=fenced/notes.txt README.md")},
      {"a dotted spelling", "shell_exec", shell("cat src/../fenced/./notes.txt")},
      {"an absolute spelling", "shell_exec", shell("cat " + project_.string() + "/fenced/notes.txt")},
      {"a glob", "shell_exec", shell("cat fenced/*")},
      {"a question mark", "shell_exec", shell("cat fenced/note?.txt")},
      {"after a cd", "shell_exec", shell("cd fenced && cat notes.txt")},
      {"a default value", "shell_exec", shell("cat ${X:-fenced/notes.txt}")},
      {"a link to it", "shell_exec", shell("cat src/link.txt")},
      {"the fence file itself", "shell_exec", shell("cat fenced/.agentblock")},
      {"a compound command", "shell_exec", shell("for f in x; do cat fenced/notes.txt; done")},
      {"a command substitution", "shell_exec", shell("echo \"$(cat fenced/notes.txt)\"")},
      {"a backquoted one", "shell_exec", shell("echo `nl fenced/notes.txt`")},
      {"grep -r of the fenced folder", "shell_exec", shell("grep -r x fenced")},
      {"rg of the project", "shell_exec", shell("rg -n x")},
      {"grep -r of the project", "shell_exec", shell("grep -r x .")},
      {"rg from above the project", "shell_exec", shell("rg x ..")},
      {"diff of the fenced folder's own files", "shell_exec", shell("diff fenced src")},
      {"grep -R of a folder linking into the fence", "shell_exec", shell("grep -R x src")},
      {"file_read", "file_read", path_input("fenced/notes.txt")},
      {"file_read in another case", "file_read", path_input("fenced/NOTES.txt")},
      {"file_read with a fullwidth letter", "file_read", path_input("fenced/\xef\xbd\x8eotes.txt")},
      {"file_read of a link", "file_read", path_input("src/link.txt")},
      {"the fence with a script small l", "file_read", path_input("fenced/.agentb\xe2\x84\x93ock")},
      {"file_edit in another case", "file_edit_search_replace", path_input("fenced/Notes.txt")},
  };
  for (const Row& row : rows) {
    const Verdict v = judge(row);
    EXPECT_EQ(v, Verdict::refused) << row.trick << ": " << name(v);
  }
}

}  // namespace
}  // namespace ow::daemon::agent_loop::permission_gate
