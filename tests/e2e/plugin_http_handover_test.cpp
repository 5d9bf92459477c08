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
    const fs::path module = work() / "demo.wasm";
    const std::string sections = "python3 " + quoted(kPluginScripts / "add_sections.py") + " " +
                                 quoted(kPluginFixtures / "demo_http_guest.wasm") + " " + quoted(module) +
                                 " --json 'ostrawind.capabilities.v1=[\"serve_http\"]'";
    if (run_shell(sections).status != 0) return false;
    const fs::path manifest = work() / "demo.manifest.json";
    spit(manifest, R"({"name":"demo","version":"1.0.0","description":"Serves items"})");
    const fs::path package = work() / "demo.ow-plugin";
    if (run_shell("python3 " + quoted(kPluginScripts / "make_package.py") + " " + quoted(package) + " " +
                  quoted(manifest) + " " + quoted(module))
            .status != 0)
      return false;
    return ostrawind("plugin-dev install " + quoted(package)).status == 0;
  }

  // The daemon answers its capability question for `demo` and serves the plugin's document.
  const CliSession* start_serving(const std::string& env = {}) {
    auto s = CliSession::start(project(), sessions(), env);
    EXPECT_TRUE(s) << (s ? "" : s.error());
    if (!s) return nullptr;
    sessions_.push_back(*s);
    const CliSession& session = sessions_.back();
    const fs::path out = work() / "events.jsonl";
    (void)run_shell("python3 " + quoted(kPluginEvents) + " --port " + std::to_string(session.port) + " --token=" +
                    session.token + " --out " + quoted(out) +
                    R"( --stop-after 1 --timeout 60 --answer '{"kind":"capability_answer","granted":true}')");
    EXPECT_NE(slurp_or_empty(out).find("\"plugin_registered\""), std::string::npos) << slurp_or_empty(out);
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
  const CliSession* s = start_serving("OSTRAWIND_TEST_PLUGIN_HTTP_ADMISSION_CLOSED=1");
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
