// The router behind its bearer layer on a real loopback server, read the way the readiness
// probe reads it: raw bytes to end of file, no transfer decoding.
#include "daemon/routes/router.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/base64.hpp"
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

}  // namespace
}  // namespace ow::daemon::routes
