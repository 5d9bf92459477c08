// The facet front matter's JSON Schema, checked by python3-jsonschema: a valid 2020-12 schema
// that the shipped facets' front matter (read with PyYAML) satisfies and that refuses what no
// facet file may be.
#include "daemon/facet_registry/frontmatter_schema.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include <boost/json.hpp>

#include "base/record/schema.hpp"
#include "base/test_peers.hpp"
#include "capability_catalog/sources.hpp"
#include "daemon/project_fs/test_tree.hpp"
#include "daemon/vfs/shipped_facets.hpp"

namespace ow::daemon::facet_registry {
namespace {

namespace json = boost::json;

bool have_python_schema_tools() { return std::system("python3 -c 'import jsonschema, yaml' 2>/dev/null") == 0; }

// Every line the script prints.
std::string run_python(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

TEST(FacetFrontMatterSchema, OnlyTheNameIsRequiredAndTheSettingsAreTrueOrAnObject) {
  const json::value schema = front_matter_json_schema();
  const json::object& root = schema.as_object();
  EXPECT_EQ(root.at("title"), "Facet frontmatter");
  EXPECT_EQ(root.at("required"), (json::array{"name"}));
  EXPECT_EQ(root.at("properties").at("ostrawind"),
            json::parse(R"({"anyOf":[{"const":true},{"$ref":"#/$defs/FacetOstrawindFrontMatter"}]})"));
  const json::object& settings = root.at("$defs").at("FacetOstrawindFrontMatter").as_object();
  EXPECT_EQ(settings.at("description"), "Ostrawind-specific facet controls.");
  std::vector<std::string> keys;
  for (const auto& member : settings.at("properties").as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "autonomous_hint", "auto_facet_hint", "compaction_hint", "color",
                                            "color_light", "color_dark", "fallback_models", "tools", "tools_deny",
                                            "undeferred_tools", "facet_transitions", "skills_allow", "skills_deny"}));
  EXPECT_EQ(settings.at("properties").at("tools").at("description"),
            "Tools this facet exposes, as tool names or `tag!` groups (for example\n`tag!ALL`).");
  const json::object& transition = root.at("$defs").at("FacetTransitionFrontMatter").as_object();
  EXPECT_EQ(transition.at("required"), (json::array{"allowed"}));
}

TEST(FacetFrontMatterSchema, Python3JsonschemaAcceptsTheShippedFacets) {
  OW_SKIP_WITHOUT_PEER(have_python_schema_tools(), "python3-jsonschema and python3-yaml");
  project_fs::TestTree tree;
  tree.write("schema.json", rl::schema_text(front_matter_json_schema(), true));
  std::string files;
  for (const capability_catalog::ShippedFacet& shipped : capability_catalog::shipped_facets()) {
    const std::string name(shipped.name);
    files += " " + tree.write(name + ".md", *vfs::shipped_facet_body(shipped.source)).string();
  }
  const std::string script =
      "import json, sys, yaml, jsonschema\n"
      "schema = json.load(open(sys.argv[1]))\n"
      "jsonschema.Draft202012Validator.check_schema(schema)\n"
      "v = jsonschema.Draft202012Validator(schema)\n"
      "def verdict(front):\n"
      "    return 'valid' if v.is_valid(front) else 'invalid'\n"
      "for path in sys.argv[2:]:\n"
      "    text = open(path).read()\n"
      "    front = yaml.safe_load(text.split('---\\n')[1])\n"
      "    print(path.rsplit('/', 1)[1], verdict(front))\n"
      "for label, front in [('no name', {'ostrawind': True}), ('settings true', {'name': 'x', 'ostrawind': True}),\n"
      "                     ('settings false', {'name': 'x', 'ostrawind': False}),\n"
      "                     ('a transition without allowed', {'name': 'x', 'ostrawind': {'facet_transitions': "
      "{'plan': {'condition': 'c'}}}}),\n"
      "                     ('null settings', {'name': 'x', 'ostrawind': {'model': None, 'tools': None}})]:\n"
      "    print(label, verdict(front))\n";
  tree.write("check.py", script);
  EXPECT_EQ(run_python("python3 " + tree.path("check.py").string() + " " + tree.path("schema.json").string() + files +
                       " 2>&1"),
            "plan.md valid\nexecute.md valid\norchestrate.md valid\nno name invalid\nsettings true valid\n"
            "settings false invalid\na transition without allowed invalid\nnull settings valid\n");
}

}  // namespace
}  // namespace ow::daemon::facet_registry
