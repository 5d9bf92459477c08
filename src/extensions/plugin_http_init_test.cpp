// The initialization handshake of a serve_http plugin, against the C guest http_guest.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "extensions/plugin_instance_manager.hpp"
#include "extensions/plugin_packing.hpp"

namespace ow::extensions {
namespace {

std::string http_guest_module() {
  std::ifstream in(std::string(OW_PLUGIN_FIXTURES_DIR) + "/http_guest.wasm", std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

PluginLoadSpec http_spec(boost::json::object config, bool serve_http = true) {
  auto parsed = PluginDeclarations::parse(R"({"name":"demo","version":"1.0.0","description":"d"})");
  EXPECT_TRUE(parsed) << parsed.error().display();
  auto bytes = pack_plugin(http_guest_module(), *parsed, {});
  EXPECT_TRUE(bytes) << bytes.error().display();
  auto package = parse_plugin_package_v1(*bytes);
  EXPECT_TRUE(package);
  std::set<core::Capability> approved;
  if (serve_http) approved.insert(core::Capability::serve_http);
  return PluginLoadSpec{std::move(*package), std::move(config), std::move(approved)};
}

std::string request_with(std::string_view callback, std::string_view method = "GET") {
  return std::string(R"({"version":1,"document":{"operations":[{"method":")") + std::string(method) +
         R"(","path":"/items/{id}","callback":")" + std::string(callback) +
         R"(","operationId":"getItem","summary":"Get","request":{"path":{},"query":{},"headers":{}},)"
         R"("responses":{"200":{"application/json":{"schema":{}}}}}]}})";
}

std::string outcome(const PluginLoadSpec& spec) {
  PluginInvocationCancellation cancellation;
  auto built = build_slot(spec, cancellation);
  if (!built) return built.error().error.display();
  std::string out = "operations";
  for (const auto& op : built->http_generation->operations) out += " " + op.operation_id;
  return out;
}

TEST(PluginHttpInit, Handshake) {
  const struct {
    const char* name;
    boost::json::object config;
    bool serve_http;
    std::string want;
  } rows[] = {
      {"nothing registered", {}, true, "operations"},
      {"one operation", {{"register", request_with("get_item")}}, true, "operations getItem"},
      {"version 2", {{"reply", R"({"version":2})"}}, true,
       "plugin initialization failed: unsupported init response version"},
      {"extra member", {{"reply", R"({"version":1,"x":true})"}}, true, "operations"},
      {"reply not JSON", {{"reply", "nope"}}, true, ""},
      {"callback not exported", {{"register", request_with("missing_cb")}}, true,
       "plugin HTTP callback export missing: missing_cb"},
      {"registered twice", {{"register", request_with("get_item")}, {"repeat", "1"}}, true,
       "plugin HTTP registration failed: HTTP registration payload is invalid: HTTP registration may be submitted "
       "only once"},
      {"declaration refused", {{"register", request_with("get_item", "get")}}, true,
       "plugin HTTP registration failed: HTTP registration payload is invalid: HTTP declaration 0 is invalid: "
       "unsupported method"},
  };
  for (const auto& r : rows) {
    const auto got = outcome(http_spec(r.config, r.serve_http));
    if (r.want.empty()) {
      EXPECT_TRUE(got.starts_with("plugin initialization failed: ")) << r.name << ": " << got;
    } else {
      EXPECT_EQ(got, r.want) << r.name;
    }
  }
}

TEST(PluginHttpInit, RegistrationClosesWhenInitializationReturns) {
  PluginInvocationCancellation cancellation;
  auto built = build_slot(http_spec({}), cancellation);
  ASSERT_TRUE(built) << built.error().error.display();
  PluginCallContext context;
  context.cancellation = std::make_shared<PluginInvocationCancellation>();
  auto answer = built->instance->call("register_now", request_with("get_item"), context);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, R"({"ok":false,"error":"HTTP registration is closed"})");
}

}  // namespace
}  // namespace ow::extensions
