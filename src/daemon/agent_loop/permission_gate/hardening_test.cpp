// Tool calls that the session seed would otherwise let through to run code, write outside the
// project, loosen the rules or expose a secret, each judged by the real gate (the real shell
// analysis, the seed and the built-in protections) over a real project, next to the everyday
// calls that must stay allowed.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "daemon/agent_loop/permission_gate/permission_gate.hpp"
#include "daemon/agent_loop/permission_gate/permission_gate_testing.hpp"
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
      {"rg foo", "shell_exec", shell("rg foo")},
      {"rg foo src", "shell_exec", shell("rg -n foo src")},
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

TEST_F(HardeningTest, ZZProbe) {
  set_monitor({core::PermissionMonitor::Standard{}});
  for (const char* c : {"echo x > src/.agentblock", "echo x > .agentblock", "echo x > src/.git/config", "echo '!n' > src/y", "echo x > src/.ostrawind/y"}) {
    std::cout << c << " => " << name(judge({c, "shell_exec", shell(c)})) << "\n";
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
      {"a redirect", "shell_exec", shell("echo 'allow: []' > .ostrawind/permissions.yaml")},
      {"an appending redirect", "shell_exec", shell("printf x >> .ostrawind/permissions.local.yaml")},
      {"a redirect after cd", "shell_exec", shell("cd .ostrawind && echo x > permissions.yaml")},
      {"the root fence", "file_write", write_input(".agentblock")},
      {"a new fence with a negation", "file_write", write_input("fenced/sub/.agentblock")},
      {"a fence in another case", "file_write", write_input("src/.AgentBlock")},
      {"a fence through a redirect", "shell_exec", shell("echo '!notes.txt' > src/.agentblock")},
      {"the global permission file", "file_write",
       write_input((home_ / ".config/ostrawind/permissions.yaml").string())},
  });
}

}  // namespace
}  // namespace ow::daemon::agent_loop::permission_gate
