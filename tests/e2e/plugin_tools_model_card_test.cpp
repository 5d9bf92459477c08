// A real daemon with an approved C-guest plugin `modelcard` holding model_access and
// emit_message, whose tools forward their input to one host function each, driven by the
// scripted model's tool calls: one-shot model queries against the scripted provider and a
// second model on 127.0.0.1 answering 500, queued notifications that reach the next prompt, and
// conversation cards on the event stream and in the history.
#include <regex>

#include "httpc/fake_server.hpp"
#include "plugin_tools_session.hpp"

namespace ow::e2e {
namespace {

using httpc::testing::Recorded;
using httpc::testing::Script;
using httpc::testing::Step;

constexpr std::size_t kCap = 65'536;

Script status_500() {
  const std::string body = R"({"error":{"message":"upstream exploded","type":"server_error","code":"server_error"}})";
  return Script{{Step{httpc::testing::head(500, "Internal Server Error",
                                           {"Content-Type: application/json", "Content-Length: " + std::to_string(body.size())}) +
                      body}}};
}

std::string call(const std::string& id, const std::string& tool, const std::string& input) {
  return "{id: " + id + ", name: plugin__modelcard__" + tool + ", input: " + input + "}";
}

// The rule answering the main turn whose history holds `trigger` with one plugin tool call.
std::string tool_rule(const std::string& trigger, const std::string& id, const std::string& tool, const std::string& input) {
  return "        - {matcher: {history_contains: \"" + trigger + "\"}, count: 1, response: {tool_use: {calls: [" +
         call(id, tool, input) + "]}}}\n";
}

class PluginModelCardSession : public PluginToolsSession {
 protected:
  PluginModelCardSession() {
    spit(config_dir() / "permissions.yaml",
         "version: 2\nallow: [{tool: plugin__modelcard__model_query}, {tool: plugin__modelcard__emit_message}, "
         "{tool: plugin__modelcard__emit_card}]\n");
  }
  ~PluginModelCardSession() override {
    if (follower_ > 0) (void)run_shell("kill " + std::to_string(follower_) + " 2>/dev/null");
  }

  // The scripted provider with `rules`, and the model `broken` on `broken_url`.
  void write_config(const std::string& rules, const std::string& broken_url, bool autopsy) {
    std::string text =
        "providers:\n"
        "  scripted:\n"
        "    kind: {type: custom_open_ai_compatible}\n"
        "    protocol: test\n"
        "    url: \"http://127.0.0.1:9\"\n"
        "    auth: {type: no_auth}\n"
        "    test:\n"
        "      rules:\n" +
        rules +
        "      default: {ignore: {text: \"Done.\"}}\n"
        "  broken:\n"
        "    kind: {type: custom_open_ai_responses}\n"
        "    protocol: openai_responses\n"
        "    url: \"" +
        broken_url +
        "\"\n"
        "    auth: {type: static_key, key: \"sk-test\"}\n"
        "models:\n"
        "  tiny: {provider: scripted, provider_name: tiny-1, class: full, context_window: 100000}\n"
        "  broken: {provider: broken, provider_name: b-1, class: mini, context_window: 100000}\n"
        "default_model: tiny\n"
        "plugin_trust:\n  allow_unsigned_local: true\n"
        "notifications:\n  auto_drain_notifications: false\n"
        "daemon:\n  cache_warming: never\n  logging:\n    provider_autopsy: ";
    spit(config_dir() / "config.yaml", text + (autopsy ? "true" : "false") + "\n");
  }

  bool install_modelcard() {
    const std::string tools =
        R"([{"name":"model_query","description":"Forwards to the host","input_schema":{"type":"object"}},)"
        R"({"name":"emit_message","description":"Forwards to the host","input_schema":{"type":"object"}},)"
        R"({"name":"emit_card","description":"Forwards to the host","input_schema":{"type":"object"}}])";
    return install_guest("modelcard", "model_card_guest.wasm",
                         "--json 'ostrawind.tools.v1=" + tools +
                             "' --json 'ostrawind.capabilities.v1=[\"model_access\",\"emit_message\"]'",
                         "Model queries and cards");
  }

  const CliSession* start_loaded() {
    const CliSession* s = start_approved();
    if (!s) return nullptr;
    const bool loaded = eventually([&] {
      return request(*s, "GET", "/daemon-state").body.find("\"plugin__modelcard__emit_card\"") != std::string::npos;
    });
    EXPECT_TRUE(loaded) << request(*s, "GET", "/daemon-state").body;
    return loaded ? s : nullptr;
  }

  // Prompts `text` and waits for the result of call `id` and the turn's "Done.".
  std::string turn(const CliSession& s, const std::string& text, const std::string& id) {
    const std::size_t before = count_of(session_log(s), "\"text\":\"Done.\"");
    prompt(s, text);
    EXPECT_TRUE(eventually([&] { return !tool_result_text(session_log(s), id).empty(); })) << id << session_log(s);
    EXPECT_TRUE(eventually([&] { return count_of(session_log(s), "\"text\":\"Done.\"") > before; })) << session_log(s);
    // The slot is free again, so the next prompt starts a turn of its own (and takes the queued
    // notifications) instead of joining this one.
    EXPECT_TRUE(eventually([&] { return request(s, "GET", "/sync/summary").body.find("\"busy\":false") != std::string::npos; }))
        << request(s, "GET", "/sync/summary").body;
    return tool_result_text(session_log(s), id);
  }

  // Follows /events into `out` until the daemon stops.
  void follow_events(const CliSession& s, const fs::path& out) {
    const fs::path ready = work() / "events.ready";
    const CommandResult started =
        run_shell("python3 " + quoted(kPluginEvents) + " --port " + std::to_string(s.port) + " --token=" + s.token +
                  " --out " + quoted(out) + " --stop-after 1000 --timeout 600 --ready " + quoted(ready) +
                  " >/dev/null 2>&1 & echo $!");
    follower_ = std::atoi(started.out.c_str());
    EXPECT_TRUE(eventually([&] { return fs::exists(ready); }));
  }

  std::size_t autopsies(const CliSession& s) const {
    const fs::path dir =
        daemon::session_store::SessionStorage(sessions()).resolve_dir(*core::SessionId::parse(s.id)) / "autopsies";
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      n += it->path().filename().string().starts_with("provider_error-");
    return n;
  }

  std::string notifications_file(const CliSession& s) const {
    return slurp_or_empty(daemon::session_store::SessionStorage(sessions()).resolve_dir(*core::SessionId::parse(s.id)) /
                          "log.jsonl.notifications");
  }

  int follower_ = 0;
};

TEST_F(PluginModelCardSession, ModelQueriesAnswerFromTheConfiguredModel) {
  const std::string rules =
      "        - {matcher: {exact: q-plain}, response: {text: \"the scripted answer\"}}\n"
      "        - {matcher: {exact: q-large}, response: {text: \"" + std::string(kCap + 1, 'a') + "\"}}\n"
      "        - {matcher: {exact: q-tool}, response: {tool_use: {calls: [{id: z1, name: glob, input: {}}]}}}\n" +
      tool_rule("ask plain", "mq1", "model_query", "{model: tiny, prompt: q-plain}") +
      tool_rule("ask large", "mq2", "model_query", "{model: tiny, prompt: q-large}") +
      tool_rule("ask tool", "mq3", "model_query", "{model: tiny, prompt: q-tool}") +
      tool_rule("ask unknown", "mq4", "model_query", "{model: nosuch, prompt: q-plain}") +
      tool_rule("ask broken", "mq5", "model_query", "{model: broken, prompt: q-plain}");
  ASSERT_TRUE(install_modelcard()) << last_stderr();
  for (const bool autopsy : {true, false}) {
    SCOPED_TRACE(autopsy ? "autopsies on" : "autopsies off");
    // A server of its own for each daemon, so that no connection of the first is in the way.
    httpc::testing::FakeServer server([](const Recorded&) { return status_500(); });
    write_config(rules, server.url("/v1"), autopsy);
    const CliSession* s = start_loaded();
    ASSERT_TRUE(s);
    struct Row {
      const char* prompt;
      const char* id;
      const char* want;
    };
    const std::vector<Row> rows = {
        {"ask plain", "mq1", "the scripted answer"},
        {"ask large", "mq2", "model_query response exceeded output cap"},
        {"ask tool", "mq3", "model_query response contained tool_use block"},
        {"ask unknown", "mq4", "model_query: unknown model"},
        {"ask broken", "mq5", "model_query provider error"},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.prompt);
      const std::string result = turn(*s, row.prompt, row.id);
      EXPECT_NE(result.find(row.want), std::string::npos) << result << logs();
    }
    EXPECT_EQ(autopsies(*s), autopsy ? 1u : 0u);
    EXPECT_EQ(tool_result_text(session_log(*s), "mq2").find("aaaa"), std::string::npos) << "no partial text";
    terminate(*s);
  }
}

TEST_F(PluginModelCardSession, MessagesReachTheNextPromptAndCardsTheClientsAndTheHistory) {
  const std::string over(kCap - 1, 'p');   // with its quotes, one byte over the cap
  const std::string rules =
      tool_rule("send message", "em1", "emit_message", "{payload: {k: 1}}") +
      tool_rule("send big message", "em2", "emit_message", "{payload: \"" + over + "\"}") +
      tool_rule("show fleeting", "ec1", "emit_card", "{markdown: \"**fleeting card**\", durable: false}") +
      tool_rule("show kept", "ec2", "emit_card", "{markdown: \"**kept card**\", durable: true}") +
      tool_rule("show empty", "ec3", "emit_card", "{markdown: \"\", durable: true}") +
      tool_rule("show undecided", "ec4", "emit_card", "{markdown: \"x\"}");
  ASSERT_TRUE(install_modelcard()) << last_stderr();
  write_config(rules, "http://127.0.0.1:9", false);
  const CliSession* s = start_loaded();
  ASSERT_TRUE(s);
  const fs::path events = work() / "card-events.jsonl";
  follow_events(*s, events);

  EXPECT_NE(turn(*s, "send message", "em1").find("true"), std::string::npos);
  EXPECT_NE(notifications_file(*s).find(R"(\"k\":1)"), std::string::npos) << notifications_file(*s);
  EXPECT_NE(notifications_file(*s).find("plugin:modelcard"), std::string::npos) << notifications_file(*s);
  EXPECT_NE(turn(*s, "send big message", "em2").find("ostrawind_plugin_emit_message: payload must not exceed 65536 bytes"),
            std::string::npos);
  // The next prompt delivers the queued notification into the conversation.
  prompt(*s, "anything new?");
  ASSERT_TRUE(eventually([&] {
    const std::string log = session_log(*s);
    return log.find("\"notification\"") != std::string::npos && log.find("plugin:modelcard") != std::string::npos;
  })) << session_log(*s);

  EXPECT_NE(turn(*s, "show fleeting", "ec1").find("true"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return slurp_or_empty(events).find("**fleeting card**") != std::string::npos; }))
      << slurp_or_empty(events);
  EXPECT_NE(slurp_or_empty(events).find("\"plugin_card_emitted\""), std::string::npos);
  EXPECT_EQ(session_log(*s).find("plugin_card"), std::string::npos) << "a fleeting card is not recorded";

  EXPECT_NE(turn(*s, "show kept", "ec2").find("true"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return session_log(*s).find("**kept card**") != std::string::npos; })) << session_log(*s);
  EXPECT_NE(turn(*s, "show empty", "ec3").find("must not be empty"), std::string::npos)
      << tool_result_text(session_log(*s), "ec3");
  EXPECT_NE(turn(*s, "show undecided", "ec4").find("missing required field"), std::string::npos)
      << tool_result_text(session_log(*s), "ec4");

  // The durable card is in the history of the resumed session as well.
  const std::string id = s->id;
  terminate(*s);
  const CommandResult resumed =
      run_shell("cd " + quoted(project()) + " && env -u TMUX " OW_BINARY " continue " + id + " --no-attach 2>&1");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(resumed.out, m, std::regex("port=([0-9]+)"))) << resumed.out;
  const auto record = daemon::registry::read_for_session(sessions(), *core::SessionId::parse(id));
  ASSERT_TRUE(record);
  CliSession again{id, static_cast<std::uint16_t>(std::stoi(m[1])),
                   daemon::credential::DaemonCredential::read_and_validate(*record->credential_file_path).value().token};
  sessions_.push_back(again);
  const HttpReply history = request(again, "GET", "/history");
  EXPECT_EQ(history.status, 200) << history.body;
  EXPECT_NE(history.body.find("**kept card**"), std::string::npos) << history.body;
  EXPECT_NE(history.body.find(R"("type":"plugin_card_v1")"), std::string::npos) << history.body;
  EXPECT_EQ(count_of(history.body, R"("type":"plugin_card_v1")"), 1u) << "only the durable card is recorded";
}

}  // namespace
}  // namespace ow::e2e
