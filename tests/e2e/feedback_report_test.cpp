// POST /feedback/report of the real daemon (the product, started as `new --no-attach` starts
// it, in a fresh HOME) to a TLS feedback endpoint on 127.0.0.1 named by OSTRAWIND_FEEDBACK_DSN,
// with SSL_CERT_FILE trusting its certificate; curl with the session's bearer token.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <regex>

#include <boost/json.hpp>

#include "base/base64.hpp"
#include "base/test_peers.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/path_helpers.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon_session.hpp"
#include "feedback_service.hpp"
#include "telemetry_state/telemetry_state.hpp"

namespace ow::e2e {
namespace {

namespace json = boost::json;
namespace fake = httpc::testing;
using namespace std::chrono_literals;

constexpr std::string_view kMarker = "[daemon log truncated to the most recent 5 MiB]\n";

json::object attachment(const std::string& name, const std::string& data) {
  return {{"filename", name}, {"content_type", "application/octet-stream"}, {"data", base::base64_encode(data)}};
}

class feedback_report_e2e : public DaemonSession {
 protected:
  using Answer = FeedbackService::Answer;

  void SetUp() override {
    if (!have_curl_and_python3()) OW_SKIP_WITHOUT_PEER(false, "curl and python3");
    service_.emplace(dir_.path() / "ca.pem");
    ::setenv("SSL_CERT_FILE", service_->ca_file().c_str(), 1);
    fs::remove(project() / ".ostrawind" / "config.yaml");  // the user layer only
    spit(dir_.path() / "xdg/config/ostrawind/config.yaml",
         scripted_config({}, "daemon:\n  cache_warming: never\n", "{ignore: {text: fine}}"));
  }
  void TearDown() override {
    DaemonSession::TearDown();
    ::unsetenv("OSTRAWIND_FEEDBACK_DSN");
    ::unsetenv("SSL_CERT_FILE");
  }
  std::string dsn() const { return service_->dsn(); }

  void start(const std::optional<std::string>& feedback_dsn) {
    if (feedback_dsn) {
      ::setenv("OSTRAWIND_FEEDBACK_DSN", feedback_dsn->c_str(), 1);
    } else {
      ::unsetenv("OSTRAWIND_FEEDBACK_DSN");
    }
    const CommandResult ran =
        run_shell("cd " + quoted(project()) + " && env -u TMUX " + OW_BINARY + " new --no-attach 2>&1");
    ASSERT_EQ(ran.status, 0) << ran.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(ran.out, m, std::regex("session_id=([0-9a-z_-]+) port=([0-9]+)\n"))) << ran.out;
    const auto id = *core::SessionId::parse(m[1].str());
    const fs::path sessions = daemon::path_helpers::resolve_sessions_dir(std::nullopt).value();
    const core::SessionRecord record = daemon::registry::read_for_session(sessions, id).value();
    daemon_.id = id;
    daemon_.pid = static_cast<pid_t>(record.pid);
    daemon_.port = record.port;
    daemon_.token = daemon::credential::DaemonCredential::read_and_validate(*record.credential_file_path).value().token;
    started_ = true;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path()))
      if (entry.path().filename().string().ends_with("-" + std::to_string(daemon_.pid) + ".log")) log_ = entry.path();
    ASSERT_FALSE(log_.empty());
  }
  // The status and body of a POST of `body` (from a file) with `content_type`.
  std::pair<int, std::string> post(const std::string& body, const std::string& content_type = "application/json") {
    const fs::path file = dir_.path() / "report.json";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << body;
    const CommandResult r = run_shell("curl -s --http1.1 -X POST --data-binary @" + quoted(file) + " -H 'Content-Type: " +
                                      content_type + "' -H 'Authorization: Bearer " + daemon_.token +
                                      "' -w '\\n%{http_code}' http://127.0.0.1:" + std::to_string(daemon_.port) +
                                      "/feedback/report");
    const std::size_t cut = r.out.rfind('\n');
    return {std::stoi(r.out.substr(cut + 1)), r.out.substr(0, cut)};
  }
  // The fields every report carries default to none.
  json::object report(json::object request) {
    if (!request.contains("screenshots")) request["screenshots"] = json::array{};
    if (!request.contains("daemon_log_selected")) request["daemon_log_selected"] = false;
    const auto [status, body] = post(json::serialize(request));
    EXPECT_EQ(status, 200) << body << slurp_or_empty(log_).substr(slurp_or_empty(log_).size() > 3000 ? slurp_or_empty(log_).size() - 3000 : 0);
    return status == 200 ? json::parse(body).as_object() : json::object{};
  }

  std::optional<FeedbackService> service_;
  fs::path log_;
};

TEST_F(feedback_report_e2e, AFullReportArrivesScrubbedWithItsAttachmentsInOrder) {
  start(dsn());
  std::ofstream(log_, std::ios::app) << "{\"msg\":\"planted sk-ant-api03-PLANTEDkey_123\"}\n";
  const json::object response = report(
      {{"text", "key sk-abcdefghijklmnopqrstuvwx, Authorization: Bearer abc.def and api_key = \"abcdefgh\""},
       {"tui_log", attachment("tui.log", "interface log\n")},
       {"screenshots", json::array{attachment("shot.png", "PNG")}},
       {"diagnostics", json::array{attachment("diag.json", "{}")}},
       {"daemon_log_selected", true},
       {"correlation_id", "corr-1"}});
  ASSERT_EQ(service_->requests().size(), 1u);
  const fake::Recorded request = service_->requests()[0];
  EXPECT_EQ(request.target, "/api/42/envelope/");
  const auto [event, items] = parse_feedback_envelope(request.body);
  const std::string message(event.at("message").as_string());
  EXPECT_EQ(message, "key [REDACTED], Authorization: [REDACTED] and [REDACTED]");
  const std::string log_name = log_.filename().string();
  EXPECT_EQ(json::serialize(event.at("tags")),
            R"({"component":"feedback","daemon_log":"true","diagnostics":"true","ostrawind.correlation_id":"corr-1",)"
            R"("ostrawind.installation_id":")" +
                std::string(json::parse(slurp_or_empty(dir_.path() / "xdg/data/ostrawind/telemetry-state.json"))
                                .at("installation_id")
                                .as_string()) +
                R"(","ostrawind.session_id":")" + daemon_.id.as_str() + R"(","screenshot":"true","tui_log":"true"})");
  ASSERT_EQ(items.size(), 4u);
  std::vector<std::string> names;
  for (const FeedbackEnvelopeItem& item : items) names.emplace_back(item.header.at("filename").as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"tui.log", "shot.png", "diag.json", log_name}));
  EXPECT_EQ(items[0].data, "interface log\n");
  EXPECT_EQ(items[3].header.at("content_type"), "application/x-ndjson; charset=utf-8");
  EXPECT_NE(items[3].data.find("planted [REDACTED]"), std::string::npos);
  EXPECT_EQ(request.body.find("PLANTEDkey"), std::string::npos);
  std::string id(event.at("event_id").as_string());
  EXPECT_EQ(json::serialize(response.at("outcome")).find(R"({"type":"submitted","event_id":")"), 0u)
      << json::serialize(response);
  std::string answered(response.at("outcome").at("event_id").as_string());
  std::erase(answered, '-');
  EXPECT_EQ(answered, id);
  EXPECT_EQ(json::serialize(response.at("attachments")),
            R"(["tui.log","shot.png","diag.json",")" + log_name + "\"]");
}

TEST_F(feedback_report_e2e, ALongDaemonLogIsCutToItsLastFiveMiB) {
  start(dsn());
  std::ofstream(log_, std::ios::app) << std::string(6 * 1024 * 1024, 'x') << "\n";
  report({{"text", "t"}, {"screenshots", json::array{}}, {"daemon_log_selected", true}});
  ASSERT_EQ(service_->requests().size(), 1u);
  const auto items = parse_feedback_envelope(service_->requests()[0].body).items;
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].data.size(), kMarker.size() + 5'242'880u);
  EXPECT_TRUE(items[0].data.starts_with(kMarker));
}

TEST_F(feedback_report_e2e, TheAggregateLimitAndTheBodyLimit) {
  start(dsn());
  const std::string half(10'485'760, 'a');
  const json::object over = report({{"text", "t"},
                                    {"screenshots", json::array{attachment("a.png", half), attachment("b.png", half + "b")}}});
  EXPECT_EQ(json::serialize(over),
            R"({"outcome":{"type":"not_sent","reason":"feedback attachments exceed the 20971520-byte aggregate limit )"
            R"((20971521 bytes): a.png, b.png"},"attachments":[]})");
  EXPECT_TRUE(service_->requests().empty());
  const json::object exact =
      report({{"text", "t"}, {"screenshots", json::array{attachment("a.png", half), attachment("b.png", half)}}});
  EXPECT_EQ(exact.at("outcome").at("type"), "submitted");
  EXPECT_EQ(service_->requests().size(), 1u);
  const auto [status, body] = post("{\"text\":\"" + std::string(33 * 1024 * 1024, 'x') + "\"}");
  EXPECT_EQ(status, 413) << body.substr(0, 200);
  EXPECT_EQ(service_->requests().size(), 1u);
}

TEST_F(feedback_report_e2e, OutcomesOfAnUnusableDsnAndOfTheEndpointsAnswers) {
  for (const std::string bad : {"", "not a dsn"}) {
    SCOPED_TRACE(bad);
    start(bad);
    const json::object response = report({{"text", "t"}, {"screenshots", json::array{}}});
    EXPECT_EQ(json::serialize(response.at("outcome")), R"({"type":"not_sent","reason":"capture returned nil event ID"})");
    EXPECT_TRUE(wait_for([&] {
      return slurp_or_empty(log_).find("feedback report capture returned a nil event ID") != std::string::npos;
    }));
    EXPECT_NE(slurp_or_empty(log_).find("\"correlation_id\":\"none\""), std::string::npos);
    stop_daemon(SIGTERM);
  }
  EXPECT_TRUE(service_->requests().empty());

  start(dsn());
  service_->answer = Answer::error;
  const json::object refused = report({{"text", "t"}, {"screenshots", json::array{}}});
  EXPECT_EQ(json::serialize(refused.at("outcome")),
            R"({"type":"not_sent","reason":"feedback delivery failed: endpoint answered 500 Internal Server Error"})");
  service_->answer = Answer::hold;
  const auto started = std::chrono::steady_clock::now();
  const json::object held = report({{"text", "t"}, {"screenshots", json::array{}}});
  EXPECT_GE(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(held.at("outcome").at("type"), "delivery_unconfirmed");
  EXPECT_EQ(service_->requests().size(), 2u);
}

TEST_F(feedback_report_e2e, TheBuiltInEndpointResolvesNowhereAndTheDaemonServesOn) {
  start(std::nullopt);
  const json::object response = report({{"text", "t"}, {"screenshots", json::array{}}});
  EXPECT_EQ(response.at("outcome").at("type"), "not_sent");
  EXPECT_TRUE(std::string(response.at("outcome").at("reason").as_string()).starts_with("feedback delivery failed: "))
      << json::serialize(response);
  const CommandResult health = run_shell("curl -s -o /dev/null -w '%{http_code}' -H 'Authorization: Bearer " +
                                         daemon_.token + "' http://127.0.0.1:" + std::to_string(daemon_.port) + "/health");
  EXPECT_EQ(health.out, "200");
}

TEST_F(feedback_report_e2e, TheInstallationTagNeedsAnExistingState) {
  spit(dir_.path() / "xdg/config/ostrawind/config.yaml",
       scripted_config({}, "daemon:\n  cache_warming: never\ndata:\n  automatic_crash_reporting: false\n",
                       "{ignore: {text: fine}}"));
  start(dsn());
  report({{"text", "t"}, {"screenshots", json::array{}}});
  const fs::path state = dir_.path() / "xdg/data/ostrawind/telemetry-state.json";
  EXPECT_FALSE(fs::exists(state));
  ASSERT_EQ(service_->requests().size(), 1u);
  EXPECT_FALSE(parse_feedback_envelope(service_->requests()[0].body).event.at("tags").as_object().contains("ostrawind.installation_id"));
  auto made = telemetry_state::ensure_or_resolve_in(dir_.path() / "xdg/data/ostrawind");
  ASSERT_TRUE(made);
  report({{"text", "t"}, {"screenshots", json::array{}}});
  ASSERT_EQ(service_->requests().size(), 2u);
  EXPECT_EQ(parse_feedback_envelope(service_->requests()[1].body).event.at("tags").at("ostrawind.installation_id"),
            json::value(made->installation_id));
}

TEST_F(feedback_report_e2e, ABodyThatIsNotTheReportIsRefusedBeforeAnythingIsSent) {
  start(dsn());
  EXPECT_EQ(post("text", "text/plain").first, 415);
  EXPECT_EQ(post("{not json").first, 400);
  EXPECT_EQ(post("{\"text\": 5}").first, 422);
  EXPECT_TRUE(service_->requests().empty());
}

}  // namespace
}  // namespace ow::e2e
