// Trace export from the real daemon and `exec`: the `telemetry` block in the user layer, the
// OTEL_* variables in the daemon's environment, a collector on 127.0.0.1 (a real HTTP server)
// recording what arrives, and each body read back by protoc against the trace messages' field
// numbers (src/telemetry/testdata). The model is a Chat Completions server on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <regex>
#include <thread>

#include <boost/json.hpp>

#include "base/test_peers.hpp"
#include "httpc/fake_server.hpp"
#include "daemon/daemonize/daemonize.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/id_gen.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/session_store.hpp"
#include "daemon/process_files/startup_status.hpp"
#include "daemon_session.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;

struct Reply {
  int status = 0;
  std::string body;
};

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}


constexpr const char* kOtelVariables[] = {
    "OTEL_EXPORTER_OTLP_PROTOCOL", "OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", "OTEL_EXPORTER_OTLP_ENDPOINT",
    "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "OTEL_EXPORTER_OTLP_HEADERS", "OTEL_EXPORTER_OTLP_TRACES_HEADERS",
    "OTEL_EXPORTER_OTLP_TIMEOUT", "OTEL_SERVICE_NAME", "OTEL_RESOURCE_ATTRIBUTES"};

// protoc's text form of one ExportTraceServiceRequest body.
std::string decode(const std::string& body, const fs::path& scratch) {
  spit(scratch, body);
  const std::string dir = std::string(OW_SOURCE_DIR) + "/src/telemetry/testdata";
  return run_shell("protoc --proto_path=" + dir + " --decode=otlp.subset.ExportTraceServiceRequest " + dir +
                   "/otlp_trace.proto < " + quoted(scratch) + " 2>&1")
      .out;
}

struct Span {
  std::string name, trace_id, span_id, parent, text;
  // The value of attribute `key` as protoc prints it ("\"text\"", "42", "true"), empty when absent.
  std::string attribute(std::string_view key) const {
    const auto at = text.find("key: \"" + std::string(key) + "\"");
    if (at == std::string::npos) return {};
    const auto value = text.find("_value: ", at);
    if (value == std::string::npos) return {};
    const auto start = value + 8;
    return text.substr(start, text.find('\n', value) - start);
  }
};

std::vector<Span> spans_of(const std::string& text) {
  std::vector<Span> out;
  Span* open = nullptr;
  for (const std::string& line : lines_of(text)) {
    if (line == "    spans {") {
      open = &out.emplace_back();
      continue;
    }
    if (!open) continue;
    if (line == "    }") {
      open = nullptr;
      continue;
    }
    open->text += line + "\n";
    auto field = [&](std::string_view prefix, std::string& into) {
      if (line.starts_with(prefix) && into.empty()) into = line.substr(prefix.size());
    };
    field("      trace_id: ", open->trace_id);
    field("      span_id: ", open->span_id);
    field("      parent_span_id: ", open->parent);
    field("      name: ", open->name);
  }
  return out;
}

class TraceExport : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_curl_and_python3(), "curl and python3");
    ::setenv("OSTRAWIND_DATA_PATH", (dir_ / "data").c_str(), 1);
    spit(dir_ / "rules.json", "[]");
    model_ = start_fake_chat_completions(port_file(), records(), dir_ / "rules.json");
    ASSERT_FALSE(slurp(port_file()).empty()) << "the fake model server did not start";
    OW_SKIP_WITHOUT_PEER(std::system("protoc --version >/dev/null 2>&1") == 0, "protoc");
    collector_ = std::make_unique<httpc::testing::FakeServer>([hold = hold_](const httpc::testing::Recorded&) {
      httpc::testing::Script script;
      if (hold->load())
        script.hold_open = true;
      else
        script.steps.push_back({httpc::testing::head(200, "OK", {"Content-Length: 0"})});
      return script;
    });
    spit(project() / ".ostrawind" / "permissions.yaml", "version: 2\nallow: [{tool: shell_exec}]\n");
    fs::remove(project() / ".ostrawind" / "config.yaml");
    spit(dir_ / "xdg/config/ostrawind/config.yaml",
         "providers:\n  fake:\n    kind: {type: custom_open_ai_compatible}\n    protocol: openai_chat_completions\n"
         "    url: \"http://127.0.0.1:" + slurp(port_file()) + "/v1\"\n    auth: {type: static_key, key: \"sk-test\"}\n"
         "models:\n"
         "  a: {provider: fake, provider_name: a-1, class: full, context_window: 100000}\n"
         "  b: {provider: fake, provider_name: b-1, class: full, context_window: 100000}\n"
         "modelgroups:\n  pair: [a, b]\n  \"ostrawind:default_model_full\": a\n"
         "daemon:\n  cache_warming: never\n");
    const fs::path facets = dir_ / "xdg/config/ostrawind/facets";
    spit(facets / "plan.md", facet_file("plan", "  tools: [grep]\n", "PLAN-BODY-7\n"));
    spit(facets / "pinned.md", facet_file("pinned", "  model: b\n  tools: [grep]\n", "PINNED-BODY\n"));
    spit(facets / "badpin.md", facet_file("badpin", "  model: nope\n  tools: [grep]\n", "BADPIN\n"));
    spit(facets / "gate.md",
         facet_file("gate",
                    "  tools: [grep, switch_facet]\n  facet_transitions:\n    plan: {allowed: false}\n"
                    "    review: {allowed: true, condition: \"Leave the gate for review?\"}\n    pinned: {allowed: true}\n",
                    "GATE-BODY\n"));
    spit(facets / "skillful.md", facet_file("skillful", "  tools: [grep]\n", "Use @skill:missing here.\n"));
    spit(facets / "review.md", facet_file("review", "  tools: [grep]\n", "REVIEW-BODY\n"));
  }
  static std::string facet_file(std::string_view name, std::string_view settings, std::string_view body) {
    return "---\nname: " + std::string(name) + "\nostrawind:\n" + std::string(settings) + "---\n" + std::string(body);
  }
  void TearDown() override {
    for (const char* name : kOtelVariables) ::unsetenv(name);
    for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(sessions_dir()))
      stop_process(static_cast<pid_t>(record.pid));
    if (model_ > 0) {
      ::kill(model_, SIGTERM);
      SpawnTree::reap(model_);
    }
    ::unsetenv("OSTRAWIND_DATA_PATH");
  }
  fs::path sessions_dir() const { return dir_ / "data" / "sessions"; }
  fs::path port_file() const { return dir_ / "model.port"; }
  fs::path records() const { return dir_ / "requests"; }

  void start(const std::string& flags = {}) {
    const CommandResult spawned = run_shell("cd " + quoted(project()) + " && env -u TMUX " + OW_BINARY +
                                            " new --no-attach" + flags + " 2>&1");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(spawned.out, m, std::regex("session_id=([0-9a-z_-]+) port=([0-9]+)\n"))) << spawned.out;
    id_ = m[1];
    port_ = static_cast<std::uint16_t>(std::stoi(m[2]));
    const core::SessionRecord record =
        daemon::registry::read_for_session(sessions_dir(), *core::SessionId::parse(id_)).value();
    token_ = daemon::credential::DaemonCredential::read_and_validate(*record.credential_file_path).value().token;
  }
  Reply request(const std::string& method, const std::string& path, const std::string& body = {}) const {
    const fs::path file = dir_ / ("body-" + std::to_string(++bodies_));
    std::string command = "curl -s --http1.1 -X " + method + " -H 'Authorization: Bearer " + token_ + "'";
    if (!body.empty()) {
      spit(file, body);
      command += " -H 'Content-Type: application/json' --data-binary @" + quoted(file);
    }
    command += " -w '\\n%{http_code}' http://127.0.0.1:" + std::to_string(port_) + path;
    const std::string out = run_shell(command).out;
    const auto nl = out.rfind('\n');
    if (nl == std::string::npos) return {};
    return {std::stoi(out.substr(nl + 1)), out.substr(0, nl)};
  }
  // A stream read in the background until it ends or `seconds` pass, into `file`.
  void stream(const std::string& path, const fs::path& file, int seconds = 20) const {
    run_shell("curl -sN --http1.1 --max-time " + std::to_string(seconds) + " -H 'Authorization: Bearer " + token_ +
              "' http://127.0.0.1:" + std::to_string(port_) + path + " > " + quoted(file) + " 2>/dev/null &");
  }
  fs::path session_dir() const {
    return daemon::session_store::SessionStorage(sessions_dir()).resolve_dir(*core::SessionId::parse(id_));
  }
  std::string log() const {
    const fs::path p = session_dir() / "log.jsonl";
    return fs::exists(p) ? slurp(p) : std::string();
  }
  std::vector<std::string> message_types() const {
    std::vector<std::string> out;
    for (const std::string& line : lines_of(log())) {
      const boost::json::value entry = boost::json::parse(line);
      const auto* message = entry.as_object().if_contains("message");
      if (message && message->is_object()) out.emplace_back(message->as_object().at("type").as_string());
    }
    return out;
  }
  // The `model` of each request the server received, in arrival order, title requests left out.
  std::vector<std::string> requested_models() const {
    std::vector<std::string> out;
    for (int n = 1; fs::exists(records() / (std::to_string(n) + ".json")); ++n) {
      const std::string text = slurp(records() / (std::to_string(n) + ".json"));
      if (text.find("_infer_title") != std::string::npos) continue;
      out.emplace_back(boost::json::parse(text).at("model").as_string());
    }
    return out;
  }
  std::string state_facet() const {
    const boost::json::value v = boost::json::parse(request("GET", "/state").body);
    return std::string(v.at("active_facet").as_string());
  }
  // The last request the server received, title requests left out.
  std::string last_request() const {
    std::string last;
    for (int n = 1; fs::exists(records() / (std::to_string(n) + ".json")); ++n) {
      const std::string text = slurp(records() / (std::to_string(n) + ".json"));
      if (text.find("_infer_title") == std::string::npos) last = text;
    }
    return last;
  }
  // POST /facet in the background; the status line, then the body, lands in `file`.
  void post_facet_in_background(const std::string& body, const fs::path& file, int max_seconds = 60) const {
    const fs::path data = dir_ / ("bg-body-" + std::to_string(++bodies_));
    spit(data, body);
    run_shell("(curl -s --http1.1 --max-time " + std::to_string(max_seconds) + " -X POST -H 'Authorization: Bearer " +
              token_ + "' -H 'Content-Type: application/json' --data-binary @" + quoted(data) +
              " -w '\\n%{http_code}' http://127.0.0.1:" + std::to_string(port_) + "/facet > " + quoted(file) +
              ".part 2>/dev/null; mv " + quoted(file) + ".part " + quoted(file) + ") >/dev/null 2>&1 &");
  }
  // The confirmation question's id, once /events carried it.
  std::string confirmation_id(const fs::path& events) const {
    std::string id;
    eventually([&] {
      std::smatch m;
      const std::string seen = fs::exists(events) ? slurp(events) : std::string();
      const std::regex question(R"re("interrogative_id":"([0-9a-f-]+)","question":"Leave the gate for review\?")re");
      if (!std::regex_search(seen, m, question)) return false;
      id = m[1];
      return true;
    });
    return id;
  }
  // The facet of the sync snapshot a client hydrates from.
  std::string synced_facet() const {
    std::smatch m;
    const std::string body = request("GET", "/sync").body;
    if (!std::regex_search(body, m, std::regex(R"re("selections":\{[^}]*"facet":"([^"]*)")re"))) return body;
    return m[1];
  }
  std::string state_model() const {
    const Reply state = request("GET", "/state");
    const boost::json::value v = boost::json::parse(state.body);
    return std::string(v.at("active_model").as_string());
  }

  // The daemon itself with the hidden --facet, as child-session launchers start it: a fresh
  // session, or the stopped session `id_` resumed. Its log lands in logs(); the error is the
  // start-up failure the daemonizer read.
  std::expected<void, std::string> launch_daemon(const std::optional<std::string>& facet, bool resume) {
    namespace dm = daemon;
    dm::session_store::SessionStorage storage(sessions_dir());
    core::SessionId id;
    if (resume) {
      id = *core::SessionId::parse(id_);
    } else {
      id = dm::id_gen::generate_session_id_exclusive(sessions_dir()).value();
      dm::startup_status::write_starting(sessions_dir(), id).value();
      storage.create_new_session(id, base::now_utc()).value();
      storage.release_ownership();
      ::chmod(storage.resolve_dir(id).c_str(), 0700);
    }
    const fs::path credential_file = storage.resolve_dir(id) / "credential.json";
    const auto credential = dm::credential::DaemonCredential::generate();
    credential.write_to_file(credential_file).value();
    dm::daemonize::DaemonizeRequest spawn;
    spawn.sessions_dir = sessions_dir();
    spawn.log_dir = logs();
    spawn.project_dir = project();
    spawn.session_id = id;
    spawn.exe_path = OW_BINARY;
    spawn.credential_file = credential_file;
    spawn.harness_type = "tui";
    spawn.facet = facet;
    spawn.resume = resume;
    spawn.listener = base::UniqueFd(httpd::Listener::bind_loopback_ephemeral().value().release());
    id_ = std::string(id.as_str());
    auto spawned = dm::daemonize::daemonize_and_exec(std::move(spawn));
    if (!spawned) return std::unexpected(spawned.error().display());
    daemon_pid_ = static_cast<pid_t>(spawned->pid);
    port_ = spawned->port;
    token_ = credential.token;
    return {};
  }
  void stop_session() {
    const core::SessionRecord record =
        daemon::registry::read_for_session(sessions_dir(), *core::SessionId::parse(id_)).value();
    stop_process(static_cast<pid_t>(record.pid));
    ASSERT_TRUE(eventually([&] { return daemon::registry::list_and_cleanup(sessions_dir()).empty(); }));
  }
  // The daemon's log lines holding every one of `parts`.
  std::vector<std::string> logged_lines(std::initializer_list<std::string_view> parts) const {
    std::vector<std::string> out;
    for (const std::string& line : lines_of(daemon_log(daemon_pid_))) {
      if (std::ranges::all_of(parts, [&](std::string_view p) { return line.find(p) != std::string::npos; }))
        out.push_back(line);
    }
    return out;
  }
  // The last facet switch log.jsonl holds, as "from>to".
  std::string last_logged_switch() const {
    std::string out;
    for (const std::string& line : lines_of(log())) {
      const boost::json::value entry = boost::json::parse(line);
      const auto* message = entry.as_object().if_contains("message");
      if (message && message->is_object() && message->as_object().at("type") == "facet_switch")
        out = std::string(message->at("from_facet").as_string()) + ">" + std::string(message->at("to_facet").as_string());
    }
    return out;
  }
  // The prompt `text` sent and its turn ended, or the prompt id it got.
  std::string prompt_and_wait(const std::string& text) {
    const std::size_t answers = std::ranges::count(message_types(), std::string("assistant"));
    EXPECT_EQ(request("POST", "/prompt", R"({"content":")" + text + R"("})").status, 202);
    EXPECT_TRUE(eventually([&] {
      return static_cast<std::size_t>(std::ranges::count(message_types(), std::string("assistant"))) > answers &&
             request("POST", "/facet", R"({"facet":"nope"})").status == 422;   // refused as unknown, not as busy
    }));
    for (const std::string& line : lines_of(log())) {
      const boost::json::value entry = boost::json::parse(line);
      const auto* message = entry.as_object().if_contains("message");
      if (message && message->is_object() && message->as_object().at("type") == "user" &&
          message->as_object().at("content") == boost::json::string_view(text))
        return std::string(message->at("prompt_id").as_string());
    }
    return {};
  }
  std::string collector_origin() const { return "http://127.0.0.1:" + std::to_string(collector_->port()); }
  void add_telemetry_block() {
    add_user_config("telemetry:\n  protocol: http/protobuf\n  endpoint: \"" + collector_origin() +
                    "\"\n  headers: {x-configured: from-config}\n");
  }
  // SIGTERM, then the daemon's own shutdown, however long it takes.
  void stop_and_wait(std::chrono::seconds limit = 60s) {
    ::kill(daemon_pid_, SIGTERM);
    eventually([&] { return ::waitpid(daemon_pid_, nullptr, WNOHANG) == daemon_pid_ || ::kill(daemon_pid_, 0) != 0; },
               limit);
  }
  // Every span the collector received, and the decoded bodies (their resources) in `bodies`.
  std::vector<Span> exported(std::vector<std::string>* bodies = nullptr) const {
    std::vector<Span> out;
    for (const httpc::testing::Recorded& r : collector_->requests()) {
      const std::string text = decode(r.body, dir_ / "body.bin");
      if (bodies) bodies->push_back(text);
      for (Span& span : spans_of(text)) out.push_back(std::move(span));
    }
    return out;
  }
  static const Span* named(const std::vector<Span>& spans, std::string_view prefix) {
    for (const Span& span : spans)
      if (span.name.starts_with("\"" + std::string(prefix))) return &span;
    return nullptr;
  }
  void add_user_config(std::string_view text) {
    const fs::path config = dir_ / "xdg/config/ostrawind/config.yaml";
    spit(config, slurp(config) + std::string(text));
  }

  pid_t model_ = -1;
  pid_t daemon_pid_ = -1;
  std::string id_;
  std::uint16_t port_ = 0;
  std::string token_;
  mutable int bodies_ = 0;
  std::unique_ptr<httpc::testing::FakeServer> collector_;
  std::shared_ptr<std::atomic<bool>> hold_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(TraceExport, ATurnWithAToolCallExportsThreeSpansOfOneTrace) {
  add_telemetry_block();
  ASSERT_TRUE(launch_daemon(std::nullopt, false).has_value());
  ASSERT_EQ(request("POST", "/prompt",
                    R"({"content":"run it [calls=1] [call shell_exec {\"command\": \"echo traced\"}]"})")
                .status,
            202);
  std::vector<Span> spans;
  ASSERT_TRUE(eventually([&] {
    spans = exported();
    return named(spans, "invoke_agent") && named(spans, "chat ") && named(spans, "execute_tool shell_exec");
  }, 60s)) << [&] {
    std::string names;
    for (const Span& span : spans) names += span.name + "\n";
    return names;
  }() << log();
  const Span& turn = *named(spans, "invoke_agent");
  const Span& chat = *named(spans, "chat ");
  const Span& tool = *named(spans, "execute_tool shell_exec");
  EXPECT_EQ(turn.name, "\"invoke_agent\"");
  EXPECT_TRUE(turn.parent.empty());
  for (const Span* child : {&chat, &tool}) {
    EXPECT_EQ(child->trace_id, turn.trace_id) << child->name;
    EXPECT_EQ(child->parent, turn.span_id) << child->name;
  }
  EXPECT_NE(chat.text.find("kind: SPAN_KIND_CLIENT"), std::string::npos) << chat.text;
  EXPECT_EQ(turn.attribute("gen_ai.operation.name"), "\"invoke_agent\"");
  EXPECT_EQ(chat.attribute("gen_ai.operation.name"), "\"chat\"");
  EXPECT_EQ(tool.attribute("gen_ai.operation.name"), "\"execute_tool\"");
  EXPECT_EQ(tool.attribute("gen_ai.tool.name"), "\"shell_exec\"");
  for (const Span* span : {&turn, &chat, &tool}) {
    EXPECT_EQ(span->attribute("ostrawind.session.id"), "\"" + id_ + "\"") << span->name;
    EXPECT_EQ(span->attribute("gen_ai.conversation.id"), "\"" + id_ + "\"") << span->name;
    EXPECT_EQ(span->attribute("ostrawind.prompt.id"), turn.attribute("ostrawind.prompt.id")) << span->name;
  }
  EXPECT_FALSE(turn.attribute("ostrawind.prompt.id").empty());
  for (const Span* span : {&turn, &chat})
    for (std::string_view usage : {"gen_ai.usage.input_tokens", "gen_ai.usage.output_tokens"})
      EXPECT_TRUE(span->text.find("int_value: ", span->text.find(usage)) != std::string::npos &&
                  span->text.find(usage) != std::string::npos)
          << usage << "\n" << span->text;

  std::vector<std::string> bodies;
  exported(&bodies);
  ASSERT_FALSE(bodies.empty());
  const Span resource{.text = bodies.front()};
  EXPECT_EQ(resource.attribute("service.name"), "\"ostrawind\"");
  EXPECT_FALSE(resource.attribute("service.version").empty());
  EXPECT_EQ(resource.attribute("ostrawind.execution_mode"), "\"daemon\"");
  const auto first = collector_->requests().front();
  EXPECT_EQ(first.target, "/v1/traces");
  EXPECT_EQ(first.header("content-type"), "application/x-protobuf");
  EXPECT_EQ(first.header("x-configured"), "from-config");
}

TEST_F(TraceExport, FacetSwitchesExportTheirTrigger) {
  add_telemetry_block();
  ASSERT_TRUE(launch_daemon(std::nullopt, false).has_value());
  ASSERT_EQ(request("POST", "/facet", R"({"facet":"plan"})").status, 200);
  const std::string first = prompt_and_wait("first");
  ASSERT_FALSE(first.empty()) << log();
  ASSERT_EQ(request("POST", "/facet", R"({"facet":"review"})").status, 200);
  prompt_and_wait("second");
  const Reply rewound = request("POST", "/rewind", R"({"to_prompt_id":")" + first + R"(","domains":["conversation"]})");
  ASSERT_EQ(rewound.status, 202) << rewound.body;
  std::vector<Span> switches;
  ASSERT_TRUE(eventually([&] {
    switches.clear();
    for (Span& span : exported())
      if (span.name == "\"facet_switch\"") switches.push_back(std::move(span));
    return switches.size() >= 3;
  }, 60s)) << daemon_log(daemon_pid_);
  std::map<std::string, const Span*> by_target;
  for (const Span& span : switches) by_target[span.attribute("ostrawind.facet.to")] = &span;
  ASSERT_TRUE(by_target.contains("\"plan\"") && by_target.contains("\"review\""));
  const Span& manual = *by_target.at("\"review\"");
  EXPECT_EQ(manual.attribute("ostrawind.facet.trigger"), "\"manual_route\"");
  EXPECT_EQ(manual.attribute("ostrawind.facet.from"), "\"plan\"");
  EXPECT_EQ(manual.attribute("ostrawind.session.id"), "\"" + id_ + "\"");
  EXPECT_FALSE(manual.attribute("ostrawind.prompt.id").empty()) << manual.text;
  const Span* restore = nullptr;
  for (const Span& span : switches)
    if (span.attribute("ostrawind.facet.trigger") == "\"rewind_restore\"") restore = &span;
  ASSERT_NE(restore, nullptr);
  EXPECT_EQ(restore->attribute("ostrawind.facet.to"), "\"plan\"");
  EXPECT_EQ(restore->text.find("ostrawind.prompt.id"), std::string::npos) << restore->text;
}

// A switch the model asks for inside a turn hangs under that turn's span.
TEST_F(TraceExport, AModelToolSwitchIsAChildOfItsTurn) {
  add_telemetry_block();
  ASSERT_TRUE(launch_daemon(std::nullopt, false).has_value());
  ASSERT_EQ(request("POST", "/facet", R"({"facet":"gate"})").status, 200);
  ASSERT_EQ(request("POST", "/prompt", R"({"content":"[calls=1] [call switch_facet {\"facet\":\"pinned\"}]"})").status,
            202);
  std::vector<Span> spans;
  const Span* turn = nullptr;
  const Span* from_tool = nullptr;
  ASSERT_TRUE(eventually([&] {
    spans = exported();
    turn = named(spans, "invoke_agent");
    from_tool = nullptr;
    for (const Span& span : spans)
      if (span.attribute("ostrawind.facet.trigger") == "\"model_tool\"") from_tool = &span;
    return turn && from_tool;
  }, 60s)) << daemon_log(daemon_pid_);
  EXPECT_EQ(from_tool->attribute("ostrawind.facet.to"), "\"pinned\"");
  EXPECT_EQ(from_tool->trace_id, turn->trace_id);
  EXPECT_EQ(from_tool->parent, turn->span_id);
  for (const Span& span : spans)
    EXPECT_TRUE(span.attribute("ostrawind.facet.trigger") != "\"manual_route\"" || span.parent.empty()) << span.text;
}

// Each row sets OTEL_* variables in the daemon's environment, makes one facet switch and stops
// the daemon, whose shutdown sends what is queued.
TEST_F(TraceExport, TheOtelVariablesSupersedeTheBlock) {
  add_telemetry_block();
  const std::string origin = collector_origin();
  const std::string port = std::to_string(collector_->port());
  struct Row {
    std::vector<std::pair<std::string, std::string>> env;
    std::string target;
    std::string service;                // service.name in the resource
    std::string logged;                 // a warning the daemon's log holds
    std::pair<std::string, std::string> header;   // a header that arrives
  } rows[] = {
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", origin + "/base"}}, "/base/v1/traces", "ostrawind", {}, {}},
      {{{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", origin + "/base"}}, "/base", "ostrawind", {}, {}},
      {{{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "ftp://user:pw@127.0.0.1:" + port + "/secret"}},
       "/v1/traces", "ostrawind",
       "invalid OTEL traces endpoint: scheme must be http or https, got 'ftp' (endpoint: ftp://127.0.0.1:" + port + ")",
       {}},
      {{{"OTEL_EXPORTER_OTLP_HEADERS", "x-team=secret-header-value"}}, "/v1/traces", "ostrawind", {},
       {"x-team", "secret-header-value"}},
      {{{"OTEL_SERVICE_NAME", "named-service"}}, "/v1/traces", "named-service", {}, {}},
      {{{"OTEL_RESOURCE_ATTRIBUTES", "team=a,service.name=from%20attributes"}}, "/v1/traces", "from attributes", {}, {}},
  };
  std::size_t seen = 0;
  for (const Row& row : rows) {
    for (const auto& [name, value] : row.env) ::setenv(name.c_str(), value.c_str(), 1);
    ASSERT_TRUE(launch_daemon(std::nullopt, false).has_value());
    ASSERT_EQ(request("POST", "/facet", R"({"facet":"plan"})").status, 200);
    stop_and_wait();
    for (const auto& [name, value] : row.env) ::unsetenv(name.c_str());
    const auto requests = collector_->requests();
    ASSERT_EQ(requests.size(), seen + 1) << row.target << "\n" << daemon_log(daemon_pid_);
    const httpc::testing::Recorded& got = requests.back();
    seen = requests.size();
    EXPECT_EQ(got.target, row.target);
    const Span resource{.text = decode(got.body, dir_ / "body.bin")};
    EXPECT_EQ(resource.attribute("service.name"), "\"" + row.service + "\"") << row.target;
    if (!row.logged.empty()) {
      EXPECT_EQ(logged_lines({row.logged}).size(), 1u) << daemon_log(daemon_pid_);
    }
    if (!row.header.first.empty()) {
      EXPECT_EQ(got.header(row.header.first), row.header.second);
      EXPECT_EQ(got.header("x-configured"), "");   // the variable replaces the block's headers
      EXPECT_EQ(daemon_log(daemon_pid_).find(row.header.second), std::string::npos);
    } else {
      EXPECT_EQ(got.header("x-configured"), "from-config");
    }
  }
}

TEST_F(TraceExport, WithoutTheBlockNoVariableSendsAnything) {
  const std::string origin = collector_origin();
  for (const auto& [name, value] : std::vector<std::pair<const char*, std::string>>{
           {"OTEL_EXPORTER_OTLP_PROTOCOL", "http/protobuf"},
           {"OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", "http/protobuf"},
           {"OTEL_EXPORTER_OTLP_ENDPOINT", origin},
           {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", origin + "/v1/traces"},
           {"OTEL_EXPORTER_OTLP_HEADERS", "a=b"},
           {"OTEL_EXPORTER_OTLP_TRACES_HEADERS", "a=b"},
           {"OTEL_EXPORTER_OTLP_TIMEOUT", "1000"},
           {"OTEL_SERVICE_NAME", "x"},
           {"OTEL_RESOURCE_ATTRIBUTES", "service.name=y"}})
    ::setenv(name, value.c_str(), 1);
  ASSERT_TRUE(launch_daemon(std::nullopt, false).has_value());
  ASSERT_EQ(request("POST", "/facet", R"({"facet":"plan"})").status, 200);
  prompt_and_wait("hello");
  stop_and_wait();
  EXPECT_EQ(collector_->connections(), 0);
}

TEST_F(TraceExport, AHungCollectorDoesNotHoldTheShutdown) {
  add_telemetry_block();
  hold_->store(true);
  // The export itself would wait longer than the shutdown does.
  ::setenv("OTEL_EXPORTER_OTLP_TIMEOUT", "60000", 1);
  ASSERT_TRUE(launch_daemon(std::nullopt, false).has_value());
  ASSERT_EQ(request("POST", "/facet", R"({"facet":"plan"})").status, 200);
  stop_and_wait(120s);
  EXPECT_NE(::kill(daemon_pid_, 0), 0) << "the daemon did not end";
  EXPECT_EQ(logged_lines({"OTLP tracer provider shutdown timed out after 11s; queued spans may be lost but the process "
                          "is not blocked",
                          "ostrawind.telemetry"})
                .size(),
            1u)
      << daemon_log(daemon_pid_);
}

TEST_F(TraceExport, ExecExportsItsTurnAsExec) {
  add_telemetry_block();
  const CommandResult run =
      run_shell("cd " + quoted(project()) + " && " + "timeout 60 " + OW_BINARY + " exec 'say hi' </dev/null 2>&1");
  EXPECT_EQ(run.status, 0) << run.out;
  std::vector<std::string> bodies;
  const std::vector<Span> spans = exported(&bodies);
  ASSERT_NE(named(spans, "invoke_agent"), nullptr) << run.out;
  ASSERT_NE(named(spans, "chat "), nullptr);
  EXPECT_EQ(named(spans, "chat ")->parent, named(spans, "invoke_agent")->span_id);
  const Span resource{.text = bodies.front()};
  EXPECT_EQ(resource.attribute("ostrawind.execution_mode"), "\"exec\"");
  EXPECT_EQ(resource.attribute("service.name"), "\"ostrawind\"");
}


// The block the configurator's Data pane writes is the one `exec` exports with: export switched
// on, the endpoint edited to this collector, two headers added, saved; then a turn.
TEST_F(TraceExport, TheConfiguratorsBlockIsTheOneExecUses) {
  OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
  const std::string script =
      "cd " + quoted(project()) + " && env -u TMUX " + OW_BINARY + " config ui; echo exit=$?; exec sleep 600";
  TmuxSession tmux(TmuxOptions{{"bash", "--norc", "-c", script}, 140, 44});
  const auto shows = [&](std::string_view text) { return tmux.wait_for(literal(text), 20s); };
  const auto cell = [&](std::string_view text) {
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(shows("Edit Value")) << tmux.screen();
    tmux.send_literal(text);
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(tmux.wait_gone("Edit Value")) << tmux.screen();
  };
  ASSERT_TRUE(shows("Configure Ostrawind")) << tmux.screen();
  for (int i = 0; i < 10; ++i) tmux.send_keys({"Tab"});
  tmux.send_keys({"Enter"});
  ASSERT_TRUE(shows("Telemetry trace export")) << tmux.screen();
  tmux.send_keys({"Down"});
  tmux.send_keys({"Enter"});
  ASSERT_TRUE(shows("Collector endpoint")) << tmux.screen();
  tmux.send_keys({"Down"});
  tmux.send_keys({"Down"});
  tmux.send_keys({"Enter"});
  ASSERT_TRUE(shows("Editing Collector endpoint")) << tmux.screen();
  for (int i = 0; i < 40; ++i) tmux.send_keys({"BSpace"});
  tmux.send_literal(collector_origin());
  tmux.send_keys({"Enter"});
  ASSERT_TRUE(shows("Kept data changes.")) << tmux.screen();
  tmux.send_keys({"Down"});
  tmux.send_keys({"Enter"});
  ASSERT_TRUE(shows("Editing Headers")) << tmux.screen();
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"x-first", "one"}, {"x-second", "two"}}) {
    tmux.send_literal("+");
    ASSERT_NO_FATAL_FAILURE(cell(key));
    tmux.send_keys({"Right"});
    ASSERT_NO_FATAL_FAILURE(cell(value));
  }
  for (int i = 0; i < 3; ++i) tmux.send_keys({"Down"});
  tmux.send_keys({"Enter"});
  ASSERT_TRUE(shows("Kept telemetry headers changes.")) << tmux.screen();
  tmux.send_keys({"C-s"});
  ASSERT_TRUE(shows("Saved config.")) << tmux.screen();
  tmux.send_keys({"Escape"});
  ASSERT_TRUE(shows("exit=0")) << tmux.screen();

  const CommandResult run =
      run_shell("cd " + quoted(project()) + " && " + "timeout 60 " + OW_BINARY + " exec 'say hi' </dev/null 2>&1");
  EXPECT_EQ(run.status, 0) << run.out;
  ASSERT_NE(named(exported(), "invoke_agent"), nullptr) << run.out;
  for (const httpc::testing::Recorded& r : collector_->requests()) {
    EXPECT_EQ(r.header("x-first"), "one");
    EXPECT_EQ(r.header("x-second"), "two");
  }
}
}  // namespace
}  // namespace ow::e2e

namespace ow::e2e {
namespace {

// OTEL_EXPORTER_OTLP_PROTOCOL " GRPC " sends to a real gRPC server (python3-grpcio): an HTTP/2
// call with prior knowledge, the framed message, and the answer's grpc-status trailer.
// Over plain HTTP/2 and over TLS with ALPN, against a real gRPC server; a configured header
// that is not valid gRPC metadata is skipped with one warning and the rest still go.
TEST_F(TraceExport, TheGrpcProtocolSendsToAGrpcCollector) {
  OW_SKIP_WITHOUT_PEER(std::system("/usr/bin/python3 -c 'import grpc' 2>/dev/null") == 0, "python3-grpcio");
  OW_SKIP_WITHOUT_PEER(std::system("openssl version >/dev/null 2>&1") == 0, "openssl");
  struct Row {
    bool tls;
    const char* headers;   // OTEL_EXPORTER_OTLP_HEADERS, or none
    bool skip_warned;
  };
  int n = 0;
  for (const Row& row : {Row{false, nullptr, false}, Row{true, "bad*key=1,x-env=kept", true}}) {
    SCOPED_TRACE(row.tls ? "tls" : "clear");
    const fs::path here = dir_ / ("grpc-" + std::to_string(++n));
    const fs::path port_file = here / "port", records = here / "records", cert = here / "cert.pem", key = here / "key.pem";
    fs::create_directories(here);
    if (row.tls) {
      ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                             "-subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 -keyout " + quoted(key) +
                             " -out " + quoted(cert) + " >/dev/null 2>&1").c_str()),
                0);
    }
    const pid_t grpc = ::fork();
    if (grpc == 0) {
      const std::string script = std::string(OW_SOURCE_DIR) + "/tests/e2e/grpc_collector.py";
      if (row.tls)
        ::execl("/usr/bin/python3", "python3", script.c_str(), port_file.c_str(), records.c_str(), cert.c_str(),
                key.c_str(), static_cast<char*>(nullptr));
      else
        ::execl("/usr/bin/python3", "python3", script.c_str(), port_file.c_str(), records.c_str(),
                static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_TRUE(eventually([&] { return !slurp(port_file).empty(); })) << "the gRPC collector did not start";
    if (n == 1) add_telemetry_block();
    ::setenv("OTEL_EXPORTER_OTLP_PROTOCOL", " GRPC ", 1);
    ::setenv("OTEL_EXPORTER_OTLP_ENDPOINT",
             (std::string(row.tls ? "https" : "http") + "://127.0.0.1:" + slurp(port_file)).c_str(), 1);
    if (row.tls) ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
    if (row.headers) ::setenv("OTEL_EXPORTER_OTLP_HEADERS", row.headers, 1);
    ASSERT_TRUE(launch_daemon(std::nullopt, false).has_value());
    ASSERT_EQ(request("POST", "/facet", R"({"facet":"plan"})").status, 200);
    stop_and_wait();
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("OTEL_EXPORTER_OTLP_HEADERS");
    ::kill(grpc, SIGTERM);
    SpawnTree::reap(grpc);
    ASSERT_TRUE(fs::exists(records / "1.bin")) << daemon_log(daemon_pid_);
    const std::vector<Span> spans = spans_of(decode(slurp(records / "1.bin"), here / "body.bin"));
    ASSERT_NE(named(spans, "facet_switch"), nullptr);
    EXPECT_EQ(named(spans, "facet_switch")->attribute("ostrawind.facet.trigger"), "\"manual_route\"");
    const std::string meta = slurp(records / "1.meta");
    if (row.headers) {
      EXPECT_NE(meta.find("x-env: kept"), std::string::npos) << meta;
      EXPECT_EQ(meta.find("bad*key"), std::string::npos) << meta;
    } else {
      EXPECT_NE(meta.find("x-configured: from-config"), std::string::npos) << meta;
    }
    const auto warned = logged_lines({"not valid gRPC metadata"});
    EXPECT_EQ(warned.size(), row.skip_warned ? 1u : 0u) << daemon_log(daemon_pid_);
    if (row.skip_warned && !warned.empty()) {
      EXPECT_NE(warned.front().find("\"skipped_headers\":1"), std::string::npos) << warned.front();
    }
    EXPECT_EQ(collector_->connections(), 0);
    EXPECT_TRUE(logged_lines({"OTLP export failed"}).empty()) << daemon_log(daemon_pid_);
  }
}

}  // namespace
}  // namespace ow::e2e
