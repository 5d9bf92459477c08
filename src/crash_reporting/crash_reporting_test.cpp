// The crash-report client end to end against a real TLS endpoint on loopback, the privacy
// filter on an event carrying every field, the credential scrubber at its boundaries, the DSN
// parser, and the panic integration reporting a runtime task's escaped exception once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "crash_reporting/client.hpp"
#include "crash_reporting/crash_reporting.hpp"
#include "crash_reporting/dsn.hpp"
#include "crash_reporting/panic.hpp"
#include "crash_reporting/privacy_filter.hpp"
#include "httpc/fake_server.hpp"
#include "rt/rt.hpp"

namespace ow::crash_reporting {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;

TEST(CredentialScrubber, EachPatternAtItsBoundaries) {
  const std::string a20(20, 'a'), a19(19, 'a'), A16(16, 'A'), x36(36, 'x'), x35(35, 'x');
  struct Row {
    std::string input, expected;
  };
  const std::vector<Row> rows = {
      {"key sk-ant-" + a20 + " end", "key [REDACTED] end"},
      {"key sk-ant-" + a19, "key sk-ant-" + a19},
      {"sk-ant-" + a19 + "-_", "[REDACTED]"},                        // '-' and '_' belong to the run
      {"sk-" + a20, "[REDACTED]"},
      {"sk-" + a19, "sk-" + a19},
      {"sk-" + a20 + "_tail", "[REDACTED]_tail"},                   // greedy, then stops at '_'
      {"Authorization: Bearer " + a20, "Authorization: [REDACTED]"},
      {"bearer\t\t" + a19 + "=", "[REDACTED]"},
      {"Bearer " + a19, "Bearer " + a19},
      {"BEARER " + a20, "BEARER " + a20},                           // only the first letter's case varies
      {"AKIA" + A16, "[REDACTED]"},
      {"AKIA" + A16 + "B", "[REDACTED]B"},                          // exactly 16, no boundary
      {"AKIA" + std::string(15, 'A'), "AKIA" + std::string(15, 'A')},
      {"ghp_" + x36, "[REDACTED]"},
      {"ghr_" + x36 + "y", "[REDACTED]y"},
      {"gha_" + x36, "gha_" + x36},
      {"ghp_" + std::string(35, 'x'), "ghp_" + std::string(35, 'x')},
      {"AIza" + x35, "[REDACTED]"},
      {"AIza" + std::string(34, 'x'), "AIza" + std::string(34, 'x')},
      {"two sk-" + a20 + " and AKIA" + A16, "two [REDACTED] and [REDACTED]"},
      {"nothing here", "nothing here"},
  };
  for (const Row& row : rows) EXPECT_EQ(scrub_credentials(row.input), row.expected) << row.input;
}

Event event_with_every_field() {
  Event e;
  e.message = "failed with Bearer abcdefghijklmnopqrstuvwxyz";
  e.logentry = LogEntry{"token sk-abcdefghijklmnopqrstuvwxyz", {json::value("AKIAABCDEFGHIJKLMNOP"), json::value(7)}};
  e.culprit = "culprit";
  e.transaction = "tx";
  e.template_name = "template";
  e.logger = "logger";
  e.server_name = "host.example";
  e.dist = "dist";
  e.user = json::object{{"id", "u"}};
  e.request = json::object{{"url", "https://x"}};
  e.contexts["os"] = Context{"os", {{"name", "linux"}, {"version", "6.1"}, {"kernel_version", "x"}, {"rooted", false}}};
  e.contexts["device"] = Context{"device", {{"arch", "x86_64"}, {"model", "m"}, {"memory_size", 1}, {"timezone", "UTC"}}};
  e.contexts["runtime"] = Context{"runtime", {{"name", "r"}}};
  e.tags = {{"component", "daemon"}, {"ostrawind.installation_id", "id"}, {"custom", "x"}};
  e.extra = json::object{{"k", "v"}};
  e.fingerprint = {"custom"};
  e.breadcrumbs = {json::object{{"message", "crumb"}}};
  e.debug_meta = json::object{{"images", json::array{}}};
  e.modules = {{"m", "1"}};
  e.sdk = Sdk{"ostrawind", "0.1", {"panic"}, {json::object{{"name", "p"}}}};
  Frame frame;
  frame.function = "ow::run";
  frame.symbol = "_ZN2ow3runEv";
  frame.module = "src/daemon";
  frame.package = "/usr/lib/libx.so";
  frame.filename = "/Users/a/project/src/main.rs";
  frame.abs_path = "/Users/a/project/src/main.rs";
  frame.lineno = 12;
  frame.colno = 3;
  frame.instruction_addr = "0x10";
  frame.symbol_addr = "0x8";
  frame.image_addr = "0x1";
  frame.in_app = true;
  frame.context_line = "line";
  frame.vars = json::object{{"secret", "v"}};
  Frame windows = frame;
  windows.filename = "C:\\src\\lib.cpp";
  windows.function = "sk-abcdefghijklmnopqrstuvwxyz";
  const Stacktrace stacktrace{{frame, windows}, {{"rip", "0x1"}}};
  e.stacktrace = stacktrace;
  e.exceptions.push_back(
      Exception{"std::runtime_error", "Bearer abcdefghijklmnopqrstuvwxyz", std::nullopt,
                json::object{{"type", "panic"}}, stacktrace, stacktrace});
  e.threads.push_back(Thread{"1", "main", stacktrace, stacktrace});
  return e;
}

TEST(PrivacyFilter, AnEventWithEveryFieldKeepsOnlyTheFixedFew) {
  const json::object out = event_json(privacy_filter(event_with_every_field()));
  for (const char* gone : {"user", "request", "server_name", "culprit", "dist", "transaction", "template", "logger",
                           "breadcrumbs", "debug_meta", "modules", "extra", "fingerprint"})
    EXPECT_FALSE(out.contains(gone)) << gone;
  EXPECT_EQ(json::serialize(out.at("contexts")),
            R"({"device":{"arch":"x86_64","type":"device"},"os":{"name":"linux","type":"os"}})");
  EXPECT_EQ(json::serialize(out.at("tags")), R"({"component":"daemon","ostrawind.installation_id":"id"})");
  EXPECT_EQ(json::serialize(out.at("sdk")), R"({"name":"ostrawind","version":"0.1"})");
  EXPECT_EQ(out.at("message"), "failed with [REDACTED]");
  EXPECT_EQ(json::serialize(out.at("logentry")), R"({"message":"token [REDACTED]","params":["[REDACTED]",7]})");
  const json::object& exception = out.at("exception").at("values").at(0).as_object();
  EXPECT_EQ(exception.at("value"), "[REDACTED]");
  EXPECT_FALSE(exception.contains("mechanism"));
  const std::string kept = R"({"function":"ow::run","filename":"main.rs","lineno":12,"colno":3,"image_addr":"0x1","in_app":true,)"
                           R"("context_line":"line"})";
  const std::string kept_windows = R"({"function":"[REDACTED]","filename":"lib.cpp","lineno":12,"colno":3,)"
                                   R"("image_addr":"0x1","in_app":true,"context_line":"line"})";
  const std::string frames = "{\"frames\":[" + kept + "," + kept_windows + "]}";   // registers cleared
  EXPECT_EQ(json::serialize(out.at("stacktrace")), frames);
  EXPECT_EQ(json::serialize(exception.at("stacktrace")), frames);
  EXPECT_EQ(json::serialize(exception.at("raw_stacktrace")), frames);
  EXPECT_EQ(json::serialize(out.at("threads").at("values").at(0).at("stacktrace")), frames);
  EXPECT_EQ(json::serialize(out.at("threads").at("values").at(0).at("raw_stacktrace")), frames);
}

TEST(Dsn, ParsesTheBuiltInsAndRefusesMalformedOnes) {
  for (const std::string& dsn : {tui_dsn(), daemon_dsn()}) {
    EXPECT_EQ(dsn.size(), 94u) << dsn;
    auto parsed = parse_dsn(dsn);
    ASSERT_TRUE(parsed) << parsed.error().display();
    EXPECT_EQ(parsed->host, "crash.ow.invalid");
  }
  auto local = parse_dsn("https://abc@127.0.0.1:8443/prefix/42");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->envelope_url(), "https://127.0.0.1:8443/prefix/api/42/envelope/");
  EXPECT_EQ(local->auth_header("ostrawind/1"), "Sentry sentry_version=7, sentry_client=ostrawind/1, sentry_key=abc");
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", "invalid url: missing scheme"},
      {"ftp://k@h/1", "unsupported scheme: ftp"},
      {"https://h/1", "missing public key"},
      {"https://k@h", "missing project id"},
      {"https://k@h/", "missing project id"},
      {"https://k@h:0/1", "invalid port"},
      {"https://k@h:99999/1", "invalid port"},
      {"https://k@/1", "invalid url: empty host"},
      {"https://k@h/a b", "invalid project id"},
  };
  for (const auto& [text, message] : bad) {
    auto parsed = parse_dsn(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().display(), message) << text;
  }
}

// Records what reaches it instead of sending it.
struct RecordingTransport : Transport {
  std::mutex mutex;
  std::vector<std::string> bodies;
  void send_envelope(Envelope envelope) override {
    std::lock_guard lock(mutex);
    bodies.push_back(envelope.body);
    if (envelope.on_done) envelope.on_done({true, {}});
  }
  bool flush(std::chrono::milliseconds) override { return true; }
  bool shutdown(std::chrono::milliseconds) override { return true; }
};

std::vector<json::value> envelope_lines(const std::string& body) {
  std::vector<json::value> out;
  std::size_t at = 0;
  while (at < body.size()) {
    const std::size_t end = body.find('\n', at);
    out.push_back(json::parse(body.substr(at, end - at)));
    at = end + 1;
  }
  return out;
}

TEST(CrashReporting, OffWithoutTheFlagOrAnIdentifier) {
  auto recording = std::make_shared<RecordingTransport>();
  auto factory = std::make_shared<TransportFactory>([recording](const ClientOptions&) { return recording; });
  EXPECT_FALSE(init_crash_reporting(kComponentDaemon, false, "id", factory));
  EXPECT_FALSE(init_crash_reporting(kComponentDaemon, true, std::nullopt, factory));
  EXPECT_FALSE(Hub::main().client());
  CrashReportingGuard empty(nullptr);
  EXPECT_TRUE(empty.flush(5s));
  EXPECT_TRUE(empty.flush(0s));
}

TEST(CrashReporting, ATaskPanicIsReportedOnceScrubbed) {
  auto recording = std::make_shared<RecordingTransport>();
  auto factory = std::make_shared<TransportFactory>([recording](const ClientOptions&) { return recording; });
  auto guard = init_crash_reporting(kComponentTui, true, "6b1d6a4e-5c0f-4a8e-9b1d-2f3e4a5b6c7d", factory);
  ASSERT_TRUE(guard);
  rt::Runtime runtime(rt::RuntimeOptions{.flavor = rt::RuntimeFlavor::current_thread});
  auto joined = runtime.block_on([]() -> rt::Task<rt::JoinResult<void>> {
    co_return co_await rt::spawn([]() -> rt::Task<void> {
      throw std::runtime_error("boom Bearer abcdefghijklmnopqrstu");
      co_return;
    }()).join();
  }());
  ASSERT_FALSE(joined);
  EXPECT_TRUE(joined.error().is_panic());
  EXPECT_TRUE(guard->flush(5s));
  ASSERT_EQ(recording->bodies.size(), 1u);
  const auto lines = envelope_lines(recording->bodies[0]);
  ASSERT_EQ(lines.size(), 3u);
  const json::object& event = lines[2].as_object();
  EXPECT_EQ(event.at("level"), "fatal");
  EXPECT_EQ(event.at("release"), json::value(release_name()));
  EXPECT_EQ(event.at("environment"), "production");
  EXPECT_EQ(json::serialize(event.at("tags")),
            R"({"component":"tui","ostrawind.installation_id":"6b1d6a4e-5c0f-4a8e-9b1d-2f3e4a5b6c7d"})");
  EXPECT_EQ(event.at("contexts").at("os").at("name"), "linux");
  const json::object& exception = event.at("exception").at("values").at(0).as_object();
  EXPECT_EQ(exception.at("type"), "std::runtime_error");
  EXPECT_EQ(exception.at("value"), "boom [REDACTED]");
  for (const json::value& frame : exception.at("stacktrace").at("frames").as_array()) {
    EXPECT_FALSE(frame.as_object().contains("instruction_addr"));
    EXPECT_FALSE(frame.as_object().contains("package"));   // an object's path
  }
  EXPECT_EQ(lines[0].at("event_id"), event.at("event_id"));
}

TEST(HttpTransport, PostsTheEnvelopeWithItsAuthToATlsEndpoint) {
  const auto tls = httpc::testing::TlsMaterial::generate();
  const std::string ca = ::testing::TempDir() + "crash-ca.pem";
  std::ofstream(ca) << tls.ca_pem;
  ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
  struct Case {
    int status;
    bool delivered;
  };
  for (const Case& c : {Case{200, true}, Case{500, false}}) {
    httpc::testing::FakeServer server(
        [&](const httpc::testing::Recorded&) {
          return httpc::testing::Script{{{httpc::testing::head(c.status, c.status == 200 ? "OK" : "Oops",
                                                               {"Content-Length: 2"}) + "{}"}}};
        },
        &tls);
    ClientOptions options;
    options.dsn = *parse_dsn("https://k3y@127.0.0.1:" + std::to_string(server.port()) + "/7");
    options.release = "ostrawind@test";
    Client client(std::move(options));
    std::mutex mutex;
    std::optional<DeliveryResult> result;
    Scope scope;
    scope.add_attachment(Attachment{"a.txt", "text/plain", "hello"});
    Event event;
    event.message = "hi";
    const base::Uuid id = client.capture_event(event, &scope, [&](const DeliveryResult& r) {
      std::lock_guard lock(mutex);
      result = r;
    });
    EXPECT_FALSE(id.is_nil());
    EXPECT_TRUE(client.flush(10s));
    std::lock_guard lock(mutex);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->delivered, c.delivered) << result->error;
    if (!c.delivered) {
      EXPECT_EQ(result->error, "endpoint answered 500 Internal Server Error");
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/7/envelope/");
    EXPECT_EQ(requests[0].header("x-sentry-auth"),
              "Sentry sentry_version=7, sentry_client=ostrawind/" + std::string(program_version()) + ", sentry_key=k3y");
    const std::string& body = requests[0].body;
    EXPECT_NE(body.find("\n{\"type\":\"attachment\",\"length\":5,\"filename\":\"a.txt\",\"content_type\":\"text/plain\"}\nhello\n"),
              std::string::npos)
        << body;
  }
  ::unsetenv("SSL_CERT_FILE");
}

TEST(HttpTransport, ADsnlessClientSendsNothing) {
  Client client(ClientOptions{});
  EXPECT_TRUE(client.capture_event(Event{}).is_nil());
  EXPECT_TRUE(client.flush(0ms));
}

}  // namespace
}  // namespace ow::crash_reporting
