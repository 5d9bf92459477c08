// The router behind its bearer layer on a real loopback server, read the way the readiness
// probe reads it: raw bytes to end of file, no transfer decoding.
#include "daemon/routes/router.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/base64.hpp"
#include "base/log/log.hpp"
#include "daemon/routes/api_doc.hpp"
#include "daemon/routes/health.hpp"
#include "daemon/state/app_state.hpp"
#include "rt/rt.hpp"
#include "session_history/testing.hpp"

namespace ow::daemon::routes {
namespace {

using session_history::testing::TempDir;

const std::string kSecret(32, '\x42');

std::shared_ptr<state::AppState> make_state(const std::filesystem::path& root) {
  state::AppStateArgs args;
  args.context = state::SessionContext{*core::SessionId::parse("0k3a9z-amber"), root, "untitled",
                                       base::Timestamp{1'700'000'000, 0}};
  args.sessions_root = root / "sessions";
  args.credential = std::make_shared<const std::string>(kSecret);
  args.selection.model = "m1";
  return state::new_with_context_and_routes(std::move(args)).state;
}

rt::Task<void> wait_notified(rt::Notify* notify) { co_await notify->wait(); }

std::string round_trip(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string token_of(const std::string& secret) {
  return base::base64url_encode(std::vector<std::uint8_t>(secret.begin(), secret.end()));
}

std::string get_health(std::string_view extra_headers) {
  return "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra_headers) + "Connection: close\r\n\r\n";
}

TEST(HealthRoute, EchoesTheRecordWithTheEffectiveTitleAndTheLatestBeat) {
  TempDir dir;
  auto state = make_state(dir.path());
  EXPECT_EQ(rl::to_json(health_response(*state).last_heartbeat_at), "\"1970-01-01T00:00:00Z\"")
      << "before the first beat";

  core::SessionRecord record;
  record.session_id = state->session_id();
  record.pid = 4242;
  record.process_start_token = 77;
  record.port = 6000;
  record.project_path = "/work/p";
  record.started_at = {1'700'000'000, 0};
  record.model = "m1";
  record.session_title = "from the record";
  state->lifecycle.registry_record.set(record);
  state->session.session_title.with([](state::SessionTitleState& t) { t.title = "renamed"; });
  state->lifecycle.last_heartbeat_ns->store(1'700'000'010'500'000'000);

  const core::HealthResponse health = health_response(*state);
  EXPECT_EQ(rl::to_json(health),
            "{\"session_id\":\"0k3a9z-amber\",\"pid\":4242,\"process_start_token\":77,\"port\":6000,\"project_path\":"
            "\"/work/p\",\"parent_session_id\":{\"kind\":\"standalone\"},\"started_at\":\"2023-11-14T22:13:20Z\","
            "\"last_heartbeat_at\":\"2023-11-14T22:13:30.500Z\",\"session_title\":\"renamed\"}");
}

TEST(Router, HealthIsServedOnlyWithTheBearerToken) {
  TempDir dir;
  auto state = make_state(dir.path());
  core::SessionRecord record;
  record.session_id = state->session_id();
  state->lifecycle.registry_record.set(record);

  rt::Runtime runtime({.worker_threads = 2});
  auto listener = httpd::Listener::bind_loopback_ephemeral().value();
  const std::uint16_t port = listener.port();
  DaemonRouter built = build_router(state);
  httpd::Server server(std::move(listener), std::move(built.router), std::move(built.layer));
  rt::Notify stop;
  auto serving = runtime.spawn(server.serve(wait_notified(&stop)), "serve");

  const std::string token = base::base64url_encode(std::vector<std::uint8_t>(kSecret.begin(), kSecret.end()));
  const struct {
    std::string headers;
    std::string status_line;
    std::string body_start;
  } rows[] = {
      {"Authorization: Bearer " + token + "\r\n", "HTTP/1.1 200 OK", "{\"session_id\":\"0k3a9z-amber\""},
      {"", "HTTP/1.1 401 Unauthorized", "{\"code\":\"unauthorized\",\"message\":\"missing Authorization header\"}"},
      {"Authorization: Bearer " + base::base64url_encode(std::vector<std::uint8_t>(32, 1)) + "\r\n",
       "HTTP/1.1 401 Unauthorized", "{\"code\":\"unauthorized\",\"message\":\"bearer token does not match\"}"},
  };
  for (const auto& row : rows) {
    const std::string reply = round_trip(port, get_health(row.headers));
    EXPECT_TRUE(reply.starts_with(row.status_line)) << reply;
    const auto split = reply.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos) << reply;
    const std::string head = reply.substr(0, split);
    const std::string body = reply.substr(split + 4);
    EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size())), std::string::npos) << head;
    EXPECT_EQ(head.find("chunked"), std::string::npos) << head;
    EXPECT_TRUE(body.starts_with(row.body_start)) << body;
  }
  stop.notify_one();
  serving.state()->wait_blocking();
}

struct Reply {
  int status = 0;
  std::string head;
  std::string body;

  // The value of the first header `name` (any case), or nothing.
  std::optional<std::string> header(std::string_view name) const {
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos) {
      const std::size_t start = at + 2;
      const std::size_t end = head.find("\r\n", start);
      const std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos && colon == name.size() &&
          std::equal(name.begin(), name.end(), line.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return line.substr(line.find_first_not_of(' ', colon + 1));
      at = end;
    }
    return std::nullopt;
  }
};

// A router served on a loopback port for the length of a test.
class Served {
 public:
  explicit Served(DaemonRouter built) {
    auto listener = httpd::Listener::bind_loopback_ephemeral().value();
    port_ = listener.port();
    server_ = std::make_unique<httpd::Server>(std::move(listener), std::move(built.router), std::move(built.layer));
    serving_ = runtime_.spawn(server_->serve(wait_notified(&stop_)), "serve");
  }
  ~Served() {
    stop_.notify_one();
    serving_.state()->wait_blocking();
  }

  Reply send(std::string_view method, std::string_view target, bool with_token = true, std::string_view body = {}) {
    std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (with_token) request += "Authorization: Bearer " + token_of(kSecret) + "\r\n";
    if (!body.empty())
      request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    request += "Connection: close\r\n\r\n";
    request += body;
    const std::string raw = round_trip(port_, request);
    Reply reply;
    const auto split = raw.find("\r\n\r\n");
    if (split == std::string::npos || !raw.starts_with("HTTP/1.1 ")) return reply;
    reply.status = std::stoi(raw.substr(9, 3));
    reply.head = raw.substr(0, split);
    reply.body = raw.substr(split + 4);
    return reply;
  }

 private:
  rt::Runtime runtime_{{.worker_threads = 2}};
  rt::Notify stop_;
  std::uint16_t port_ = 0;
  std::unique_ptr<httpd::Server> server_;
  rt::JoinHandle<std::expected<void, std::error_code>> serving_;
};

// Static segments beat captures, a capture is one segment, and every declared path answers
// another method with 405 and the methods it serves.
TEST(Router, MatchesPathsAsTheFrameworkDoes) {
  TempDir dir;
  Served served(build_router(make_state(dir.path())));
  const struct {
    const char* method;
    const char* target;
    int status;
    std::optional<std::string> allow;
    std::string body;
  } rows[] = {
      {"DELETE", "/tui-attachment/claim", 405, "POST", ""},
      {"POST", "/tui-attachment/claim", 415, std::nullopt, "Expected request with `Content-Type: application/json`"},
      // The capture is decoded before the handler sees it.
      {"DELETE", "/tui-attachment/a%2Fb", 400, std::nullopt, "Invalid URL: Cannot parse `lease_id` with value `a/b` to a `Uuid`"},
      // Under a prefix the API knows, a miss is named in the API's error form.
      {"DELETE", "/tui-attachment/a/b", 404, std::nullopt,
       R"({"code":"not_found","message":"no route for DELETE /tui-attachment/a/b"})"},
      {"POST", "/compact/cancel", 404, std::nullopt, R"({"code":"not_found","message":"no route for POST /compact/cancel"})"},
      {"GET", "/goal", 200, std::nullopt, "{}"},
      {"POST", "/goal", 415, std::nullopt, "Expected request with `Content-Type: application/json`"},
      {"GET", "/plugins", 200, std::nullopt, R"({"plugins":[]})"},
      {"DELETE", "/goal", 405, "GET,HEAD,POST", ""},
      {"POST", "/plugins/p/openapi.json", 405, "GET,HEAD", ""},
      {"GET", "/plugins/p/http", 404, std::nullopt, R"({"code":"not_found","message":"no route for GET /plugins/p/http"})"},
      {"HEAD", "/health", 200, std::nullopt, ""},
      {"GET", "/nowhere", 404, std::nullopt, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.target);
    const Reply reply = served.send(row.method, row.target);
    EXPECT_EQ(reply.status, row.status) << reply.head;
    EXPECT_EQ(reply.header("allow"), row.allow);
    EXPECT_EQ(reply.body, row.body);
  }
}

struct BridgeCalls {
  std::mutex mutex;
  std::vector<std::string> calls;
  void add(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
};

httpd::Task<httpd::Response> answered() { co_return httpd::Response::empty(204); }

TEST(Router, PluginRoutesHandTheirCapturesToTheBridge) {
  TempDir dir;
  auto calls = std::make_shared<BridgeCalls>();
  PluginRoutes recording{
      [calls](std::shared_ptr<state::AppState>, std::string name, httpd::Request& request) {
        calls->add(request.method + " openapi " + name);
        return answered();
      },
      [calls](std::shared_ptr<state::AppState>, std::string name, std::string path, httpd::Request& request) {
        calls->add(request.method + " http " + name + " " + path);
        return answered();
      }};
  Served served(build_router(make_state(dir.path()), declared_routes(), std::move(recording)));
  const struct {
    const char* method;
    const char* target;
    const char* call;
  } rows[] = {
      {"PATCH", "/plugins/p/http/a/b/c", "PATCH http p a/b/c"},
      {"OPTIONS", "/plugins/p/http/a", "OPTIONS http p a"},
      {"GET", "/plugins/p%2Fq/http/x%20y/z", "GET http p/q x y/z"},
      {"GET", "/plugins/p/openapi.json", "GET openapi p"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.call);
    calls->calls.clear();
    const Reply reply = served.send(row.method, row.target);
    EXPECT_EQ(reply.status, 204);
    EXPECT_EQ(reply.header("allow"), std::nullopt);
    std::lock_guard lock(calls->mutex);
    EXPECT_EQ(calls->calls, std::vector<std::string>{row.call});
  }
}

TEST(Router, PluginRoutesAnswerNotFoundUntilPluginsServeHttp) {
  TempDir dir;
  Served served(build_router(make_state(dir.path())));
  for (const auto* target : {"/plugins/p/openapi.json", "/plugins/p/http/a/b/c"}) {
    SCOPED_TRACE(target);
    const Reply reply = served.send(target == std::string_view("/plugins/p/openapi.json") ? "GET" : "PATCH", target);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.body, R"({"code":"plugin_http_not_found"})");
  }
}

std::atomic<int> bodies_read{0};

httpd::Task<httpd::Response> read_json(std::shared_ptr<state::AppState>, httpd::Request& request) {
  auto body = co_await httpd::read_json_body(request);
  if (!body) co_return std::move(body.error());
  bodies_read.fetch_add(1);
  co_return httpd::Response::text(200, std::to_string(body->size()));
}

// The router sets no limit of its own: a handler reading its body gets the framework's 2 MiB.
TEST(Router, HandlersReadBodiesUpToTheDefaultLimit) {
  static constexpr RouteDeclaration kRoutes[] = {{"POST", "/body", "read_json", read_json}};
  TempDir dir;
  Served served(build_router(make_state(dir.path()), kRoutes, plugin_bridge()));
  const struct {
    std::size_t size;
    int status;
    int reads;
  } rows[] = {
      {httpd::kDefaultBodyLimit, 200, 1},
      {httpd::kDefaultBodyLimit + 1, 413, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.size);
    const std::string body = "\"" + std::string(row.size - 2, 'a') + "\"";
    const int before = bodies_read.load();
    const Reply reply = served.send("POST", "/body", true, body);
    EXPECT_EQ(reply.status, row.status) << reply.head;
    EXPECT_EQ(bodies_read.load() - before, row.reads);
    if (row.status == 200) {
      EXPECT_EQ(reply.body, std::to_string(row.size));
    }
  }
}

TEST(Router, EachHandledRequestLeavesOneInfoEventAndNeverTheToken) {
  TempDir dir;
  Served served(build_router(make_state(dir.path())));
  base::log::Capture capture;
  const struct {
    const char* method;
    const char* target;
    bool with_token;
  } requests[] = {
      {"GET", "/health", true},         {"GET", "/goal", true},      {"PATCH", "/plugins/p/http/x", true},
      {"DELETE", "/goal", true},        {"GET", "/nowhere", true},   {"GET", "/goal", false},
  };
  for (const auto& r : requests) (void)served.send(r.method, r.target, r.with_token);

  std::vector<std::string> events;
  for (const std::string& line : capture.lines()) {
    EXPECT_EQ(line.find(token_of(kSecret)), std::string::npos) << line;
    const boost::json::value parsed = boost::json::parse(line);
    if (parsed.at("target") != "ostrawind_daemon::routes") continue;
    EXPECT_EQ(parsed.at("level"), "INFO") << line;
    const boost::json::object& fields = parsed.at("fields").as_object();
    EXPECT_EQ(fields.at("session_id"), "0k3a9z-amber") << line;
    EXPECT_TRUE(fields.at("elapsed_ms").is_number()) << line;
    EXPECT_EQ(fields.size(), 4u) << line;
    events.push_back(std::string(fields.at("message").as_string()) + " " +
                     std::to_string(fields.at("status").to_number<int>()));
  }
  // 405, 404 and 401 reach no handler.
  EXPECT_EQ(events, (std::vector<std::string>{"health 200", "goal_status 200", "serve_plugin_http 404"}));
}

// One declaration drives both: the router serves exactly the document's operations, and the two
// plugin routes besides.
TEST(Router, ServesTheDocumentedOperationsAndThePluginRoutes) {
  TempDir dir;
  const DaemonRouter built = build_router(make_state(dir.path()));
  std::set<std::string> served, outside;
  for (const httpd::RouteEntry& entry : built.router.routes()) {
    std::string method = entry.method;
    std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return std::tolower(c); });
    (entry.in_document ? served : outside).insert(method + " " + entry.path);
  }
  std::set<std::string> documented;
  const boost::json::value document = full_openapi_spec();
  for (const auto& [path, item] : document.at("paths").as_object())
    for (const auto& [method, operation] : item.as_object()) documented.insert(std::string(method) + " " + std::string(path));
  EXPECT_EQ(served.size(), 67u);
  EXPECT_EQ(served, documented);
  EXPECT_EQ(outside, (std::set<std::string>{"get /plugins/{plugin_name}/openapi.json", " /plugins/{plugin_name}/http/{*plugin_path}"}));
}

}  // namespace
}  // namespace ow::daemon::routes
