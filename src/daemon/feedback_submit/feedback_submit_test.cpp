// The feedback submission's pieces on real files and a recording transport: the scrubber at
// its boundaries, the log tail, the before-send filter, and what one report sends and answers.
#include "daemon/feedback_submit/feedback_submit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/test_temp_dir.hpp"
#include "httpc/fake_server.hpp"
#include "telemetry_state/telemetry_state.hpp"

namespace ow::daemon::feedback_submit {
namespace {
namespace fs = std::filesystem;
namespace cr = crash_reporting;
namespace json = boost::json;
using namespace std::chrono_literals;

TEST(ScrubFeedback, EachPatternAtItsBoundaries) {
  const std::string a20(20, 'a'), x36(36, 'x');
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"key sk-ant-api03-abc_DEF-ghi and more", "key [REDACTED] and more"},     // whole, once
      {"sk-ant-x", "[REDACTED]"},
      {"sk-" + a20, "[REDACTED]"},
      {"sk-" + std::string(19, 'a'), "sk-" + std::string(19, 'a')},
      {"Authorization: Bearer a.b_c-d", "Authorization: [REDACTED]"},
      {"bearer  x", "[REDACTED]"},
      {"BEARER x", "BEARER x"},
      {"AKIA" + std::string(16, 'Z'), "[REDACTED]"},
      {"AKIA" + std::string(15, 'Z'), "AKIA" + std::string(15, 'Z')},
      {"gho_" + x36 + "yy", "[REDACTED]"},                                      // at least 36, greedy
      {"ghp_" + std::string(35, 'x'), "ghp_" + std::string(35, 'x')},
      {"ghx_" + x36, "ghx_" + x36},
      {"api_key = \"abcdefgh\" rest", "[REDACTED] rest"},
      {"API-KEY:abcdefg", "API-KEY:abcdefg"},                                   // seven characters are kept
      {"apikey:'abcdefgh'", "[REDACTED]"},
      {"Password= hunter22", "[REDACTED]"},
      {"passwd:abcdefg", "passwd:abcdefg"},
      {"TOKEN=abcdefgh", "[REDACTED]"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
      {"nothing", "nothing"},
  };
  for (const auto& [input, expected] : rows) EXPECT_EQ(scrub_feedback_text(input), expected) << input;
}

TEST(ReadFileTail, CutsOnlyWhatIsLongerThanTheLimit) {
  base::TempDir tmp;
  struct Row {
    std::size_t size;
    std::size_t limit;
    bool marked;
  };
  for (const Row& row : {Row{0, 8, false}, Row{7, 8, false}, Row{8, 8, false}, Row{9, 8, true}, Row{100, 8, true}}) {
    std::string content;
    for (std::size_t i = 0; i < row.size; ++i) content += static_cast<char>('a' + i % 26);
    const fs::path file = tmp.path() / "log";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    auto tail = read_file_tail(file, row.limit, "[cut]\n");
    ASSERT_TRUE(tail);
    const std::string kept = row.size > row.limit ? content.substr(row.size - row.limit) : content;
    EXPECT_EQ(*tail, (row.marked ? "[cut]\n" : "") + kept) << row.size;
  }
  auto missing = read_file_tail(tmp.path() / "none", 8, "[cut]\n");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().error_number, ENOENT);
  EXPECT_EQ(kDaemonLogTruncatedMarker.size(), 48u);
}

TEST(FeedbackBeforeSend, KeepsTheMessageAndTagsAndDropsTheRest) {
  cr::Event e;
  e.message = "m";
  e.tags = {{"component", "feedback"}, {"other", "kept"}};
  e.user = json::object{{"id", "u"}};
  e.request = json::object{{"url", "x"}};
  e.server_name = "host";
  e.culprit = "c";
  e.dist = "d";
  e.transaction = "t";
  e.template_name = "tpl";
  e.logger = "l";
  e.breadcrumbs = {json::object{{"m", 1}}};
  e.debug_meta = json::object{{"images", json::array{}}};
  e.modules = {{"a", "1"}};
  e.extra = json::object{{"k", "v"}};
  e.contexts["os"] = cr::Context{"os", {{"name", "linux"}, {"version", "6"}}};
  e.contexts["device"] = cr::Context{"device", {{"arch", "x86_64"}}};
  e.contexts["app"] = cr::Context{"app", {{"name", "x"}}};
  e.sdk = cr::Sdk{"ostrawind", "1", {"panic"}, {}};
  e.fingerprint = {"f"};
  const json::object out = cr::event_json(feedback_before_send(e));
  for (const char* gone : {"user", "request", "server_name", "culprit", "dist", "transaction", "template", "logger",
                           "breadcrumbs", "debug_meta", "modules", "extra"})
    EXPECT_FALSE(out.contains(gone)) << gone;
  EXPECT_EQ(json::serialize(out.at("contexts")),
            R"({"device":{"arch":"x86_64","type":"device"},"os":{"name":"linux","version":"6","type":"os"}})");
  EXPECT_EQ(json::serialize(out.at("tags")), R"({"component":"feedback","other":"kept"})");
  EXPECT_EQ(json::serialize(out.at("sdk")), R"({"name":"ostrawind","version":"1"})");
  EXPECT_EQ(json::serialize(out.at("fingerprint")), R"(["f"])");
  EXPECT_EQ(out.at("message"), "m");
}

struct Recording : cr::Transport {
  std::vector<std::string> bodies;
  std::optional<cr::DeliveryResult> answer = cr::DeliveryResult{true, {}};   // none: never answers
  void send_envelope(cr::Envelope envelope) override {
    bodies.push_back(envelope.body);
    if (answer && envelope.on_done) envelope.on_done(*answer);
  }
  bool flush(std::chrono::milliseconds) override { return true; }
  bool shutdown(std::chrono::milliseconds) override { return true; }
};

core::FeedbackAttachmentV1 attachment(std::string name, std::size_t size) {
  return core::FeedbackAttachmentV1{std::move(name), "application/octet-stream",
                                    core::FeedbackAttachmentBytes{std::vector<std::uint8_t>(size, 'z')}};
}

class FeedbackSubmit : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("OSTRAWIND_DATA_PATH", (tmp_.path() / "data").c_str(), 1); }
  void TearDown() override { ::unsetenv("OSTRAWIND_DATA_PATH"); }
  core::FeedbackReportResponseV1 submit(const core::FeedbackReportRequestV1& request, const fs::path& log = {},
                                        std::chrono::milliseconds wait = 5s) {
    auto factory = std::make_shared<cr::TransportFactory>([this](const cr::ClientOptions&) { return recording_; });
    auto hub = build_feedback_hub(factory, "https://k@127.0.0.1:9/1", "ostrawind@test");
    return submit_feedback_report_with_hub(request, log, "s-1", *hub, wait);
  }
  // The event and the attachment headers of the one envelope sent.
  std::pair<json::object, std::vector<json::object>> sent() const {
    EXPECT_EQ(recording_->bodies.size(), 1u);
    const std::string& body = recording_->bodies.at(0);
    std::size_t at = 0;
    json::object event;
    std::vector<json::object> items;
    at = body.find('\n') + 1;                                   // the envelope header
    while (at < body.size()) {
      const std::size_t end = body.find('\n', at);
      const json::object header = json::parse(body.substr(at, end - at)).as_object();
      const std::size_t length = header.at("length").to_number<std::size_t>();
      if (header.at("type") == "event") {
        event = json::parse(body.substr(end + 1, length)).as_object();
      } else {
        items.push_back(header);
      }
      at = end + 1 + length + 1;
    }
    return {event, items};
  }
  base::TempDir tmp_;
  std::shared_ptr<Recording> recording_ = std::make_shared<Recording>();
};

TEST_F(FeedbackSubmit, AttachmentsInOrderTheDaemonLogScrubbedAndTheTags) {
  const fs::path log = tmp_.path() / "daemon-42.log";
  std::ofstream(log) << "{\"msg\":\"key sk-ant-api03-planted_key\"}\n";
  core::FeedbackReportRequestV1 request;
  request.text = "sk-abcdefghijklmnopqrstuv and Bearer tok.en and api_key = \"abcdefgh\"";
  request.tui_log = attachment("tui.log", 3);
  request.screenshots = {attachment("shot.png", 4)};
  request.diagnostics = {attachment("diag.json", 5)};
  request.daemon_log_selected = true;
  request.correlation_id = std::string(100, 'c');
  const auto response = submit(request, log);
  const auto* submitted = std::get_if<core::FeedbackReportOutcomeV1::Submitted>(&response.outcome.v);
  ASSERT_TRUE(submitted);
  EXPECT_EQ(response.attachments, (std::vector<std::string>{"tui.log", "shot.png", "diag.json", "daemon-42.log"}));
  const auto [event, items] = sent();
  EXPECT_EQ(event.at("message"), "[REDACTED] and [REDACTED] and [REDACTED]");
  EXPECT_EQ(event.at("level"), "info");
  std::string hyphenless = submitted->event_id;
  std::erase(hyphenless, '-');
  EXPECT_EQ(hyphenless, event.at("event_id").as_string());
  EXPECT_EQ(json::serialize(event.at("tags")),
            R"({"component":"feedback","daemon_log":"true","diagnostics":"true","ostrawind.correlation_id":")" +
                std::string(64, 'c') + R"(","ostrawind.session_id":"s-1","screenshot":"true","tui_log":"true"})");
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[3].at("filename"), "daemon-42.log");
  EXPECT_EQ(items[3].at("content_type"), "application/x-ndjson; charset=utf-8");
  EXPECT_EQ(recording_->bodies[0].find("planted_key"), std::string::npos);
  EXPECT_FALSE(fs::exists(tmp_.path() / "data"));   // lookup creates nothing
}

TEST_F(FeedbackSubmit, AnExistingInstallationIdentifierIsTagged) {
  auto state = telemetry_state::ensure_or_resolve_in(tmp_.path() / "data");
  ASSERT_TRUE(state);
  submit(core::FeedbackReportRequestV1{});
  EXPECT_EQ(sent().first.at("tags").at("ostrawind.installation_id"), json::value(state->installation_id));
}

TEST_F(FeedbackSubmit, TheAggregateLimitIsInclusive) {
  for (std::size_t extra : {0u, 1u}) {
    recording_->bodies.clear();
    core::FeedbackReportRequestV1 request;
    request.screenshots = {attachment("a.png", 10'000'000), attachment("b.png", 10'971'520 + extra)};
    const auto response = submit(request);
    if (extra == 0) {
      EXPECT_TRUE(std::holds_alternative<core::FeedbackReportOutcomeV1::Submitted>(response.outcome.v));
      EXPECT_EQ(recording_->bodies.size(), 1u);
    } else {
      const auto* not_sent = std::get_if<core::FeedbackReportOutcomeV1::NotSent>(&response.outcome.v);
      ASSERT_TRUE(not_sent);
      EXPECT_EQ(not_sent->reason,
                "feedback attachments exceed the 20971520-byte aggregate limit (20971521 bytes): a.png, b.png");
      EXPECT_TRUE(response.attachments.empty());
      EXPECT_TRUE(recording_->bodies.empty());
    }
  }
}

TEST_F(FeedbackSubmit, DeliveryDecidesTheOutcome) {
  core::FeedbackReportRequestV1 request;
  request.text = "t";
  recording_->answer = cr::DeliveryResult{false, "endpoint answered 500 Internal Server Error"};
  auto failed = submit(request);
  const auto* not_sent = std::get_if<core::FeedbackReportOutcomeV1::NotSent>(&failed.outcome.v);
  ASSERT_TRUE(not_sent);
  EXPECT_EQ(not_sent->reason, "feedback delivery failed: endpoint answered 500 Internal Server Error");
  recording_->answer.reset();
  auto unanswered = submit(request, {}, 50ms);
  EXPECT_TRUE(std::holds_alternative<core::FeedbackReportOutcomeV1::DeliveryUnconfirmed>(unanswered.outcome.v));
}

TEST_F(FeedbackSubmit, AMalformedDsnSendsNothing) {
  for (const std::string dsn : {"", "not a dsn"}) {
    core::FeedbackReportRequestV1 request;
    request.tui_log = attachment("tui.log", 1);
    auto factory = std::make_shared<cr::TransportFactory>([this](const cr::ClientOptions&) { return recording_; });
    auto hub = build_feedback_hub(factory, dsn, "ostrawind@test");
    const auto response = submit_feedback_report_with_hub(request, {}, "s", *hub);
    const auto* not_sent = std::get_if<core::FeedbackReportOutcomeV1::NotSent>(&response.outcome.v);
    ASSERT_TRUE(not_sent);
    EXPECT_EQ(not_sent->reason, "capture returned nil event ID");
    EXPECT_EQ(response.attachments, std::vector<std::string>{"tui.log"});
    EXPECT_TRUE(recording_->bodies.empty());
  }
}

TEST_F(FeedbackSubmit, OverTlsToARealEndpoint) {
  const auto tls = httpc::testing::TlsMaterial::generate();
  const fs::path ca = tmp_.path() / "ca.pem";
  std::ofstream(ca) << tls.ca_pem;
  ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
  httpc::testing::FakeServer server(
      [](const httpc::testing::Recorded&) {
        return httpc::testing::Script{{{httpc::testing::head(200, "OK", {"Content-Length: 2"}) + "{}"}}};
      },
      &tls);
  const fs::path log = tmp_.path() / "d.log";
  std::ofstream(log) << "line\n";
  core::FeedbackReportRequestV1 request;
  request.text = "t";
  request.tui_log = attachment("tui.log", 3);
  request.daemon_log_selected = true;
  ::setenv("OSTRAWIND_FEEDBACK_DSN", ("https://k@127.0.0.1:" + std::to_string(server.port()) + "/9").c_str(), 1);
  const auto response = submit_feedback_report(request, log, "s");
  ::unsetenv("OSTRAWIND_FEEDBACK_DSN");
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_TRUE(std::holds_alternative<core::FeedbackReportOutcomeV1::Submitted>(response.outcome.v));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/api/9/envelope/");
}

}  // namespace
}  // namespace ow::daemon::feedback_submit
