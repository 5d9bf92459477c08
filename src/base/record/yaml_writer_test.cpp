// The YAML sink: block layout, empty containers and the quoting of scalars that a plain form
// would change. Reading the text back is tested with the configuration's YAML reader.
#include "base/record/yaml_writer.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/record/sample_records.hpp"

namespace ow::rl {
namespace {

namespace json = boost::json;

json::value parse(std::string_view text) { return json::parse(text); }

TEST(YamlWriter, BlockLayout) {
  struct Row {
    std::string json;
    std::string yaml;
  };
  const std::vector<Row> rows = {
      {"{}", "{}\n"},
      {"[]", "[]\n"},
      {"null", "null\n"},
      {R"({"a":1,"b":{"c":[],"d":{}},"e":-2,"f":1.5,"g":true,"h":null})",
       "a: 1\nb:\n  c: []\n  d: {}\ne: -2\nf: 1.5\ng: true\nh: null\n"},
      {R"({"list":["x",{"k":"v","l":[1,2]},[3,[4]]]})",
       "list:\n  - x\n  - k: v\n    l:\n      - 1\n      - 2\n  - - 3\n    - - 4\n"},
      {R"([{"a":{"b":"c"}}])", "- a:\n    b: c\n"},
  };
  for (const Row& row : rows) EXPECT_EQ(yaml_text(parse(row.json)), row.yaml) << row.json;
}

TEST(YamlWriter, QuotesWhatAPlainScalarWouldChange) {
  struct Row {
    std::string text;
    std::string written;
  };
  const std::vector<Row> rows = {
      {"plain", "plain"},
      {"show-all-thinking-blocks", "show-all-thinking-blocks"},
      {"/usr/bin/env", "/usr/bin/env"},
      {"", R"("")"},
      {"true", R"("true")"},
      {"Null", R"("Null")"},
      {"FALSE", R"("FALSE")"},
      {"~", R"("~")"},
      {"12", R"("12")"},
      {"1e3", R"("1e3")"},
      {".inf", R"(".inf")"},
      {"-x", R"("-x")"},
      {"a: b", R"("a: b")"},
      {"a #b", R"("a #b")"},
      {"${OPENAI_API_KEY}", R"("${OPENAI_API_KEY}")"},
      {"line\nbreak\t\"q\" \\", R"("line\nbreak\t\"q\" \\")"},
      {std::string("nul\0del\x7f", 8), R"("nul\u0000del\u007F")"},
      {"nel\xC2\x85 c1\xC2\x9F \xC3\xA9", "\"nel\\u0085 c1\\u009F \xC3\xA9\""},
  };
  for (const Row& row : rows)
    EXPECT_EQ(yaml_text(json::value{{"k", json::string(row.text)}}), "k: " + row.written + "\n") << row.text;
  EXPECT_EQ(yaml_text(json::value{{"a b", 1}}), "\"a b\": 1\n");
  EXPECT_THROW(yaml_text(json::value(json::string("\xff"))), WriteError);
}

TEST(YamlWriter, RecordsThroughTheSerializer) {
  sample::Policies p;
  p.id = "r1";
  p.exit_code = 3;
  p.surfaces = {"tui"};
  EXPECT_EQ(to_yaml(p),
            "id: r1\nexit_code: 3\nmax_denials: 3\nsurfaces:\n  - tui\nemitted_at: \"1970-01-01T00:00:00Z\"\n"
            "outcome: completed\n");
  YamlWriter unfinished;
  unfinished.begin_map(std::nullopt);
  EXPECT_THROW(unfinished.finish(), WriteError);
}

}  // namespace
}  // namespace ow::rl
