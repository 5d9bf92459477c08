#include "daemon/plugin_http_streams/sse_framing.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace ow::daemon::plugin_http_streams {
namespace {

namespace json = boost::json;
using K = PluginHttpStreamError::Kind;

TEST(SseFraming, FramesEvents) {
  struct Row {
    std::string name;
    std::string data;
    std::string framed;  // empty: fails with `error`
    K error = K::SchemaMismatch;
  };
  const Row rows[] = {
      {"tick", R"({"n":1,"a":[true,null]})", "event: tick\ndata: {\"n\":1,\"a\":[true,null]}\n\n"},
      {"tick", R"("x")", "event: tick\ndata: \"x\"\n\n"},
      {std::string(64, 'e'), "1", "event: " + std::string(64, 'e') + "\ndata: 1\n\n"},
      {std::string(65, 'e'), "1", "", K::UndeclaredEvent},
      {"", "1", "", K::UndeclaredEvent},
      {"a b", "1", "", K::UndeclaredEvent},
      {"a:b", "1", "", K::UndeclaredEvent},
      {"datastar-patch-elements", R"({"mode":"remove","selector":"#a"})",
       "event: datastar-patch-elements\ndata: selector #a\ndata: mode remove\n\n"},
      {"datastar-patch-elements", R"({"elements":"x"})", "event: datastar-patch-elements\ndata: elements x\n\n"},
      {"datastar-patch-elements", R"({"elements":"a\r\nb\rc\n"})",
       "event: datastar-patch-elements\ndata: elements a\ndata: elements b\ndata: elements c\ndata: elements \n\n"},
      {"datastar-patch-elements", R"({"mode":"inner"})", "", K::SchemaMismatch},
      {"datastar-patch-elements", R"({"elements":"x","viewTransitionSelector":"#v"})",
       "event: datastar-patch-elements\ndata: elements x\n\n"},
      {"datastar-patch-elements", R"({"elements":"x","useViewTransition":true,"viewTransitionSelector":"#v"})",
       "event: datastar-patch-elements\ndata: useViewTransition true\ndata: viewTransitionSelector #v\n"
       "data: elements x\n\n"},
      {"datastar-patch-elements", R"({"elements":"x","viewTransitionSelector":"a\nb"})", "", K::SchemaMismatch},
      {"datastar-patch-elements", R"({"elements":"x","selector":"a\rb"})", "", K::SchemaMismatch},
      {"datastar-patch-elements", R"({"elements":"x","mode":"sideways"})", "", K::SchemaMismatch},
      {"datastar-patch-elements", R"({"elements":1})", "", K::SchemaMismatch},
      {"datastar-patch-elements", R"("x")", "", K::SchemaMismatch},
      {"datastar-patch-signals", R"({"signals":{"count": 1}})",
       "event: datastar-patch-signals\ndata: signals {\"count\":1}\n\n"},
      {"datastar-patch-signals", R"({"signals":{"a":1},"onlyIfMissing":true})",
       "event: datastar-patch-signals\ndata: onlyIfMissing true\ndata: signals {\"a\":1}\n\n"},
      {"datastar-patch-signals", R"({"signals":{"a":1},"onlyIfMissing":false})", "", K::SchemaMismatch},
      {"datastar-patch-signals", R"({"onlyIfMissing":true})", "", K::SchemaMismatch},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name + " " + row.data);
    auto framed = frame_event(row.name, json::parse(row.data), 262'144);
    if (row.framed.empty()) {
      ASSERT_FALSE(framed);
      EXPECT_EQ(framed.error().kind, row.error);
    } else {
      ASSERT_TRUE(framed) << framed.error().display();
      EXPECT_EQ(*framed, row.framed);
    }
  }
}

TEST(SseFraming, ByteLimitIsInclusive) {
  const std::string framed = *frame_event("tick", json::parse(R"({"n":12345})"), 1 << 20);
  EXPECT_TRUE(frame_event("tick", json::parse(R"({"n":12345})"), framed.size()));
  auto over = frame_event("tick", json::parse(R"({"n":12345})"), framed.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, K::EventTooLarge);
  EXPECT_EQ(over.error().display(), "plugin HTTP SSE event exceeds its configured byte limit");
}

TEST(SseFraming, CompilesDeclaredEvents) {
  const json::value object_schema = json::parse(R"({"type":"object"})");
  DeclaredEventSchemas too_many;
  for (int i = 0; i < 65; ++i) too_many["e" + std::to_string(i)] = object_schema;
  DeclaredEventSchemas sixty_four = too_many;
  sixty_four.erase("e0");
  // {"const":"<n>"} is 12 bytes of framing around the text.
  DeclaredEventSchemas exact{{"a", json::value{{"const", std::string(262'144 - 12, 'x')}}}};
  DeclaredEventSchemas over{{"a", json::value{{"const", std::string(262'145 - 12, 'x')}}}};
  struct Row {
    const char* what;
    DeclaredEventSchemas declared;
    std::string reason;  // empty: compiles
  };
  const Row rows[] = {
      {"none", {}, "event count is outside the supported bounds"},
      {"65", too_many, "event count is outside the supported bounds"},
      {"64", sixty_four, ""},
      {"262144 bytes", exact, ""},
      {"262145 bytes", over, "schema bytes exceed the supported bound"},
      {"unsafe name", {{"a b", object_schema}}, "event name is not a safe SSE token"},
      {"bad schema", {{"a", json::parse(R"({"type":7})")}}, "?"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto compiled = compile_event_schemas(row.declared);
    if (row.reason.empty()) {
      ASSERT_TRUE(compiled) << compiled.error().display();
      EXPECT_EQ(compiled->size(), row.declared.size());
      continue;
    }
    ASSERT_FALSE(compiled);
    EXPECT_EQ(compiled.error().kind, K::InvalidEventSchemas);
    if (row.reason != "?") {
      EXPECT_EQ(compiled.error().display(), "plugin HTTP SSE event schemas are invalid: " + row.reason);
    }
  }
  auto compiled = compile_event_schemas({{"tick", json::parse(R"({"type":"object","required":["n"]})")}});
  ASSERT_TRUE(compiled);
  EXPECT_TRUE(compiled->at("tick").is_valid(json::parse(R"({"n":1})")));
  EXPECT_FALSE(compiled->at("tick").is_valid(json::parse(R"({})")));
}

TEST(SseFraming, ResponseMetadata) {
  std::map<std::string, std::string> thirty_two, thirty_three;
  for (int i = 0; i < 33; ++i) {
    if (i < 32) thirty_two["x-h" + std::to_string(i)] = "v";
    thirty_three["x-h" + std::to_string(i)] = "v";
  }
  struct Row {
    int status;
    std::map<std::string, std::string> headers;
    bool ok;
  };
  const Row rows[] = {
      {204, {}, true},
      {200, {{"X-Trace", "a\tb ~"}}, true},
      {199, {}, false},
      {300, {}, false},
      {200, thirty_two, true},
      {200, thirty_three, false},
      {200, {{"Content-Type", "text/plain"}}, false},
      {200, {{"Transfer-Encoding", "chunked"}}, false},
      {200, {{"X-A", "a\nb"}}, false},
      {200, {{"X-A", "caf\xc3\xa9"}}, false},
      {200, {{"", "v"}}, false},
      {200, {{"X A", "v"}}, false},
      {200, {{"X-A", std::string(8'189, 'v')}}, true},
      {200, {{"X-A", std::string(8'190, 'v')}}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.status) + " " + std::to_string(row.headers.size()));
    auto checked = validate_response_metadata(static_cast<std::uint16_t>(row.status), row.headers);
    EXPECT_EQ(checked.has_value(), row.ok);
    if (!checked) {
      EXPECT_EQ(checked.error().display(), "plugin HTTP stream response metadata is invalid");
    }
  }
}

}  // namespace
}  // namespace ow::daemon::plugin_http_streams
