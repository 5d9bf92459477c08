// A real daemon with an approved C-guest plugin `live` whose persistent GET /feed answers with a
// server-sent event stream: `curl --http1.1 -N` reads it while POST /push writes events to it and
// POST /done closes it; a client that goes away fails the next write, and a stream that is never
// committed ends its request once it expires.
#include <csignal>

#include "plugin_tools_session.hpp"

namespace ow::e2e {
namespace {

const std::string kFirstFrame = "event: datastar-patch-signals\ndata: signals {\"ready\":true}\n\n";

std::string tick(int n) { return "event: tick\ndata: {\"n\":" + std::to_string(n) + "}\n\n"; }

// One `curl -N` reading a stream in the background: its headers, body, process and exit code.
struct StreamReader {
  fs::path head, body, pid, rc;
  bool ended() const { return fs::exists(rc); }
};

class PluginHttpStreamSession : public PluginToolsSession {
 protected:
  bool install_live() {
    return install_guest("live", "live_stream_guest.wasm", "--json 'ostrawind.capabilities.v1=[\"serve_http\"]'",
                         "Streams a live feed");
  }

  // A daemon (with `env` before the binary) whose start-up pass loaded `live` once its question
  // was granted, serving its routes.
  const CliSession* start_serving(const std::string& env = {}) {
    const CliSession* started = start_approved(env);
    if (started == nullptr) return nullptr;
    const CliSession& session = *started;
    EXPECT_TRUE(eventually([&] { return post(session, "/nothing").find("plugin_http_not_found") != std::string::npos; }))
        << logs();
    return &session;
  }

  std::string base(const CliSession& s) const { return "http://127.0.0.1:" + std::to_string(s.port); }
  std::string bearer(const CliSession& s) const { return "-H 'Authorization: Bearer " + s.token + "'"; }

  // POST to one of the plugin's paths; the reply body.
  std::string post(const CliSession& s, const std::string& path) {
    return run_shell("curl -s --http1.1 -X POST " + bearer(s) + " '" + base(s) + "/plugins/live/http" + path + "'").out;
  }

  // GET a stream path with `curl -N` in the background.
  StreamReader read_stream(const CliSession& s, const std::string& path) {
    const std::string n = std::to_string(++readers_);
    StreamReader r{work() / ("stream-head-" + n), work() / ("stream-body-" + n), work() / ("stream-pid-" + n),
                   work() / ("stream-rc-" + n)};
    const std::string curl = "curl -s -N --http1.1 " + bearer(s) + " -D " + quoted(r.head) + " -o " + quoted(r.body) +
                             " '" + base(s) + "/plugins/live/http" + path + "'";
    (void)run_shell("( " + curl + " & echo $! > " + quoted(r.pid) + "; wait $!; echo $? > " + quoted(r.rc) +
                    " ) </dev/null >/dev/null 2>&1 &");
    return r;
  }

  static std::string header(const std::string& head, std::string_view name) {
    for (const std::string& line : lines_of(head)) {
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string key = line.substr(0, colon);
      for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (key != name) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
      return value;
    }
    return "<none>";
  }

  int readers_ = 0;
};

constexpr std::string_view kWritten = R"({"ok":true,"data":true})";
// What the plugin is told of a failed write: the coarse kind's text, never the registry's cause.
constexpr std::string_view kWriteFailed =
    R"({"ok":false,"error":"operation not available in this context: plugin HTTP stream write failed"})";

TEST_F(PluginHttpStreamSession, PushesReachTheFeedUntilItIsDone) {
  ASSERT_TRUE(install_live()) << last_stderr();
  const CliSession* s = start_serving();
  ASSERT_TRUE(s);

  const StreamReader feed = read_stream(*s, "/feed");
  ASSERT_TRUE(eventually([&] { return slurp_or_empty(feed.body) == kFirstFrame; }))
      << slurp_or_empty(feed.body) << logs();
  const std::string head = slurp_or_empty(feed.head);
  EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos) << head;
  EXPECT_EQ(header(head, "content-type"), "text/event-stream; charset=utf-8") << head;
  EXPECT_EQ(header(head, "cache-control"), "no-cache") << head;

  std::string expected = kFirstFrame;
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(post(*s, "/push"), kWritten) << n;
    expected += tick(n);
    EXPECT_TRUE(eventually([&] { return slurp_or_empty(feed.body) == expected; })) << slurp_or_empty(feed.body);
  }
  EXPECT_FALSE(feed.ended());

  EXPECT_EQ(post(*s, "/done"), kWritten);
  EXPECT_TRUE(eventually([&] { return feed.ended(); })) << slurp_or_empty(feed.body);
  EXPECT_EQ(slurp(feed.rc), "0\n");
  EXPECT_EQ(slurp_or_empty(feed.body), expected);
  // The stream is gone: a later write to its id fails.
  EXPECT_EQ(post(*s, "/push"), kWriteFailed);

  // A reader that goes away: the next write fails and the sweeper removes the stream.
  const StreamReader second = read_stream(*s, "/feed");
  ASSERT_TRUE(eventually([&] { return slurp_or_empty(second.body) == kFirstFrame; })) << logs();
  const int pid = std::stoi(slurp(second.pid));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return second.ended(); }));
  // Until the daemon sees the socket close, a push may still be queued; each retry is harmless.
  EXPECT_TRUE(eventually(
      [&] { return post(*s, "/push") == kWriteFailed; }))
      << logs();
  EXPECT_TRUE(eventually([&] {
    const std::string all = logs();
    return all.find("plugin HTTP stream removed by the sweeper") != std::string::npos &&
           all.find("client_gone") != std::string::npos;
  })) << logs();
}

TEST_F(PluginHttpStreamSession, AStreamAnswerMustNameItsStreamAndCommitIt) {
  ASSERT_TRUE(install_live()) << last_stderr();
  const CliSession* s = start_serving("OW_E2E_PLUGIN_HTTP_STREAM_IDLE_MS=1500");
  ASSERT_TRUE(s);
  const CommandResult stalled = run_shell("curl -s --http1.1 -w '\\n%{http_code}' " + bearer(*s) + " '" + base(*s) +
                                          "/plugins/live/http/stall'");
  EXPECT_EQ(stalled.out, "{\"code\":\"plugin_http_invalid_response\"}\n502") << logs();
  EXPECT_TRUE(eventually([&] { return logs().find("stream_commit_wait") != std::string::npos; })) << logs();
  EXPECT_TRUE(eventually([&] { return logs().find("\"expired\"") != std::string::npos; })) << logs();

  // An answer naming another stream than the reserved one.
  const CommandResult wrong = run_shell("curl -s --http1.1 -w '\\n%{http_code}' " + bearer(*s) + " '" + base(*s) +
                                        "/plugins/live/http/wrong'");
  EXPECT_EQ(wrong.out, "{\"code\":\"plugin_http_invalid_response\"}\n502") << logs();
  EXPECT_TRUE(eventually([&] { return logs().find("stream_contract") != std::string::npos; })) << logs();
}

}  // namespace
}  // namespace ow::e2e
