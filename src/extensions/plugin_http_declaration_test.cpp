#include "extensions/plugin_http_declaration.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <boost/json.hpp>

namespace ow::extensions {
namespace {

namespace json = boost::json;

json::object op(std::string method, std::string path, std::string id) {
  return json::object{
      {"method", method},
      {"path", path},
      {"callback", "serve"},
      {"operationId", id},
      {"summary", "Does a thing"},
      {"request", json::object{{"path", json::object{}}, {"query", json::object{}}, {"headers", json::object{}}}},
      {"responses", json::object{{"200", json::object{{"application/json", json::object{{"schema", json::object{}}}}}}}},
  };
}

std::string doc_with(json::array ops, json::object extra = {}) {
  json::object d = std::move(extra);
  d["operations"] = std::move(ops);
  return json::serialize(d);
}

std::string outcome(std::string_view payload) {
  auto g = compile_plugin_http_v1(payload);
  return g ? "ok" : g.error().display();
}

// One operation edited by `edit`, placed alone in a document.
std::string one(const std::function<void(json::object&)>& edit) {
  auto o = op("GET", "/items", "list");
  edit(o);
  return outcome(doc_with({o}));
}

TEST(PluginHttpDeclaration, DocumentShapeAndLimits) {
  // Pad a valid document with trailing white space to an exact size.
  const auto padded = [](std::size_t size) {
    std::string d = doc_with({op("GET", "/items", "list")});
    d.resize(size, ' ');
    return d;
  };
  json::array ops256, ops257;
  for (int i = 0; i < 257; ++i) {
    auto o = op("GET", "/r" + std::to_string(i), "op" + std::to_string(i));
    if (i < 256) ops256.push_back(o);
    ops257.push_back(o);
  }
  const struct {
    const char* name;
    std::string payload;
    std::string want;
  } rows[] = {
      {"exactly 2 MiB parses", padded(kPluginHttpDeclarationMaxBytes), "ok"},
      {"one byte more", padded(kPluginHttpDeclarationMaxBytes + 1), "HTTP declaration 0 exceeds its size limit"},
      {"not JSON", "{", "HTTP declaration 0 is invalid: payload is not valid JSON"},
      {"trailing text", R"({"operations":[]} x)", "HTTP declaration 0 is invalid: payload is not valid JSON"},
      {"array", "[]", "HTTP declaration payload must be an object"},
      {"extra member", R"({"operations":[],"x":1})", "HTTP declaration 0 is invalid: unknown document field"},
      {"no operations", "{}", "HTTP declaration 0 is invalid: operations must be an array"},
      {"empty operations", R"({"operations":[]})", "ok"},
      {"256 operations", doc_with(ops256), "ok"},
      {"257 operations", doc_with(ops257), "HTTP declaration contains more than 256 operations"},
      {"components not object", R"({"components":1,"operations":[]})",
       "HTTP declaration 0 is invalid: components must be an object"},
      {"components other member", R"({"components":{"x":{}},"operations":[]})",
       "HTTP declaration 0 is invalid: only components.schemas is supported"},
      {"bad component name", R"({"components":{"schemas":{"a b":{}}},"operations":[]})",
       "HTTP declaration 0 is invalid: component name is invalid"},
      {"self reference", R"({"components":{"schemas":{"A":{"$ref":"#/components/schemas/A"}}},"operations":[]})",
       "HTTP declaration 0 is invalid: recursive component references are unsupported"},
      {"mutual reference",
       R"({"components":{"schemas":{"A":{"items":{"$ref":"#/components/schemas/B"}},)"
       R"("B":{"$ref":"#/components/schemas/A"}}},"operations":[]})",
       "HTTP declaration 0 is invalid: recursive component references are unsupported"},
      {"missing component", R"({"components":{"schemas":{"A":{"$ref":"#/components/schemas/Z"}}},"operations":[]})",
       "HTTP declaration 0 is invalid: component reference does not resolve"},
      {"dynamic ref", R"({"components":{"schemas":{"A":{"$dynamicRef":"#x"}}},"operations":[]})",
       "HTTP declaration 0 is invalid: dynamic schema references are unsupported"},
      {"acyclic chain", R"({"components":{"schemas":{"A":{"$ref":"#/components/schemas/B"},"B":{}}},"operations":[]})",
       "ok"},
  };
  for (const auto& r : rows) EXPECT_EQ(outcome(r.payload), r.want) << r.name;
}

TEST(PluginHttpDeclaration, OperationIndexNamesTheFault) {
  json::array ops{op("GET", "/a", "a"), op("GET", "/b", "b"), op("get", "/c", "c")};
  EXPECT_EQ(outcome(doc_with(ops)), "HTTP declaration 2 is invalid: unsupported method");
}

TEST(PluginHttpDeclaration, PathTemplates) {
  const struct {
    const char* path;
    std::string want;
  } rows[] = {
      {"/items/{id}", "ok"},
      {"/", "empty path segments are not allowed"},
      {"/items/", "empty path segments are not allowed"},
      {"/items/{id}x", "path parameters must occupy a complete path segment"},
      {"/a/{id}/{id}", "path parameter is invalid or repeated"},
      {"/a/{1id}", "path parameter is invalid or repeated"},
      {"/a/{}", "path parameter is invalid or repeated"},
      {"/openapi.json", "the OpenAPI path is reserved"},
      {"/items?x", "path must be safe and plugin-local"},
      {"/a/../b", "path must be safe and plugin-local"},
      {"items", "path must be safe and plugin-local"},
  };
  for (const auto& r : rows) {
    const auto got = one([&](json::object& o) {
      o["path"] = r.path;
      o["request"].as_object()["path"] = json::object{};
    });
    EXPECT_EQ(got, r.want == "ok" ? "ok" : "HTTP declaration 0 is invalid: " + r.want) << r.path;
  }
}

TEST(PluginHttpDeclaration, RouteConflictsAndOrder) {
  EXPECT_EQ(outcome(doc_with({op("GET", "/items/{id}", "get"), op("GET", "/items/new", "new")})),
            "HTTP declaration 1 conflicts with method/path GET /items/new");
  EXPECT_EQ(outcome(doc_with({op("GET", "/items/{id}", "get"), op("POST", "/items/new", "new")})), "ok");
  EXPECT_EQ(outcome(doc_with({op("GET", "/items", "list"), op("GET", "/items/{id}", "get")})), "ok");
  EXPECT_EQ(outcome(doc_with({op("GET", "/a", "x"), op("POST", "/b", "x")})),
            "HTTP operation identifier x is duplicated");

  auto g = compile_plugin_http_v1(
      doc_with({op("DELETE", "/items/{id}", "del"), op("POST", "/items", "add"), op("GET", "/items/{id}", "get")}));
  ASSERT_TRUE(g) << g.error().display();
  std::vector<std::string> order;
  for (const auto& o : g->operations) order.push_back(std::string(plugin_http_method_name(o.method)) + " " + o.path);
  EXPECT_EQ(order, (std::vector<std::string>{"POST /items", "GET /items/{id}", "DELETE /items/{id}"}));
  ASSERT_EQ(g->operations[1].segments.size(), 2u);
  EXPECT_TRUE(g->operations[1].segments[1].parameter);
  EXPECT_EQ(g->operations[1].segments[1].text, "id");
}

TEST(PluginHttpDeclaration, OperationMembers) {
  using Edit = std::function<void(json::object&)>;
  const auto set = [](std::string key, json::value v) -> Edit {
    return [=](json::object& o) { o[key] = v; };
  };
  const auto responses = [](json::value r) -> Edit { return [=](json::object& o) { o["responses"] = r; }; };
  const auto media = [](std::string key, std::string type) {
    return json::object{{key, json::object{{type, json::object{{"schema", json::object{}}}}}}};
  };
  const auto persistent = [](json::array events) {
    return json::object{{"type", "persistent"}, {"mediaType", "text/event-stream"}, {"events", events}};
  };
  const auto event = [](std::string name) { return json::object{{"name", name}, {"schema", json::object{}}}; };
  json::array events65;
  for (int i = 0; i < 65; ++i) events65.push_back(event("e" + std::to_string(i)));
  const struct {
    const char* name;
    Edit edit;
    std::string want;  // "ok" or the reason
  } rows[] = {
      {"unknown member", set("x", 1), "unknown operation field"},
      {"method missing", [](json::object& o) { o.erase("method"); }, "required string field is missing or invalid"},
      {"callback bad", set("callback", "-x"), "identifier must be bounded and use letters, digits, dot, underscore, or hyphen"},
      {"callback too long", set("callback", json::string(129, 'a')),
       "identifier must be bounded and use letters, digits, dot, underscore, or hyphen"},
      {"summary a space", set("summary", " "), "text metadata is empty, too long, or contains controls"},
      {"summary leading space", set("summary", " Lists"), "ok"},
      {"summary tab", set("summary", "a\tb"), "text metadata is empty, too long, or contains controls"},
      {"summary C1 control", set("summary", "a\xC2\x85" "b"), "text metadata is empty, too long, or contains controls"},
      {"summary 513 bytes", set("summary", json::string(513, 'a')), "text metadata is empty, too long, or contains controls"},
      {"description number", set("description", 1), "description must be a string"},
      {"tags repeat", set("tags", json::array{"a", "a"}), "duplicate operation tag"},
      {"tags 33", set("tags", json::array(33, "t")), "too many operation tags"},
      {"tag number", set("tags", json::array{1}), "tag must be a string"},
      {"request missing", [](json::object& o) { o.erase("request"); }, "request must be an object"},
      {"request no query", [](json::object& o) { o["request"].as_object().erase("query"); },
       "path, query, and headers schemas are required"},
      {"request extra", [](json::object& o) { o["request"].as_object()["cookies"] = json::object{}; },
       "unknown request field"},
      {"request schema not object", [](json::object& o) { o["request"].as_object()["body"] = true; },
       "request schema must be an object"},
      {"body ref not local", [](json::object& o) { o["request"].as_object()["body"] = {{"$ref", "#/$defs/A"}}; },
       "schema ref is not local"},
      {"body ref number", [](json::object& o) { o["request"].as_object()["body"] = {{"$ref", 1}}; },
       "schema ref is invalid"},
      {"status 200", responses(media("200", "application/json")), "ok"},
      {"status 0200", responses(media("0200", "application/json")), "ok"},
      {"status +200", responses(media("+200", "application/json")), "ok"},
      {"status 199", responses(media("199", "application/json")), "response status must be a concrete 2xx\u20135xx status"},
      {"status 600", responses(media("600", "application/json")), "response status must be a concrete 2xx\u20135xx status"},
      {"status 2XX", responses(media("2XX", "application/json")), "response status must be a concrete 2xx\u20135xx status"},
      {"status default", responses(media("default", "application/json")),
       "response status must be a concrete 2xx\u20135xx status"},
      {"status -200", responses(media("-200", "application/json")), "response status must be a concrete 2xx\u20135xx status"},
      {"media upper", responses(media("200", "Application/JSON")), "ok"},
      {"media wildcard", responses(media("200", "application/*")), "media type is invalid or unsupported"},
      {"media parameter", responses(media("200", "application/json;charset=utf-8")), "media type is invalid or unsupported"},
      {"media bare word", responses(media("200", "json")), "media type is invalid or unsupported"},
      {"media two slashes", responses(media("200", "a/b/c")), "media type is invalid or unsupported"},
      {"media map empty", responses(json::object{{"200", json::object{}}}), "response must declare bounded media variants"},
      {"no responses", [](json::object& o) { o.erase("responses"); }, "finite operation requires at least one response"},
      {"finite stream extra", set("stream", json::object{{"type", "finite"}, {"x", 1}}),
       "stream type must be finite or persistent"},
      {"persistent ok",
       [&](json::object& o) {
         o["stream"] = persistent({event("tick")});
         o["responses"] = media("200", "Text/Event-Stream");
       },
       "ok"},
      {"persistent without its response", set("stream", persistent({event("tick")})),
       "persistent stream requires a response with its declared media type"},
      {"persistent no events", set("stream", persistent({})), "persistent stream requires bounded event variants"},
      {"persistent 65 events", set("stream", persistent(events65)), "persistent stream requires bounded event variants"},
      {"event third member",
       set("stream", persistent({json::object{{"name", "a"}, {"schema", json::object{}}, {"x", 1}}})),
       "stream event must declare name and schema"},
      {"event names repeat", set("stream", persistent({event("a"), event("a")})), "stream event names must be unique"},
      {"path properties mismatch",
       [](json::object& o) {
         o["path"] = "/items/{id}";
         o["request"].as_object()["path"] = {{"properties", {{"id", json::object{}}, {"x", json::object{}}}}};
       },
       "path schema properties must exactly match path parameters"},
      {"path schema without properties",
       [](json::object& o) {
         o["path"] = "/items/{id}";
         o["request"].as_object()["path"] = {{"type", "object"}};
       },
       "ok"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(one(r.edit), r.want == "ok" ? "ok" : "HTTP declaration 0 is invalid: " + r.want) << r.name;
}

TEST(PluginHttpDeclaration, CompiledRecords) {
  auto o = op("GET", "/items/{id}", "get");
  o["summary"] = " Gets";
  o["responses"] = json::object{
      {"404", json::object{{"application/json", json::object{{"schema", json::object{}}}}}},
      {"+200", json::object{{"Text/Plain", json::object{{"schema", json::object{}}}},
                            {"application/json", json::object{{"schema", json::object{{"$ref", "#/components/schemas/Item"}}}}}}},
  };
  auto g = compile_plugin_http_v1(
      doc_with({o}, json::object{{"components", json::object{{"schemas", json::object{{"Item", {{"type", "object"}}}}}}}}));
  ASSERT_TRUE(g) << g.error().display();
  const auto& c = g->operations.at(0);
  EXPECT_EQ(c.summary, " Gets");
  ASSERT_EQ(c.responses.size(), 3u);
  EXPECT_EQ(c.responses[0].status, 200);
  EXPECT_EQ(c.responses[0].media_type, "application/json");
  EXPECT_EQ(c.responses[1].media_type, "text/plain");
  EXPECT_EQ(c.responses[2].status, 404);
  // The declared schema keeps its reference; the validator resolves it against the component.
  EXPECT_EQ(json::serialize(c.responses[0].schema), R"({"$ref":"#/components/schemas/Item"})");
  EXPECT_TRUE(c.responses[0].compiled->validator().validate(json::object{}).empty());
  EXPECT_FALSE(c.responses[0].compiled->validator().validate(json::value(3)).empty());
  EXPECT_EQ(g->component_schemas.size(), 1u);
}

}  // namespace
}  // namespace ow::extensions

namespace ow::extensions {
namespace {

TEST(PluginHttpLookup, MatchPathAndResolve) {
  auto get = op("GET", "/items/{id}", "get");
  auto g = compile_plugin_http_v1(doc_with({get, op("GET", "/items", "list"), op("DELETE", "/items/{id}", "del")}));
  ASSERT_TRUE(g) << g.error().display();
  const auto* item = g->find(PluginHttpMethodV1::GET, "/items/{id}");
  ASSERT_NE(item, nullptr);
  const struct {
    const char* path;
    const char* want;  // serialized parameters, or "none"
  } rows[] = {
      {"/items/42", R"({"id":"42"})"}, {"/items/", "none"},         {"/items/42/x", "none"},
      {"items/42", "none"},            {"/items/%41", R"({"id":"%41"})"}, {"/other/42", "none"},
  };
  for (const auto& r : rows) {
    const auto m = item->match_path(r.path);
    EXPECT_EQ(m ? boost::json::serialize(*m) : std::string("none"), r.want) << r.path;
  }
  const auto hit = g->resolve(PluginHttpMethodV1::DELETE, "/items/7");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->operation->operation_id, "del");
  EXPECT_EQ(boost::json::serialize(hit->parameters), R"({"id":"7"})");
  EXPECT_FALSE(g->resolve(PluginHttpMethodV1::POST, "/items"));
  EXPECT_EQ(g->find(PluginHttpMethodV1::GET, "/items/42"), nullptr);
  for (const char* m : {"HEAD", "OPTIONS", "get"}) EXPECT_FALSE(parse_plugin_http_method(m)) << m;

  auto empty = compile_plugin_http_v1(R"({"operations":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->openapi_paths().empty());
  EXPECT_FALSE(empty->resolve(PluginHttpMethodV1::GET, "/items"));
}

TEST(PluginHttpLookup, InputValidation) {
  auto o = op("POST", "/items", "add");
  o["request"].as_object()["body"] = {{"type", "object"}, {"required", {"name"}}};
  auto g = compile_plugin_http_v1(doc_with({o}));
  ASSERT_TRUE(g) << g.error().display();
  const auto& body = g->operations.at(0).body_schema();
  ASSERT_TRUE(body);
  EXPECT_FALSE(body->validate(boost::json::parse(R"({"name":"x"})")));
  EXPECT_TRUE(body->validate(boost::json::parse(R"({"other":1})")));
}

TEST(PluginHttpLookup, OpenApiPaths) {
  auto get = op("GET", "/items/{id}", "get");
  get["responses"] = boost::json::object{
      {"200", boost::json::object{{"application/json", boost::json::object{{"schema", boost::json::object{}}}},
                                  {"text/plain", boost::json::object{{"schema", boost::json::object{}}}}}}};
  auto add = op("POST", "/items", "add");
  add["description"] = "Adds one";
  add["request"].as_object()["body"] = {{"$ref", "#/components/schemas/Item"}};
  auto watch = op("GET", "/watch", "watch");
  watch["stream"] = {{"type", "persistent"},
                     {"mediaType", "text/event-stream"},
                     {"events", {{{"name", "tick"}, {"schema", {{"type", "integer"}}}}}}};
  watch["responses"] = {{"200", {{"text/event-stream", {{"schema", {{"type", "string"}}}}}}}};
  auto g = compile_plugin_http_v1(doc_with(
      {get, add, watch},
      boost::json::object{{"components", {{"schemas", {{"Item", {{"type", "object"}}}}}}}}));
  ASSERT_TRUE(g) << g.error().display();
  EXPECT_EQ(boost::json::serialize(g->openapi_paths()),
            R"({"/items":{"post":{"operationId":"add","summary":"Does a thing","tags":[],"parameters":[],)"
            R"("responses":{"200":{"description":"Plugin response","content":{"application/json":{"schema":{}}}}},)"
            R"("description":"Adds one","requestBody":{"required":true,"content":{"application/json":)"
            R"({"schema":{"$ref":"#/components/schemas/Item"}}}}}},)"
            R"("/items/{id}":{"get":{"operationId":"get","summary":"Does a thing","tags":[],"parameters":)"
            R"([{"name":"id","in":"path","required":true,"schema":{"type":"string"}}],)"
            R"("responses":{"200":{"description":"Plugin response","content":{"application/json":{"schema":{}},)"
            R"("text/plain":{"schema":{}}}}}}},)"
            R"("/watch":{"get":{"operationId":"watch","summary":"Does a thing","tags":[],"parameters":[],)"
            R"("responses":{"200":{"description":"Plugin response","content":{"text/event-stream":{}}}},)"
            R"("x-ostrawind-sse-events":[{"name":"tick","schema":{"type":"integer"}}]}}})");
}

}  // namespace
}  // namespace ow::extensions
