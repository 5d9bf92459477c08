#include "config/document/readers.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/record/define.hpp"
#include "base/record/json_writer.hpp"
#include "base/test_peers.hpp"

namespace ow::config::testing {

struct Probe {
  std::optional<std::string> x;
  std::optional<std::uint32_t> n;
  friend bool operator==(const Probe&, const Probe&) = default;
};
OW_RL_DECLARE(Probe);
OW_RL_DEFINE(Probe, record<Probe>("Probe", field<&Probe::x>("x"), field<&Probe::n>("n")))

namespace {

DocumentValue json(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : DocumentValue();
}

TEST(DocumentReaders, RepeatedKeysReachTheTypedReader) {
  struct Row {
    DocumentFormat format;
    std::string text;
  };
  for (const Row& row : {Row{DocumentFormat::json, R"({"x":"a","x":"b"})"},
                         Row{DocumentFormat::json5, "{x: 'a', x: 'b'}"},
                         Row{DocumentFormat::yaml, "x: a\nx: b\n"}}) {
    auto doc = parse_document(row.format, row.text);
    ASSERT_TRUE(doc) << row.text;
    ASSERT_EQ(doc->members().size(), 2u) << row.text;
    auto probe = read_document<Probe>(*doc);
    ASSERT_FALSE(probe) << row.text;
    EXPECT_EQ(probe.error().message, "duplicate field `x`");
    EXPECT_FALSE(probe.error().pos);
  }
  // TOML refuses a repeated key while parsing.
  auto toml = parse_toml("x = 'a'\nx = 'b'\n");
  ASSERT_FALSE(toml);
  EXPECT_EQ(toml.error().pos.line, 2u);
}

TEST(DocumentReaders, EveryFormatGivesTheSameOrderedTree) {
  const DocumentValue expected = json(
      R"({"zeta":1,"alpha":{"b":true,"a":[1,2.5,"s"]},"providers":{"zz":{"url":"x"},"aa":{"url":"y"}},)"
      R"("list":[{"q":1},{"q":-2}]})");
  const std::vector<std::pair<DocumentFormat, std::string>> texts = {
      {DocumentFormat::json5,
       "{zeta: 1, alpha: {b: true, a: [1, 2.5, 's',],}, providers: {zz: {url: 'x'}, aa: {url: \"y\"}},\n"
       " // comment\n list: [{q: 1}, {q: -2}]}"},
      {DocumentFormat::yaml,
       "zeta: 1\nalpha:\n  b: true\n  a: [1, 2.5, s]\nproviders:\n  zz: {url: x}\n  aa:\n    url: 'y'\n"
       "list:\n  - q: 1\n  - q: -2\n"},
      {DocumentFormat::toml,
       "zeta = 1\n[alpha]\nb = true\na = [1, 2.5, 's']\n[providers.zz]\nurl = 'x'\n[providers.aa]\nurl = \"y\"\n"
       "[[list]]\nq = 1\n[[list]]\nq = -2\n"},
  };
  for (const auto& [format, text] : texts) {
    auto doc = parse_document(format, text);
    ASSERT_TRUE(doc) << doc.error().display() << "\n" << text;
    EXPECT_EQ(to_json_text(*doc), to_json_text(expected)) << text;
  }
}

TEST(DocumentReaders, ValuesKnowWhereTheyWereWritten) {
  auto yaml = parse_yaml("a:\n  b: [1, 2]\n");
  ASSERT_TRUE(yaml);
  const DocumentValue& a = yaml->members()[0].value;
  EXPECT_EQ(a.members()[0].key_pos, (SourcePos{2, 3}));
  EXPECT_EQ(a.members()[0].value.items()[1].pos(), (SourcePos{2, 10}));

  auto toml = parse_toml("[t]\nv = 5\n");
  ASSERT_TRUE(toml);
  EXPECT_EQ(toml->find("t")->find("v")->pos(), (SourcePos{2, 5}));

  auto json5 = parse_json5("{\n  a: [true]}");
  ASSERT_TRUE(json5);
  EXPECT_EQ(json5->members()[0].key_pos, (SourcePos{2, 3}));
  EXPECT_EQ(json5->find("a")->items()[0].pos(), (SourcePos{2, 7}));

  auto plain = parse_json("{\"a\":\n 7,\n \"b\": [2,\n 3],\n \"c\": {\"d\": 4}}");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->find("a")->pos(), (SourcePos{2, 2}));
  EXPECT_EQ(plain->members()[1].key_pos, (SourcePos{3, 2}));
  EXPECT_EQ(plain->find("b")->items()[1].pos(), (SourcePos{4, 2}));
  EXPECT_EQ(plain->find("c")->find("d")->pos(), (SourcePos{5, 13}));
}

TEST(YamlReader, PlainScalarsFollowTheCoreSchema) {
  struct Row {
    std::string yaml;       // the value written after "v: "
    std::string expected;   // as JSON
  };
  const std::vector<Row> rows = {
      {"yes", R"("yes")"},       {"no", R"("no")"},         {"on", R"("on")"},
      {"off", R"("off")"},       {"y", R"("y")"},           {"true", "true"},
      {"True", "true"},          {"FALSE", "false"},        {"\"true\"", R"("true")"},
      {"'12'", R"("12")"},       {"~", "null"},             {"null", "null"},
      {"Null", "null"},          {"", "null"},              {"12", "12"},
      {"-12", "-12"},            {"+12", "12"},             {"012", "12"},
      {"0o17", "15"},            {"0x1F", "31"},            {"1_000", R"("1_000")"},
      {"0b101", R"("0b101")"},   {"1.5", "1.5"},            {".5", "0.5"},
      {"1.", "1.0"},             {"1e3", "1000.0"},         {"-0.0", "-0.0"},
      {".inf", "null"},          {"-.Inf", "null"},         {".NaN", "null"},
      {"18446744073709551616", "1.8446744073709552e19"},    {"2001-12-14", R"("2001-12-14")"},
      {"!!str 12", R"("12")"},   {"! 12", R"("12")"},       {"!!int \"12\"", "12"},
      {"!!float 1", "1.0"},      {"!!null ''", "null"},     {"|\n  block\n", "\"block\\n\""},
      {"\"a\\tb\"", R"("a\tb")"}, {"0x", R"("0x")"},         {"-0", "0"},
  };
  for (const Row& row : rows) {
    auto doc = parse_yaml("v: " + row.yaml + "\n");
    ASSERT_TRUE(doc) << row.yaml << ": " << doc.error().display();
    EXPECT_EQ(to_json_text(*doc->find("v")), to_json_text(json(row.expected))) << row.yaml;
  }
  // Keys are always text, whatever a plain scalar would resolve to.
  auto keys = parse_yaml("1: a\ntrue: b\n~: c\n");
  ASSERT_TRUE(keys);
  EXPECT_EQ(to_json_text(*keys), R"({"1":"a","true":"b","~":"c"})");
}

TEST(YamlReader, StreamsAndAliases) {
  EXPECT_TRUE(parse_yaml("")->is_null());
  EXPECT_TRUE(parse_yaml("# only a comment\n")->is_null());

  auto alias = parse_yaml("a: &x {k: 1}\nb: *x\nc: &s word\nd: *s\n");
  ASSERT_TRUE(alias);
  EXPECT_EQ(to_json_text(*alias), R"({"a":{"k":1},"b":{"k":1},"c":"word","d":"word"})");

  struct Row {
    std::string yaml;
    std::string message;
  };
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'g'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    bomb += std::string(1, c) + ": &" + std::string(1, c) + " [";
    for (int i = 0; i < 10; ++i) bomb += (i ? ", *" : "*") + prev;
    bomb += "]\n";
  }
  for (const Row& row : {
           Row{"a: 1\n---\nb: 2\n", "deserializing from YAML containing more than one document is not supported"},
           Row{"v: !foo x\n", "unsupported YAML tag `!foo`"},
           Row{"v: !!int abc\n", "invalid value for YAML tag `tag:yaml.org,2002:int`"},
           Row{"a: &x [1, *x]\n", "recursive YAML alias"},
           Row{"[a]: 1\n", "mapping keys must be strings"},
           Row{bomb, "YAML document is too large once its aliases are expanded"},
       }) {
    auto doc = parse_yaml(row.yaml);
    ASSERT_FALSE(doc) << row.yaml;
    EXPECT_EQ(doc.error().message, row.message);
    EXPECT_NE(doc.error().pos.line, 0u);
  }
  EXPECT_FALSE(parse_yaml("a: [1, 2\n"));
}

TEST(TomlReader, DatesFailAndInfinitiesAreNull) {
  auto date = parse_toml("a = 1\nwhen = 1979-05-27T07:32:00Z\n");
  ASSERT_FALSE(date);
  EXPECT_EQ(date.error().display(), "TOML date and time values are not supported in configuration at line 2 column 8");
  auto inf = parse_toml("a = inf\nb = nan\nc.d.e = 3\n");
  ASSERT_TRUE(inf);
  EXPECT_EQ(to_json_text(*inf), R"({"a":null,"b":null,"c":{"d":{"e":3}}})");
}

TEST(Json5Reader, ReadsTheGrammar) {
  struct Row {
    std::string json5;
    std::string expected;
  };
  for (const Row& row : {
           Row{"// c\n{a: 1, /* d */ 'b': \"x\",}", R"({"a":1,"b":"x"})"},
           Row{"[0x1F, -0xff, +1, .5, 5., 1e3, -0]", "[31,-255,1,0.5,5.0,1000.0,-0.0]"},
           Row{"[Infinity, -Infinity, NaN]", "[null,null,null]"},
           Row{"'a\\\nb\\x41\\u00e9\\v\\0'", "\"abA\u00e9\\u000b\\u0000\""},
           Row{"\"\\uD83D\\uDE00\"", "\"\xF0\x9F\x98\x80\""},
           Row{"{$a_1: 1, \\u0062c: 2}", R"({"$a_1":1,"bc":2})"},
       }) {
    auto doc = parse_json5(row.json5);
    ASSERT_TRUE(doc) << row.json5 << ": " << doc.error().display();
    EXPECT_EQ(to_json_text(*doc), to_json_text(json(row.expected))) << row.json5;
  }
  for (std::string bad : {"", "01", "[1,,2]", "'open", "\"a\nb\"", "\"\\1\"", "{1: 2}", "/* open", "[1] x", "\"\\uD800\""})
    EXPECT_FALSE(parse_json5(bad)) << bad;
}

// The npm json5 package, run by node, is the oracle: both readers must accept and refuse the
// same texts, and agree on every value (JavaScript objects keep the last of repeated keys at the
// first key's place, and its numbers are doubles).
std::optional<std::filesystem::path> json5_oracle() {
  auto module = std::filesystem::path(OW_SOURCE_DIR) / ".cache/npm/node_modules/json5";
  if (!std::filesystem::exists(module / "package.json") || std::system("node --version >/dev/null 2>&1") != 0)
    return std::nullopt;
  return module;
}

DocumentValue collapse_repeated_keys(const DocumentValue& v) {
  if (v.is_array()) {
    std::vector<DocumentValue> items;
    for (const auto& item : v.items()) items.push_back(collapse_repeated_keys(item));
    return DocumentValue::array(std::move(items));
  }
  if (!v.is_object()) return v;
  DocumentValue out = DocumentValue::object();
  for (const auto& m : v.members()) out.set(m.key, collapse_repeated_keys(m.value));
  return out;
}

bool same_value(const DocumentValue& a, const DocumentValue& b) {
  if (a.is_number() && b.is_number()) return a.as_f64() == b.as_f64();
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    if (a.items().size() != b.items().size()) return false;
    for (std::size_t i = 0; i < a.items().size(); ++i)
      if (!same_value(a.items()[i], b.items()[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.members().size() != b.members().size()) return false;
    for (std::size_t i = 0; i < a.members().size(); ++i)
      if (a.members()[i].key != b.members()[i].key || !same_value(a.members()[i].value, b.members()[i].value))
        return false;
    return true;
  }
  return a == b;
}

TEST(Json5Reader, AgreesWithTheNpmPackage) {
  auto oracle = json5_oracle();
  OW_SKIP_WITHOUT_PEER(oracle.has_value(), "node or npm json5@2.2.3 (run scripts/install-deps)");
  const std::vector<std::string> cases = {
      "{}", "[]", "{a:1,}", "[1,2,]", "// c\n{a:1}", "/* c */ 1", "'single'", "\"dq 'x'\"", "'a\\'b'",
      "{$a_1: 1, _b: 2, \xC3\xBCn\xC3\xAF: 3}", "{\\u0061b: 1}", "0x1F", "-0xFF", "+1", ".5", "5.", "1e3",
      "-1.5e-3", "Infinity", "-Infinity", "NaN", "\"line\\\ncontinued\"", "'\\x41\\u00e9\\v\\0'",
      "\"\\uD83D\\uDE00\"", "{a:{b:[1,{c:null}]}}", "{\"dup\":1,\"other\":3,\"dup\":2}", "[true,false,null]",
      "12345678901234567890", " \xC2\xA0 1 ", "'\xE2\x80\xA8'", "{a: 'b' /* x */ ,}", "\xEF\xBB\xBF{a:1}",
      "'\\a\\c'", "[\"\\/\"]", "1E+2", "0.0e-0", "{'q': \"\\\"\"}", "  [ 1 , 2 ]  ", "{a\xE2\x80\x8C: 1}",
      "", "{", "[1,,2]", "{a b}", "01", "1.e", "'unterminated", "\"a\nb\"", "{,}", "0x", "\"\\1\"", "nul",
      "{1: 2}", "[1] x", "/x", "/* open", "tru", "{\"a\":1}}", ".", "+", "-x", "[", "{a:}", "{:1}",
      "'\\x4'", "'\\u12'", "00", "1e", "--1", "{a:1 b:2}", "Infinityx", "[1 2]",
  };
  const auto dir = std::filesystem::temp_directory_path() / ("ow-json5-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string cases_json = "[";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (i) cases_json += ',';
    rl::append_json_string(cases_json, cases[i]);
  }
  cases_json += "]";
  std::ofstream(dir / "cases.json") << cases_json;
  std::ofstream(dir / "oracle.js")
      << "const JSON5 = require(process.argv[2]);\n"
         "const cases = JSON.parse(require('fs').readFileSync(process.argv[3], 'utf8'));\n"
         "const out = cases.map(t => { try { return {ok: JSON5.parse(t)}; } catch (e) { return {error: e.message}; } });\n"
         "process.stdout.write(JSON.stringify(out));\n";
  const std::string command = "node '" + (dir / "oracle.js").string() + "' '" + oracle->string() + "' '" +
                              (dir / "cases.json").string() + "'";
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
    ASSERT_EQ(::pclose(pipe), 0);
  }
  std::filesystem::remove_all(dir);
  auto results = parse_json(output);
  ASSERT_TRUE(results) << output;
  ASSERT_EQ(results->items().size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const DocumentValue& expected = results->items()[i];
    auto ours = parse_json5(cases[i]);
    if (const DocumentValue* ok = expected.find("ok")) {
      ASSERT_TRUE(ours) << "json5 accepts " << cases[i] << "; we refuse: " << ours.error().display();
      EXPECT_TRUE(same_value(collapse_repeated_keys(*ours), *ok))
          << cases[i] << ": ours " << to_json_text(*ours) << ", json5 " << to_json_text(*ok);
    } else {
      EXPECT_FALSE(ours) << "json5 refuses " << cases[i] << " (" << expected.find("error")->as_string()
                         << "); we accept " << to_json_text(*ours);
    }
  }
}

}  // namespace
}  // namespace ow::config::testing
