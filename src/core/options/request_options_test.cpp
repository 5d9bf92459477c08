#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "base/record/schema.hpp"
#include "core/options/request_option_assignments.hpp"
#include "core/options/request_option_declaration.hpp"
#include "core/options/request_option_values.hpp"
#include "core/options/text_quote.hpp"

namespace ow::core {
namespace {

RequestOptionKey key(std::string_view k) { return *RequestOptionKey::from_str(k); }
BoundedRequestOptionString bounded(std::string s) { return *BoundedRequestOptionString::make(std::move(s)); }

TEST(RequestOptionKey, Grammar) {
  for (std::string_view ok : {"a", "x1", "service_tier", "a1_b2_c3"}) EXPECT_TRUE(is_request_option_key(ok)) << ok;
  for (std::string_view bad : {"", "_a", "a_", "a__b", "Service", "1a", "a-b", "a b", "\xc3\xa9"})
    EXPECT_FALSE(is_request_option_key(bad)) << bad;
  EXPECT_TRUE(RequestOptionKey::make(std::string(10000, 'a')));
}

TEST(RequestOptionKey, ErrorTextShortensAndQuotes) {
  EXPECT_EQ(RequestOptionKey::make("Service-Tier").error().display(), "invalid request option key \"Service-Tier\"");
  std::string long_text(200, 'X');
  EXPECT_EQ(RequestOptionKey::make(long_text).error().display(),
            "invalid request option key \"" + std::string(125, 'X') + "...\"");
  std::string exact(125, 'X');
  EXPECT_EQ(RequestOptionKey::make(exact).error().display(), "invalid request option key \"" + exact + "\"");
  EXPECT_EQ(RequestOptionKey::make("a\"b\n").error().display(), "invalid request option key \"a\\\"b\\n\"");
}

TEST(BoundedRequestOptionString, CountsBytes) {
  EXPECT_TRUE(BoundedRequestOptionString::make(std::string(512, 'a')));
  EXPECT_EQ(BoundedRequestOptionString::make(std::string(513, 'a')).error().display(),
            "request option string exceeds 512 UTF-8 bytes (got 513)");
  std::string two_byte;
  for (int i = 0; i < 300; ++i) two_byte += "\xc3\xa9";
  EXPECT_EQ(BoundedRequestOptionString::make(two_byte).error().actual, 600u);
  EXPECT_TRUE(BoundedRequestOptionString::make(""));
}

TEST(RequestOptionValue, Reading) {
  EXPECT_EQ(rl::from_json<RequestOptionValue>(R"("fast")"), RequestOptionValue::open(bounded("fast")));
  EXPECT_EQ(rl::from_json<RequestOptionValue>("true"), RequestOptionValue::boolean(true));
  EXPECT_EQ(rl::from_json<RequestOptionValue>(R"("true")"), RequestOptionValue::open(bounded("true")));
  for (std::string bad : {std::string("1"), std::string("null"), std::string("[]"), "\"" + std::string(513, 'a') + "\""}) {
    auto r = rl::try_from_json<RequestOptionValue>(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "data did not match any variant of untagged enum Wire") << bad;
  }
}

TEST(RequestOptionValue, EnumAndOpenWriteAlikeButDiffer) {
  auto e = RequestOptionValue::enum_value(bounded("x"));
  auto o = RequestOptionValue::open(bounded("x"));
  EXPECT_EQ(rl::to_json(e), rl::to_json(o));
  EXPECT_NE(e, o);
  EXPECT_EQ(rl::from_json<RequestOptionValue>(rl::to_json(e)), o);
}

TEST(BoundedRawProviderValueMap, InsertBound) {
  BoundedRawProviderValueMap m;
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(m.insert(bounded("k" + std::to_string(100 + i)), bounded("v")));
  auto replaced = m.insert(bounded("k100"), bounded("w"));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(*replaced, bounded("v"));
  EXPECT_FALSE(m.insert(bounded("k999"), bounded("v")));
  EXPECT_EQ(m.len(), 32u);
  EXPECT_TRUE(m.insert(bounded("Service-Tier"), bounded("x")) == std::unexpected(BoundedRawProviderValueMap::Full{}));
}

TEST(BoundedRawProviderValueMap, Reading) {
  auto read = [](const std::string& text) { return rl::try_from_json<BoundedRawProviderValueMap>(text); };
  auto ok = read(R"({"x.y":"1","Service-Tier":"priority"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(rl::to_json(*ok), R"({"Service-Tier":"priority","x.y":"1"})");

  std::string full = "{";
  for (int i = 0; i < 33; ++i) full += (i ? "," : "") + ("\"k" + std::to_string(100 + i) + "\":\"v\"");
  EXPECT_EQ(read(full + "}").error().message, "raw provider value map exceeds 32 entries");

  std::string dup = "{";
  for (int i = 0; i < 32; ++i) dup += (i ? "," : "") + ("\"k" + std::to_string(100 + i) + "\":\"v\"");
  EXPECT_EQ(read(dup + ",\"k100\":\"w\"}").error().message, "duplicate raw provider value key: k100");
  EXPECT_EQ(read("[]").error().message,
            "invalid type: sequence, expected an object containing at most 32 raw provider values");
}

struct ParseCase {
  std::string raw;
  std::optional<RequestOptionValue> value;
  std::string error;
};

TEST(RequestOptionDeclaration, ParseValue) {
  auto effort = RequestOptionDeclaration::make(key("effort"), RequestOptionValueKind::Enum);
  effort.add_accepted_value(bounded("low"));
  effort.add_accepted_value(bounded("high"));
  effort.add_value_alias(bounded("hi"), bounded("high"));
  effort.add_value_alias(bounded("max"), bounded("highest"));
  auto flag = RequestOptionDeclaration::make(key("flag"), RequestOptionValueKind::Boolean);

  const std::vector<ParseCase> enum_cases = {
      {"low", RequestOptionValue::enum_value(bounded("low")), ""},
      {"hi", RequestOptionValue::enum_value(bounded("high")), ""},
      {"High", std::nullopt, "invalid value BoundedRequestOptionString(\"High\") for request option effort"},
      {" low", std::nullopt, "invalid value BoundedRequestOptionString(\" low\") for request option effort"},
      {"", std::nullopt, "invalid value BoundedRequestOptionString(\"\") for request option effort"},
      {"max", std::nullopt, "invalid value BoundedRequestOptionString(\"highest\") for request option effort"},
      {std::string(513, 'a'), std::nullopt, "invalid value BoundedRequestOptionString(\"\") for request option effort"},
  };
  for (const auto& c : enum_cases) {
    auto r = effort.parse_value(c.raw);
    if (c.value) {
      ASSERT_TRUE(r) << c.raw;
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r) << c.raw;
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
  const std::vector<ParseCase> bool_cases = {
      {"true", RequestOptionValue::boolean(true), ""},
      {"false", RequestOptionValue::boolean(false), ""},
      {"True", std::nullopt, "invalid value BoundedRequestOptionString(\"True\") for request option flag"},
      {"1", std::nullopt, "invalid value BoundedRequestOptionString(\"1\") for request option flag"},
      {std::string(513, 'a'), std::nullopt, "invalid value BoundedRequestOptionString(\"\") for request option flag"},
  };
  for (const auto& c : bool_cases) {
    auto r = flag.parse_value(c.raw);
    ASSERT_EQ(r.has_value(), c.value.has_value()) << c.raw;
    if (r) EXPECT_EQ(*r, *c.value);
    else EXPECT_EQ(r.error().display(), c.error);
  }
  auto empty = RequestOptionDeclaration::make(key("e"), RequestOptionValueKind::Enum);
  empty.add_value_alias(bounded("a"), bounded("b"));
  EXPECT_FALSE(empty.parse_value("a"));
}

TEST(RequestOptionErrors, Texts) {
  EXPECT_EQ(UnknownOptionKey{std::string(130, 'k')}.display(), "unknown request option key: " + std::string(125, 'k') + "...");
  EXPECT_EQ((IncompatibleOptions{key("a"), key("b")}).display(), "incompatible request options: a and b");
  EXPECT_EQ((QuarantinedOption{key("q")}).display(), "request option is quarantined: q");
  EXPECT_EQ(InvalidOptionValue::make(key("k"), std::string(600, 'x')).value.as_str(), "");
}

TEST(RequestOptionDeclaration, Json) {
  auto d = RequestOptionDeclaration::make(key("effort"), RequestOptionValueKind::Enum);
  d.add_accepted_value(bounded("low"));
  d.add_value_alias(bounded("lo"), bounded("low"));
  d.key_aliases.push_back(key("reasoning"));
  d.incompatible_with.push_back(key("thinking"));
  std::string text = rl::to_json(d);
  EXPECT_EQ(text,
            R"({"key":"effort","value_kind":"enum","accepted_values":["low"],"key_aliases":["reasoning"],)"
            R"("value_aliases":{"lo":"low"},"quarantined":false,"incompatible_with":["thinking"]})");
  EXPECT_EQ(rl::from_json<RequestOptionDeclaration>(text), d);

  auto without = rl::try_from_json<RequestOptionDeclaration>(
      R"({"key":"a","value_kind":"enum","accepted_values":[],"key_aliases":[],"value_aliases":{},"incompatible_with":[]})");
  EXPECT_EQ(without.error().message, "missing field `quarantined`");
  auto extra = rl::try_from_json<RequestOptionDeclaration>(
      R"({"key":"a","value_kind":"boolean","accepted_values":[],"key_aliases":[],"value_aliases":{"x":"1","x":"2"},"quarantined":true,"incompatible_with":[],"more":1})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->value_aliases.at(bounded("x")), bounded("2"));
  auto capital = rl::try_from_json<RequestOptionDeclaration>(
      R"({"key":"a","value_kind":"Enum","accepted_values":[],"key_aliases":[],"value_aliases":{},"quarantined":true,"incompatible_with":[]})");
  EXPECT_EQ(capital.error().message, "unknown variant `Enum`, expected `boolean` or `enum`");
}

TEST(RequestOptionAssignmentMap, MergeInsertRemove) {
  RequestOptionAssignmentMap a;
  a.insert(key("a"), RequestOptionValue::boolean(true));
  a.insert(key("b"), RequestOptionValue::open(bounded("x")));
  RequestOptionAssignmentMap b;
  b.insert(key("b"), RequestOptionValue::open(bounded("y")));
  b.insert(key("c"), RequestOptionValue::boolean(false));
  auto merged = a;
  merged.merge(b);
  EXPECT_EQ(rl::to_json(merged), R"({"a":true,"b":"y","c":false})");
  auto same = a;
  same.merge(RequestOptionAssignmentMap{});
  EXPECT_EQ(same, a);
  RequestOptionAssignmentMap empty;
  empty.merge(b);
  EXPECT_EQ(empty, b);
  auto self = a;
  self.merge(self);
  EXPECT_EQ(self, a);

  auto previous = a.insert(key("a"), RequestOptionValue::boolean(false));
  EXPECT_EQ(previous, RequestOptionValue::boolean(true));
  EXPECT_EQ(a.len(), 2u);
  EXPECT_EQ(a.remove(key("zz")), std::nullopt);
  EXPECT_EQ(a.remove(key("b")), RequestOptionValue::open(bounded("x")));
}

TEST(RequestOptionAssignmentMap, Reading) {
  auto read = [](std::string_view t) { return rl::try_from_json<RequestOptionAssignmentMap>(t); };
  EXPECT_EQ(rl::to_json(*read(R"({"z":"1","a":true})")), R"({"a":true,"z":"1"})");
  EXPECT_EQ(read(R"({"a":"1","a":"1"})").error().message, "duplicate request option key: a");
  EXPECT_EQ(read(R"({"Service-Tier":"1"})").error().message, "invalid request option key \"Service-Tier\"");
  EXPECT_EQ(read(R"({"a":3})").error().message, "data did not match any variant of untagged enum Wire");
  EXPECT_EQ(read("[]").error().message, "invalid type: sequence, expected an object of unique request-option keys");
  EXPECT_EQ(rl::try_from_json<EffectiveRequestOptions>(R"({"a":"1","a":"2"})").error().message,
            "duplicate request option key: a");
  EXPECT_EQ(rl::try_from_json<NondefaultExplicitOptions>("1").error().message,
            "invalid type: integer `1`, expected an object of unique request-option keys");
  RequestOptionAssignmentMap e;
  e.insert(key("k"), RequestOptionValue::enum_value(bounded("x")));
  EXPECT_NE(*read(R"({"k":"x"})"), e);
}

TEST(RequestOptionSchemas, Components) {
  const rl::TypeOps* roots[] = {&rl::ops_of<EffectiveRequestOptions>(), &rl::ops_of<RequestOptionDeclaration>(),
                                &rl::ops_of<BoundedRawProviderValueMap>()};
  auto doc = rl::openapi_components(roots);
  const auto& s = doc.at("schemas").as_object();
  EXPECT_EQ(boost::json::serialize(s.at("EffectiveRequestOptions")),
            R"({"$ref":"#/components/schemas/RequestOptionAssignmentMap","description":"Effective request options after defaults and explicit values are resolved."})");
  EXPECT_EQ(s.at("RequestOptionKey").at("pattern"), "^[a-z][a-z0-9]*(?:_[a-z0-9]+)*$");
  EXPECT_TRUE(s.contains("RequestOptionValue"));
  EXPECT_TRUE(s.contains("RequestOptionValueKind"));
  EXPECT_EQ(s.at("RequestOptionValueKind").at("enum"), boost::json::parse(R"(["boolean","enum"])"));
  auto js = rl::json_schema_document(rl::ops_of<RequestOptionValue>());
  EXPECT_EQ(js.at("anyOf"), boost::json::parse(R"([{"type":"boolean"},{"type":"string","maxLength":512}])"));
}

TEST(TextQuote, NumbersAndQuotes) {
  EXPECT_EQ(display_number(1.0), "1");
  EXPECT_EQ(display_number(0.25), "0.25");
  EXPECT_EQ(display_number(1e-6), "0.000001");
  EXPECT_EQ(display_number(1.5e20), "150000000000000000000");
  EXPECT_EQ(display_number(-2.5), "-2.5");
  EXPECT_EQ(debug_quote("it's \"x\"\t\\"), R"("it's \"x\"\t\\")");
  EXPECT_EQ(debug_quote(std::string("\0\x01", 2)), R"("\0\u{1}")");
  EXPECT_EQ(debug_quote("a\xc2\xa0" "b\xc3\xa9"), "\"a\\u{a0}b\xc3\xa9\"");
  EXPECT_EQ(debug_quote("\xcc\x81x\xcc\x81"), "\"\\u{301}x\xcc\x81\"");
}

}  // namespace
}  // namespace ow::core
