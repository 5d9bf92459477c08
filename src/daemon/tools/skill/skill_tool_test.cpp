#include "daemon/tools/skill/skill_tool.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "core/tool/tool_context.hpp"
#include "daemon/project_fs/test_tree.hpp"
#include "daemon/skill_registry/registry.hpp"
#include "daemon/skill_registry/skill_access.hpp"
#include "daemon/skill_registry/skill_file.hpp"
#include "rt/runtime.hpp"

namespace ow::daemon::tools::skill {
namespace {

namespace fs = std::filesystem;
using services::DefinitionOrigin;
using services::SkillDefinition;

SkillDefinition builtin(std::string name, std::string body) {
  SkillDefinition s;
  s.name = std::move(name);
  s.description = "skill " + s.name;
  s.raw_body_template = std::move(body);
  return s;
}

std::shared_ptr<const services::SkillRegistry> registry_of(const std::vector<SkillDefinition>& skills) {
  skill_registry::SkillRegistry registry;
  for (const SkillDefinition& s : skills) registry = std::move(registry).with_skill_replaced(s);
  return std::make_shared<const skill_registry::SkillRegistry>(std::move(registry));
}

std::string text_of(const core::ToolOutput& out) {
  const auto* text = std::get_if<core::ToolResultContent::kText>(&out.content.value);
  return text ? *text : std::string();
}

std::string envelope(std::string_view name, std::string_view content) {
  return "<skill>\n  <name>" + std::string(name) + "</name>\n  <content>" + std::string(content) +
         "</content>\n</skill>\n";
}

class SkillToolTest : public ::testing::Test {
 protected:
  void use(const std::vector<SkillDefinition>& skills, std::shared_ptr<const services::SkillAccess> facet = nullptr) {
    slot_ = std::make_unique<rt::Snapshot<services::SkillRegistry>>(registry_of(skills));
    auto sources = std::make_shared<SkillToolSources>();
    sources->registry = slot_.get();
    if (!facet) facet = skill_registry::compile_skill_access({}, {}, false);
    sources->facet_access = [facet] { return facet; };
    sources_ = sources;
  }
  core::ToolOutput call(std::string_view input, std::shared_ptr<const services::SkillAccess> subagent = nullptr) {
    const SkillTool tool(sources_, std::move(subagent));
    const core::ToolContext context("/", {}, nullptr, "s", "main");
    return runtime_.block_on(tool.execute(boost::json::parse(input), context));
  }

  rt::TestRuntime runtime_;
  std::unique_ptr<rt::Snapshot<services::SkillRegistry>> slot_;
  std::shared_ptr<const SkillToolSources> sources_;
};

TEST_F(SkillToolTest, ChainsAreBreadthFirstAndEachSkillAppearsOnce) {
  struct Row {
    std::string label;
    std::vector<SkillDefinition> skills;
    std::string input;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"self reference", {builtin("a", "a uses @skill:a again\n")}, R"({"name":"a"})",
       envelope("a", "a uses @skill:a again\n")},
      {"two-skill cycle",
       {builtin("a", "see @skill:b\n"), builtin("b", "back to @skill:a\n")},
       R"({"name":" a ","other":1})",
       "<skill-chain>\n" + envelope("a", "see @skill:b\n") + envelope("b", "back to @skill:a\n") + "</skill-chain>\n"},
      {"breadth first",
       {builtin("a", "@skill:b then @skill:c\n"), builtin("b", "@skill:d and @skill:c\n"), builtin("c", "c\n"),
        builtin("d", "d\n")},
       R"({"name":"a"})",
       "<skill-chain>\n" + envelope("a", "@skill:b then @skill:c\n") + envelope("b", "@skill:d and @skill:c\n") +
           envelope("c", "c\n") + envelope("d", "d\n") + "</skill-chain>\n"},
  };
  for (const Row& row : rows) {
    use(row.skills);
    const core::ToolOutput out = call(row.input);
    EXPECT_FALSE(out.is_error) << row.label << ": " << text_of(out);
    EXPECT_EQ(text_of(out), row.expected) << row.label;
  }
}

TEST_F(SkillToolTest, EveryPieceAttachesItsReattachmentWrite) {
  use({builtin("a", "see @skill:b\n"), builtin("b", "b\n")});
  const core::ToolOutput out = call(R"({"name":"a"})");
  ASSERT_EQ(out.deltas.size(), 2u);
  const auto* first = std::get_if<core::StateDelta::ScratchWrite>(&out.deltas[0].v);
  const auto* second = std::get_if<core::StateDelta::ScratchWrite>(&out.deltas[1].v);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->key, "builtin.skills.a");
  EXPECT_EQ(second->key, "builtin.skills.b");
}

TEST_F(SkillToolTest, RefusalsFollowTheOrderOfTheChecks) {
  SkillDefinition manual = builtin("manual", "operator only\n");
  manual.disable_model_invocation = true;
  SkillDefinition broken = builtin("broken", "{{ unclosed");
  broken.ostrawind = true;
  const std::vector<SkillDefinition> skills = {
      builtin("a", "a\n"),  builtin("denied", "d\n"), manual, broken, builtin("to-manual", "@skill:manual\n"),
      builtin("to-denied", "@skill:denied\n"), builtin("to-broken", "@skill:broken\n"),
      builtin("to-ghost", "@skill:ghost\n"),
  };
  const auto facet = skill_registry::compile_skill_access({}, {"denied"}, false);
  const std::string input_text = R"(skill input must be {"name": "<skill-name>"})";
  struct Row {
    std::string input;
    std::string expected_prefix;
    std::shared_ptr<const services::SkillAccess> subagent;
  };
  const std::vector<Row> rows = {
      {"{}", input_text, nullptr},
      {R"({"name":"   "})", input_text, nullptr},
      {R"({"name":7})", input_text, nullptr},
      {"[]", input_text, nullptr},
      {R"({"name":"nosuch"})", "skill 'nosuch' is not registered", nullptr},
      {R"({"name":"denied"})", "skill 'denied' is not allowed in this facet", nullptr},
      {R"({"name":"a"})", "skill 'a' is not allowed in this subagent",
       skill_registry::compile_skill_access({}, {"a"}, false)},
      {R"({"name":"manual"})",
       "skill 'manual' is not invocable by the model (ostrawind.disable_model_invocation: true); ask the operator to "
       "invoke it for you",
       nullptr},
      {R"({"name":"broken"})", "skill 'broken' failed to render: ", nullptr},
      {R"({"name":"to-manual"})",
       "skill 'manual' is not invocable by the model (ostrawind.disable_model_invocation: true; chained from skill "
       "'to-manual')",
       nullptr},
      {R"({"name":"to-denied"})", "skill 'denied' is not allowed in this context (chained from skill 'to-denied')",
       nullptr},
      {R"({"name":"to-broken"})", "skill 'broken' failed to render: ", nullptr},
      {R"({"name":"to-ghost"})", "skill 'ghost' is not registered (chained from skill 'to-ghost')", nullptr},
  };
  for (const Row& row : rows) {
    use(skills, facet);
    const core::ToolOutput out = call(row.input, row.subagent);
    EXPECT_TRUE(out.is_error) << row.input;
    EXPECT_TRUE(out.deltas.empty()) << row.input;
    EXPECT_TRUE(text_of(out).starts_with(row.expected_prefix)) << row.input << ": " << text_of(out);
  }
}

TEST_F(SkillToolTest, AFacetMissingFromTheRegistryPermitsNothing) {
  use({builtin("a", "a\n")}, services::deny_all_skill_access());
  EXPECT_EQ(text_of(call(R"({"name":"a"})")), "skill 'a' is not allowed in this facet");
}

TEST_F(SkillToolTest, OnlyAChainIsLimitedInSize) {
  // Without a header the chain's frame is known: pad the second body to land on the limit.
  const std::string first = "@skill:b\n";
  const std::size_t frame = std::string("<skill-chain>\n").size() + envelope("a", first).size() +
                            envelope("b", "").size() + std::string("</skill-chain>\n").size();
  for (const std::size_t size : {kSkillChainLimit, kSkillChainLimit + 1}) {
    use({builtin("a", first), builtin("b", std::string(size - frame, 'x'))});
    const core::ToolOutput out = call(R"({"name":"a"})");
    if (size == kSkillChainLimit) {
      EXPECT_FALSE(out.is_error);
      EXPECT_EQ(text_of(out).size(), kSkillChainLimit);
    } else {
      EXPECT_EQ(text_of(out), "skill chain envelope is 65537 bytes, exceeding the 65536-byte limit");
    }
  }
  use({builtin("huge", std::string(200 * 1024, 'x'))});
  EXPECT_FALSE(call(R"({"name":"huge"})").is_error);
}

TEST(RenderSkillBody, TheHeaderFollowsTheOrigin) {
  SkillDefinition shipped = builtin("shipped", "body\n");
  SkillDefinition plugin = builtin("plug", "body\n");
  plugin.origin.v = DefinitionOrigin::Plugin{"acme", "sha256:1234", "skills/plug/SKILL.md"};
  SkillDefinition file = builtin("local", "body\n");
  file.origin.v = DefinitionOrigin::Filesystem{{"/p/.ostrawind/skills/local/SKILL.md", "/p/.ostrawind/skills/local"}};
  SkillDefinition templated = builtin("t", "{{ facet_name }} < ok\n");
  templated.ostrawind = true;
  const SkillDefinition verbatim = builtin("v", "{{ facet_name }}\n");
  SkillTemplateParts parts;
  parts.name = "execute";
  EXPECT_EQ(render_skill_body(shipped, parts).value(), "body\n");
  EXPECT_EQ(render_skill_body(plugin, parts).value(),
            "Skill metadata:\n- Skill file: plugin+acme://skills/plug/SKILL.md\n- Package digest: sha256:1234\n\nbody\n");
  EXPECT_EQ(render_skill_body(file, parts).value(),
            "Skill metadata:\n- Skill file: /p/.ostrawind/skills/local/SKILL.md\n- Skill directory: "
            "/p/.ostrawind/skills/local\n\nbody\n");
  EXPECT_EQ(render_skill_body(templated, parts).value(), "execute < ok");
  // Without the templating flag the body is served as written.
  EXPECT_EQ(render_skill_body(verbatim, parts).value(), "{{ facet_name }}\n");
}

TEST(ScanChainedSkillReferences, FirstOccurrenceOrderOrTheFirstUnresolvedShorthand) {
  const std::vector<std::string> names = {"a", "b"};
  EXPECT_EQ(scan_chained_skill_references("@skill:b @s:a @skill:b", names).value(),
            (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(scan_chained_skill_references("no references", names).value(), std::vector<std::string>{});
  EXPECT_EQ(scan_chained_skill_references("@skill:a and @skill:zz", names).error().name, "zz");
}

// The definition as the model sees it, byte for byte.
TEST(SkillToolDefinition, MatchesTheGoldenFile) {
  rt::TestRuntime runtime;
  const SkillTool tool(std::make_shared<const SkillToolSources>());
  const core::ToolDefinition definition = runtime.block_on(tool.definition());
  const std::string json = boost::json::serialize(rl::to_value(definition));
  const fs::path golden = fs::path(OW_SOURCE_DIR) / "src/daemon/tools/skill/testdata/definition.json";
  std::ifstream in(golden);
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(json + "\n", expected.str());
  EXPECT_TRUE(tool.is_read_only());
}

class HealTest : public ::testing::Test {
 protected:
  fs::path write(std::string_view body) {
    const fs::path file = tree_.path("skills/demo/SKILL.md");
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "---\ndescription: demo\n---\n" << body;
    return file;
  }

  project_fs::TestTree tree_;
  rt::TestRuntime runtime_;
};

TEST_F(HealTest, AChangedFileReplacesTheEntryAndAVanishedOneServesTheCache) {
  const fs::path file = write("first\n");
  const SkillDefinition cached = skill_registry::load_external_skill_file(file, "demo").value();
  rt::Snapshot<services::SkillRegistry> slot(registry_of({cached, builtin("other", "o\n")}));

  // Unchanged: served as it is, the registry untouched.
  const auto before = slot.load();
  EXPECT_EQ(runtime_.block_on(SkillTool::heal_stale_skill(cached, slot)).raw_body_template, "first\n");
  EXPECT_EQ(slot.load(), before);

  write("second, longer\n");
  EXPECT_EQ(runtime_.block_on(SkillTool::heal_stale_skill(cached, slot)).raw_body_template, "second, longer\n");
  EXPECT_EQ(slot.load()->get("demo")->raw_body_template, "second, longer\n");
  EXPECT_TRUE(slot.load()->get("other").has_value());

  fs::remove(file);
  EXPECT_EQ(runtime_.block_on(SkillTool::heal_stale_skill(cached, slot)).raw_body_template, "first\n");

  // No local origin: never read.
  const SkillDefinition shipped = builtin("shipped", "s\n");
  EXPECT_EQ(runtime_.block_on(SkillTool::heal_stale_skill(shipped, slot)), shipped);
}

TEST_F(HealTest, AReplacementRacingARegistrySwapKeepsBothChanges) {
  const SkillDefinition fresh = builtin("demo", "healed\n");
  rt::Snapshot<services::SkillRegistry> slot(registry_of({builtin("demo", "stale\n")}));
  // A reload lands between the heal's read and its store: the heal is redone on the new registry.
  replace_registry_entry(slot, fresh,
                         [&] { slot.store(registry_of({builtin("demo", "stale\n"), builtin("new", "n\n")})); });
  EXPECT_EQ(slot.load()->get("demo")->raw_body_template, "healed\n");
  EXPECT_TRUE(slot.load()->get("new").has_value());
}

}  // namespace
}  // namespace ow::daemon::tools::skill
