// A real daemon with an approved C-guest plugin that serves GET /panel (an HTML page) and
// GET /data (JSON) and whose tool forwards its input to the surface host function, driven by
// the scripted model's tool calls: what a publication answers, announces and leaves in the
// sync snapshot, the page behind it, and each refusal.
#include "plugin_tools_session.hpp"

namespace ow::e2e {
namespace {

namespace json = boost::json;

class PluginSurfacesSession : public PluginToolsSession {
 protected:
  PluginSurfacesSession() {
    spit(config_dir() / "permissions.yaml", "version: 2\nallow: [{tool: plugin__surfaces__publish}]\n");
  }

  bool install_surfaces() {
    const std::string tools =
        R"([{"name":"publish","description":"Publishes a surface","input_schema":{"type":"object"}}])";
    return install_guest("surfaces", "surface_guest.wasm",
                         "--json 'ostrawind.tools.v1=" + tools +
                             "' --json 'ostrawind.capabilities.v1=[\"emit_message\",\"serve_http\"]'",
                         "Surfaces");
  }

  // Follows /events into `out` until the daemon ends; returns once the stream is open.
  void follow_events(const CliSession& s, const fs::path& out) {
    const fs::path ready = work() / "events.ready";
    (void)run_shell("python3 " + quoted(kPluginEvents) + " --port " + std::to_string(s.port) + " --token=" + s.token +
                    " --out " + quoted(out) + " --ready " + quoted(ready) +
                    " --stop-after 1000 --timeout 300 >/dev/null 2>&1 &");
    ASSERT_TRUE(eventually([&] { return fs::exists(ready); }));
  }

  // Removes the plugin's record from every approvals file of the configuration.
  void withdraw_approval(const std::string& plugin) {
    for (const auto& entry : fs::recursive_directory_iterator(config_dir())) {
      if (entry.path().filename() != "approvals.json") continue;
      const std::string script =
          "import json,sys\n"
          "p=sys.argv[1]; d=json.load(open(p))\n"
          "def drop(o):\n"
          "  if isinstance(o, dict):\n"
          "    o.pop('" + plugin + "', None)\n"
          "    for v in o.values(): drop(v)\n"
          "  elif isinstance(o, list):\n"
          "    o[:] = [v for v in o if not (isinstance(v, dict) and v.get('plugin_name') == '" + plugin + "')]\n"
          "    for v in o: drop(v)\n"
          "drop(d); json.dump(d, open(p, 'w'))\n";
      spit(work() / "withdraw.py", script);
      ASSERT_EQ(run_shell("python3 " + quoted(work() / "withdraw.py") + " " + quoted(entry.path())).status, 0);
      ASSERT_EQ(slurp(entry.path()).find("\"" + plugin + "\""), std::string::npos) << slurp(entry.path());
    }
  }
};

std::string publish_input(const std::string& path) {
  return "{surface_id: panel, source: {type: plugin_http, path: \"" + path + "\"}}";
}

// Generations of the surface events in the followed stream, in order.
std::vector<std::string> surface_generations(const std::string& events) {
  std::vector<std::string> out;
  for (const std::string& line : lines_of(events)) {
    if (line.find("\"plugin_event\"") == std::string::npos) continue;
    const json::value event = json::parse(line);
    out.emplace_back(event.at("plugin_event").at("generation").as_string());
  }
  return out;
}

TEST_F(PluginSurfacesSession, APluginPublishesItsOwnHtmlPageAsASurface) {
  const std::string prefix = R"({"surface_id":"panel","source":{"type":"plugin_http","path":"/)";
  const std::string suffix = R"("}})";
  // The tool input as the plugin receives it is 16,385 bytes of compact JSON.
  const std::string oversized = "/" + std::string(16385 - prefix.size() - suffix.size(), 'a');
  configure(plugin_tool_rule("publish the panel", "p1", "plugin__surfaces__publish", publish_input("/panel")) +
            plugin_tool_rule("publish it again", "p2", "plugin__surfaces__publish", publish_input("/panel")) +
            plugin_tool_rule("publish the data", "p3", "plugin__surfaces__publish", publish_input("/data")) +
            plugin_tool_rule("publish nothing", "p4", "plugin__surfaces__publish", publish_input("/nope")) +
            plugin_tool_rule("publish too much", "p5", "plugin__surfaces__publish", publish_input(oversized)) +
            plugin_tool_rule("publish unapproved", "p6", "plugin__surfaces__publish", publish_input("/panel")));
  ASSERT_TRUE(install_surfaces()) << last_stderr();
  const CliSession* s = start_approved();
  ASSERT_TRUE(s);
  ASSERT_TRUE(eventually([&] {
    return request(*s, "GET", "/daemon-state").body.find("\"plugin__surfaces__publish\"") != std::string::npos;
  })) << request(*s, "GET", "/daemon-state").body;
  const fs::path events = work() / "surface-events.jsonl";
  follow_events(*s, events);

  std::size_t done = 0;
  const auto turn = [&](const std::string& text, const char* id) {
    prompt(*s, text);
    ASSERT_TRUE(eventually([&] { return !tool_result_text(session_log(*s), id).empty(); })) << id << session_log(*s);
    ++done;
    ASSERT_TRUE(eventually([&] {
      const std::string log = session_log(*s);
      std::size_t n = 0;
      for (std::size_t at = log.find("\"text\":\"Done.\""); at != std::string::npos; at = log.find("\"text\":\"Done.\"", at + 1)) ++n;
      return n >= done;
    })) << session_log(*s);
  };

  turn("publish the panel", "p1");
  ASSERT_TRUE(eventually([&] { return surface_generations(slurp_or_empty(events)).size() == 1; }))
      << slurp_or_empty(events);
  const std::string first = surface_generations(slurp_or_empty(events))[0];
  const std::string p1 = tool_result_text(session_log(*s), "p1");
  // The answer is the acceptance object, as text in the tool result.
  for (const char* member : {R"(\"plugin_name\":\"surfaces\")", R"(\"surface_id\":\"panel\")", R"(\"generation\":)",
                             R"(\"revision\":\"1\")"})
    EXPECT_NE(p1.find(member), std::string::npos) << member << " in " << p1;
  EXPECT_NE(p1.find(first), std::string::npos) << p1;
  EXPECT_EQ(p1.find("\"is_error\":true"), std::string::npos) << p1;

  turn("publish it again", "p2");
  ASSERT_TRUE(eventually([&] { return surface_generations(slurp_or_empty(events)).size() == 2; }))
      << slurp_or_empty(events);
  const std::string second = surface_generations(slurp_or_empty(events))[1];
  EXPECT_NE(second, first);
  EXPECT_NE(tool_result_text(session_log(*s), "p2").find(second), std::string::npos);

  const json::value sync = json::parse(request(*s, "GET", "/sync").body);
  const json::array& surfaces = sync.at("surfaces").as_array();
  ASSERT_EQ(surfaces.size(), 1u) << sync;
  EXPECT_EQ(surfaces[0].at("plugin_name").as_string(), "surfaces");
  EXPECT_EQ(surfaces[0].at("surface_id").as_string(), "panel");
  EXPECT_EQ(surfaces[0].at("generation").as_string(), second);
  EXPECT_EQ(surfaces[0].at("revision").as_string(), "1");
  EXPECT_EQ(surfaces[0].at("source").at("path").as_string(), "/panel");

  // The surface's page is the plugin's own operation, served through its HTTP bridge.
  const HttpReply page = request(*s, "GET", "/plugins/surfaces/http/panel");
  EXPECT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find("<p>panel</p>"), std::string::npos) << page.body;

  // A failed plugin call ends its batch, so each refusal has a turn of its own.
  turn("publish the data", "p3");
  turn("publish nothing", "p4");
  turn("publish too much", "p5");
  withdraw_approval("surfaces");
  turn("publish unapproved", "p6");
  const std::string log = session_log(*s);
  EXPECT_NE(tool_result_text(log, "p3").find("permission denied"), std::string::npos) << tool_result_text(log, "p3");
  EXPECT_NE(tool_result_text(log, "p4").find("permission denied"), std::string::npos) << tool_result_text(log, "p4");
  EXPECT_NE(tool_result_text(log, "p5").find("surface request must not exceed 16384 bytes"), std::string::npos)
      << tool_result_text(log, "p5").substr(0, 400);
  EXPECT_NE(tool_result_text(log, "p6").find("permission denied"), std::string::npos) << tool_result_text(log, "p6");
  EXPECT_EQ(surface_generations(slurp_or_empty(events)).size(), 2u) << "no refusal was announced";
}

}  // namespace
}  // namespace ow::e2e
