// `ostrawind validate` on the real binary in a private HOME: a project with both skill trees,
// facets and sub-agents, and two extra directories configured under `daemon.discovery` of the
// user layer.
#include <gtest/gtest.h>

#include <regex>

#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"

namespace ow::e2e {
namespace {

struct Outcome {
  int status = -1;
  std::string err;
};

std::string facet(std::string_view name, std::string_view settings) {
  return "---\nname: " + std::string(name) + "\nostrawind:\n" + std::string(settings) + "---\nBody.\n";
}
std::string subagent(std::string_view name, std::string_view settings) { return facet(name, settings); }
constexpr std::string_view kGoodSkill = "---\ndescription: checks things\n---\nBody.\n";
constexpr std::string_view kBrokenSkill = "no front matter here\n";

class ValidateCommand : public ::testing::Test, public SpawnTree {
 protected:
  ValidateCommand() {
    fs::create_directories(extra(1));
    fs::create_directories(extra(2));
    // Models are the user layer's alone.
    fs::remove(dot() / "config.yaml");
    write_user_config("");
  }

  fs::path dot() const { return project() / ".ostrawind"; }
  fs::path user_dir() const { return dir_ / "xdg/config/ostrawind"; }
  fs::path extra(int n) const { return dir_ / ("extra" + std::to_string(n)); }

  void write_user_config(std::string_view daemon_extra) const {
    const std::string list = "[" + extra(1).string() + ", " + extra(2).string() + "]";
    spit(user_dir() / "config.yaml", std::string(kSpawnConfig) + "daemon:\n" + std::string(daemon_extra) + "  discovery:\n    extra_skills_dirs: " +
                                         list + "\n    extra_facets_dirs: " + list +
                                         "\n    extra_subagents_dirs: " + list + "\n");
  }

  Outcome run(const std::string& args) const { return run_with("", args); }
  Outcome run_with(const std::string& root_options, const std::string& args) const {
    CommandResult r = run_shell("cd " + quoted(project()) + " && " + OW_BINARY + " " + root_options + " validate " +
                                args + " 2>" +
                                quoted(dir_ / "stderr") + " >/dev/null");
    return {r.status, slurp(dir_ / "stderr")};
  }
};

TEST_F(ValidateCommand, SkillTiersInOrderAndTheirStrictness) {
  const fs::path tiers[] = {dot() / "skills", project() / ".agents/skills", extra(2), extra(1), user_dir() / "skills",
                            dir_ / "home/.agents/skills"};
  const bool best_effort[] = {false, true, false, false, false, true};
  // A broken copy in each tier in turn shadows good copies in every later one.
  for (const fs::path& t : tiers) spit(t / "s1" / "SKILL.md", kGoodSkill);
  for (std::size_t i = 0; i < std::size(tiers); ++i) {
    SCOPED_TRACE(tiers[i].string());
    spit(tiers[i] / "s1" / "SKILL.md", kBrokenSkill);
    const Outcome r = run("skill s1");
    const std::string file = (tiers[i] / "s1" / "SKILL.md").string();
    if (best_effort[i]) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(r.err.starts_with("warning: skill 's1' resolved from .agents/skills/ (best-effort tier); validation "
                                    "issue: "))
          << r.err;
    } else {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_TRUE(r.err.starts_with("Error: validate skill failed: ")) << r.err;
    }
    EXPECT_NE(r.err.find(file), std::string::npos) << r.err;
    fs::remove_all(tiers[i] / "s1");
  }
  const Outcome none = run("skill s1");
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "Error: skill 's1' not found in " + dot().string() + "/skills/, " +
                          (project() / ".agents/skills").string() + "/, " + (user_dir() / "skills").string() + "/, " +
                          (dir_ / "home/.agents/skills").string() + "/, or as a path\n");

  // The best-effort file given by path is strict.
  spit(project() / ".agents/skills/s2/SKILL.md", kBrokenSkill);
  EXPECT_EQ(run("skill s2").status, 0);
  EXPECT_EQ(run("skill .agents/skills/s2/SKILL.md").status, 1);
  fs::create_directories(project() / "x");
  const Outcome dir = run("skill ./x");
  EXPECT_EQ(dir.err, "Error: skill './x' is a directory with no SKILL.md\n");
  EXPECT_EQ(run("skill .agents/skills/s2").status, 1) << "a directory with its SKILL.md";
}

TEST_F(ValidateCommand, FacetResolutionLinksAndPaths) {
  spit(extra(1) / "f.md", facet("f", "  tools: [grep, tool_from_one]\n"));
  spit(extra(2) / "f.md", facet("f", "  tools: [grep, tool_from_two]\n"));
  Outcome r = run("facet f");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("note: tool 'tool_from_two'"), std::string::npos) << "the last listed wins: " << r.err;

  spit(dot() / "facets/f.md", facet("f", "  tools: [grep, tool_from_project]\n"));
  r = run("facet f");
  EXPECT_NE(r.err.find("note: tool 'tool_from_project'"), std::string::npos) << r.err;
  // Ending in .md makes it a path, relative to the current directory.
  EXPECT_EQ(run("facet f.md").err, "Error: facet path 'f.md' does not exist\n");
  EXPECT_EQ(run("facet .ostrawind/facets/f.md").status, 0);
  EXPECT_EQ(run("facet .ostrawind/facets").err,
            "Error: facet '.ostrawind/facets' is a directory; expected a markdown file\n");
  fs::remove(dot() / "facets/f.md");

  // A link in the second extra directory: followed by default, skipped when links are not.
  fs::remove(extra(2) / "f.md");
  spit(dir_ / "elsewhere/f.md", facet("f", "  tools: [grep, tool_from_link]\n"));
  fs::create_symlink(dir_ / "elsewhere/f.md", extra(2) / "f.md");
  EXPECT_NE(run("facet f").err.find("tool 'tool_from_link'"), std::string::npos);
  write_user_config("  follow_symlinks_for_configs: false\n");
  r = run("facet f");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("tool 'tool_from_one'"), std::string::npos) << r.err;

  spit(dot() / "facets/g.md", facet("g", "  tools: [file_read, grep]\n  undeferred_tools: [web_fetch]\n"));
  EXPECT_EQ(run("facet g").err,
            "Error: validate facet failed: facet 'g' undefers tool 'web_fetch' which is not in its effective tools "
            "list\n");
  const Outcome missing = run("facet nowhere");
  EXPECT_EQ(missing.err, "Error: facet 'nowhere' not found in " + dot().string() + "/facets/, " +
                             (user_dir() / "facets").string() + "/, or as a path\n");
}

TEST_F(ValidateCommand, SubagentModelsAndConfigurationFailures) {
  spit(dot() / "subagents/rev.md", subagent("rev", "  tools: [grep]\n  model: nope\n"));
  Outcome r = run("subagent rev");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: validate subagent failed: subagent 'rev' references unknown model 'nope'\n");

  spit(dot() / "subagents/ok.md",
       subagent("ok", "  tools: [grep]\n  model: tiny\n  exit_tool_schema: {properties: {status: {enum: [partial]}, "
                      "outcome: {enum: [maybe]}}}\n"));
  r = run("subagent ok");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("warning: subagent 'ok': exit_tool_schema field 'status'"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("warning: subagent 'ok': exit_tool_schema field 'outcome'"), std::string::npos) << r.err;

  // A dynamic catalog that cannot be reached, beside a static default: the configuration still
  // loads, and the references are checked against the static models.
  const std::string user = slurp(user_dir() / "config.yaml");
  spit(user_dir() / "config.yaml",
       std::regex_replace(user, std::regex("providers:\n"),
                          "providers:\n  router:\n    kind: {type: catalog, name: openrouter}\n    url: "
                          "http://127.0.0.1:9\n    auth: {type: static_key, key: k}\n"));
  r = run("subagent ok");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.starts_with("warning: subagent 'ok': exit_tool_schema")) << r.err;
  EXPECT_EQ(run("subagent rev").err, "Error: validate subagent failed: subagent 'rev' references unknown model 'nope'\n");

  // The root --config-dir is the only configuration and the home of global definitions.
  const fs::path alone = dir_ / "alone";
  spit(alone / "config.yaml", std::string(kSpawnConfig));
  spit(alone / "subagents/solo.md", subagent("solo", "  tools: [grep]\n  model: tiny\n"));
  EXPECT_EQ(run_with("--config-dir " + quoted(alone), "subagent solo").status, 0);
  EXPECT_EQ(run_with("--config-dir " + quoted(alone), "subagent ok").status, 0) << "the project's own still first";

  // An unparsable user layer: a warning, then the check without models.
  spit(user_dir() / "config.yaml", "daemon: [unclosed\n");
  r = run("subagent rev");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.starts_with("warning: config load failed (")) << r.err;
  EXPECT_TRUE(r.err.ends_with("); skipping model-reference validation\nwarning: could not load config; skipping "
                              "model-reference validation\n"))
      << r.err;

  // Discovery in a project layer ends every definition subcommand.
  write_user_config("");
  spit(dot() / "config.yaml", "daemon:\n  discovery:\n    extra_facets_dirs: [" + extra(1).string() + "]\n");
  spit(dot() / "facets/f.md", facet("f", "  tools: [grep]\n"));
  spit(dot() / "skills/s/SKILL.md", kGoodSkill);
  for (const std::string& args : {std::string("skill s"), std::string("facet f"), std::string("subagent ok")}) {
    r = run(args);
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_NE(r.err.find("discovery"), std::string::npos) << args << ": " << r.err;
    EXPECT_EQ(r.err.find("validate "), std::string::npos) << args << ": " << r.err;
  }
}

TEST_F(ValidateCommand, InstructionFiles) {
  Outcome r = run("instruction-files");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: no instruction files found under .\n");

  spit(project() / "AGENTS.md", "Use web_fetch.\n");
  r = run("instruction-files");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "./AGENTS.md:1: missing or unterminated ostrawind front-matter block\n"
            "./AGENTS.md:1: bare tool name 'web_fetch': Use web_fetch.\n"
            "Error: 2 instruction-file error(s) across 1 files\n");

  spit(project() / "AGENTS.md", "---\nostrawind: true\n---\nUse the search tool.\n");
  spit(dot() / "skills/s/SKILL.md", "---\ndescription: d\nostrawind: true\n---\nBody.\n");
  r = run("instruction-files --root-dir " + quoted(project()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "OK: All 2 instruction files are valid.\n");
}

}  // namespace
}  // namespace ow::e2e
