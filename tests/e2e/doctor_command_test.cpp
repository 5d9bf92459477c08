// `ostrawind doctor` on the real binary in a private HOME, XDG tree and TMPDIR, over the
// offline scripted provider: the checklist of a clean project in all three formats, each
// failing step where it ends or continues the run, and what the run leaves behind (nothing).
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"

namespace ow::e2e {
namespace {

const std::vector<std::string> kCleanOrder = {
    "multi-thread runtime", "config",     "dynamic models", "model groups",  "providers + model",
    "model capabilities",   "vision tool-result split",     "permissions + matcher", "shell behavior",
    "crash reporting",      "project vars", "hooks",        "skills",        "facets",
    "subagents",            "notifications", "tool registry", "mcp",          "disabled tools",
    "plugins"};

struct Line {
  std::string glyph;
  std::string name;
  std::string detail;
};

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
  // The checklist's lines, the summary line last.
  std::vector<Line> lines() const {
    std::vector<Line> found;
    std::size_t at = 0;
    while (at < out.size()) {
      const std::size_t end = out.find('\n', at);
      const std::string line = out.substr(at, end - at);
      at = end == std::string::npos ? out.size() : end + 1;
      if (!line.starts_with("  ")) continue;
      const std::size_t space = line.find(' ', 2);
      const std::size_t dash = line.find(" \u2014 ");
      if (space == std::string::npos || dash == std::string::npos) continue;
      found.push_back({line.substr(2, space - 2), line.substr(space + 1, dash - space - 1), line.substr(dash + 5)});
    }
    return found;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out_names;
    for (const Line& l : lines()) out_names.push_back(l.name);
    return out_names;
  }
  std::optional<Line> find(std::string_view name) const {
    for (const Line& l : lines())
      if (l.name == name) return l;
    return std::nullopt;
  }
  std::string summary() const {
    const std::size_t last = out.rfind('\n', out.size() - 2);
    return out.substr(last + 1);
  }
};

class DoctorCommand : public ::testing::Test, public SpawnTree {
 protected:
  DoctorCommand() {
    fs::create_directories(tmp());
    ::setenv("TMPDIR", tmp().c_str(), 1);
  }
  ~DoctorCommand() override { ::unsetenv("TMPDIR"); }

  fs::path tmp() const { return dir_ / "tmp"; }
  fs::path dot() const { return project() / ".ostrawind"; }
  fs::path user_dir() const { return dir_ / "xdg/config/ostrawind"; }

  Ran run(const std::string& command) const {
    const CommandResult r =
        run_shell("cd " + quoted(project()) + " && " + OW_BINARY + " " + command + " 2>" + quoted(dir_ / "stderr"));
    return {r.status, r.out, slurp(dir_ / "stderr")};
  }
  Ran doctor(const std::string& args = "") const { return run("doctor " + args); }

  // Whatever a run left in TMPDIR or under any sessions directory of the data root.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(tmp())) out.push_back(entry.path().string());
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "xdg/data"))
      if (entry.path().string().find("/sessions") != std::string::npos) out.push_back(entry.path().string());
    return out;
  }
};

TEST_F(DoctorCommand, ACleanProjectPassesEveryCheckInOrderInEachFormat) {
  const Ran human = doctor();
  EXPECT_EQ(human.status, 0) << human.out << human.err;
  EXPECT_EQ(human.names(), kCleanOrder) << human.out;
  EXPECT_EQ(human.summary(), std::to_string(kCleanOrder.size()) + " ok, 0 warnings, 0 failures\n") << human.out;
  EXPECT_EQ(human.find("config")->detail, "1 models, 1 providers");
  EXPECT_EQ(human.find("providers + model")->detail, "default model \"tiny\" resolved");
  EXPECT_EQ(human.find("mcp")->detail, "no MCP servers configured");
  EXPECT_EQ(human.find("disabled tools")->detail, "no disabled tools configured");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  const Ran json = doctor("--format json");
  const Ran yaml = doctor("--format yaml");
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(yaml.status, 0);
  spit(dir_ / "out.json", json.out);
  spit(dir_ / "out.yaml", yaml.out);
  // One line; the summary counts every check once; PyYAML reads the same report.
  const CommandResult checked = run_shell(
      "python3 -c 'import json, yaml, sys\n"
      "text = open(sys.argv[1]).read()\n"
      "j = json.loads(text)\n"
      "y = yaml.safe_load(open(sys.argv[2]))\n"
      "s = j[\"summary\"]\n"
      "print(text.count(\"\\n\"), len(j[\"checks\"]) == s[\"total\"] == s[\"passed\"] + s[\"warnings\"] + s[\"failures\"],"
      " j == y, [c[\"name\"] for c in j[\"checks\"]] == sys.argv[3:])' " +
      quoted(dir_ / "out.json") + " " + quoted(dir_ / "out.yaml") + [] {
        std::string names;
        for (const std::string& n : kCleanOrder) names += " " + e2e::quoted(fs::path(n));
        return names;
      }());
  EXPECT_EQ(checked.out, "1 True True True\n") << json.out << yaml.out;
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(DoctorCommand, EachFailingStepEndsOrContinuesTheRunAsStartUpWould) {
  const std::string hook = R"([{"name": "a", "event": "stop", "handler": {"bash": "true"}}])";
  const std::string tls = std::string(kSpawnConfig) + "daemon:\n  tls: {trust_store: /nonexistent/roots.pem}\n";
  const struct {
    std::string name;
    fs::path file;
    std::string text;
    std::string failing;                 // the failing check
    std::optional<std::string> next;     // the check after it; none: the run ended there
  } rows[] = {
      {"a configuration that does not load", dot() / "config.yaml", "models: [\n", "config", std::nullopt},
      // A user layer holds the models; the project's then may not.
      {"providers that cannot be built", user_dir() / "config.yaml", tls, "providers + model", std::nullopt},
      {"a broken permission file", dot() / "permissions.yaml", "rules: [\n", "permissions + matcher", "shell behavior"},
      {"an unapproved project hooks file", dot() / "hooks.json", hook, "hooks", "skills"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    spit(row.file, row.text);
    if (row.file.parent_path() == user_dir()) fs::remove(dot() / "config.yaml");
    const Ran ran = doctor();
    EXPECT_EQ(ran.status, 1) << ran.out;
    EXPECT_TRUE(ran.err.ends_with("Error: doctor detected failures\n")) << ran.err;
    const std::vector<Line> lines = ran.lines();
    std::size_t at = 0;
    while (at < lines.size() && lines[at].name != row.failing) ++at;
    ASSERT_LT(at, lines.size()) << ran.out;
    EXPECT_EQ(lines[at].glyph, "\u2717") << ran.out;
    if (row.next) {
      ASSERT_LT(at + 1, lines.size()) << ran.out;
      EXPECT_EQ(lines[at + 1].name, *row.next);
      EXPECT_EQ(lines.size(), kCleanOrder.size());
    } else {
      EXPECT_EQ(at + 1, lines.size()) << ran.out;
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    if (row.failing == "config") {
      EXPECT_EQ(ran.summary(), "1 ok, 0 warnings, 1 failures\n");
    }
    if (row.failing == "providers + model") {
      EXPECT_TRUE(lines[at].detail.starts_with("provider map build failed for model \"tiny\": trust store ")) << lines[at].detail;
    }
    if (row.failing == "hooks") {
      // The same cause exec refuses to run with.
      const Ran exec = run("exec hello");
      EXPECT_EQ(exec.status, 1);
      EXPECT_EQ(exec.err, "Error: " + lines[at].detail + "\n");
      EXPECT_TRUE(lines[at].detail.starts_with("hook load failed: project hooks in ")) << lines[at].detail;
    }
    fs::remove(row.file);
    spit(dot() / "config.yaml", kSpawnConfig);
  }
}

TEST_F(DoctorCommand, AnInvalidSkillAmongValidOnesFailsWithTheCountAndTheFile) {
  spit(project() / ".agents/skills/good/SKILL.md", "---\ndescription: checks things\n---\nBody.\n");
  spit(project() / ".agents/skills/broken/SKILL.md", "no front matter here\n");
  const Ran ran = doctor();
  EXPECT_EQ(ran.status, 1) << ran.out;
  const std::optional<Line> skills = ran.find("skills");
  ASSERT_TRUE(skills) << ran.out;
  EXPECT_EQ(skills->glyph, "\u2717");
  EXPECT_NE(skills->detail.find(" skill(s) discovered, but skipped invalid files: "), std::string::npos) << skills->detail;
  EXPECT_NE(skills->detail.find((project() / ".agents/skills/broken/SKILL.md").string() + ": "), std::string::npos)
      << skills->detail;
  EXPECT_EQ(ran.names(), kCleanOrder);
}

TEST_F(DoctorCommand, PolicyChecksWarnWithoutChangingTheStatusAndStartNoServer) {
  const fs::path marker = dir_ / "marker";
  // The crash-reporting policy is the user layer's alone, and then so are the models.
  spit(user_dir() / "config.yaml", std::string(kSpawnConfig) + "data:\n  automatic_crash_reporting: false\n");
  spit(dot() / "config.yaml", "daemon:\n  disabled_tools: [tool_search, file_read]\n"
                              "mcp_servers:\n  fs: {transport: stdio, command: sh, args: [-c, 'touch " +
                                  marker.string() + "']}\n");
  const Ran ran = doctor();
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_EQ(ran.find("disabled tools")->detail, "reserved tool(s) in disabled_tools will be ignored: tool_search");
  // The project's own configuration names the command: never started before an approval.
  EXPECT_EQ(ran.find("mcp")->detail, "server \"fs\": not started (project-defined command not approved)");
  EXPECT_EQ(ran.find("mcp")->glyph, "\u26A0");
  EXPECT_EQ(ran.find("crash reporting")->detail, "automatic crash reporting disabled by policy; readiness not probed");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(ran.summary(), std::to_string(kCleanOrder.size() - 2) + " ok, 2 warnings, 0 failures\n");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(DoctorCommand, AnExplicitConfigDirReadsNoUserLayer) {
  spit(user_dir() / "config.yaml", "models: [\n");
  const Ran user = doctor();
  EXPECT_EQ(user.status, 1);
  EXPECT_EQ(user.names(), (std::vector<std::string>{"multi-thread runtime", "config"}));
  const Ran isolated = run("--config-dir " + quoted(dot()) + " doctor");
  EXPECT_EQ(isolated.status, 0) << isolated.out << isolated.err;
  EXPECT_EQ(isolated.names(), kCleanOrder);
}

}  // namespace
}  // namespace ow::e2e

namespace ow::e2e {
namespace {

// A process limit that leaves no room for the runtime's workers (or for all three): exec and
// doctor end with the cause instead of aborting or waiting forever on the workers already
// started. Needs root, to run the binary as another user under RLIMIT_NPROC (root ignores it).
TEST(RuntimeLimit, ExecAndDoctorEndWithTheCauseWhenAWorkerCannotStart) {
  if (::geteuid() != 0 || run_shell("command -v setpriv && command -v prlimit").out.empty())
    GTEST_SKIP() << "needs root with setpriv and prlimit";
  char tmpl[] = "/tmp/ow-runtime-limit-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  spit(root / ".config/ostrawind/config.yaml", kSpawnConfig);
  run_shell("chmod -R a+rwX " + quoted(root));
  const std::string refused = "Error: failed to build the async runtime: Resource temporarily unavailable (os error 11)\n";
  for (const std::string command : {"exec hi", "doctor"}) {
    SCOPED_TRACE(command);
    bool seen = false;
    // Every limit from none of the workers to all of them; no limit may hang the command.
    for (int limit = 1; limit <= 6; ++limit) {
      const CommandResult r = run_shell("cd " + quoted(root) + " && ulimit -c 0 && timeout 60 setpriv --reuid=65534 " +
                                        "--regid=65534 --clear-groups prlimit --nproc=" + std::to_string(limit) +
                                        " -- env -i PATH=/usr/bin:/bin HOME=" + quoted(root) + " " + OW_BINARY + " " +
                                        command + " </dev/null >/dev/null 2>" + quoted(root / "err"));
      EXPECT_NE(r.status, 124) << "limit " << limit << " hung";
      // The log's lines aside, the command's own error.
      std::string err;
      std::istringstream lines(slurp(root / "err"));
      for (std::string line; std::getline(lines, line);)
        if (line.starts_with("Error: ")) err += line + "\n";
      seen = seen || (r.status == 1 && err == refused);
    }
    EXPECT_TRUE(seen);
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace ow::e2e
