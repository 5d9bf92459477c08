#include "updater/canonical_json.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/test_peers.hpp"
#include "base/test_temp_dir.hpp"
#include "updater/feed_fixture.hpp"

namespace ow::updater {
namespace {

using Kind = UpdaterError::Kind;

// The npm `canonicalize` package (scripts/install-deps) is the oracle: each input is read by
// JSON.parse and canonicalised there, one result per line.
TEST(CanonicalJson, MatchesTheCanonicalizePackage) {
  const std::string package = std::string(OW_SOURCE_DIR) + "/.cache/npm/node_modules/canonicalize";
  OW_SKIP_WITHOUT_PEER(std::system("node --version >/dev/null 2>&1") == 0 &&
                           std::filesystem::exists(package + "/package.json"),
                       "node and the canonicalize package at " << package);
  const std::vector<std::string> inputs = {
      // numbers: ECMAScript forms at the thresholds of plain and exponent notation
      R"([0, -0, 1, -1, 1.0, 1.5, 0.1, 123.456, 1e21, 1e20, 999999999999999900000, 1e-6, 1e-7, 0.000001234])",
      R"([9007199254740991, -9007199254740991, 5e-324, 1.7976931348623157e308, 2.5E+3, 4.35, 0.3, 1e300])",
      R"([1E2, 12345678901234567890.0, 0.00000123, 100e-2, -1.25e-10])",
      // escapes: the short ones, other controls as \u00xx, everything else literal
      R"(["\u0000\u0001\u001f", "\b\f\n\r\t", "\"\\\/", "\u007f", "\u2028\u2029", "caf\u00e9", "\ud83d\ude00"])",
      // keys ordered by UTF-16 code units: a supplementary character sorts before U+FB33
      R"({"\ufb33": 1, "\ud83d\ude00": 2, "\u20ac": 3, "a": 4, "Z": 5, "": 6, "aa": 7, "\u00e9": 8, "1": 9})",
      // nesting and white space
      R"({ "b" : [ { "z" : null , "y" : true } , [ ] , { } ] ,
           "a" : { "d" : false , "c" : "x" } })",
  };
  base::TempDir dir;
  std::string script = "const c = require(" + std::string("'") + package + "');\n"
                       "const fs = require('fs');\n"
                       "for (const line of fs.readFileSync(process.argv[2], 'utf8').split('\\n').filter(Boolean))\n"
                       "  process.stdout.write(c(JSON.parse(JSON.parse(line))) + '\\n');\n";
  testing::write_all_to(dir / "oracle.js", script);
  std::string lines;
  for (const auto& input : inputs) {
    // Each input as one JSON string literal per line.
    std::string quoted = "\"";
    for (const char c : input) {
      if (c == '"' || c == '\\') quoted += '\\';
      if (c == '\n') {
        quoted += "\\n";
        continue;
      }
      quoted += c;
    }
    lines += quoted + "\"\n";
  }
  testing::write_all_to(dir / "inputs.txt", lines);
  const std::string cmd = "node '" + (dir / "oracle.js").string() + "' '" + (dir / "inputs.txt").string() + "'";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ASSERT_EQ(::pclose(pipe), 0);
  std::vector<std::string> expected;
  for (std::size_t start = 0; start < out.size();) {
    const std::size_t nl = out.find('\n', start);
    expected.push_back(out.substr(start, nl - start));
    start = nl + 1;
  }
  ASSERT_EQ(expected.size(), inputs.size()) << out;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    auto ours = canonicalize_json(inputs[i]);
    ASSERT_TRUE(ours.has_value()) << inputs[i] << ": " << ours.error().display();
    EXPECT_EQ(*ours, expected[i]) << inputs[i];
  }
}

TEST(CanonicalJson, RefusesWhatHasNoCanonicalForm) {
  for (const std::string text : {"{\"a\":1} x", "9007199254740992", "[-9007199254740992]", "{\"a\":1,\"a\":2}", ""}) {
    auto got = canonicalize_json(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().kind, Kind::Canonicalization) << text;
  }
}

TEST(DuplicateScan, FindsRepeatedNamesAndMalformedText) {
  struct Row {
    std::string text;
    Kind kind;
    std::string message;   // empty: accepted
  };
  const std::vector<Row> rows = {
      {R"({"a":1,"b":{"a":2},"c":[{"a":3}]})", Kind::Canonicalization, ""},
      {R"({"a":1,"\u0061":2})", Kind::DuplicateMember, "duplicate JSON member name: a"},
      {R"({"x":[{"k":1,"k":2}]})", Kind::DuplicateMember, "duplicate JSON member name: k"},
      {R"({"a":1} trailing)", Kind::Canonicalization, ""},
      {R"({"a" 1})", Kind::Canonicalization, "canonicalization error: expected ':' after object key"},
      {R"({1:2})", Kind::Canonicalization, "canonicalization error: expected string key in object"},
      {R"({"a":1 "b":2})", Kind::Canonicalization, "canonicalization error: expected ',' or '}' in object"},
      {R"([1 2])", Kind::Canonicalization, "canonicalization error: expected ',' or ']' in array"},
      {R"({"a":"x)", Kind::Canonicalization, "canonicalization error: unterminated string"},
      {"{\"a\":\"x\\", Kind::Canonicalization, "canonicalization error: unterminated escape"},
      {"{\"a\":\"\x01\"}", Kind::Canonicalization, "canonicalization error: unescaped control character in string"},
      {"{\"a\":\"\xff\"}", Kind::Canonicalization, "canonicalization error: invalid UTF-8 string"},
      {R"({"a":"\q"})", Kind::Canonicalization, "canonicalization error: invalid JSON string: "},
      {"@", Kind::Canonicalization, "canonicalization error: invalid JSON value"},
      {"", Kind::Canonicalization, "canonicalization error: invalid JSON value"},
  };
  for (const auto& row : rows) {
    auto got = reject_duplicate_members(row.text);
    if (row.message.empty()) {
      EXPECT_TRUE(got.has_value()) << row.text << ": " << got.error().display();
      continue;
    }
    ASSERT_FALSE(got.has_value()) << row.text;
    EXPECT_EQ(got.error().kind, row.kind) << row.text;
    EXPECT_TRUE(got.error().display().starts_with(row.message)) << row.text << ": " << got.error().display();
  }
}

}  // namespace
}  // namespace ow::updater
