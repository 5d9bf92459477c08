// The plugin HTTP bridge's refusals and the request and response helpers around a callback.
#include "daemon/routes/plugin_http.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace ow::daemon::routes {
namespace {

namespace json = boost::json;
using BridgeKind = DispatchError::Kind;

TEST(PluginHttpBridge, DispatchErrorsAnswerTheirCodeAndStatus) {
  const struct {
    BridgeKind kind;
    std::string_view code;
    int status;
  } rows[] = {
      {BridgeKind::not_found, "plugin_http_not_found", 404},
      {BridgeKind::not_approved, "plugin_http_not_approved", 403},
      {BridgeKind::approval_unavailable, "plugin_http_approval_unavailable", 503},
      {BridgeKind::method_not_allowed, "plugin_http_method_not_allowed", 405},
      {BridgeKind::invalid_request, "plugin_http_invalid_request", 400},
      {BridgeKind::body_too_large, "plugin_http_body_too_large", 413},
      {BridgeKind::invalid_response, "plugin_http_invalid_response", 502},
      {BridgeKind::generation_changed, "plugin_http_generation_changed", 409},
      {BridgeKind::timeout, "plugin_http_timeout", 504},
      {BridgeKind::overloaded, "plugin_http_overloaded", 503},
      {BridgeKind::shutting_down, "plugin_http_shutting_down", 503},
      {BridgeKind::callback_failed, "plugin_http_callback_failed", 502},
  };
  for (const auto& row : rows) {
    const httpd::Response response = DispatchError(row.kind).response();
    EXPECT_EQ(response.status, row.status) << row.code;
    EXPECT_EQ(response.body, "{\"code\":\"" + std::string(row.code) + "\"}");
  }
  // The stage of an invalid response is only logged; callback failure details are answered.
  EXPECT_EQ(DispatchError::invalid_response("declared_body").body(), R"({"code":"plugin_http_invalid_response"})");
  EXPECT_EQ(DispatchError::callback_failure({1, 500, "Application/JSON", "commit"}).body(),
            R"({"code":"plugin_http_invalid_response","stage":"callback_failure",)"
            R"("callback":{"version":1,"status":500,"media_type":"Application/JSON","failure_stage":"commit"}})");
}

TEST(PluginHttpBridge, PluginCallErrorsMapToRefusals) {
  using extensions::PluginCallError;
  const struct {
    PluginCallError error;
    BridgeKind want;
  } rows[] = {
      {PluginCallError::not_loaded("demo"), BridgeKind::not_found},
      {PluginCallError::slot_invalidated(), BridgeKind::generation_changed},
      {PluginCallError::timed_out(), BridgeKind::timeout},
      {PluginCallError::capacity_full(), BridgeKind::overloaded},
      {PluginCallError::shutting_down(), BridgeKind::shutting_down},
      {PluginCallError::cancelled(), BridgeKind::callback_failed},
      {PluginCallError::call_failed("trap"), BridgeKind::callback_failed},
      {PluginCallError::output_too_large(5'000'000), BridgeKind::callback_failed},
  };
  for (const auto& row : rows) EXPECT_EQ(map_plugin_call_error(row.error), row.want) << row.error.display();
}

TEST(PluginHttpBridge, SensitiveNames) {
  for (std::string_view name : {"authorization", "Cookie", "TOKEN", "Access_Token", "refresh_token", "credential",
                                "SESSION_ID"})
    EXPECT_TRUE(is_sensitive_name(name)) << name;
  for (std::string_view name : {"x-token", "tokens", "session", "auth", ""}) EXPECT_FALSE(is_sensitive_name(name)) << name;
}

std::string plugin_query_outcome(std::optional<std::string_view> query) {
  auto got = extract_query(query);
  return got ? json::serialize(*got) : std::string(got.error().code());
}

TEST(PluginHttpBridge, ExtractQuery) {
  const std::string at_limit = "a=" + std::string(kPluginHttpMaxQueryBytes - 2, 'x');
  const std::string over_limit = at_limit + "x";
  const struct {
    const char* name;
    std::optional<std::string_view> query;
    std::string want;
  } rows[] = {
      {"absent", std::nullopt, "{}"},
      {"empty", "", "{}"},
      {"pairs in order", "b=2&a=1", R"({"b":"2","a":"1"})"},
      {"repeats collect an array", "a=1&a=2&a=3", R"({"a":["1","2","3"]})"},
      {"form decoding", "q=a+b%20c&k", R"({"q":"a b c","k":""})"},
      {"empty pairs skipped", "&&a=1&", R"({"a":"1"})"},
      {"bad escape", "a=%zz", "plugin_http_invalid_request"},
      {"not UTF-8", "a=%ff", "plugin_http_invalid_request"},
      {"sensitive name, any case", "x=1&Access_Token=x", "plugin_http_invalid_request"},
      {"encoded sensitive name", "%74oken=x", "plugin_http_invalid_request"},
      {"16,384 bytes", at_limit, "ok"},
      {"16,385 bytes", over_limit, "plugin_http_body_too_large"},
  };
  for (const auto& row : rows) {
    std::string got = plugin_query_outcome(row.query);
    if (row.want == "ok" && got.starts_with("{")) got = "ok";
    EXPECT_EQ(got, row.want) << row.name;
  }
}

TEST(PluginHttpBridge, ExtractHeaders) {
  const std::vector<httpd::Header> request{{"X-Trace", "abc"}, {"Authorization", "Bearer t"}, {"X-Bad", "a\x01"},
                                           {"Host", "localhost"}};
  const auto declared = [](std::initializer_list<std::string_view> names) {
    json::object properties;
    for (std::string_view n : names) properties[n] = json::object{{"type", "string"}};
    return json::value(json::object{{"type", "object"}, {"properties", std::move(properties)}});
  };
  json::object many;
  for (int i = 0; i < 33; ++i) many["x-h" + std::to_string(i)] = json::object{};
  const struct {
    const char* name;
    json::value schema;
    std::string want;
  } rows[] = {
      {"no properties, an object type", json::parse(R"({"type":"object"})"), "{}"},
      {"no properties, no type", json::parse("{}"), "plugin_http_invalid_request"},
      {"declared and present, lower-cased", declared({"X-TRACE"}), R"({"x-trace":"abc"})"},
      {"declared and absent", declared({"x-missing"}), "{}"},
      {"properties not an object", json::parse(R"({"properties":[]})"), "plugin_http_invalid_request"},
      {"33 declared", json::value(json::object{{"properties", many}}), "plugin_http_invalid_request"},
      {"Authorization declared", declared({"authorization"}), "plugin_http_invalid_request"},
      {"Host declared", declared({"Host"}), "plugin_http_invalid_request"},
      {"Transfer-Encoding declared", declared({"transfer-encoding"}), "plugin_http_invalid_request"},
      {"not a header name", declared({"x trace"}), "plugin_http_invalid_request"},
      {"a control byte in the value", declared({"x-bad"}), "plugin_http_invalid_request"},
  };
  for (const auto& row : rows) {
    auto got = extract_headers(request, row.schema);
    EXPECT_EQ(got ? json::serialize(*got) : std::string(got.error().code()), row.want) << row.name;
  }
}

TEST(PluginHttpBridge, EncodeResponseBody) {
  const struct {
    const char* name;
    std::string_view media_type;
    json::value body;
    std::string want;
  } rows[] = {
      {"text of a JSON string, media type lower-cased", "TEXT/Plain", json::value("hi there"), "text/plain|hi there"},
      {"html", "text/html", json::value("<p>x</p>"), "text/html|<p>x</p>"},
      {"text needs a string", "text/plain", json::parse(R"({"a":1})"), "response_text_body"},
      {"json compact", "application/json", json::parse(R"({ "a" : [1, 2] })"), R"(application/json|{"a":[1,2]})"},
      {"+json", "application/problem+json", json::parse("1"), "application/problem+json|1"},
      {"event stream is not text", "text/event-stream", json::value("x"), "response_media_type"},
      {"other media type", "application/octet-stream", json::value("x"), "response_media_type"},
  };
  for (const auto& row : rows) {
    auto got = encode_response_body(row.media_type, row.body);
    EXPECT_EQ(got ? got->media_type + "|" + got->bytes : got.error().stage(), row.want) << row.name;
  }
}

TEST(PluginHttpBridge, SafeResponseHeaders) {
  std::map<std::string, std::string> too_many;
  for (int i = 0; i < 33; ++i) too_many["x-" + std::to_string(i)] = "v";
  const struct {
    const char* name;
    std::map<std::string, std::string> headers;
    std::string want;
  } rows[] = {
      {"allowed, replacing the same name", {{"Cache-Control", "no-store"}, {"ETag", "\"1\""}},
       "cache-control=no-store;etag=\"1\";"},
      {"Set-Cookie", {{"Set-Cookie", "a=b"}}, "response_header_policy"},
      {"content-type", {{"content-type", "text/plain"}}, "response_header_policy"},
      {"8,192-byte value", {{"vary", std::string(8192, 'a')}}, "ok"},
      {"8,193-byte value", {{"vary", std::string(8193, 'a')}}, "response_header_policy"},
      {"line break in a value", {{"vary", "a\r\nx: y"}}, "response_header_value"},
      {"33 headers", too_many, "response_header_count"},
  };
  for (const auto& row : rows) {
    httpd::Response response = httpd::Response::json(200, "{}");
    response.headers.emplace_back("cache-control", "public");
    auto applied = apply_safe_response_headers(response, row.headers);
    std::string got;
    if (!applied) {
      got = applied.error().stage();
    } else if (row.want == "ok") {
      got = "ok";
    } else {
      for (const auto& [name, value] : response.headers)
        if (name != "content-type" && name != "Content-Type") got += name + "=" + value + ";";
    }
    EXPECT_EQ(got, row.want) << row.name;
  }
}

TEST(PluginHttpBridge, PersistentCallbackFailure) {
  const std::string good =
      R"({"version":1,"status":500,"media_type":"APPLICATION/json","headers":{},"body":{"failure_stage":"open"}})";
  const struct {
    const char* name;
    std::string answer;
    bool recognised;
  } rows[] = {
      {"the report", good, true},
      {"initial_signals", R"({"version":1,"status":500,"media_type":"application/json","headers":{},"body":{"failure_stage":"initial_signals"}})", true},
      {"other stage", R"({"version":1,"status":500,"media_type":"application/json","headers":{},"body":{"failure_stage":"write"}})", false},
      {"status 502", R"({"version":1,"status":502,"media_type":"application/json","headers":{},"body":{"failure_stage":"open"}})", false},
      {"a header", R"({"version":1,"status":500,"media_type":"application/json","headers":{"etag":"x"},"body":{"failure_stage":"open"}})", false},
      {"a sixth member", R"({"version":1,"status":500,"media_type":"application/json","headers":{},"body":{"failure_stage":"open"},"x":1})", false},
      {"a second body member", R"({"version":1,"status":500,"media_type":"application/json","headers":{},"body":{"failure_stage":"open","x":1}})", false},
      {"an ordinary answer", R"({"version":1,"status":200,"media_type":"application/json","headers":{},"body":{}})", false},
  };
  for (const auto& row : rows) {
    auto got = persistent_callback_failure(json::parse(row.answer));
    EXPECT_EQ(got.has_value(), row.recognised) << row.name;
  }
  EXPECT_EQ(persistent_callback_failure(json::parse(good)), (CallbackFailureDetails{1, 500, "APPLICATION/json", "open"}));
}

TEST(PluginHttpBridge, OpenApiDocumentMemberOrder) {
  auto generation = extensions::compile_plugin_http_v1(
      R"({"components":{"schemas":{"Item":{"type":"object"}}},"operations":[{"method":"GET","path":"/items/{id}",)"
      R"("callback":"get_item","operationId":"getItem","summary":"Reads","request":{"path":{},"query":{},"headers":{}},)"
      R"("responses":{"200":{"application/json":{"schema":{"$ref":"#/components/schemas/Item"}}}}}]})");
  ASSERT_TRUE(generation) << generation.error().display();
  PluginHttpSnapshot snapshot;
  snapshot.plugin = "demo";
  snapshot.generation = 7;
  snapshot.http_generation = std::make_shared<const extensions::PluginHttpGenerationV1>(std::move(*generation));
  const json::object doc = openapi_document("demo", snapshot);
  std::vector<std::string> keys;
  for (const auto& member : doc) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"openapi", "x-ostrawind-generation", "info", "servers", "paths", "components"}));
  EXPECT_EQ(json::serialize(doc.at("info")), R"({"title":"demo","version":"1.0.0"})");
  EXPECT_EQ(json::serialize(doc.at("servers")), R"([{"url":"/plugins/demo/http"}])");
  EXPECT_EQ(doc.at("x-ostrawind-generation"), json::value(7));
  EXPECT_TRUE(doc.at("paths").as_object().contains("/items/{id}"));
  EXPECT_EQ(json::serialize(doc.at("components")), R"({"schemas":{"Item":{"type":"object"}}})");
}

struct NoPluginFrames : httpd::FrameSource {
  httpd::Task<std::optional<std::string>> next() override { co_return std::nullopt; }
};

TEST(PluginHttpBridge, StreamResponseHeaders) {
  const auto stream = [] { return httpd::StreamBody{std::make_shared<NoPluginFrames>()}; };
  auto built = build_stream_response(200, {{"vary", "accept"}}, {{"Cache-Control", "no-store"}}, stream());
  ASSERT_TRUE(built) << built.error().stage();
  EXPECT_EQ(built->status, 200);
  ASSERT_TRUE(built->stream);
  EXPECT_EQ(built->header("content-type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(built->header("cache-control"), "no-store");
  EXPECT_EQ(built->header("vary"), "accept");
  auto refused = build_stream_response(200, {}, {{"set-cookie", "a=b"}}, stream());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().stage(), "response_header_policy");
}

}  // namespace
}  // namespace ow::daemon::routes
