// What a caller gets from api.hpp alone (no meta.hpp, no define.hpp): reading and writing
// generic JSON values, scalars and declared records that hold them.
#include "base/record/api.hpp"

#include <gtest/gtest.h>

#include "base/record/sample_records.hpp"

namespace ow::rl::sample {
namespace {

TEST(ApiOnly, GenericJsonValues) {
  const Json v = from_json<Json>(R"({"b":[1,-2,1.5],"a":null})");
  EXPECT_EQ(to_json(v), R"({"b":[1,-2,1.5],"a":null})");
  EXPECT_EQ(to_json_pretty(v), "{\n  \"b\": [\n    1,\n    -2,\n    1.5\n  ],\n  \"a\": null\n}");
  EXPECT_EQ(to_value(v), v);
  EXPECT_EQ(from_value<Json>(v), v);
  auto bad = try_from_json<Json>("[1,");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "EOF while parsing a value at line 1 column 3");
}

TEST(ApiOnly, Scalars) {
  EXPECT_EQ(to_json(std::string("a\"b")), R"("a\"b")");
  EXPECT_EQ(from_json<std::uint16_t>("7"), 7u);
  EXPECT_EQ(try_from_json<std::uint16_t>("70000").error().message, "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(to_json(true), "true");
  EXPECT_EQ(to_json(Bytes{{'a', 'b', 'c'}}), R"("YWJj")");
}

TEST(ApiOnly, RecordsHoldingJson) {
  Policies p;
  p.id = "x";
  p.metadata = Json{{"k", 1}};
  const std::string text = to_json(p);
  EXPECT_EQ(text, R"({"id":"x","exit_code":null,"max_denials":3,"metadata":{"k":1},)"
                  R"("emitted_at":"1970-01-01T00:00:00Z","outcome":"completed"})");
  EXPECT_EQ(from_json<Policies>(text), p);
  EXPECT_EQ(from_value<Policies>(to_value(p)), p);
  auto q = try_to_json(p);
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, text);
}

}  // namespace
}  // namespace ow::rl::sample
