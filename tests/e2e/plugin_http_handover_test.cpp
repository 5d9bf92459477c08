// A plugin publication in a real daemon while an approved C-guest plugin `demo` serves HTTP: a
// reload retires the serving generation and the new one answers (admission reopened, the new
// generation not caught by the retirement), and a reload that finds admission held closed
// fails with the handover's text and leaves the serving generation in place.
#include "plugin_tools_session.hpp"

namespace ow::e2e {
namespace {

namespace json = boost::json;

class PluginHttpHandover : public PluginToolsSession {
 protected:
  bool install_demo() {
    return install_guest("demo", "demo_http_guest.wasm", "--json 'ostrawind.capabilities.v1=[\"serve_http\"]'",
                         "Serves items");
  }

  // The daemon answers its capability question for `demo` and serves the plugin's document.
  const CliSession* start_serving(const std::string& env = {}) {
    const CliSession* started = start_approved(env);
    if (started == nullptr) return nullptr;
    const CliSession& session = *started;
    EXPECT_TRUE(eventually([&] { return generation(session) > 0; })) << logs();
    return &session;
  }

  // The generation the plugin's OpenAPI document names; 0 while it is not served.
  std::int64_t generation(const CliSession& s) {
    const HttpReply doc = request(s, "GET", "/plugins/demo/openapi.json");
    if (doc.status != 200) return 0;
    boost::system::error_code ec;
    const json::value v = json::parse(doc.body, ec);
    if (ec || !v.is_object() || !v.as_object().contains("x-ostrawind-generation")) return 0;
    return v.at("x-ostrawind-generation").to_number<std::int64_t>();
  }
};

TEST_F(PluginHttpHandover, AReloadRetiresTheServingGenerationAndServesTheNewOne) {
  ASSERT_TRUE(install_demo()) << last_stderr();
  const CliSession* s = start_serving();
  ASSERT_TRUE(s);
  const std::int64_t first = generation(*s);
  // The first request creates the stream registry, so the reload has a generation to retire.
  const HttpReply before = request(*s, "GET", "/plugins/demo/http/items/7");
  ASSERT_EQ(before.status, 200) << before.body;

  const HttpReply reload = request(*s, "POST", "/reload", "{}");
  ASSERT_EQ(reload.status, 200) << reload.body;
  EXPECT_EQ(reload.body.find("plugin reload:"), std::string::npos) << reload.body;
  const std::int64_t second = generation(*s);
  EXPECT_GT(second, first) << reload.body;

  const HttpReply after = request(*s, "GET", "/plugins/demo/http/items/8");
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_NE(after.body.find(R"("path":{"id":"8"})"), std::string::npos) << after.body;
}

TEST_F(PluginHttpHandover, AReloadWhileAdmissionIsHeldClosedChangesNothing) {
  ASSERT_TRUE(install_demo()) << last_stderr();
  const CliSession* s = start_serving("OW_E2E_PLUGIN_HTTP_ADMISSION_CLOSED=1");
  ASSERT_TRUE(s);
  const std::int64_t first = generation(*s);
  // The seam closes admission at the first plugin request and never reopens it.
  const HttpReply refused = request(*s, "GET", "/plugins/demo/http/items/7");
  ASSERT_EQ(refused.status, 409) << refused.body;

  const HttpReply reload = request(*s, "POST", "/reload", "{}");
  EXPECT_NE(reload.body.find("plugin HTTP admission could not close: plugin HTTP stream registry is shut down"),
            std::string::npos)
      << reload.status << " " << reload.body;
  EXPECT_EQ(generation(*s), first) << "the serving generation stays";
}

}  // namespace
}  // namespace ow::e2e
