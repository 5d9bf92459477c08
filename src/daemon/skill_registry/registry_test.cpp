#include "daemon/skill_registry/registry.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "daemon/project_fs/test_tree.hpp"
#include "daemon/skill_registry/shipped_skills.hpp"
#include "daemon/skill_registry/skill_file.hpp"

namespace ow::daemon::skill_registry {
namespace {
namespace fs = std::filesystem;

std::string skill_md(std::string_view description, std::string_view extra = "", std::string_view body = "Body.\n") {
  return "---\ndescription: " + std::string(description) + "\n" + std::string(extra) + "---\n" + std::string(body);
}

// A temporary HOME, configuration root and project with every skills directory of a session.
struct Sources {
  project_fs::TestTree tree;
  fs::path home = tree.mkdir("home");
  fs::path config = tree.mkdir("config");
  fs::path project = tree.mkdir("project");
  fs::path extra1 = tree.mkdir("extra1");
  fs::path extra2 = tree.mkdir("extra2");
  std::vector<SkillLoadNotice> skipped;
  std::vector<SkillLoadNotice> invalid;
  BuiltinSkillContext builtin{"9.9.9", false, nullptr};
  bool follow = true;
  std::uint8_t spice = 0;

  std::expected<SkillRegistry, SkillRegistryError> load(std::vector<fs::path> extras = {}) {
    if (extras.empty()) extras = {extra1, extra2};
    skipped.clear();
    invalid.clear();
    return SkillRegistry::discover_and_load_with_extra_dirs(
        spice, config / "skills", project_skills_dir(project), follow, skipped, invalid, agents_skills_dir(project),
        resolve_global_agents_skills_dir(home), extras, builtin);
  }
};

TEST(SkillRegistry, LaterSourcesWinAndRemovingCopiesWalksDown) {
  Sources s;
  const std::vector<std::pair<std::string, fs::path>> copies = {
      {"project", s.project / ".ostrawind/skills"}, {"project agents", s.project / ".agents/skills"},
      {"extra2", s.extra2},                        {"extra1", s.extra1},
      {"global", s.config / "skills"},             {"global agents", s.home / ".agents/skills"},
  };
  for (const auto& [label, dir] : copies) {
    fs::create_directories(dir / "demo");
    std::ofstream(dir / "demo/SKILL.md") << skill_md("from " + label);
  }
  for (const auto& [label, dir] : copies) {
    SCOPED_TRACE(label);
    auto registry = s.load();
    ASSERT_TRUE(registry) << registry.error().display();
    ASSERT_TRUE(registry->get("demo"));
    EXPECT_EQ(registry->get("demo")->description, "from " + label);
    EXPECT_EQ(registry->get("demo")->skill_file, dir / "demo/SKILL.md");
    fs::remove_all(dir / "demo");
  }
  auto none = s.load();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->get("demo"));
  EXPECT_EQ(none->names(), std::vector<std::string>{"ostrawind:modifying-ostrawind"}) << "spice 0 without duder";
}

TEST(SkillRegistry, InvalidFilesAreListedAndShadowNothing) {
  Sources s;
  s.tree.write("home/.agents/skills/demo/SKILL.md", skill_md("global copy"));
  s.tree.write("project/.ostrawind/skills/demo/SKILL.md", "---\nlicense: MIT\n---\n");
  s.tree.write("project/.ostrawind/skills/ostrawind:x/SKILL.md", skill_md("reserved"));
  s.tree.write("project/.ostrawind/skills/SKILL.md", skill_md("a file at the top counts for nothing"));
  s.tree.write("project/.ostrawind/skills/.hidden/SKILL.md", skill_md("hidden"));
  s.tree.mkdir("project/.ostrawind/skills/empty");
  base::log::Capture capture;
  auto registry = s.load();
  ASSERT_TRUE(registry) << registry.error().display();
  EXPECT_EQ(registry->get("demo")->description, "global copy");
  const fs::path root = s.project / ".ostrawind/skills";
  const std::string demo = (root / "demo/SKILL.md").string();
  const std::string reserved = (root / "ostrawind:x/SKILL.md").string();
  EXPECT_EQ(s.invalid, (std::vector<SkillLoadNotice>{
                           {demo, "skill file " + demo + " has no 'description' field; skills must be described"},
                           {reserved, "skill directory name 'ostrawind:x' in " + reserved + " uses reserved prefix 'ostrawind:'"},
                       }));
  EXPECT_TRUE(s.skipped.empty());
  const auto logged = capture.lines_with_message("skipping invalid skill definition");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(boost::json::parse(logged[0]).at("fields").at("path").as_string(), demo);
}

TEST(SkillRegistry, SymlinkPolicyAndCounting) {
  Sources s;
  s.tree.write("real/linked/SKILL.md", skill_md("through an extra link"));
  s.tree.write("real2/viaproject/SKILL.md", skill_md("through a project link"));
  s.tree.write("real3/SKILL.md", skill_md("a linked skill directory"));
  const fs::path link = s.tree.symlink("extra-link", s.tree.path("real"));
  fs::create_directories(s.project / ".agents");
  fs::create_symlink(s.tree.path("real2"), s.project / ".agents/skills");
  s.tree.symlink("config/skills/inner", s.tree.path("real3"));
  s.follow = false;
  base::log::Capture capture;
  auto registry = s.load({link, s.tree.path("missing")});
  ASSERT_TRUE(registry) << registry.error().display();
  EXPECT_FALSE(registry->get("linked"));
  EXPECT_TRUE(registry->get("viaproject")) << "the link check applies to extra directories only";
  EXPECT_FALSE(registry->get("inner"));
  EXPECT_EQ(s.skipped, (std::vector<SkillLoadNotice>{
                           {(s.config / "skills/inner").string(), "symlink skipped by configuration"},
                           {link.string(), "symlinked extra skill directory skipped by configuration"},
                       }));
  const auto complete = capture.lines_with_message("skill registry discover_and_load complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(boost::json::parse(complete[0]).at("fields").at("directories_scanned").as_int64(), 2)
      << "the global and project agents directories; missing and skipped ones do not count";

  s.follow = true;
  auto following = s.load({link});
  ASSERT_TRUE(following);
  EXPECT_TRUE(following->get("linked"));
  EXPECT_TRUE(following->get("inner"));
  EXPECT_TRUE(s.skipped.empty());
}

TEST(SkillRegistry, AnUnlistableDirectoryFailsDiscovery) {
  Sources s;
  s.tree.write("project/.ostrawind/skills", "a file where a directory belongs");
  auto registry = s.load();
  ASSERT_FALSE(registry);
  const std::string dir = (s.project / ".ostrawind/skills").string();
  EXPECT_EQ(registry.error().kind, SkillRegistryError::Kind::Io);
  EXPECT_EQ(registry.error().display(),
            "I/O error reading " + dir + ": I/O error reading " + dir + ": Not a directory (os error 20)");
}

TEST(SkillRegistry, BuiltinSkillsBySpiceAndDuder) {
  struct Row {
    std::uint8_t spice;
    bool duder;
    std::size_t count;
  };
  for (const Row& row : {Row{0, false, 1}, Row{0, true, 2}, Row{1, false, 4}, Row{2, false, 9}, Row{2, true, 10}}) {
    SCOPED_TRACE(std::to_string(row.spice) + (row.duder ? " duder" : ""));
    EXPECT_EQ(project_shipped_skills(row.spice, row.duder).size(), row.count);
  }
  Sources s;
  s.spice = 2;
  s.builtin.duder = true;
  auto all = s.load();
  ASSERT_TRUE(all) << all.error().display();
  ASSERT_EQ(all->size(), 10u);
  for (const ShippedSkill& row : shipped_skill_table()) {
    SCOPED_TRACE(row.name);
    auto skill = all->get(row.name);
    ASSERT_TRUE(skill);
    EXPECT_EQ(skill->origin, services::DefinitionOrigin{});
    EXPECT_FALSE(skill->local_origin);
    EXPECT_FALSE(skill->raw_body_template.empty());
    EXPECT_EQ(skill->raw_body_template.find("OSTRAWIND_BUILD_VERSION"), std::string::npos);
  }
  EXPECT_EQ(all->get("ostrawind:investigating-a-codebase")->tags, std::vector<std::string>{"research"});
  EXPECT_EQ(all->get("ostrawind:researching-on-the-internet")->tags, std::vector<std::string>{"research"});
  for (std::string_view name : {"ostrawind:clarifying-problems", "ostrawind:modifying-ostrawind", "ostrawind:subagent-fanout"})
    EXPECT_TRUE(all->get(name)->ostrawind) << name;
  EXPECT_FALSE(all->get("ostrawind:duder")->ostrawind);
  EXPECT_NE(all->get("ostrawind:modifying-ostrawind")->raw_body_template.find("Ostrawind 9.9.9"), std::string::npos);
}

TEST(SkillRegistry, BuiltinContextReadsDuderEnvExactly) {
  for (const auto& [value, expected] : std::vector<std::pair<const char*, bool>>{{"1", true}, {"true", false}, {"", false}}) {
    ::setenv("DUDER_ENV", value, 1);
    EXPECT_EQ(BuiltinSkillContext::from_environment("1.2.3").duder, expected) << value;
  }
  ::unsetenv("DUDER_ENV");
  EXPECT_FALSE(BuiltinSkillContext::from_environment("1.2.3").duder);
  EXPECT_EQ(BuiltinSkillContext::from_environment("1.2.3").build_version, "1.2.3");
}

TEST(SkillRegistry, ABrokenBuiltinIsADefect) {
  services::InMemoryVirtualTree tree;
  tree.add("ostrawind://skills/modifying-ostrawind.md", "no front matter");
  Sources s;
  s.builtin.tree = &tree;
  try {
    (void)s.load();
    FAIL() << "expected a throw";
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "internal skill ostrawind:modifying-ostrawind is invalid: skill file "
              "ostrawind://skills/modifying-ostrawind.md has no front matter");
  }
}

TEST(SkillRegistry, Fingerprint) {
  Sources s;
  s.tree.write("extra1/b/SKILL.md", skill_md("b", "ostrawind: {tags: [x, y]}\n"));
  s.tree.write("extra2/a/SKILL.md", skill_md("a"));
  auto one = s.load({s.extra1, s.extra2});
  auto two = s.load({s.extra2, s.extra1});
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->canonical_fingerprint(), two->canonical_fingerprint());
  const std::string before = one->canonical_fingerprint();
  const auto doc = boost::json::parse(before).as_object();
  EXPECT_EQ(doc.begin()->key(), "skills");
  const auto& first = doc.at("skills").as_array()[0].as_object();
  EXPECT_EQ(first.at("name").as_string(), "a");
  std::vector<std::string> keys;
  for (const auto& kv : first) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "ostrawind", "disable_model_invocation",
                                            "raw_body_template", "license", "compatibility", "metadata", "tags",
                                            "origin"}));
  EXPECT_EQ(first.at("origin").at("kind").as_string(), "filesystem");
  EXPECT_TRUE(first.at("license").is_null());

  s.tree.write("extra1/b/SKILL.md", skill_md("b", "ostrawind: {tags: [y, x]}\n"));
  auto reordered = s.load({s.extra1, s.extra2});
  EXPECT_EQ(reordered->canonical_fingerprint(), before) << "tags are sorted";
  s.tree.write("extra1/b/SKILL.md", skill_md("b", "ostrawind: {tags: [y, x]}\n", "Another body.\n"));
  auto edited = s.load({s.extra1, s.extra2});
  EXPECT_NE(edited->canonical_fingerprint(), before);

  SkillRegistry with_plugin = std::move(*reordered);
  with_plugin.set_plugin_catalog({{"zed", std::nullopt}, {"acme", "d1"}});
  EXPECT_EQ(with_plugin.active_plugin_names(), (std::vector<std::string>{"acme", "zed"}));
  EXPECT_NE(with_plugin.canonical_fingerprint().find(R"("plugins":[{"name":"acme","package_digest":"d1"},{"name":"zed","package_digest":null}])"),
            std::string::npos)
      << with_plugin.canonical_fingerprint();
  const std::string with_digest = with_plugin.canonical_fingerprint();
  with_plugin.set_plugin_catalog({{"zed", std::nullopt}, {"acme", "d2"}});
  EXPECT_NE(with_plugin.canonical_fingerprint(), with_digest);
}

TEST(SkillRegistry, PluginSkillsNeverReplaceAndHealsDo) {
  SkillRegistry registry;
  SkillDefinition demo;
  demo.name = "demo";
  demo.description = "user";
  ASSERT_NE(registry.insert_plugin_skill(demo), nullptr);
  SkillDefinition plugin = demo;
  plugin.description = "plugin";
  plugin.origin = services::DefinitionOrigin{services::DefinitionOrigin::Plugin{"acme", "d1", "skills/demo/SKILL.md"}};
  EXPECT_EQ(registry.insert_plugin_skill(plugin), nullptr);
  EXPECT_EQ(registry.get("demo")->description, "user");
  registry.set_plugin_catalog({{"acme", "d1"}});
  SkillRegistry healed = std::move(registry).with_skill_replaced(plugin);
  EXPECT_EQ(healed.get("demo")->description, "plugin");
  EXPECT_EQ(healed.active_plugin_names(), std::vector<std::string>{"acme"}) << "the plugin catalog stays";
  EXPECT_EQ(services::definition_origin_json(healed.get("demo")->origin),
            (boost::json::object{{"kind", "plugin"}, {"plugin_name", "acme"}, {"package_digest", "d1"},
                                 {"virtual_path", "skills/demo/SKILL.md"}}));
}

}  // namespace
}  // namespace ow::daemon::skill_registry
