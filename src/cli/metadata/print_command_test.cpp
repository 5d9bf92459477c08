// Rendering a document in the three formats, and a renderer's failure; the facet schema the
// binary prints against the facet parser, the authority on what a facet file may hold.
#include "cli/metadata/print_command.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "base/test_peers.hpp"
#include "base/test_temp_dir.hpp"
#include "cli/metadata/command_doc.hpp"
#include "cli/metadata/slash_command_docs.hpp"
#include "daemon/facet_registry/definition_file.hpp"

namespace ow::cli::metadata {
namespace {

TEST(RenderInFormat, TheThreeFormatsAndAFailure) {
  const SlashCommandDocsCatalog catalog{{{"immediate", "Immediate commands"}}, {{"/help", {}, "immediate", "Help."}}};
  const struct {
    CommandDocFormat format;
    std::string text;
  } rows[] = {
      {CommandDocFormat::json,
       R"({"categories":[{"id":"immediate","title":"Immediate commands"}],"commands":[{"canonical":"/help",)"
       R"("aliases":[],"category":"immediate","description":"Help."}]})"},
      {CommandDocFormat::json_pretty,
       "{\n  \"categories\": [\n    {\n      \"id\": \"immediate\",\n      \"title\": \"Immediate commands\"\n    }\n  "
       "],\n  \"commands\": [\n    {\n      \"canonical\": \"/help\",\n      \"aliases\": [],\n      \"category\": "
       "\"immediate\",\n      \"description\": \"Help.\"\n    }\n  ]\n}"},
      {CommandDocFormat::yaml,
       "categories:\n  - id: immediate\n    title: \"Immediate commands\"\ncommands:\n  - canonical: /help\n    aliases: "
       "[]\n    category: immediate\n    description: Help.\n"},
  };
  for (const auto& row : rows) EXPECT_EQ(render_in_format(catalog, row.format), row.text);

  // YAML refuses text that is not UTF-8; the caller reports it as "failed to serialize: ...".
  const auto failed = render_in_format(PossibleValueDoc{"\xff", {}, std::nullopt}, CommandDocFormat::yaml);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
}

std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

TEST(PrintedFacetSchema, RefusesWhatTheFacetParserRefusesAndTakesTheShippedFacets) {
  OW_SKIP_WITHOUT_PEER(output_of("python3 -c 'import yaml, jsonschema; print(1)' 2>/dev/null") == "1\n",
                       "python3 with PyYAML and jsonschema");
  base::TempDir dir;
  const auto schema = dir.path() / "schema.json";
  ASSERT_EQ(std::system((std::string(OW_BINARY) + " print schema facet-frontmatter > " + schema.string()).c_str()), 0);
  // Front matters with a wrong type for a declared key.
  const std::vector<std::string> wrong = {
      "name: [a, b]\n",
      "name: x\nostrawind: false\n",
      "name: x\nostrawind: {tools: read}\n",
      "name: x\nostrawind: {autonomous_hint: [a]}\n",
      "name: x\nostrawind: {fallback_models: 3}\n",
      "name: x\nostrawind: {facet_transitions: {plan: {allowed: [a]}}}\n",
      "name: x\nostrawind: {skills_allow: {a: 1}}\n",
  };
  std::string files;
  for (std::size_t i = 0; i < wrong.size(); ++i) {
    const std::string text = "---\n" + wrong[i] + "---\nBody.\n";
    EXPECT_FALSE(daemon::facet_registry::parse_facet_definition(text, "x.md")) << wrong[i];
    const auto file = dir.path() / ("wrong-" + std::to_string(i) + ".md");
    std::ofstream(file) << text;
    files += " " + file.string();
  }
  for (const char* shipped : {"plan", "execute", "orchestrate"})
    files += " " + (std::filesystem::path(OW_SOURCE_DIR) / "src/daemon/vfs/files/facets" / shipped).string() + ".md";
  const std::string script =
      "import json, sys, yaml, jsonschema\n"
      "v = jsonschema.Draft202012Validator(json.load(open(sys.argv[1])))\n"
      "for path in sys.argv[2:]:\n"
      "    front = yaml.safe_load(open(path).read().split('---\\n')[1])\n"
      "    print(path.rsplit('/', 1)[1], 'valid' if v.is_valid(front) else 'invalid')\n";
  std::ofstream(dir.path() / "check.py") << script;
  std::string expected;
  for (std::size_t i = 0; i < wrong.size(); ++i) expected += "wrong-" + std::to_string(i) + ".md invalid\n";
  expected += "plan.md valid\nexecute.md valid\norchestrate.md valid\n";
  EXPECT_EQ(output_of("python3 " + (dir.path() / "check.py").string() + " " + schema.string() + files + " 2>&1"),
            expected);
}

}  // namespace
}  // namespace ow::cli::metadata
