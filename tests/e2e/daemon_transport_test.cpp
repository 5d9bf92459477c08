// The terminal interface's daemon transport against the real daemon on 127.0.0.1, through the
// real curl engine. Routes the daemon already serves must decode; a route that still answers
// 501 must come back as Http Unexpected with the daemon's status and body, exactly as curl sees
// them.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "base/record/api.hpp"
#include "base/test_peers.hpp"
#include "client/daemon_transport.hpp"
#include "daemon/process_files/registry.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "e2e_stream.hpp"
#include "rt/rt.hpp"

namespace ow::e2e {
namespace {

using client::ProductionDaemonTransport;
using client::ProductionEventStream;
using client::SseEvent;
using client::TuiTransportError;

struct CurlAnswer {
  int status = 0;
  std::string body;
};

CurlAnswer curl(std::uint16_t port, const std::string& token, const std::string& method, const std::string& target,
                const std::string& json = "") {
  std::string command = "curl -s --http1.1 -X " + method + " -H 'Authorization: Bearer " + token + "' ";
  if (!json.empty()) command += "-H 'Content-Type: application/json' -d '" + json + "' ";
  command += "-w '\\n%{http_code}' 'http://127.0.0.1:" + std::to_string(port) + target + "'";
  const std::string out = run_shell(command).out;
  const auto cut = out.rfind('\n');
  return {std::stoi(out.substr(cut + 1)), out.substr(0, cut)};
}

// The error as the transport must give it for a daemon answer `answer` to a route whose
// statuses the operation does not list.
TuiTransportError unexpected(const CurlAnswer& answer) {
  return {TuiTransportError::Http{{client::HttpError::Unexpected{static_cast<std::uint16_t>(answer.status), answer.body}}}};
}

class daemon_transport : public ::testing::Test, public SpawnTree {};

TEST_F(daemon_transport, ServedRoutesDecodeAndUnbuiltRoutesAreUnexpected) {
  OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
  const Daemon daemon = spawn_daemon();
  const std::string base = "http://127.0.0.1:" + std::to_string(daemon.port);
  rt::Runtime runtime({.flavor = rt::RuntimeFlavor::current_thread, .thread_name = "ow-e2e"});
  auto transport = ProductionDaemonTransport::from_base_url(base, daemon.token).value();

  auto health = runtime.block_on(transport.health());
  ASSERT_TRUE(health) << health.error().display();
  EXPECT_EQ(health->session_id, daemon.id);
  EXPECT_EQ(health->pid, static_cast<std::uint32_t>(daemon.pid));
  auto version = runtime.block_on(transport.get_version());
  ASSERT_TRUE(version) << version.error().display();
  EXPECT_FALSE(version->version.empty());

  // The file catalog of the project (a file of our own in it).
  {
    std::ofstream(project() / "hello.txt") << "hi\n";
  }
  const CurlAnswer files_by_curl = curl(daemon.port, daemon.token, "GET", "/files?include_ignored=false");
  auto files = runtime.block_on(transport.list_files(false, std::nullopt, std::nullopt, std::nullopt));
  if (files_by_curl.status == 200) {
    ASSERT_TRUE(files) << files.error().display();
    std::cerr << "GET /files: " << rl::to_json(*files) << "\n";
    // The project's file (unless the catalog is still being built on this first call).
    EXPECT_TRUE(files->building || std::ranges::count(files->files, "hello.txt") == 1)
        << rl::to_json(*files) << " / curl: " << files_by_curl.body;
  } else {
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error(), unexpected(files_by_curl));
    std::cerr << "GET /files answered " << files_by_curl.status << "\n";
  }

  // Routes of this batch that may not be served yet: each either decodes, or gives exactly the
  // daemon's answer as Unexpected.
  const CurlAnswer state_by_curl = curl(daemon.port, daemon.token, "GET", "/state");
  auto state = runtime.block_on(transport.get_state());
  if (state_by_curl.status == 200) {
    EXPECT_TRUE(state) << state.error().display();
  } else {
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error(), unexpected(state_by_curl));
    std::cerr << "GET /state answered " << state_by_curl.status << ": " << state_by_curl.body << "\n";
  }
  const CurlAnswer history_by_curl = curl(daemon.port, daemon.token, "GET", "/history");
  auto history = runtime.block_on(transport.get_history(std::nullopt, std::nullopt));
  if (history_by_curl.status == 200) {
    EXPECT_TRUE(history) << history.error().display();
  } else {
    ASSERT_FALSE(history);
    EXPECT_EQ(history.error(), unexpected(history_by_curl));
  }
  const std::string lease = "6f0c3c8e-2a4b-4c1d-9e7f-0123456789ab";
  const CurlAnswer release_by_curl = curl(daemon.port, daemon.token, "DELETE", "/tui-attachment/" + lease);
  auto released = runtime.block_on(transport.release_tui_attachment(*core::TuiAttachmentLeaseId::parse(lease)));
  // A lease nobody holds: the daemon's 204 is a release; any other answer is Unexpected with
  // exactly that answer, since release lists no other status.
  if (release_by_curl.status == 204) {
    EXPECT_TRUE(released) << released.error().display();
  } else {
    ASSERT_FALSE(released);
    EXPECT_EQ(released.error(), unexpected(release_by_curl));
  }
  if (release_by_curl.status == 501) {
    EXPECT_THAT(released.error().display(), ::testing::StartsWith("unexpected response status 501: "));
    EXPECT_THAT(released.error().display(), ::testing::HasSubstr("not_implemented"));
  }

  // The event stream: opened first, then a prompt; items are well-formed envelopes of known
  // kinds of this session in increasing seq (the daemon's heartbeats until the prompt route
  // turns the prompt into a turn).
  auto stream = runtime.block_on(transport.open_event_stream_ready());
  ASSERT_TRUE(stream) << stream.error().display();
  auto prompted = runtime.block_on(transport.prompt("hello", {}));
  if (!prompted) std::cerr << "POST /prompt: " << prompted.error().display() << "\n";
  auto read = runtime.block_on(rt::timeout(std::chrono::seconds(60), read_events<client::TuiStreamItem>(&*stream, 2)));
  ASSERT_TRUE(read) << "no two events within 60 s";
  std::optional<std::uint64_t> last_seq;
  std::size_t events = 0;
  for (const auto& item : *read) {
    ASSERT_TRUE(item) << item.error();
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
  auto after = runtime.block_on([](ProductionEventStream* s) -> rt::Task<bool> {
    auto next = co_await s->next();
    co_return next.has_value();
  }(&*stream));
  EXPECT_FALSE(after) << "close ends the stream";

  ::kill(daemon.pid, SIGTERM);
  const int status = reap(daemon.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << daemon_log(daemon.pid);
}

}  // namespace
}  // namespace ow::e2e
