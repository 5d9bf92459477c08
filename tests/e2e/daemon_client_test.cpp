// The daemon API client against the real daemon on 127.0.0.1, through the real curl engine:
// health names the session of record.json, a wrong token gets the daemon's 401 verbatim,
// proxy variables are ignored, and the event stream yields known kinds in increasing seq.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/test_peers.hpp"
#include "client/http_client.hpp"
#include "client/sse.hpp"
#include "daemon/process_files/registry.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "e2e_stream.hpp"
#include "rt/rt.hpp"

namespace ow::e2e {
namespace {

using client::EventStream;
using client::HttpClient;
using client::SseEvent;

// Sets the proxy variables curl would honour for an http:// URL, to a port nothing serves.
struct DeadProxies {
  DeadProxies() {
    for (const char* name : {"http_proxy", "ALL_PROXY", "all_proxy"}) ::setenv(name, "http://127.0.0.1:9", 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
  }
  ~DeadProxies() {
    for (const char* name : {"http_proxy", "ALL_PROXY", "all_proxy"}) ::unsetenv(name);
  }
};

class daemon_client : public ::testing::Test, public SpawnTree {};

TEST_F(daemon_client, HealthTokenProxiesAndTheEventStream) {
  OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
  const Daemon daemon = spawn_daemon();
  const std::string base = "http://127.0.0.1:" + std::to_string(daemon.port);
  rt::Runtime runtime({.flavor = rt::RuntimeFlavor::current_thread, .thread_name = "ow-e2e"});
  auto client = HttpClient::with_bearer_token(base, daemon.token).value();

  const auto record = daemon::registry::read_for_session(sessions(), daemon.id);
  ASSERT_TRUE(record);
  auto health = runtime.block_on(client.health());
  ASSERT_TRUE(health) << health.error().display();
  EXPECT_EQ(health->session_id, record->session_id);
  EXPECT_EQ(health->pid, record->pid);
  EXPECT_EQ(health->pid, static_cast<std::uint32_t>(daemon.pid));
  EXPECT_EQ(health->port, record->port);
  EXPECT_EQ(health->project_path, record->project_path);

  // The daemon's own 401 body, as curl sees it with the same wrong token.
  const std::string curl_refused = curl_health(daemon.port, "not-the-token");
  const std::string refused_body = curl_refused.substr(0, curl_refused.rfind('\n'));
  ASSERT_EQ(curl_refused.substr(curl_refused.rfind('\n') + 1), "401");
  auto wrong = HttpClient::with_bearer_token(base, "not-the-token").value();
  auto denied = runtime.block_on(wrong.health());
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().display(), "daemon returned error status 401: " + refused_body);
  EXPECT_THAT(refused_body, ::testing::Not(::testing::HasSubstr("not-the-token")));

  {
    DeadProxies proxies;
    ASSERT_NE(run_shell("curl -s -o /dev/null -w '%{http_code}' " + base + "/health").out, "200")
        << "curl itself honours the proxy variables, so this row shows the client ignoring them";
    auto through = runtime.block_on(client.health());
    EXPECT_TRUE(through) << through.error().display();
    auto version = runtime.block_on(client.get_version());
    EXPECT_TRUE(version) << version.error().display();
  }

  auto stream = EventStream::connect(client.connection(), client::event_stream_url(base + "/"));
  ASSERT_TRUE(stream);
  auto opened = runtime.block_on(stream->wait_until_open());
  ASSERT_TRUE(opened) << opened.error().display();
  // The prompt's answer (and, until then, the daemon's 10-second heartbeats) arrive on the stream.
  const std::string posted = run_shell("curl -s -o /dev/null -w '%{http_code}' -H 'Authorization: Bearer " +
                                       daemon.token + "' -H 'Content-Type: application/json' -d '{\"content\":\"hello\"}' " +
                                       base + "/prompt")
                                 .out;
  std::cerr << "POST /prompt answered " << posted << "\n";
  auto read = runtime.block_on(rt::timeout(std::chrono::seconds(60), read_events<client::StreamItem>(&*stream, 2)));
  ASSERT_TRUE(read) << "no two events within 60 s";
  std::optional<std::uint64_t> last_seq;
  std::size_t events = 0;
  for (const auto& item : *read) {
    ASSERT_TRUE(item) << item.error().display();
    const auto* event = std::get_if<SseEvent::Event>(&item->v);
    ASSERT_NE(event, nullptr) << "only well-formed envelopes of known kinds";
    EXPECT_TRUE(client::is_known_event_type(event->envelope.event.type_name()));
    EXPECT_EQ(event->envelope.session_id, daemon.id);
    ASSERT_TRUE(event->envelope.seq);
    if (last_seq) {
      EXPECT_GT(*event->envelope.seq, *last_seq);
    }
    last_seq = event->envelope.seq;
    ++events;
  }
  EXPECT_EQ(events, 2u);
  stream->close();

  ::kill(daemon.pid, SIGTERM);
  const int status = reap(daemon.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << daemon_log(daemon.pid);
}

}  // namespace
}  // namespace ow::e2e
