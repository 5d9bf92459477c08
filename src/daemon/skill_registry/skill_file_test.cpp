#include "daemon/skill_registry/skill_file.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "base/test_peers.hpp"
#include "daemon/project_fs/test_tree.hpp"
#include "daemon/skill_registry/shipped_skills.hpp"
#include "daemon/vfs/vfs.hpp"

namespace ow::daemon::skill_registry {
namespace {

std::string skill_text(std::string_view front_matter, std::string_view body = "Body.\n") {
  return "---\n" + std::string(front_matter) + "---\n" + std::string(body);
}

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

const std::string kTagRule =
    "' must match ^[a-z][a-z0-9-]*$ (this rule also forbids the reserved 'tag!' prefix, since '!' is outside the "
    "allowed character set)";

// Every row is a real SKILL.md under <tree>/<dir>/SKILL.md, loaded as a file on disk. `error` is
// the exact display text after the path: empty for a file that loads.
TEST(SkillFile, FrontMatterRulesAndTexts) {
  struct Row {
    std::string_view what;
    std::string dir;
    std::string text;
    std::string error;   // "" loads; else the message after "skill file <path> " or the whole text
  };
  const std::string fp = "front matter parse error: ";
  const std::vector<Row> rows = {
      {"no opening line", "demo", "description: x\n---\nbody", "has no front matter"},
      {"no closing line", "demo", "---\ndescription: x\nbody\n", "has no front matter"},
      {"crlf delimiters", "demo", "---\r\ndescription: x\r\n---\r\nbody", ""},
      {"not a mapping", "demo", skill_text("- a\n"), fp + "front matter is not a YAML mapping"},
      {"numeric description", "demo", skill_text("description: 12\n"), fp + "description field must be a string"},
      {"blank description", "demo", skill_text("description: '   '\n"),
       "has no 'description' field; skills must be described"},
      {"no description", "demo", skill_text("license: MIT\n"), "has no 'description' field; skills must be described"},
      {"1024 code points", "demo", skill_text("description: " + repeat("é", 1024) + "\n"), ""},
      {"1025 code points", "demo", skill_text("description: " + repeat("é", 1025) + "\n"),
       fp + "description field must be 1-1024 characters"},
      {"blanks count", "demo", skill_text("description: '" + repeat("a", 1023) + "  '\n"),
       fp + "description field must be 1-1024 characters"},
      {"empty compatibility", "demo", skill_text("description: d\ncompatibility: ''\n"),
       fp + "compatibility field must be 1-500 characters when provided"},
      {"500 compatibility", "demo", skill_text("description: d\ncompatibility: " + repeat("ü", 500) + "\n"), ""},
      {"501 compatibility", "demo", skill_text("description: d\ncompatibility: " + repeat("ü", 501) + "\n"),
       fp + "compatibility field must be 1-500 characters when provided"},
      {"numeric compatibility", "demo", skill_text("description: d\ncompatibility: 3\n"),
       fp + "compatibility field must be a string"},
      {"list license", "demo", skill_text("description: d\nlicense: [a]\n"), fp + "license field must be a string"},
      {"name as a list", "demo", skill_text("name: [demo]\ndescription: d\n"), fp + "name field must be a string"},
      {"name checked before description", "demo", skill_text("name: [demo]\n"), fp + "name field must be a string"},
      {"ostrawind false", "demo", skill_text("description: d\nostrawind: false\n"),
       fp + "ostrawind field must be true or a mapping, not false"},
      {"ostrawind text", "demo", skill_text("description: d\nostrawind: yes\n"),
       fp + "ostrawind field must be true or a mapping"},
      {"ostrawind true", "demo", skill_text("description: d\nostrawind: true\n"), ""},
      {"ostrawind {}", "demo", skill_text("description: d\nostrawind: {}\n"), ""},
      {"ostrawind jinja false", "demo", skill_text("description: d\nostrawind: {jinja: false}\n"), ""},
      {"disable_model_invocation text", "demo",
       skill_text("description: d\nostrawind: {disable_model_invocation: 'no'}\n"),
       fp + "disable_model_invocation field must be a bool"},
      {"ostrawind before license", "demo", skill_text("description: d\nlicense: [x]\nostrawind: false\n"),
       fp + "ostrawind field must be true or a mapping, not false"},
      {"tags duplicated", "demo", skill_text("description: d\nostrawind: {tags: [a, a]}\n"),
       fp + "tags contains duplicate entry 'a'"},
      {"tag Bad", "demo", skill_text("description: d\nostrawind: {tags: [Bad]}\n"), fp + "tags entry 'Bad" + kTagRule},
      {"tag tag!x", "demo", skill_text("description: d\nostrawind: {tags: ['tag!x']}\n"),
       fp + "tags entry 'tag!x" + kTagRule},
      {"tags not a list", "demo", skill_text("description: d\nostrawind: {tags: x}\n"),
       fp + "tags field must be a sequence of strings"},
      {"tags element not text", "demo", skill_text("description: d\nostrawind: {tags: [1]}\n"),
       fp + "tags field must be a sequence of strings"},
      {"metadata before tags", "demo", skill_text("description: d\nmetadata: [x]\nostrawind: {tags: [Bad]}\n"),
       fp + "metadata field must be a mapping from strings to strings"},
      {"metadata list value", "demo", skill_text("description: d\nmetadata: {a: [1]}\n"),
       fp + "metadata field must contain only string values"},
      {"collection key", "demo", skill_text("description: d\n? [a]\n: x\n"), fp + "mapping keys must be strings"},
      {"my skill", "my skill", skill_text("description: d\n"),
       "skill directory name 'my skill' in PATH contains unsupported characters"},
      {"naïve", "naïve", skill_text("description: d\n"),
       "skill directory name 'naïve' in PATH contains unsupported characters"},
      {"reserved prefix", "ostrawind:x", skill_text("description: d\n"),
       "skill directory name 'ostrawind:x' in PATH uses reserved prefix 'ostrawind:'"},
      {"name rule before front matter", "my skill", "no front matter",
       "skill directory name 'my skill' in PATH contains unsupported characters"},
  };
  project_fs::TestTree tree;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto file = tree.write(row.dir + "/SKILL.md", row.text);
    auto loaded = load_external_skill_file(file, row.dir);
    if (row.error.empty()) {
      EXPECT_TRUE(loaded) << loaded.error().display();
      continue;
    }
    ASSERT_FALSE(loaded);
    std::string expected = row.error;
    if (auto at = expected.find("PATH"); at != std::string::npos) {
      expected.replace(at, 4, file.string());
    } else {
      expected = "skill file " + file.string() + " " + expected;
    }
    if (expected.find("mapping keys must be strings") != std::string::npos) {
      // The reader's own message may carry its position; the case and the reason are what count.
      EXPECT_EQ(loaded.error().kind, SkillRegistryError::Kind::FrontMatterParse);
      EXPECT_NE(loaded.error().display().find("mapping keys must be strings"), std::string::npos)
          << loaded.error().display();
    } else {
      EXPECT_EQ(loaded.error().display(), expected);
    }
  }
}

TEST(SkillFile, StoredValues) {
  project_fs::TestTree tree;
  const auto file = tree.write("demo/SKILL.md",
                               skill_text("name: other\ndescription: \"  spread\\n  over   lines \"\nlicense: MIT\n"
                                          "metadata: {c: x, a: 1, b: true, d: 2.5}\n"
                                          "tags: [top]\nostrawind: {tags: [zeta, alpha], jinja: true, extra: 1}\n"
                                          "disable_model_invocation: true\n1: x\n",
                                          "The body {{ x }}\n"));
  base::log::Capture capture;
  auto skill = load_external_skill_file(file, "demo");
  ASSERT_TRUE(skill) << skill.error().display();
  EXPECT_EQ(skill->name, "demo");
  EXPECT_EQ(skill->description, "spread over lines");
  EXPECT_EQ(skill->license, "MIT");
  EXPECT_EQ(skill->metadata, (std::map<std::string, std::string>{{"a", "1"}, {"b", "true"}, {"c", "x"}, {"d", "2.5"}}));
  EXPECT_EQ(skill->tags, (std::vector<std::string>{"zeta", "alpha"})) << "file order";
  EXPECT_TRUE(skill->ostrawind);
  EXPECT_FALSE(skill->disable_model_invocation) << "only counts inside the ostrawind mapping";
  EXPECT_EQ(skill->raw_body_template, "The body {{ x }}\n");
  EXPECT_EQ(skill->origin, (services::DefinitionOrigin{services::DefinitionOrigin::Filesystem{{file, file.parent_path()}}}));
  EXPECT_EQ(skill->local_origin, (services::FilesystemOrigin{file, file.parent_path()}));
  ASSERT_TRUE(skill->origin_stat);
  EXPECT_EQ(skill->origin_stat->len, std::filesystem::file_size(file));

  const auto mismatch = capture.lines_with_message("skill frontmatter name differs from parent directory; using directory name");
  ASSERT_EQ(mismatch.size(), 1u);
  const auto fields = boost::json::parse(mismatch[0]).at("fields");
  EXPECT_EQ(fields.at("file").as_string(), file.string());
  EXPECT_EQ(fields.at("declared_name").as_string(), "other");
  EXPECT_EQ(fields.at("directory_name").as_string(), "demo");
  std::vector<std::string> unknown;
  for (const auto& line : capture.lines_with_message("ignoring unknown YAML front matter field"))
    unknown.emplace_back(boost::json::parse(line).at("fields").at("field").as_string());
  EXPECT_EQ(unknown, (std::vector<std::string>{"tags", "disable_model_invocation", "1"}))
      << "a numeric key reads as text; ostrawind's own keys are silent";
}

TEST(SkillFile, LocalReferencesExpandAgainstTheSkillDirectory) {
  project_fs::TestTree tree;
  tree.write("demo/notes.txt", "a {brace}");
  const auto plain = tree.write("demo/SKILL.md", skill_text("description: d\n", "See @notes.txt\n"));
  auto skill = load_external_skill_file(plain, "demo");
  ASSERT_TRUE(skill);
  EXPECT_NE(skill->raw_body_template.find("<local-resource>"), std::string::npos) << skill->raw_body_template;
  EXPECT_NE(skill->raw_body_template.find("a {brace}"), std::string::npos);
  tree.write("demo/SKILL.md", skill_text("description: d\nostrawind: true\n", "See @notes.txt\n"));
  auto templated = load_external_skill_file(plain, "demo");
  ASSERT_TRUE(templated);
  EXPECT_EQ(templated->raw_body_template.find("a {brace}"), std::string::npos) << "braces kept for the later render";
}

TEST(SkillFile, ValidateSkillFileNamesTheSkill) {
  project_fs::TestTree tree;
  const auto skill_md = tree.write("demo/SKILL.md", skill_text("description: d\n"));
  const auto notes = tree.write("x/notes.md", skill_text("description: d\n"));
  const auto bad_dir = tree.write("my skill/SKILL.md", skill_text("description: d\n"));
  const auto bad_stem = tree.write("x/ostrawind:y.md", skill_text("description: d\n"));
  EXPECT_TRUE(validate_skill_file(skill_md));
  EXPECT_TRUE(validate_skill_file(notes));
  EXPECT_EQ(validate_skill_file(bad_dir).error().name, "my skill");
  EXPECT_EQ(validate_skill_file(bad_stem).error().kind, SkillRegistryError::Kind::ReservedPrefix);
  auto missing = validate_skill_file(tree.path("gone/SKILL.md"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "I/O error reading " + tree.path("gone/SKILL.md").string() +
                                           ": No such file or directory (os error 2)");
}

TEST(SkillFile, NameChecksOfTheThreeKinds) {
  const std::string text = skill_text("description: d\n");
  EXPECT_EQ(parse_skill(text, "ostrawind:x", "p").error().kind, SkillRegistryError::Kind::ReservedPrefix);
  EXPECT_TRUE(parse_skill_of_kind(text, "ostrawind:x", "p", SkillSourceKind::Shipped));
  EXPECT_EQ(parse_skill_of_kind(text, "a b", "p", SkillSourceKind::Shipped).error().kind,
            SkillRegistryError::Kind::UnsupportedDirName);
  EXPECT_TRUE(parse_plugin_skill(text, "any name at all", "plugin+acme://skills/x/SKILL.md"));
  EXPECT_EQ(parse_skill(text, "", "p").error().kind, SkillRegistryError::Kind::UnsupportedDirName);
  EXPECT_TRUE(parse_skill(text, "A_b-c.d:e", "p"));
}

TEST(SkillFile, SchemaHoldsForTheBuiltinSkills) {
  OW_SKIP_WITHOUT_PEER(std::system("/usr/bin/python3 -c 'import yaml, jsonschema' >/dev/null 2>&1") == 0,
                       "python3-yaml and python3-jsonschema (scripts/install-deps installs them)");
  const boost::json::object schema = front_matter_json_schema();
  EXPECT_EQ(schema.at("title").as_string(), "Skill frontmatter");
  EXPECT_EQ(schema.at("required"), (boost::json::array{"description"}));
  std::vector<std::string> order;
  for (const auto& kv : schema.at("properties").as_object()) order.emplace_back(kv.key());
  EXPECT_EQ(order, (std::vector<std::string>{"name", "description", "license", "compatibility", "metadata", "ostrawind"}));

  project_fs::TestTree tree;
  const auto schema_file = tree.write("schema.json", boost::json::serialize(schema));
  for (const ShippedSkill& row : shipped_skill_table()) {
    auto text = vfs::builtin_virtual_tree()->read_uri("ostrawind://" + std::string(row.path));
    ASSERT_TRUE(text) << row.path;
    tree.write("skills/" + std::string(row.path.substr(row.path.rfind('/') + 1)), *text);
  }
  const std::string command = "/usr/bin/python3 " + std::string(OW_SOURCE_DIR) +
                              "/src/daemon/skill_registry/testdata/check_skill_schema.py " + schema_file.string() + " " +
                              tree.path("skills").string() + " 2>&1";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << output;
  EXPECT_EQ(output, "");
}

}  // namespace
}  // namespace ow::daemon::skill_registry
