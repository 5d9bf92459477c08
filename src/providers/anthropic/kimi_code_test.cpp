// The Kimi Code provider: its body per model and effort, the construction checks, the mapping of
// token fetch failures, and real turns against a fake Messages server and a fake token endpoint on
// 127.0.0.1 with token files in a data root of the test's own.
#include <gtest/gtest.h>

#include "account_files/testing/account_fixtures.hpp"
#include "base/record/api.hpp"
#include "httpc/fake_server.hpp"
#include "kimi_auth/refresh.hpp"
#include "providers/anthropic/kimi_code.hpp"
#include "providers/factory.hpp"
#include "providers/testing/harness.hpp"
#include "rt/runtime.hpp"

namespace ow::providers::anthropic {
namespace {

using account_testing::FakeTokenEndpoint;
using account_testing::ScopedDataRoot;
using core::ProviderError;
using httpc::testing::FakeServer;
using httpc::testing::Recorded;
using httpc::testing::Script;
using namespace providers::testing;

std::string kimi_sse(std::string_view text) {
  return "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"type\":\"message\","
         "\"role\":\"assistant\",\"model\":\"k3\",\"content\":[],\"stop_reason\":null,\"stop_sequence\":null,"
         "\"usage\":{\"input_tokens\":10,\"output_tokens\":1}}}\n\n"
         "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":"
         "{\"type\":\"text\",\"text\":\"\"}}\n\n"
         "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":"
         "{\"type\":\"text_delta\",\"text\":\"" + std::string(text) + "\"}}\n\n"
         "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
         "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\","
         "\"stop_sequence\":null},\"usage\":{\"output_tokens\":5}}\n\n"
         "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
}

Script rejected() {
  return plain_answer(401, {"Content-Type: application/json"},
                      R"({"type":"error","error":{"type":"authentication_error","message":"invalid token"}})");
}

std::string bearer_of(const Recorded& r) { return r.header("authorization"); }

config::ProviderConfig device_entry(std::string url) {
  config::ProviderConfig entry = provider_entry(config::ApiType::KimiCodeMessages, std::move(url));
  entry.auth = config::RuntimeProviderAuthConfig{
      config::RuntimeProviderAuthConfig::KimiCodeDevice{*core::KimiCodeAuthProfile::from_str("work")}};
  return entry;
}

std::shared_ptr<kimi_auth::KimiRefreshManager> manager_for(const FakeTokenEndpoint& endpoint) {
  return std::make_shared<kimi_auth::KimiRefreshManager>(
      kimi_auth::KimiDeviceAuthService{endpoint.origin(), "client-test", httpc::Client()});
}

bool has_text(const std::vector<TurnStreamItem>& items, std::string_view text) {
  for (const auto& item : items)
    if (item && rl::to_json(*item).find(std::string(text)) != std::string::npos) return true;
  return false;
}

TEST(KimiCodeBody, EffortMapsOnlyForTheK3ModelsAndNoneDisablesThinking) {
  struct Row {
    std::string model;
    std::optional<std::string> effort;
    std::string thinking;   // JSON of "thinking", or "" for none
    std::string output;     // JSON of "output_config", or ""
  };
  const std::vector<Row> rows = {
      {"k3", "medium", "", ""},
      {"k3.1-pro", "high", R"({"type":"adaptive","display":"summarized"})", R"({"effort":"high"})"},
      {"k3.1-pro-highspeed", "max", R"({"type":"adaptive","display":"summarized"})", R"({"effort":"max"})"},
      {"k3", "low", R"({"type":"adaptive","display":"summarized"})", R"({"effort":"low"})"},
      {"k3", "none", R"({"type":"disabled"})", ""},
      {"kimi-for-coding", "high", "", ""},
      {"kimi-for-coding", "none", R"({"type":"disabled"})", ""},
      {"k3", std::nullopt, "", ""},
  };
  for (const Row& row : rows) {
    TurnRequest request = user_turn({"hi"}, row.model);
    if (row.effort) request.reasoning_effort = core::ReasoningEffort::from_wire(*row.effort);
    auto body = kimi_code::build_messages_request(request);
    ASSERT_TRUE(body) << row.model;
    EXPECT_EQ(body->thinking ? rl::to_json(*body->thinking) : "", row.thinking) << row.model << " " << row.effort.value_or("-");
    EXPECT_EQ(body->output_config ? rl::to_json(*body->output_config) : "", row.output) << row.model;
  }
}

TEST(KimiCodeProvider, ConstructionNeedsABearerKeyOrADeviceLogin) {
  auto manager = shared_kimi_code_refresh_manager();
  auto x_api_key = provider_entry(config::ApiType::KimiCodeMessages, "http://127.0.0.1:1",
                                  std::pair{std::string("k"), config::AuthFormat::anthropic_x_api_key});
  auto mismatch = AnthropicKimiCodeProvider::new_with_roots(x_api_key, nullptr, manager);
  ASSERT_FALSE(mismatch);
  EXPECT_NE(mismatch.error().display().find("Kimi Code provider expected BearerToken, got AnthropicXApiKey"), std::string::npos);
  auto none = AnthropicKimiCodeProvider::new_with_roots(provider_entry(config::ApiType::KimiCodeMessages, "http://x"),
                                                        nullptr, manager);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().display().find("Kimi Code provider requires static_key (bearer) or kimi_code_device auth"),
            std::string::npos);
  // Every factory of the process hands out one manager.
  EXPECT_EQ(manager, shared_kimi_code_refresh_manager());
  EXPECT_EQ(DefaultProviderFactory().kimi_code_refresh_manager(), DefaultProviderFactory().kimi_code_refresh_manager());
}

TEST(KimiCodeProvider, RefreshFailuresMapToTurnErrors) {
  using kimi_auth::DeviceAuthError;
  using kimi_auth::RefreshError;
  using account_files::LockError;
  using account_files::TokenStoreError;
  auto device = [](DeviceAuthError::Http http) { return RefreshError{RefreshError::DeviceAuth{DeviceAuthError{std::move(http)}}}; };
  struct Row {
    RefreshError error;
    std::string display;
  };
  const std::vector<Row> rows = {
      {RefreshError{RefreshError::NotLoggedIn{}}, ProviderError{ProviderError::LoginRequired{"work"}}.display()},
      {RefreshError{RefreshError::TokenStore{TokenStoreError{TokenStoreError::Lock{LockError{LockError::Timeout{"work"}}}}}},
       other_error("kimi_code_lock_timeout", "token store error: profile lock error: timed out acquiring profile lock for work")
           .display()},
      {RefreshError{RefreshError::TokenStore{TokenStoreError{TokenStoreError::Io{"disk"}}}},
       other_error("kimi_code_auth", "token store error: token store i/o error: disk").display()},
      {RefreshError{RefreshError::Join{"boom"}}, other_error("kimi_code_auth", "task join error: boom").display()},
      {RefreshError{RefreshError::DeviceAuth{DeviceAuthError{DeviceAuthError::Url{"bad"}}}},
       other_error("kimi_code_auth_url", "device auth url error: bad").display()},
      {device({"token refresh endpoint", 429, ""}), ProviderError{ProviderError::RateLimited{std::nullopt}}.display()},
      {device({"token refresh endpoint", 401, "no"}), ProviderError{ProviderError::AuthFailed{}}.display()},
      {device({"token refresh endpoint", 503, "down"}),
       ProviderError{ProviderError::Transport{"kimi code token refresh server error (503)", core::TransportKind::other, {}}}
           .display()},
      {RefreshError{RefreshError::DeviceAuth{DeviceAuthError{DeviceAuthError::InvalidJson{"token refresh endpoint", "e", "<9 bytes>"}}}},
       ProviderError{ProviderError::ProtocolMalformed{"token refresh endpoint returned malformed token response"}}.display()},
      {RefreshError{RefreshError::DeviceAuth{DeviceAuthError{DeviceAuthError::Failed{"x"}}}},
       ProviderError{ProviderError::AuthFailed{}}.display()},
      {RefreshError{RefreshError::DeviceAuth{DeviceAuthError{DeviceAuthError::Transport{"refused"}}}},
       ProviderError{ProviderError::Transport{"kimi code token refresh network error", core::TransportKind::other, {}}}.display()},
  };
  for (const Row& row : rows) EXPECT_EQ(refresh_error_to_provider("work", row.error).display(), row.display) << row.display;
}

class KimiCodeTurn : public ::testing::Test {
 protected:
  ScopedDataRoot root_;
  rt::Runtime runtime_;
};

TEST_F(KimiCodeTurn, DeviceTokenIsSentAndOneRejectionRenewsItOnce) {
  ASSERT_TRUE(kimi_auth::write("work", account_testing::current_kimi_record("access-1")));
  FakeTokenEndpoint endpoint(FakeTokenEndpoint::tokens("access-2"));
  std::atomic<int> posts{0};
  FakeServer server([&](const Recorded&) { return ++posts == 1 ? rejected() : sse_answer(kimi_sse("hello"), Delivery::whole); });
  auto provider = *AnthropicKimiCodeProvider::new_with_roots(device_entry(server.url("")), nullptr, manager_for(endpoint));
  auto stream = runtime_.block_on(provider->stream_turn(std::make_shared<const TurnRequest>(user_turn({"hi"}, "k3"))));
  ASSERT_TRUE(stream);
  EXPECT_TRUE(server.requests().empty());   // nothing before the first poll
  auto items = runtime_.block_on(drain(std::move(*stream)));
  EXPECT_TRUE(has_text(items, "hello"));
  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "/v1/messages");
  EXPECT_EQ(bearer_of(sent[0]), "Bearer access-1");
  EXPECT_EQ(sent[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(bearer_of(sent[1]), "Bearer access-2");
  EXPECT_EQ(sent[0].body, sent[1].body);
  EXPECT_EQ(endpoint.refreshes().size(), 1u);
}

TEST_F(KimiCodeTurn, StaticKeyResendsTheSameKeyAndASecondRejectionIsForwarded) {
  FakeServer server([&](const Recorded&) { return rejected(); });
  auto entry = provider_entry(config::ApiType::KimiCodeMessages, server.url(""),
                              std::pair{std::string("sk-kimi"), config::AuthFormat::bearer_token});
  auto provider = *AnthropicKimiCodeProvider::new_with_roots(entry, nullptr, nullptr);
  auto run = runtime_.block_on(run_turn(provider, user_turn({"hi"}, "k3")));
  ASSERT_TRUE(run);
  ASSERT_EQ(run->size(), 1u);
  ASSERT_FALSE((*run)[0]);
  EXPECT_TRUE(std::holds_alternative<ProviderError::AuthFailed>((*run)[0].error().v));
  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(bearer_of(sent[0]), "Bearer sk-kimi");
  EXPECT_EQ(bearer_of(sent[1]), "Bearer sk-kimi");
  EXPECT_FALSE(std::filesystem::exists(root_.kimi_dir()));   // no token file consulted
}

TEST_F(KimiCodeTurn, NotLoggedInEndsTheTurnBeforeAnyRequest) {
  FakeTokenEndpoint endpoint(FakeTokenEndpoint::tokens("access-2"));
  FakeServer server([&](const Recorded&) { return sse_answer(kimi_sse("hello"), Delivery::whole); });
  auto provider = *AnthropicKimiCodeProvider::new_with_roots(device_entry(server.url("")), nullptr, manager_for(endpoint));
  auto stream = runtime_.block_on(provider->stream_turn(std::make_shared<const TurnRequest>(user_turn({"hi"}, "k3"))));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error(), (ProviderError{ProviderError::LoginRequired{"work"}}));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(endpoint.refreshes().empty());
}

}  // namespace
}  // namespace ow::providers::anthropic
