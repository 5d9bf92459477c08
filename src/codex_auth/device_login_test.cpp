// The Codex device login against a fake account server on 127.0.0.1, on a manual clock: the
// user-code answer's readers, the poll's waiting rules and budget, and the code exchange.
#include "codex_auth/device_login.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>

#include "account_files/form_body.hpp"
#include "base/base64.hpp"
#include "httpc/fake_server.hpp"
#include "rt/runtime.hpp"

namespace ow::codex_auth {
namespace {

using httpc::testing::FakeServer;
using httpc::testing::Recorded;
using httpc::testing::Script;
using namespace std::chrono_literals;

constexpr base::Timestamp kNow{1'700'000'000, 0};

Script answer(int status, std::string body) {
  const std::string reason = status == 200 ? "OK" : status == 403 ? "Forbidden" : status == 404 ? "Not Found" : "Error";
  return Script{{{httpc::testing::head(status, reason, {"Content-Type: application/json",
                                                        "Content-Length: " + std::to_string(body.size())}) +
                  body}}};
}

std::string id_token_of(std::string_view claims) {
  return "e30." + base::base64url_encode(claims) + ".sig";
}

TEST(DeviceLoginChallenge, TheUserCodeAnswersReaders) {
  const struct {
    std::string body;
    std::string error;   // empty: read
    std::uint64_t interval = 0;
  } rows[] = {
      {R"({"user_code":"U","device_auth_id":"D","interval":"5"})", "", 5},
      {R"({"user_code":"U","device_auth_id":"D","interval":"+7"})", "", 7},
      {R"({"user_code":"U","device_auth_id":"D","interval":0})", "", 0},
      {R"({"user_code":"U","device_auth_id":"D","interval":-1})", "expected non-negative integer"},
      {R"({"user_code":"U","device_auth_id":"D","interval":2.5})", "expected non-negative integer"},
      {R"({"user_code":"U","device_auth_id":"D","interval":"abc"})", "expected u64 string: invalid digit found in string"},
      {R"({"user_code":"U","device_auth_id":"D","interval":""})", "expected u64 string: cannot parse integer from empty string"},
      {R"({"user_code":"U","device_auth_id":"D","interval":"99999999999999999999"})",
       "expected u64 string: number too large to fit in target type"},
      {R"({"user_code":"U","device_auth_id":"D","interval":true})", "expected u64 number or string, got true"},
      {R"({"user_code":"U","device_auth_id":"D"})", "missing field `interval`"},
      {R"({"device_auth_id":"D","interval":5})", "missing field `user_code`"},
      {R"({"user_code":"U","usercode":"V","device_auth_id":"D","interval":5})", "duplicate field `user_code`"},
      {R"({"verification_url":"a","verificationUrl":"b","user_code":"U","device_auth_id":"D","interval":5})",
       "duplicate field `verificationUrl`"},
  };
  for (const auto& row : rows) {
    auto raw = parse_raw_challenge(row.body);
    if (row.error.empty()) {
      ASSERT_TRUE(raw) << row.body << ": " << raw.error();
      EXPECT_EQ(raw->interval, row.interval) << row.body;
    } else {
      ASSERT_FALSE(raw) << row.body;
      EXPECT_EQ(raw.error(), row.error) << row.body;
    }
  }
}

TEST(DeviceLoginChallenge, AlternativeKeysAndTheIssuersDefaults) {
  auto raw = parse_raw_challenge(R"({"usercode":"ABCD-1234","device_auth_id":"D","interval":5,"verification_uri":"https://v/x"})");
  ASSERT_TRUE(raw) << raw.error();
  auto given = raw->into_challenge("https://issuer.test/some/path?q=1", kNow);
  ASSERT_TRUE(given);
  EXPECT_EQ(given->user_code, "ABCD-1234");
  EXPECT_EQ(given->verification_url, "https://v/x");
  EXPECT_EQ(given->expires_at, (base::Timestamp{kNow.seconds + 900, 0}));

  raw = parse_raw_challenge(R"({"user_code":"U","device_auth_id":"D","interval":5,"expires_at":"2030-01-01T01:00:00+01:00"})");
  ASSERT_TRUE(raw) << raw.error();
  auto defaulted = raw->into_challenge("https://issuer.test/some/path?q=1", kNow);
  ASSERT_TRUE(defaulted);
  EXPECT_EQ(defaulted->verification_url, "https://issuer.test/codex/device");
  EXPECT_EQ(base::format_rfc3339(defaulted->expires_at), "2030-01-01T00:00:00Z");
}

// A fake account server whose polling endpoint plays `polls` in turn (the last one repeats).
class CodexDeviceLogin : public ::testing::Test {
 protected:
  void serve(std::vector<Script> polls, std::function<void()> on_poll = {}) {
    polls_ = std::move(polls);
    on_poll_ = std::move(on_poll);
    server_ = std::make_unique<FakeServer>([this](const Recorded& r) {
      if (r.target == "/api/accounts/deviceauth/token") {
        if (on_poll_) on_poll_();
        const std::size_t n = poll_count_++;
        return polls_[std::min(n, polls_.size() - 1)];
      }
      if (r.target == "/oauth/token") return exchange_;
      return answer(200, R"({"user_code":"U-1","device_auth_id":"dev-1","interval":"3"})");
    });
  }
  DeviceAuthService service() const {
    return DeviceAuthService{server_->url(""), "app_test", "https://claims.test/auth", httpc::Client()};
  }
  DeviceLoginChallenge challenge(std::uint64_t interval) const {
    return DeviceLoginChallenge{"https://v", "U-1", "dev-1", interval, kNow};
  }
  std::vector<Recorded> requests_to(std::string_view target) const {
    std::vector<Recorded> out;
    for (const Recorded& r : server_->requests())
      if (r.target == target) out.push_back(r);
    return out;
  }

  rt::TestRuntime runtime_;
  std::vector<Script> polls_;
  std::function<void()> on_poll_;
  std::atomic<std::size_t> poll_count_{0};
  Script exchange_ = answer(200, R"({"access_token":"a","refresh_token":"r"})");
  std::unique_ptr<FakeServer> server_;
};

TEST_F(CodexDeviceLogin, StartsWithTheClientIdAndCompletesTheChallenge) {
  serve({answer(403, "")});
  auto started = runtime_.block_on(start_device_login(service()));
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_EQ(started->user_code, "U-1");
  EXPECT_EQ(started->interval, 3u);
  EXPECT_EQ(started->verification_url, server_->url("/codex/device"));
  const auto sent = requests_to("/api/accounts/deviceauth/usercode");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"client_id":"app_test"})");
}

TEST_F(CodexDeviceLogin, PollOutcomes) {
  const Script code = answer(200, R"({"authorization_code":"ac","code_challenge":"cc","code_verifier":"cv"})");
  const struct {
    std::string name;
    std::vector<Script> polls;
    std::size_t requests;
    std::string error;   // empty: the code arrives
  } rows[] = {
      {"403 and 404 keep waiting", {answer(403, "not yet"), answer(404, ""), code}, 3, ""},
      {"pending statuses keep waiting",
       {answer(200, R"({"status":"pending"})"), answer(200, R"({"status":"authorization_pending"})"),
        answer(200, R"({"status":"slow_down"})"), code},
       4, ""},
      {"500 fails", {answer(500, "boom")}, 1, "device login polling endpoint returned HTTP 500 Internal Server Error: boom"},
      {"denied fails", {answer(200, R"({"status":"denied"})")}, 1, "device auth failed: unexpected device auth status \"denied\""},
      {"an empty object fails", {answer(200, "{}")}, 1, "device auth failed: unexpected device auth status \"\""},
  };
  for (const auto& row : rows) {
    poll_count_ = 0;
    serve(row.polls);
    const rt::Instant start = runtime_.clock().now();
    auto polled = runtime_.block_on(poll_device_login(service(), challenge(7)));
    EXPECT_EQ(requests_to("/api/accounts/deviceauth/token").size(), row.requests) << row.name;
    // The first request goes at once; "slow_down" does not lengthen the interval.
    EXPECT_EQ(runtime_.clock().now() - start, 7s * (row.requests - 1)) << row.name;
    if (row.error.empty()) {
      ASSERT_TRUE(polled) << row.name << ": " << polled.error().display();
      EXPECT_EQ(polled->authorization_code, "ac");
      EXPECT_EQ(polled->code_verifier, "cv");
    } else {
      ASSERT_FALSE(polled) << row.name;
      EXPECT_EQ(polled.error().display(), row.error) << row.name;
    }
  }
  const auto bodies = requests_to("/api/accounts/deviceauth/token");
  EXPECT_EQ(bodies.front().body, R"({"device_auth_id":"dev-1","user_code":"U-1"})");
}

TEST_F(CodexDeviceLogin, ZeroIntervalCountsAsOneSecond) {
  serve({answer(403, ""), answer(200, R"({"authorization_code":"ac","code_challenge":"cc","code_verifier":"cv"})")});
  const rt::Instant start = runtime_.clock().now();
  ASSERT_TRUE(runtime_.block_on(poll_device_login(service(), challenge(0))));
  EXPECT_EQ(runtime_.clock().now() - start, 1s);
}

TEST_F(CodexDeviceLogin, TheLastWaitIsCappedByTheBudget) {
  // The first poll takes 20 s: with a 30 s interval the polls land at 20, 50, ... 890 s, and
  // the wait after the last one lasts the 10 s left.
  std::atomic<bool> first{true};
  serve({answer(403, "")}, [&] {
    if (first.exchange(false)) runtime_.clock().advance(20s);
  });
  const rt::Instant start = runtime_.clock().now();
  auto polled = runtime_.block_on(poll_device_login(service(), challenge(30)));
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error().display(), "device auth failed: device auth timed out after 15 minutes");
  EXPECT_EQ(requests_to("/api/accounts/deviceauth/token").size(), 30u);
  EXPECT_EQ(runtime_.clock().now() - start, 900s);
}

TEST_F(CodexDeviceLogin, ExchangeSendsTheDevicePairsAndFallsBackToTheIdTokensExpiry) {
  const std::string id = id_token_of(R"({"exp":1700000000,"chatgpt_account_id":"acct-9","chatgpt_plan_type":"pro"})");
  const struct {
    std::string name;
    std::string payload;
    std::optional<std::string> expiry;
  } rows[] = {
      {"payload expiry", R"({"access_token":"a","refresh_token":"r","expires_at":"2031-02-03T04:05:06Z","id_token":")" + id + "\"}",
       "2031-02-03T04:05:06Z"},
      {"the ID token's exp", R"({"access_token":"a","refresh_token":"r","id_token":")" + id + "\"}", "2023-11-14T22:13:20Z"},
      {"none", R"({"access_token":"a","refresh_token":"r"})", std::nullopt},
  };
  for (const auto& row : rows) {
    serve({answer(403, "")});
    exchange_ = answer(200, row.payload);
    auto record = runtime_.block_on(exchange_device_authorization(service(), DeviceAuthorizationCode{"ac", "cc", "cv"}));
    ASSERT_TRUE(record) << row.name << ": " << record.error().display();
    EXPECT_EQ(record->access_token_expires_at ? std::optional(base::format_rfc3339(*record->access_token_expires_at))
                                              : std::nullopt,
              row.expiry)
        << row.name;
    EXPECT_EQ(record->client_id, "app_test");
    EXPECT_EQ(record->issuer, server_->url("/"));
  }
  const auto sent = requests_to("/oauth/token");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(sent[0].body, "grant_type=authorization_code&client_id=app_test&code=ac&code_verifier=cv&redirect_uri=" +
                              account_files::form_encode(server_->url("/deviceauth/callback")));
}

TEST_F(CodexDeviceLogin, AnUndecodableExchangeAnswerKeepsOnlyItsLength) {
  serve({answer(403, "")});
  exchange_ = answer(200, R"({"access_token":"secret-token"})");
  auto record = runtime_.block_on(exchange_device_authorization(service(), DeviceAuthorizationCode{"ac", "cc", "cv"}));
  ASSERT_FALSE(record);
  const std::string text = record.error().display();
  EXPECT_EQ(text.find("secret-token"), std::string::npos) << text;
  EXPECT_NE(text.find("authorization-code exchange endpoint returned a response body that was not valid JSON: missing "
                      "field `refresh_token`"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("<31 bytes>"), std::string::npos) << text;
}

TEST(AssembleTokenRecord, TheIdTokensClaimsAndTheNormalisedIssuer) {
  TokenExchangePayload payload{"a", "r", std::nullopt, base::Timestamp{1'800'000'000, 0},
                               id_token_of(R"({"chatgpt_account_id":"acct-1","https://claims.test/auth":{"chatgpt_plan_type":"team"}})")};
  const CodexTokenRecord record = assemble_token_record("https://issuer.test", "app", payload, std::nullopt,
                                                        "https://claims.test/auth", kNow);
  EXPECT_EQ(record.issuer, "https://issuer.test/");
  EXPECT_EQ(record.account_id, "acct-1");
  EXPECT_EQ(record.plan_type, "team");
  EXPECT_EQ(record.refresh_token_expires_at, (base::Timestamp{1'800'000'000, 0}));
  EXPECT_EQ(record.last_refresh, kNow);
  EXPECT_EQ(record.version, 1u);
}

}  // namespace
}  // namespace ow::codex_auth
