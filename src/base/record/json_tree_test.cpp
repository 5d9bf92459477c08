#include "base/record/json_tree.hpp"

#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/record/json_writer.hpp"
#include "base/test_peers.hpp"

namespace ow::rl {
namespace {

JsonTree parse_ok(std::string_view text) {
  auto r = parse_json_text(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().display());
  if (!r) return tree_from_dom(boost::json::value());
  return std::move(*r);
}

std::string compact(JsonNode n) {
  std::string out;
  JsonWriter w(out);
  serialize_node(n, w);
  return out;
}

TEST(JsonTreeNumbers, ClassifiedLikeSerdeJson) {
  struct Row {
    const char* text;
    NodeKind kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };
  const Row rows[] = {
      {"0", NodeKind::u64, 0},
      {"7", NodeKind::u64, 7},
      {"18446744073709551615", NodeKind::u64, std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", NodeKind::f64, 0, 0, 18446744073709551616.0},
      {"-1", NodeKind::i64, 0, -1},
      {"-9223372036854775808", NodeKind::i64, 0, std::numeric_limits<std::int64_t>::min()},
      {"-9223372036854775809", NodeKind::f64, 0, 0, -9223372036854775809.0},
      {"-0", NodeKind::f64, 0, 0, -0.0},
      {"1.0", NodeKind::f64, 0, 0, 1.0},
      {"1e2", NodeKind::f64, 0, 0, 100.0},
      {"1E+2", NodeKind::f64, 0, 0, 100.0},
      {"-2.5e-3", NodeKind::f64, 0, 0, -0.0025},
      {"0.1", NodeKind::f64, 0, 0, 0.1},
      {"2.2250738585072011e-308", NodeKind::f64, 0, 0, 2.2250738585072011e-308},
      {"9007199254740993", NodeKind::u64, 9007199254740993u},
      {"9007199254740993.0", NodeKind::f64, 0, 0, 9007199254740992.0},
      {"123456789012345678901234567890", NodeKind::f64, 0, 0, 1.2345678901234568e29},
      {"1e-400", NodeKind::f64, 0, 0, 0.0},
      {"-1e-400", NodeKind::f64, 0, 0, -0.0},
      {"0e99999999999", NodeKind::f64, 0, 0, 0.0},
      {"1e-99999999999", NodeKind::f64, 0, 0, 0.0},
  };
  for (const auto& row : rows) {
    JsonTree t = parse_ok(row.text);
    JsonNode n = t.root();
    ASSERT_EQ(n.kind(), row.kind) << row.text;
    if (row.kind == NodeKind::u64) {
      EXPECT_EQ(n.as_u64(), row.u) << row.text;
    } else if (row.kind == NodeKind::i64) {
      EXPECT_EQ(n.as_i64(), row.i) << row.text;
    } else {
      EXPECT_EQ(n.as_f64(), row.f) << row.text;
      EXPECT_EQ(std::signbit(n.as_f64()), std::signbit(row.f)) << row.text;
    }
  }
}

struct ErrorRow {
  std::string text;
  std::string message;
  std::uint32_t line;
  std::uint32_t column;
};

TEST(JsonTreeSyntax, ErrorsCarrySerdeTextsAndPositions) {
  const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  const ErrorRow rows[] = {
      {"", "EOF while parsing a value", 1, 0},
      {"   ", "EOF while parsing a value", 1, 3},
      {"[", "EOF while parsing a list", 1, 1},
      {"[1,", "EOF while parsing a value", 1, 3},
      {"[1,]", "trailing comma", 1, 4},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {"[1}", "expected `,` or `]`", 1, 3},
      {"[,1]", "expected value", 1, 2},
      {"{", "EOF while parsing an object", 1, 1},
      {R"({"a")", "EOF while parsing an object", 1, 4},
      {R"({"a" 1})", "expected `:`", 1, 6},
      {R"({"a":)", "EOF while parsing a value", 1, 5},
      {R"({"a":1,})", "trailing comma", 1, 8},
      {R"({"a":1 "b":2})", "expected `,` or `}`", 1, 8},
      {"{1:2}", "key must be a string", 1, 2},
      {R"({"a":1,2})", "key must be a string", 1, 8},
      {"nul", "EOF while parsing a value", 1, 3},
      {"nulx", "expected ident", 1, 4},
      {"tru e", "expected ident", 1, 4},
      {"x", "expected value", 1, 1},
      {"+1", "expected value", 1, 1},
      {".5", "expected value", 1, 1},
      {"01", "invalid number", 1, 2},
      {"-", "EOF while parsing a value", 1, 1},
      {"-x", "invalid number", 1, 2},
      {"1.", "EOF while parsing a value", 1, 2},
      {"1.x", "invalid number", 1, 3},
      {"1e", "EOF while parsing a value", 1, 2},
      {"1e+", "EOF while parsing a value", 1, 3},
      {"1ex", "invalid number", 1, 3},
      {"1e400", "number out of range", 1, 5},
      {"-1e400", "number out of range", 1, 6},
      {"[1e99999999999]", "number out of range", 1, 13},
      {"1" + std::string(400, '0'), "number out of range", 1, 401},
      {"\"abc", "EOF while parsing a string", 1, 4},
      {R"("\x")", "invalid escape", 1, 3},
      {R"("\u12")", "EOF while parsing a string", 1, 6},
      {R"("\u12zz")", "invalid escape", 1, 7},
      {R"("\udc00")", "lone leading surrogate in hex escape", 1, 7},
      {R"("\ud800")", "unexpected end of hex escape", 1, 8},
      {R"("\ud800\n")", "unexpected end of hex escape", 1, 9},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape", 1, 13},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 2, 0},
      {"\"\xff\"", "invalid unicode code point", 1, 3},
      {"{\"k\xc3\":1}", "invalid unicode code point", 1, 5},
      {"\"\xed\xa0\x80\"", "invalid unicode code point", 1, 5},
      {"\xef\xbb\xbf{}", "expected value", 1, 1},
      {"1 2", "trailing characters", 1, 3},
      {"[1]x", "trailing characters", 1, 4},
      {"[\n  1,\n  x\n]", "expected value", 3, 3},
      {"{\n\"a\": [1,\n  2,]}", "trailing comma", 3, 5},
      {std::string(128, '['), "recursion limit exceeded", 1, 128},
      {"{\"a\":" + std::string(127, '['), "recursion limit exceeded", 1, 132},
      {deep_ok + " x", "trailing characters", 1, 256},
  };
  for (const auto& row : rows) {
    auto r = parse_json_text(row.text);
    ASSERT_FALSE(r.has_value()) << testing::PrintToString(row.text);
    const JsonSyntaxError& e = r.error();
    EXPECT_EQ(e.message, row.message) << testing::PrintToString(row.text);
    EXPECT_EQ(e.pos, (SourcePos{row.line, row.column})) << testing::PrintToString(row.text) << " got "
                                                       << e.display();
    bool eof = row.message.starts_with("EOF");
    EXPECT_EQ(e.cls, eof ? JsonSyntaxError::Class::eof : JsonSyntaxError::Class::syntax) << row.text;
  }
  EXPECT_TRUE(parse_json_text(deep_ok).has_value());
}

TEST(JsonTreeSyntax, DisplayAppendsPosition) {
  auto r = parse_json_text("[1,]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "trailing comma at line 1 column 4");
}

TEST(JsonTreeStrings, EscapesAreDecoded) {
  const std::pair<const char*, std::string> rows[] = {
      {R"("plain")", "plain"},
      {R"("")", ""},
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u0000x")", std::string("\0x", 2)},
      {R"("\u00e9\u20AC")", "é€"},
      {R"("\ud83d\ude00!")", "😀!"},
      {"\"é€😀\x7f\"", "é€😀\x7f"},
  };
  for (const auto& [text, want] : rows) {
    JsonTree t = parse_ok(text);
    ASSERT_EQ(t.root().kind(), NodeKind::string) << text;
    EXPECT_EQ(t.root().as_string(), want) << text;
  }
}

TEST(JsonTreeObjects, DuplicatesAreKeptInOrder) {
  JsonTree t = parse_ok(R"({"a":1,"b":2,"a":3,"a\u0000":4})");
  JsonNode o = t.root();
  ASSERT_EQ(o.kind(), NodeKind::object);
  ASSERT_EQ(o.size(), 4u);
  EXPECT_EQ(o.key(0), "a");
  EXPECT_EQ(o.key(1), "b");
  EXPECT_EQ(o.key(2), "a");
  EXPECT_EQ(o.key(3), std::string_view("a\0", 2));
  EXPECT_EQ(o.value(0).as_u64(), 1u);
  EXPECT_EQ(o.value(2).as_u64(), 3u);
  EXPECT_EQ(compact(o), R"({"a":1,"b":2,"a":3,"a\u0000":4})");
}

TEST(JsonTreeSource, OffsetsAndRawText) {
  const std::string text = " \n{\"a\" : [1, 2.5e1 ,\"x\\n\", {}],\n \"bb\":null } \t";
  JsonTree t = parse_ok(text);
  JsonNode root = t.root();
  EXPECT_TRUE(root.has_source());
  EXPECT_EQ(root.source_text(), "{\"a\" : [1, 2.5e1 ,\"x\\n\", {}],\n \"bb\":null }");
  EXPECT_EQ(root.begin_offset(), 2u);
  EXPECT_EQ(root.begin_position(), (SourcePos{2, 1}));
  EXPECT_EQ(root.end_position(), (SourcePos{3, 12}));

  JsonNode arr = root.value(0);
  EXPECT_EQ(arr.source_text(), "[1, 2.5e1 ,\"x\\n\", {}]");
  EXPECT_EQ(arr.element(1).source_text(), "2.5e1");
  EXPECT_EQ(arr.element(1).as_f64(), 25.0);
  EXPECT_EQ(arr.element(2).source_text(), "\"x\\n\"");
  EXPECT_EQ(arr.element(2).as_string(), "x\n");
  EXPECT_EQ(arr.element(3).source_text(), "{}");
  EXPECT_EQ(root.key_node(0).source_text(), "\"a\"");
  EXPECT_EQ(root.key_node(1).begin_position(), (SourcePos{3, 2}));
  EXPECT_EQ(root.value(1).source_text(), "null");
  // serde_json reports a value's type error just after it: "null" ends in column 10.
  EXPECT_EQ(root.value(1).end_position(), (SourcePos{3, 10}));
  EXPECT_EQ(t.source(), text);
  EXPECT_EQ(arr.before_position(), (SourcePos{2, 7}));
  EXPECT_EQ(root.after_key_position(0), (SourcePos{2, 5}));
  EXPECT_EQ(root.after_key_position(1), (SourcePos{3, 5}));
}

TEST(JsonTreeSource, NodesOutliveTheInputAndTreeMoves) {
  std::string text = R"({"k":["v"]})";
  auto r = parse_json_text(text);
  ASSERT_TRUE(r);
  JsonNode n = r->root().value(0).element(0);
  text.assign(text.size(), 'x');
  JsonTree moved = std::move(*r);
  EXPECT_EQ(n.as_string(), "v");
  EXPECT_EQ(moved.root().source_text(), R"({"k":["v"]})");
}

// A thread reuses the storage of a tree nothing holds for its next parse: a tree still held,
// or released on another thread, keeps what it read, and a reused one shows nothing of the last.
TEST(JsonTreeSource, TreesParsedOneAfterAnotherKeepTheirOwnText) {
  struct Row {
    std::string text;
    bool hold;   // kept while the next rows parse
  };
  const std::vector<Row> rows = {
      {R"({"a":"\u00e9scaped \"x\"","n":[1,2,3]})", false},
      {R"(["short"])", true},
      {"{\"big\":\"" + std::string(300000, 'b') + "\"}", false},   // too large to keep
      {R"({"k":{"deep":["\n",null,true,-1.5]}})", false},
      {R"("plain")", true},
      {R"({"a":"\u00e9scaped \"x\"","n":[1,2,3]})", false},
  };
  std::vector<std::pair<JsonTree, std::string>> held;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text.substr(0, 40));
    JsonTree tree = parse_ok(r.text);
    EXPECT_EQ(tree.source(), r.text);
    EXPECT_EQ(compact(tree.root()), compact(tree_from_dom(boost::json::parse(r.text)).root()));
    if (r.hold) held.emplace_back(std::move(tree), r.text);
  }
  std::thread([&held] { held.pop_back(); }).join();   // released on a thread that ends
  for (const auto& [tree, text] : held) EXPECT_EQ(compact(tree.root()), compact(parse_ok(text).root()));
  EXPECT_EQ(compact(parse_ok("[0]").root()), "[0]");
}

TEST(JsonTreeDom, DomKeepsOrderAndLastDuplicateAtFirstPosition) {
  JsonTree t = parse_ok(R"({"a":1,"b":-0,"a":2,"c":1.0,"d":0.1,"e":1e20,"f":-5,"g":[{}]})");
  boost::json::value v = dom_from_node(t.root());
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.get_object().size(), 7u);
  EXPECT_TRUE(v.at("a").is_uint64());
  EXPECT_TRUE(v.at("f").is_int64());
  std::string out;
  JsonWriter w(out);
  serialize_dom(v, w);
  EXPECT_EQ(out, R"({"a":2,"b":-0.0,"c":1.0,"d":0.1,"e":1e20,"f":-5,"g":[{}]})");
}

TEST(JsonTreeDom, TreeFromDomHasNoSource) {
  boost::json::value v = boost::json::parse(R"({"n":5,"m":-5,"u":18446744073709551615,"x":[true,null,"s"],"o":{}})");
  JsonTree t = tree_from_dom(v);
  JsonNode root = t.root();
  EXPECT_FALSE(root.has_source());
  EXPECT_EQ(root.source_text(), "");
  EXPECT_EQ(root.begin_position(), SourcePos{});
  ASSERT_EQ(root.size(), 5u);
  EXPECT_EQ(root.value(0).kind(), NodeKind::u64);   // Boost stores 5 as int64
  EXPECT_EQ(root.value(1).kind(), NodeKind::i64);
  EXPECT_EQ(root.value(2).kind(), NodeKind::u64);
  EXPECT_EQ(root.value(3).element(2).as_string(), "s");
  EXPECT_EQ(compact(root), R"({"n":5,"m":-5,"u":18446744073709551615,"x":[true,null,"s"],"o":{}})");
  EXPECT_EQ(dom_from_node(root), v);
}

TEST(JsonTreeDom, TreeWithoutSourceKeepsRepeatedKeys) {
  auto parsed = parse_json_text(R"({"a":"x\ty","a":[1]})");
  ASSERT_TRUE(parsed);
  const JsonTree value = tree_without_source(*parsed);
  const JsonNode root = value.root();
  EXPECT_FALSE(root.has_source());
  EXPECT_TRUE(root.source_text().empty());
  ASSERT_EQ(root.size(), 2u);
  EXPECT_EQ(root.key(0), "a");
  EXPECT_EQ(root.value(0).as_string(), "x\ty");
  EXPECT_EQ(root.key(1), "a");
  EXPECT_EQ(root.value(1).element(0).as_u64(), 1u);
}

TEST(JsonTreeRoundTrip, TextTreeDomTreeText) {
  const char* rows[] = {
      "null",
      "[]",
      "{}",
      R"([1,-1,1.5,-0.0,1e-7,"\u0001\"",{"a":{"b":[[],{}]}}])",
      R"({"z":1,"y":{"x":[true,false,null]},"w":"é"})",
  };
  for (const char* text : rows) {
    JsonTree t = parse_ok(text);
    EXPECT_EQ(compact(t.root()), text);
    JsonTree back = tree_from_dom(dom_from_node(t.root()));
    EXPECT_EQ(compact(back.root()), text);
  }
}

// Same value up to number representation: Boost keeps non-negative integers as int64 and may
// round the last bit of a double differently.
bool same_json(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_double() || b.is_double()) {
      double x = a.to_number<double>(), y = b.to_number<double>();
      return x == y || std::fabs(x - y) <= 1e-15 * std::fabs(x);
    }
    return a == b;
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &x = a.get_array(), &y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (!same_json(x[i], y[i])) return false;
    return true;
  }
  if (a.is_object()) {
    const auto &x = a.get_object(), &y = b.get_object();
    if (x.size() != y.size()) return false;
    auto yi = y.begin();
    for (const auto& m : x) {
      if (m.key() != yi->key() || !same_json(m.value(), yi->value())) return false;
      ++yi;
    }
    return true;
  }
  return a == b;
}

// Mutated documents: we and Boost.JSON must agree on what is valid, and on the value.
TEST(JsonTreeDifferential, AgreesWithBoostOnMutatedInput) {
  const std::string seed =
      R"({"id":12,"neg":-7,"f":[0.5,1000.25,0.025,123456.789],"s":"a\"b\\c\n\u20ac\ud83d\ude00 é",)"
      R"("o":{"t":true,"f":false,"n":null,"e":{},"a":[]},"big":18446744073709551615})";
  const std::string alphabet = "{}[],:\"\\   0123456789012345.eE+-tfnulrsa\x01\xc3\xa9\xff";
  std::uint64_t rng = 42;
  auto next = [&rng] {
    rng = rng * 6364136223846793005u + 1442695040888963407u;
    return rng >> 33;
  };
  int accepted = 0, refused = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = seed;
    for (int edits = next() % 4 == 0 ? 2 : 1; edits > 0; --edits) {
      std::size_t at = next() % (text.size() + 1);
      switch (next() % 3) {
        case 0: if (at < text.size()) text.erase(at, 1); break;
        case 1: text.insert(at, 1, alphabet[next() % alphabet.size()]); break;
        default: if (at < text.size()) text[at] = alphabet[next() % alphabet.size()]; break;
      }
    }
    // Known, intended differences: -0 and out-of-range numbers, duplicate keys.
    bool exponent = false;
    for (std::size_t i = 1; i < text.size(); ++i)
      if ((text[i] == 'e' || text[i] == 'E') && (std::isdigit(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '.'))
        exponent = true;
    if (exponent || text.find("-0") != std::string::npos) continue;
    auto ours = parse_json_text(text);
    boost::system::error_code ec;
    boost::json::value theirs = boost::json::parse(text, ec);
    ASSERT_EQ(ours.has_value(), !ec) << testing::PrintToString(text) << " "
                                     << (ours ? std::string("accepted") : ours.error().display());
    if (ours) {
      ++accepted;
      if (theirs.is_object() && theirs.get_object().size() != ours->root().size()) continue;   // duplicates
      EXPECT_TRUE(same_json(dom_from_node(ours->root()), theirs)) << testing::PrintToString(text);
    } else {
      ++refused;
    }
  }
  std::cout << "differential: " << accepted << " accepted, " << refused << " refused\n";
  EXPECT_GT(accepted, 1000);
  EXPECT_GT(refused, 1000);
}

// The outside suite: y_ files must parse, n_ files must be refused, i_ files may go either way.
TEST(JsonTestSuite, ParsingCorpus) {
  const std::filesystem::path dir = base::shared_testdata_dir() / "JSONTestSuite/test_parsing";
  OW_SKIP_WITHOUT_PEER(std::filesystem::is_directory(dir), "JSONTestSuite at " << dir);
  int y_ok = 0, y_total = 0, n_ok = 0, n_total = 0, i_accepted = 0, i_rejected = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    const std::string text = buf.str();
    auto r = parse_json_text(text);
    if (name.starts_with("y_")) {
      ++y_total;
      if (r) ++y_ok;
      else ADD_FAILURE() << name << " refused: " << r.error().display();
    } else if (name.starts_with("n_")) {
      ++n_total;
      if (!r) ++n_ok;
      else ADD_FAILURE() << name << " accepted";
    } else if (name.starts_with("i_")) {
      (r ? i_accepted : i_rejected)++;
    }
  }
  std::cout << "JSONTestSuite: y " << y_ok << "/" << y_total << " accepted, n " << n_ok << "/" << n_total
            << " refused, i " << i_accepted << " accepted and " << i_rejected << " refused\n";
  EXPECT_GT(y_total, 0);
  EXPECT_GT(n_total, 0);
}

}  // namespace
}  // namespace ow::rl
