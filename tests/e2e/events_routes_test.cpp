// The event and sync routes of the real daemon: 16 streams of both modes held open by curl,
// the 17th refused, the sync bodies checked by a python3 client against their schemas, and
// SIGTERM ending every open stream before the daemon exits 0.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <thread>
#include <vector>

#include "base/test_peers.hpp"
#include "daemon/routes/sse_driver_testing.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"

extern char** environ;

namespace ow::e2e {
namespace {

using daemon::routes::testing::SseDriver;

// `curl --http1.1 -N` following one stream in the background: head and body into files.
struct CurlStream {
  pid_t pid = -1;
  fs::path head;
  fs::path body;
};

CurlStream follow(const fs::path& dir, int n, std::uint16_t port, const std::string& token, const std::string& target) {
  CurlStream stream{-1, dir / ("head-" + std::to_string(n)), dir / ("body-" + std::to_string(n))};
  const std::string auth = "Authorization: Bearer " + token;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + target;
  std::vector<std::string> args = {"curl", "--http1.1", "-N", "-s", "-H", auth, "-D", stream.head.string(),
                                   "-o", stream.body.string(), url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (::posix_spawnp(&stream.pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) stream.pid = -1;
  return stream;
}

bool admitted(const CurlStream& stream) {
  return fs::exists(stream.head) && slurp(stream.head).starts_with("HTTP/1.1 200");
}

// The exit status of `pid` once it ends, or nothing when it is still running at the deadline.
std::optional<int> wait_exit(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

class events_routes : public ::testing::Test, public SpawnTree {};

TEST_F(events_routes, SixteenStreamsTheCapTheSyncBodiesAndSigtermEndingEveryStream) {
  OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
  OW_SKIP_WITHOUT_PEER(daemon::routes::testing::have_python_jsonschema(), "python3-jsonschema");
  const Daemon daemon = spawn_daemon();
  const fs::path schemas = dir_.path() / "schemas";
  fs::create_directories(schemas);
  daemon::routes::testing::write_event_and_sync_schemas(schemas);
  std::optional<SseDriver> client;
  client.emplace(daemon.port, daemon.token, schemas);

  const auto snapshot = client->request("/sync", {{"200", "snapshot"}});
  ASSERT_EQ(snapshot.at("status"), 200);
  EXPECT_TRUE(snapshot.at("invalid").as_array().empty()) << boost::json::serialize(snapshot.at("invalid"));
  const std::string cursor(boost::json::parse(snapshot.at("body").as_string()).at("cursor").as_string());
  const auto summary = client->request("/sync/summary", {{"200", "summary"}});
  ASSERT_EQ(summary.at("status"), 200);
  EXPECT_TRUE(summary.at("invalid").as_array().empty()) << boost::json::serialize(summary.at("invalid"));
  const boost::json::object body = boost::json::parse(summary.at("body").as_string()).as_object();
  EXPECT_EQ(body.at("version"), 1);
  // Cursors carry their expiry, so two answers a second apart differ there: compare up to the
  // revision ("s.<epoch>.<revision>.").
  const std::string summary_cursor(body.at("cursor").as_string());
  EXPECT_EQ(summary_cursor.substr(0, summary_cursor.find('.', 25) + 1), cursor.substr(0, cursor.find('.', 25) + 1));
  EXPECT_FALSE(body.at("busy").as_bool());
  client.reset();

  std::vector<CurlStream> streams;
  for (int i = 0; i < 16; ++i)
    streams.push_back(follow(dir_.path(), i, daemon.port, daemon.token, i % 2 ? "/events?after=" + cursor : "/events"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::all_of(streams.begin(), streams.end(), admitted) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (const CurlStream& stream : streams) ASSERT_TRUE(admitted(stream)) << stream.head;

  const std::string refused = run_shell("curl --http1.1 -s -H 'Authorization: Bearer " + daemon.token +
                                        "' -w '\\n%{http_code}' http://127.0.0.1:" + std::to_string(daemon.port) +
                                        "/events")
                                  .out;
  EXPECT_EQ(refused,
            R"x({"code":"too_many_connections","message":"SSE subscriber cap of 16 reached (currently 16)"})x"
            "\n503");

  ::kill(daemon.pid, SIGTERM);
  const auto ends = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (const CurlStream& stream : streams) {
    const std::optional<int> status = wait_exit(stream.pid, ends);
    if (!status) ::kill(stream.pid, SIGKILL);
    ASSERT_TRUE(status) << "a stream outlived the daemon's shutdown: " << stream.body;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "curl saw the stream end cleanly";
  }
  const int status = reap(daemon.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << daemon_log(daemon.pid);
}

}  // namespace
}  // namespace ow::e2e
