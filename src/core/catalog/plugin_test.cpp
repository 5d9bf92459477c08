#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "base/record/schema.hpp"
#include "core/catalog/plugin.hpp"
#include "core/catalog/plugin_event.hpp"

namespace ow::core {
namespace {

PluginNameV1 plugin(std::string_view n) { return *PluginNameV1::make(n); }

TEST(PluginNames, PluginNameRules) {
  EXPECT_TRUE(PluginNameV1::make("a"));
  EXPECT_TRUE(PluginNameV1::make(std::string(64, 'a')));
  EXPECT_TRUE(PluginNameV1::make("demo-"));
  EXPECT_EQ(PluginNameV1::make(std::string(65, 'a')).error().display(), "plugin name exceeds the 64-byte limit (65 bytes)");
  EXPECT_EQ(PluginNameV1::make("Demo").error().display(), "plugin name must start with a lowercase letter");
  EXPECT_EQ(PluginNameV1::make("1demo").error().display(), "plugin name must start with a lowercase letter");
  EXPECT_EQ(PluginNameV1::make("de_mo").error().display(), "plugin name may contain only lowercase letters, digits, and hyphens");
  EXPECT_EQ(PluginNameV1::make("de.mo").error().kind, PluginNameError::Kind::InvalidCharacter);
  EXPECT_EQ(PluginNameV1::make(std::string(100, 'a') + "\xc3\xa9").error().display(), "plugin name must be ASCII");
  EXPECT_EQ(debug_string(plugin("demo")), "PluginNameV1(\"demo\")");
  auto read = rl::try_from_json<PluginOriginV1>(
      R"({"plugin_name":"Bad","package_digest":"00","virtual_path":"a"})");
  EXPECT_EQ(read.error().message, "plugin name must start with a lowercase letter");
}

TEST(PluginNames, EmptyDefaultIsOnlyASlotToReadInto) {
  EXPECT_EQ(PluginNameV1{}.as_str(), "");
  EXPECT_EQ(SurfaceEventV1{}.plugin_name, PluginNameV1{});
  const std::string digest(64, 'a');
  auto read = rl::try_from_json<PluginOriginV1>(R"({"plugin_name":"demo","package_digest":")" + digest +
                                                R"(","virtual_path":"a"})");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->plugin_name, plugin("demo"));
  // The empty default never comes back from reading.
  EXPECT_EQ(rl::try_from_json<PluginOriginV1>(R"({"package_digest":")" + digest + R"(","virtual_path":"a"})")
                .error()
                .message,
            "missing field `plugin_name`");
  EXPECT_EQ(rl::try_from_json<PluginNameV1>(R"("")").error().message, "plugin name must not be empty");
}

TEST(PluginNames, ToolNames) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"search.files", ""}, {"do_it", ""}, {"caf\xc3\xa9:x-y", ""},
      {"a__b", "tool name must not contain the __ structural delimiter"},
      {"a b", "tool name must not contain whitespace"},
      {"a\xc2\xa0" "b", "tool name must not contain whitespace"},
      {"a\tb", "tool name must not contain whitespace"},
      {"a\xc2\x85" "b", "tool name must not contain whitespace"},
      {std::string("a\0b", 3), "tool name must not contain NUL or control characters"},
      {"a\xc2\x90", "tool name must not contain NUL or control characters"},
      {std::string(129, 'x'), "tool name exceeds the 128-byte limit (129 bytes)"},
      {"", "tool name must not be empty"},
  };
  for (const auto& c : cases) {
    auto r = PluginToolNameV1::make(c.text);
    if (c.error.empty()) EXPECT_TRUE(r) << c.text;
    else EXPECT_EQ(r.error().display(), c.error) << c.text;
  }
}

TEST(PluginNames, SyntheticToolNames) {
  auto tool = *PluginToolNameV1::make("scan");
  EXPECT_EQ(synth_plugin_tool_name(plugin("demo"), tool), "plugin__demo__scan");
  auto back = parse_plugin_tool_name("plugin__demo__scan");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, plugin("demo"));
  EXPECT_EQ(back->second, tool);
  using E = PluginToolNameParseError;
  EXPECT_TRUE(std::holds_alternative<E::MissingPrefix>(parse_plugin_tool_name("plugin_demo__scan").error().v));
  EXPECT_TRUE(std::holds_alternative<E::MissingSeparator>(parse_plugin_tool_name("plugin__demo").error().v));
  EXPECT_EQ(std::get<PluginNameError>(parse_plugin_tool_name("plugin__Demo__scan").error().v).kind,
            PluginNameError::Kind::InvalidStart);
  EXPECT_EQ(std::get<PluginToolNameGrammarError>(parse_plugin_tool_name("plugin__demo__a__b").error().v).kind,
            PluginToolNameGrammarError::Kind::StructuralDelimiter);
}

TEST(PluginNames, Resolution) {
  std::vector<PluginNameV1> both = {plugin("demo"), plugin("other")};
  std::vector<PluginNameV1> one = {plugin("demo")};
  using R = PluginNameResolution;
  auto q = qualify_plugin_name(both, "demo:review");
  ASSERT_TRUE(std::holds_alternative<R::Qualified>(q.value));
  EXPECT_EQ(std::get<R::Qualified>(q.value).name.display(), "demo:review");
  EXPECT_EQ(std::get<R::Unqualified>(qualify_plugin_name(both, "mcp:review").value).name, "mcp:review");
  auto amb = std::get<R::Ambiguous>(qualify_plugin_name(both, "review").value);
  ASSERT_EQ(amb.candidates.size(), 2u);
  EXPECT_EQ(amb.candidates[0].display(), "demo:review");
  EXPECT_EQ(amb.candidates[1].display(), "other:review");
  EXPECT_EQ(std::get<R::Qualified>(qualify_plugin_name(one, "review").value).name.display(), "demo:review");
  EXPECT_TRUE(std::holds_alternative<R::Unqualified>(qualify_plugin_name({}, "review").value));
  EXPECT_EQ(std::get<R::Invalid>(qualify_plugin_name(one, "demo:").value).error.kind, PluginQualifiedNameError::Kind::Empty);
  EXPECT_EQ(std::get<R::Invalid>(qualify_plugin_name({}, std::string(300, 'r')).value).error.display(),
            "resource name exceeds the 256-byte limit (300 bytes)");
}

TEST(PluginVirtualPath, Rules) {
  auto p = PluginVirtualPathV1::make("skills/review/SKILL.md");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->components(), (std::vector<std::string_view>{"skills", "review", "SKILL.md"}));
  EXPECT_EQ(p->debug_string(), "PluginVirtualPathV1(\"skills/review/SKILL.md\")");
  EXPECT_EQ(PluginVirtualPathV1::make("e\xcc\x81")->as_str(), "\xc3\xa9");
  EXPECT_EQ(PluginVirtualPathV1::make("e\xcc\x81"), PluginVirtualPathV1::make("\xc3\xa9"));
  std::string decomposed;   // 512 decomposed letters: 1536 bytes before, 1024 after normalisation
  for (int i = 0; i < 512; ++i) decomposed += "e\xcc\x81";
  EXPECT_TRUE(PluginVirtualPathV1::make(decomposed));
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"/a", "virtual path must not start with a slash"},
      {"a/", "virtual path must not end with a slash"},
      {"a//b", "virtual path must not contain an empty component"},
      {"a/./b", "virtual path must not contain a . component"},
      {"a/../b", "virtual path must not contain a .. component"},
      {"a\\b", "virtual path must not contain a backslash"},
      {"a\tb", "virtual path must not contain NUL or control characters"},
      {std::string(1025, 'a'), "virtual path exceeds the 1024-byte limit (1025 bytes)"},
      {"", "virtual path must not be empty"},
      {"a/.hidden", ""},
  };
  for (const auto& c : cases) {
    auto r = PluginVirtualPathV1::make(c.text);
    if (c.error.empty()) EXPECT_TRUE(r) << c.text;
    else EXPECT_EQ(r.error().display(), c.error) << c.text;
  }
}

TEST(PluginResourceUri, Parsing) {
  auto uri = PluginResourceUriV1::parse("plugin+demo://skills/review/SKILL.md");
  ASSERT_TRUE(uri);
  EXPECT_EQ(uri->plugin, plugin("demo"));
  EXPECT_EQ(uri->kind, PluginResourceKindV1::skills);
  EXPECT_EQ(uri->path.as_str(), "review/SKILL.md");
  EXPECT_EQ(uri->display(), "plugin+demo://skills/review/SKILL.md");
  EXPECT_EQ(PluginResourceUriV1::parse(uri->display()), uri);
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"demo://skills/a%20b", "plugin resource URI must not contain percent-encoding"},
      {"plugin+demo://skills/a?x", "plugin resource URI must not contain a query string"},
      {"plugin+demo://skills/a#x", "plugin resource URI must not contain a fragment"},
      {"plug://skills/a", "plugin resource URI must start with the plugin+ scheme"},
      {"plugin+demo:/skills/a", "plugin resource URI must contain :// after the plugin name"},
      {"plugin+demo://user@skills/x", "plugin resource URI must not contain credentials"},
      {"plugin+demo://skills:80/x", "plugin resource URI authority must not contain a port"},
      {"plugin+demo://skills", "plugin resource URI must specify a resource path after the kind"},
      {"plugin+demo://Skills/x",
       "resource kind invalid: unknown plugin resource kind \"Skills\" (expected one of skills, facets, subagents, templates)"},
      {"plugin+Demo://skills/x", "plugin name invalid: plugin name must start with a lowercase letter"},
      {"plugin+demo://skills/", "virtual path invalid: virtual path must not be empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(PluginResourceUriV1::parse(c.text).error().display(), c.error) << c.text;
}

TEST(PluginPackageDigest, Hex) {
  std::string hex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  auto d = PluginPackageDigestV1::from_hex(hex);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->to_hex_string(), hex);
  EXPECT_EQ(d->debug_string(), "PluginPackageDigestV1(" + hex + ")");
  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(PluginPackageDigestV1::from_hex(upper).error().display(), "package digest must contain only lowercase hex characters");
  EXPECT_EQ(PluginPackageDigestV1::from_hex(hex.substr(1)).error().display(),
            "package digest must be exactly 64 hex characters (63 characters)");
  EXPECT_EQ(PluginPackageDigestV1::from_hex("g" + hex.substr(1)).error().kind, PluginPackageDigestError::Kind::NotLowercaseHex);
  PluginOriginV1 origin{plugin("demo"), *d, *PluginVirtualPathV1::make("skills/a.md")};
  EXPECT_EQ(rl::from_json<PluginOriginV1>(rl::to_json(origin)), origin);
}

// ---- surfaces and events ---------------------------------------------------------------------------

const std::string kGen = "0190f5d2-7a1b-7c3d-8e4f-000000000001";

TEST(Surfaces, Identifiers) {
  for (std::string ok : {std::string("a"), std::string("a-b_c9"), std::string(64, 'a')}) EXPECT_TRUE(SurfaceId::make(ok)) << ok;
  for (std::string bad : {std::string(), std::string(65, 'a'), std::string("A"), std::string("1a"), std::string("_a"),
                          std::string("a.b"), std::string("a b"), std::string("\xc3\xa9")})
    EXPECT_EQ(SurfaceId::make(bad).error(), SurfaceProtocolError::InvalidSurfaceId) << bad;
  for (std::string ok : {"0", "1", "18446744073709551615"}) EXPECT_TRUE(SurfaceRevision::parse(ok)) << ok;
  for (std::string bad : {"00", "01", "+1", "-1", " 1", "18446744073709551616", ""})
    EXPECT_EQ(SurfaceRevision::parse(bad).error(), SurfaceProtocolError::InvalidCanonicalRevision) << bad;
  EXPECT_EQ(rl::try_from_json<SurfaceRevision>("1").error().message, "invalid type: integer `1`, expected a string");
  EXPECT_EQ(rl::from_json<SurfaceGenerationId>("\"" + kGen + "\"").to_string(), kGen);
  std::string upper = "0190F5D2-7A1B-7C3D-8E4F-000000000001";
  for (std::string bad : {upper, "{" + kGen + "}", "urn:uuid:" + kGen, std::string("0190f5d27a1b7c3d8e4f000000000001"),
                          std::string("0190f5d2-7a1b-4c3d-8e4f-000000000001"), std::string("00000000-0000-0000-0000-000000000000")})
    EXPECT_EQ(rl::try_from_json<SurfaceGenerationId>("\"" + bad + "\"").error().message,
              "surface generation must be an RFC UUID v7") << bad;
  EXPECT_FALSE(rl::try_from_json<SurfaceGenerationId>(R"("nope")"));
  EXPECT_EQ(SurfaceGenerationId::new_v7().uuid.version(), 7u);
}

TEST(Surfaces, SourcePaths) {
  for (std::string ok : {std::string("/"), std::string("/a/"), std::string("/.well-known/x"), "/" + std::string(1023, 'a')})
    EXPECT_TRUE(validate_plugin_http_source_path(ok)) << ok;
  for (std::string bad : {std::string("a"), std::string("//x"), std::string("/a//b"), std::string("x://y"),
                          std::string("/a/./b"), std::string("/a/.."), std::string("/a?b"), std::string("/a#b"),
                          std::string("/a%20b"), std::string("/a\\b"), std::string("/a\tb"), std::string(""),
                          "/" + std::string(1024, 'a')})
    EXPECT_FALSE(validate_plugin_http_source_path(bad)) << bad;
}

PublishSurfaceRequestV1 request_of_size(std::size_t total, std::string tail = "") {
  PublishSurfaceRequestV1 r{*SurfaceId::make("s"), {SurfaceSourceV1::PluginHttp{"/"}}};
  std::size_t base = rl::to_json(r).size();
  std::get<0>(r.source.v).path = "/" + std::string(total - base - tail.size(), 'a') + tail;
  return r;
}

TEST(Surfaces, RequestBounds) {
  EXPECT_EQ(validate_request_size(request_of_size(16384)), 16384u);
  EXPECT_EQ(validate_request_size(request_of_size(16385)).error(), SurfaceProtocolError::RequestTooLarge);
  // Over-long and unsafe: the size is checked first.
  EXPECT_EQ(request_of_size(16385, "/..").validate().error(), SurfaceProtocolError::RequestTooLarge);
  EXPECT_EQ(request_of_size(200, "/..").validate().error(), SurfaceProtocolError::UnsafeSourcePath);
  EXPECT_EQ(std::string(display(SurfaceProtocolError::RequestTooLarge)), "surface request exceeds 16 KiB");
  auto extra = rl::try_from_json<PublishSurfaceRequestV1>(
      R"({"surface_id":"s","source":{"type":"plugin_http","path":"/"},"plugin_name":"x"})");
  EXPECT_EQ(extra.error().message, "unknown field `plugin_name`, expected `surface_id` or `source`");
  EXPECT_FALSE(rl::try_from_json<SurfaceSourceV1>(R"({"type":"plugin_http","path":"/","x":1})"));
  EXPECT_FALSE(rl::try_from_json<SurfaceSourceV1>(R"({"type":"web","path":"/"})"));
}

std::string surface_event(std::string extra = "", std::string path = "/ui") {
  return R"({"version":"v1","type":"surface_event","plugin_name":"demo","surface_id":"panel","generation":")" + kGen +
         R"(","revision":"1","source":{"type":"plugin_http","path":")" + path + "\"}" + extra + "}";
}

TEST(PluginEvents, KnownSurfaceEvent) {
  auto e = parse_plugin_event_json(surface_event());
  ASSERT_TRUE(e) << e.error().message;
  ASSERT_TRUE(std::holds_alternative<PluginEvent::Known>(e->v));
  EXPECT_EQ(rl::to_json(*e),
            R"({"type":"surface_event","plugin_name":"demo","surface_id":"panel","generation":")" + kGen +
                R"(","revision":"1","source":{"type":"plugin_http","path":"/ui"},"version":"v1"})");
  EXPECT_TRUE(e->validate_for_publication());
  EXPECT_FALSE(parse_plugin_event_json(surface_event(R"(,"sixth":1)")));
  EXPECT_EQ(parse_plugin_event_json(surface_event("", "/a/../b")).error().message,
            "surface source path is not a safe plugin-local HTTP path");
  std::string numeric = surface_event();
  numeric.replace(numeric.find(R"("1")"), 3, "1");
  EXPECT_FALSE(parse_plugin_event_json(numeric));
  std::string bad_id = surface_event();
  bad_id.replace(bad_id.find("panel"), 5, "Panel");
  EXPECT_EQ(parse_plugin_event_json(bad_id).error().message, "invalid surface_id");
}

TEST(PluginEvents, UnknownEventsAndBounds) {
  std::string v2 = R"({"z":1,"version":"v2","type":"thing","a":[1,2]})";
  auto e = parse_plugin_event_json(v2);
  ASSERT_TRUE(e);
  EXPECT_TRUE(std::holds_alternative<PluginEvent::Unknown>(e->v));
  EXPECT_EQ(rl::to_json(*e), v2);
  auto other_type = parse_plugin_event_json(R"({"version":"v1","type":"ping"})");
  ASSERT_TRUE(other_type);
  EXPECT_EQ(other_type->validate_for_publication().error(), SurfaceProtocolError::UnknownEventNotPublishable);

  std::string padded = R"({"version":"v9","type":"t","pad":")";
  padded += std::string(16384 - padded.size() - 2, 'x') + "\"}";
  ASSERT_EQ(padded.size(), 16384u);
  EXPECT_TRUE(parse_plugin_event_json(padded));
  EXPECT_EQ(parse_plugin_event_json(padded + " ").error().message, "plugin event exceeds bounded receive size");
  std::string no_type = R"({"version":"v9","pad":")" + std::string(17000, 'x') + "\"}";
  EXPECT_EQ(parse_plugin_event_json(no_type).error().message, "missing field `type`");
  EXPECT_FALSE(parse_plugin_event_json(R"({"version":2,"type":"t"})"));
  EXPECT_EQ(parse_plugin_event_value(boost::json::parse(R"({"version":2,"type":"t"})"), 10).error().message,
            "missing field `version`");
  EXPECT_FALSE(parse_plugin_event_json(R"({"version":"v\u0031","type":"t"})"));
  PluginEvent not_object{PluginEvent::Unknown{boost::json::value(3)}};
  EXPECT_FALSE(rl::try_to_json(not_object));
  EXPECT_EQ(std::string(rl::try_to_json(not_object).error().what()), "plugin event must be an object");
}

TEST(PluginEvents, JsonSchema) {
  auto s = plugin_event_json_schema();
  const auto& v1 = s.at("oneOf").at(0).at("oneOf").at(0);
  EXPECT_EQ(v1.at("required").as_array().front(), "type");
  EXPECT_EQ(v1.at("required").as_array().back(), "version");
  EXPECT_EQ(v1.at("properties").at("version"), boost::json::parse(R"({"type":"string","const":"v1"})"));
  EXPECT_EQ(s.at("oneOf").at(1).at("additionalProperties"), true);
}

// Inside another document the schema's references resolve against that document's `$defs`,
// which hold the same definitions as the standalone document.
TEST(PluginEvents, JsonSchemaNestedInAnotherDocument) {
  auto standalone = plugin_event_json_schema();
  rl::SchemaGen g(rl::Dialect::json_schema);
  EXPECT_EQ(g.ref_or_inline(rl::ops_of<PluginEvent>()), boost::json::parse(R"({"$ref":"#/$defs/PluginEvent"})"));
  boost::json::object defs;
  for (const auto& [name, def] : g.definitions()) defs[name] = def;
  auto body = standalone;
  body.as_object().erase("$defs");
  EXPECT_EQ(defs.at("PluginEvent"), body);
  EXPECT_FALSE(defs.at("PluginEvent").as_object().contains("$defs"));
  for (const auto& [name, def] : standalone.at("$defs").as_object()) {
    ASSERT_TRUE(defs.contains(name)) << name;
    EXPECT_EQ(defs.at(name), def) << name;
  }
}

}  // namespace
}  // namespace ow::core
