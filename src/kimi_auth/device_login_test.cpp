// The Kimi Code device login against a fake account server on 127.0.0.1, on a manual clock:
// the challenge's defaults, the poll's intervals, budget, failure codes and cancellation.
#include "kimi_auth/device_login.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>

#include "httpc/fake_server.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"

namespace ow::kimi_auth {
namespace {

using httpc::testing::FakeServer;
using httpc::testing::Recorded;
using httpc::testing::Script;
using namespace std::chrono_literals;

constexpr base::Timestamp kNow{1'700'000'000, 0};

Script answer(int status, std::string body) {
  return Script{{{httpc::testing::head(status, status == 200 ? "OK" : "Bad Request",
                                       {"Content-Type: application/json", "Content-Length: " + std::to_string(body.size())}) +
                  body}}};
}

TEST(KimiDeviceChallenge, IntervalAndExpiryDefaults) {
  const struct {
    std::string body;
    std::uint64_t interval;
    std::int64_t expires_after;
  } rows[] = {
      {R"({"device_code":"d","user_code":"u","verification_uri":"v"})", 5, 900},
      {R"({"device_code":"d","user_code":"u","verification_uri":"v","interval":0,"expires_in":600})", 0, 600},
      {R"({"device_code":"d","user_code":"u","verification_uri":"v","interval":12,"extra":true})", 12, 900},
  };
  for (const auto& row : rows) {
    auto challenge = parse_device_challenge(row.body, kNow);
    ASSERT_TRUE(challenge) << row.body << ": " << challenge.error();
    EXPECT_EQ(challenge->interval, row.interval) << row.body;
    EXPECT_EQ(challenge->expires_at.seconds - kNow.seconds, row.expires_after) << row.body;
  }
  auto missing = parse_device_challenge(R"({"device_code":"d","user_code":"u"})", kNow);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `verification_uri`");
  EXPECT_FALSE(parse_device_challenge(R"({"device_code":"d","user_code":"u","verification_uri":"v","interval":-1})", kNow));
}

class KimiDeviceLogin : public ::testing::Test {
 protected:
  void serve(std::vector<Script> polls, std::function<void()> on_poll = {}) {
    polls_ = std::move(polls);
    on_poll_ = std::move(on_poll);
    count_ = 0;
    server_ = std::make_unique<FakeServer>([this](const Recorded& r) {
      if (r.target == "/api/oauth/device_authorization") return device_answer_;
      if (on_poll_) on_poll_();
      const std::size_t n = count_++;
      return polls_[std::min(n, polls_.size() - 1)];
    });
  }
  KimiDeviceAuthService service() const { return KimiDeviceAuthService{server_->url(""), "client-uuid", httpc::Client()}; }
  DeviceLoginChallenge challenge(std::uint64_t interval) const {
    return DeviceLoginChallenge{"dev-1", "U-1", "https://v", std::nullopt, interval, kNow};
  }
  std::expected<KimiTokenRecord, DeviceAuthError> poll(std::uint64_t interval) {
    return runtime_.block_on(poll_device_token(service(), challenge(interval), cancelled_));
  }
  std::size_t polls() const {
    std::size_t n = 0;
    for (const Recorded& r : server_->requests()) n += r.target == "/api/oauth/token";
    return n;
  }

  rt::TestRuntime runtime_;
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
  Script device_answer_ = answer(200, R"({"device_code":"dev-1","user_code":"U-1","verification_uri":"https://v"})");
  std::vector<Script> polls_;
  std::function<void()> on_poll_;
  std::atomic<std::size_t> count_{0};
  std::unique_ptr<FakeServer> server_;
};

TEST_F(KimiDeviceLogin, TheDeviceAuthorizationRequestAndItsHttpError) {
  serve({answer(400, "{}")});
  auto challenge = runtime_.block_on(request_device_authorization(service()));
  ASSERT_TRUE(challenge) << challenge.error().display();
  EXPECT_EQ(challenge->device_code, "dev-1");
  EXPECT_EQ(server_->requests().at(0).body, "client_id=client-uuid");
  device_answer_ = answer(400, "no such client");
  auto refused = runtime_.block_on(request_device_authorization(service()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "device authorization endpoint returned HTTP 400 Bad Request: no such client");
}

TEST_F(KimiDeviceLogin, TwoSlowDownsRaiseTheIntervalForLaterPolls) {
  serve({answer(400, R"({"error":"slow_down"})"), answer(400, R"({"error":"slow_down"})"),
         answer(400, R"({"error":"authorization_pending"})"), answer(200, R"({"access_token":"a","expires_in":3600})")});
  const rt::Instant start = runtime_.clock().now();
  auto record = poll(5);
  ASSERT_TRUE(record) << record.error().display();
  EXPECT_EQ(polls(), 4u);
  EXPECT_EQ(runtime_.clock().now() - start, 10s + 15s + 15s);
  EXPECT_EQ(record->token_type, "Bearer");
  EXPECT_EQ(record->refresh_token, "");
  EXPECT_EQ(record->client_id, "client-uuid");
  EXPECT_EQ(record->issuer, server_->url("/"));
  EXPECT_EQ(server_->requests().back().body,
            "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&client_id=client-uuid&device_code=dev-1");
}

TEST_F(KimiDeviceLogin, ZeroIntervalPollsEverySecond) {
  serve({answer(400, R"({"error":"authorization_pending"})"), answer(200, R"({"access_token":"a"})")});
  const rt::Instant start = runtime_.clock().now();
  ASSERT_TRUE(poll(0));
  EXPECT_EQ(runtime_.clock().now() - start, 1s);
}

TEST_F(KimiDeviceLogin, AWaitNeverOutlastsTheBudget) {
  // The first poll takes 893 s: the 5 s wait leaves 2 s, which the next wait takes in full.
  std::atomic<bool> first{true};
  serve({answer(400, R"({"error":"authorization_pending"})")}, [&] {
    if (first.exchange(false)) runtime_.clock().advance(893s);
  });
  const rt::Instant start = runtime_.clock().now();
  auto record = poll(5);
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().display(), "device auth failed: device auth timed out after 15 minutes");
  EXPECT_EQ(polls(), 2u);
  EXPECT_EQ(runtime_.clock().now() - start, 900s);
}

TEST_F(KimiDeviceLogin, FailureCodes) {
  const struct {
    std::string body;
    std::string error;
  } rows[] = {
      {R"({"error":"expired_token"})", "device auth failed: device authorization expired"},
      {R"({"error":"access_denied"})", "device auth failed: user denied the authorization request"},
      {R"({"error":"invalid_client","error_description":"x"})", "device auth failed: token endpoint returned error: invalid_client"},
      {"<html>oops</html>", "device auth failed: token endpoint returned error: unknown_error"},
  };
  for (const auto& row : rows) {
    serve({answer(400, row.body)});
    auto record = poll(5);
    ASSERT_FALSE(record) << row.body;
    EXPECT_EQ(record.error().display(), row.error);
    EXPECT_EQ(polls(), 1u);
  }
}

rt::Task<void> cancel_after(rt::Duration delay, std::shared_ptr<std::atomic<bool>> flag) {
  co_await rt::sleep(delay);
  flag->store(true);
}

TEST_F(KimiDeviceLogin, CancellationEndsAWaitWithinHalfASecond) {
  serve({answer(400, R"({"error":"authorization_pending"})")});
  const rt::Instant start = runtime_.clock().now();
  auto canceller = runtime_.spawn(cancel_after(10200ms, cancelled_));
  auto record = poll(30);
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().display(), "device auth failed: device auth poll cancelled");
  EXPECT_EQ(polls(), 1u);
  // Noticed at the end of the slice the flag was raised in, at the latest.
  EXPECT_GE(runtime_.clock().now() - start, 10200ms);
  EXPECT_LE(runtime_.clock().now() - start, 10200ms + 500ms);
}

}  // namespace
}  // namespace ow::kimi_auth
