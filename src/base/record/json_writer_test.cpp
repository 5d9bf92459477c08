#include "base/record/json_writer.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace ow::rl {
namespace {

std::string f64_text(double v) {
  std::string out;
  append_f64(out, v);
  return out;
}

std::string f32_text(float v) {
  std::string out;
  append_f32(out, v);
  return out;
}

TEST(JsonWriterNumbers, F64UsesRyuLayout) {
  const std::pair<double, const char*> rows[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {-1.5, "-1.5"},
      {100.0, "100.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {12.34, "12.34"},
      {12340000000.0, "12340000000.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e20, "1e20"},
      {1.234e33, "1.234e33"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {1234567890123456.7, "1234567890123456.8"},
      {0.001234, "0.001234"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {2.5e-5, "0.000025"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& [v, want] : rows) EXPECT_EQ(f64_text(v), want) << want;
}

TEST(JsonWriterNumbers, F32UsesItsOwnThresholds) {
  const std::pair<float, const char*> rows[] = {
      {0.1f, "0.1"},
      {1.0f, "1.0"},
      {-0.0f, "-0.0"},
      {0.85f, "0.85"},
      {16777216.0f, "16777216.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {std::numeric_limits<float>::max(), "3.4028235e38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& [v, want] : rows) EXPECT_EQ(f32_text(v), want) << want;
}

TEST(JsonWriterNumbers, IntegersKeepTheirWidth) {
  std::string out;
  JsonWriter w(out);
  w.begin_seq(6);
  w.i64(std::numeric_limits<std::int64_t>::min());
  w.u64(std::numeric_limits<std::uint64_t>::max());
  w.i32(-1);
  w.u8(255);
  w.u16(65535);
  w.u32(4294967295u);
  w.end_seq();
  EXPECT_EQ(out, "[-9223372036854775808,18446744073709551615,-1,255,65535,4294967295]");
}

TEST(JsonWriterStrings, EscapesLikeSerdeJson) {
  const std::pair<std::string, std::string> rows[] = {
      {"plain", R"("plain")"},
      {"\"\\", R"("\"\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f/<>&'", "\"\x7f/<>&'\""},
      {"é€😀", "\"é€😀\""},
      {"", R"("")"},
  };
  for (const auto& [in, want] : rows) {
    std::string out;
    append_json_string(out, in);
    EXPECT_EQ(out, want);
  }
}

// Each special byte at every position of strings up to 20 bytes, against a plain byte loop.
TEST(JsonWriterStrings, EscapesAtEveryPosition) {
  auto reference = [](std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c < 0x20) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += c == '\b' ? "\\b" : c == '\f' ? "\\f" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : buf;
      } else {
        out += static_cast<char>(c);
      }
    }
    return out + "\"";
  };
  for (char special : {'"', '\\', '\n', '\x01', '\x1f', '\0'}) {
    for (std::size_t len = 1; len <= 20; ++len) {
      for (std::size_t at = 0; at < len; ++at) {
        std::string s(len, 'x');
        s[at] = special;
        if (len > 3) s[len - 1] = '\xa9';
        std::string out;
        append_json_string(out, s);
        ASSERT_EQ(out, reference(s)) << testing::PrintToString(s);
      }
    }
  }
}

TEST(JsonWriterStrings, Utf8CheckOnRequest) {
  std::string out;
  JsonWriter lax(out);
  lax.str("\xff");
  EXPECT_EQ(out, "\"\xff\"");

  std::string out2;
  JsonWriter strict(out2);
  strict.check_utf8(true, "path contains invalid UTF-8 characters");
  strict.str("ok é");
  try {
    strict.str("bad \xc3");
    FAIL() << "expected WriteError";
  } catch (const WriteError& e) {
    EXPECT_STREQ(e.what(), "path contains invalid UTF-8 characters");
  }
}

TEST(Utf8, StrictValidation) {
  const std::pair<std::string_view, bool> rows[] = {
      {"", true},           {"abc", true},           {"\xc3\xa9", true},        {"\xf0\x9f\x98\x80", true},
      {"\xef\xbf\xbf", true}, {"\xc0\xaf", false},    {"\xe0\x80\xaf", false},   {"\xed\xa0\x80", false},
      {"\xf4\x90\x80\x80", false}, {"\xc3", false},   {"\x80", false},           {"\xf8\x88\x80\x80\x80", false},
  };
  for (const auto& [in, ok] : rows) EXPECT_EQ(is_valid_utf8(in), ok) << testing::PrintToString(std::string(in));
}

// Writes {"a":[1,{"b":[]},{}],"c":{"d":null},"e":"x"} through the events a record would use.
void write_sample(Serializer& w) {
  w.begin_struct("S", 3);
  w.field("a");
  w.begin_seq(3);
  w.u32(1);
  w.begin_map(1);
  w.str("b");
  w.begin_seq(0);
  w.end_seq();
  w.end_map();
  w.begin_map(0);
  w.end_map();
  w.end_seq();
  w.field("c");
  w.begin_struct("T", 1);
  w.field("d");
  w.none();
  w.end_struct();
  w.field("e");
  w.some();
  w.str("x");
  w.end_struct();
}

TEST(JsonWriterLayout, CompactAndPretty) {
  std::string compact;
  JsonWriter c(compact);
  write_sample(c);
  EXPECT_TRUE(c.complete());
  EXPECT_EQ(compact, R"({"a":[1,{"b":[]},{}],"c":{"d":null},"e":"x"})");

  std::string pretty;
  JsonWriter p(pretty, JsonWriter::Style::pretty);
  write_sample(p);
  EXPECT_EQ(pretty,
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"b\": []\n"
            "    },\n"
            "    {}\n"
            "  ],\n"
            "  \"c\": {\n"
            "    \"d\": null\n"
            "  },\n"
            "  \"e\": \"x\"\n"
            "}");
}

// Externally tagged shapes inside a list: unit, newtype (scalar and list), struct and empty struct.
void write_variants(Serializer& w) {
  w.begin_seq(5);
  w.unit_variant("E", 0, "A");
  w.newtype_variant("E", 1, "N");
  w.u32(5);
  w.newtype_variant("E", 1, "N");
  w.begin_seq(1);
  w.boolean(true);
  w.end_seq();
  w.begin_struct_variant("E", 2, "S", 2);
  w.field("x");
  w.i32(1);
  w.field("y");
  w.newtype_variant("F", 0, "Inner");
  w.unit();
  w.end_struct();
  w.begin_struct_variant("E", 3, "Empty", 0);
  w.end_struct();
  w.end_seq();
}

TEST(JsonWriterLayout, ExternallyTaggedVariants) {
  std::string compact;
  JsonWriter c(compact);
  write_variants(c);
  EXPECT_TRUE(c.complete());
  EXPECT_EQ(compact, R"(["A",{"N":5},{"N":[true]},{"S":{"x":1,"y":{"Inner":null}}},{"Empty":{}}])");

  std::string pretty;
  JsonWriter p(pretty, JsonWriter::Style::pretty);
  write_variants(p);
  EXPECT_EQ(pretty,
            "[\n"
            "  \"A\",\n"
            "  {\n"
            "    \"N\": 5\n"
            "  },\n"
            "  {\n"
            "    \"N\": [\n"
            "      true\n"
            "    ]\n"
            "  },\n"
            "  {\n"
            "    \"S\": {\n"
            "      \"x\": 1,\n"
            "      \"y\": {\n"
            "        \"Inner\": null\n"
            "      }\n"
            "    }\n"
            "  },\n"
            "  {\n"
            "    \"Empty\": {}\n"
            "  }\n"
            "]");
}

TEST(JsonWriterLayout, TopLevelNewtypeVariantPretty) {
  std::string pretty;
  JsonWriter p(pretty, JsonWriter::Style::pretty);
  p.newtype_variant("E", 0, "V");
  p.str("x");
  EXPECT_EQ(pretty, "{\n  \"V\": \"x\"\n}");
}

TEST(JsonWriterLayout, MapKeysIntegersAreQuoted) {
  std::string out;
  JsonWriter w(out);
  w.begin_map(3);
  w.u32(1);
  w.str("a");
  w.i64(-2);
  w.f64(0.5);
  w.unit_variant("K", 0, "k");
  w.raw_json(R"({"raw" : [1, 2]})");
  w.end_map();
  EXPECT_EQ(out, R"({"1":"a","-2":0.5,"k":{"raw" : [1, 2]}})");
}

TEST(JsonWriterLayout, MisuseIsRefused) {
  struct Case {
    const char* name;
    void (*events)(JsonWriter&);
  };
  const Case cases[] = {
      {"field outside struct", [](JsonWriter& w) { w.field("x"); }},
      {"value without field", [](JsonWriter& w) { w.begin_struct("S", 1); w.u32(1); }},
      {"boolean map key", [](JsonWriter& w) { w.begin_map(1); w.boolean(true); }},
      {"wrong close", [](JsonWriter& w) { w.begin_seq(0); w.end_map(); }},
      {"dangling key", [](JsonWriter& w) { w.begin_map(1); w.str("k"); w.end_map(); }},
  };
  for (const auto& c : cases) {
    std::string out;
    JsonWriter w(out);
    EXPECT_THROW(c.events(w), WriteError) << c.name;
  }
}

TEST(JsonWriterDom, SerializesBoostValueInOrder) {
  boost::json::value v = boost::json::parse(R"({"z":[1,-2,1.0,0.1,1e20,null,true],"a":{"k":"v\n"}})");
  for (auto style : {JsonWriter::Style::compact, JsonWriter::Style::pretty}) {
    std::string out;
    JsonWriter w(out, style);
    serialize_dom(v, w);
    if (style == JsonWriter::Style::compact)
      EXPECT_EQ(out, R"({"z":[1,-2,1.0,0.1,1e20,null,true],"a":{"k":"v\n"}})");
    else
      EXPECT_EQ(boost::json::parse(out), v);
  }
}

TEST(JsonWriterDom, SortedKeyOrderSortsEveryObjectByKeyBytes) {
  boost::json::value v = boost::json::parse(R"({"b":{"y":1,"x":[{"d":0,"c":0}]},"a":2,"B":3})");
  std::string out;
  JsonWriter w(out);
  serialize_dom(v, w, KeyOrder::sorted);
  EXPECT_EQ(out, R"({"B":3,"a":2,"b":{"x":[{"c":0,"d":0}],"y":1}})");
}

}  // namespace
}  // namespace ow::rl
