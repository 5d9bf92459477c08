#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "core/catalog/plugin_http.hpp"

namespace ow::core {
namespace {

TEST(PluginHttp, UnsafePaths) {
  for (std::string safe : {"/plugins/demo/items", "/a/b%20c", "/a//b", "/a/", "a/b", "/a/b+c"})
    EXPECT_FALSE(plugin_http_path_has_unsafe_segments(safe)) << safe;
  for (std::string unsafe : {"/a/../b", "/a/./b", "/a/%2e%2e/b", "/a/%252e%252e", "/a/%2F", "/a/%2f", "/a/%5C", "/a/%3F",
                             "/a/%23", "/a/%zz", "/a/b%"})
    EXPECT_TRUE(plugin_http_path_has_unsafe_segments(unsafe)) << unsafe;
}

TEST(PluginHttp, DecodeSegment) {
  EXPECT_EQ(decode_plugin_http_path_segment("%41%62"), "Ab");
  EXPECT_EQ(decode_plugin_http_path_segment("%4"), std::nullopt);
  EXPECT_EQ(decode_plugin_http_path_segment("%FF"), std::string(1, '\xff'));
  EXPECT_EQ(decode_plugin_http_path_segment("a+b"), "a+b");
}

TEST(PluginHttp, Records) {
  auto r = rl::from_json<PluginHttpCallbackResponseV1>(R"({"version":1,"status":200,"media_type":"text/html","body":"x"})");
  EXPECT_TRUE(r.headers.empty());
  EXPECT_EQ(rl::try_from_json<PluginHttpCallbackResponseV1>(R"({"version":1,"status":200,"body":1})").error().message,
            "missing field `media_type`");
  EXPECT_EQ(rl::try_from_json<PluginHttpCallbackResponseV1>(R"({"version":1,"status":200,"media_type":"t"})").error().message,
            "missing field `body`");
  EXPECT_EQ(rl::try_from_json<PluginHttpCallbackResponseV1>(
                R"({"version":1,"status":200,"media_type":"t","body":null,"reason":"OK"})")
                .error().message,
            "unknown field `reason`, expected one of `version`, `status`, `media_type`, `headers`, `body`");
  EXPECT_EQ(rl::try_from_json<PluginHttpCallbackResponseV1>("3").error().message,
            "invalid type: integer `3`, expected struct PluginHttpCallbackResponseV1");
  EXPECT_EQ(rl::try_from_json<PluginHttpInitResponseV1>(R"({"version":1,"x":2})").error().message,
            "unknown field `x`, expected `version`");
  EXPECT_EQ(rl::from_json<PluginHttpInitResponseV1>(R"({"version":2})").version, 2u);
  PluginHttpCallbackRequestV1 req{1, {{"id", "7"}}, {{"q", "x"}}, {{"accept", {"a", "b"}}}, boost::json::value(nullptr)};
  EXPECT_EQ(rl::to_json(req), R"({"version":1,"path":{"id":"7"},"query":{"q":"x"},"headers":{"accept":["a","b"]},"body":null})");
}

}  // namespace
}  // namespace ow::core
