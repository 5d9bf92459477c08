// The Codex provider against a fake Responses server and a fake token endpoint on 127.0.0.1 with
// token files in a data root of the test's own: the headers in order, the zstd body (decompressed
// with libzstd), the endpoint, one renewal after a rejection, the refresh error mapping and the
// fixed model list.
#include <gtest/gtest.h>
#include <zstd.h>

#include "account_files/testing/account_fixtures.hpp"
#include "base/base64.hpp"
#include "codex_auth/refresh.hpp"
#include "core/ids/directories.hpp"
#include "httpc/fake_server.hpp"
#include "providers/openai_responses/codex.hpp"
#include "providers/testing/harness.hpp"
#include "rt/runtime.hpp"

namespace ow::providers::openai_responses {
namespace {

using account_testing::FakeTokenEndpoint;
using account_testing::ScopedDataRoot;
using core::ProviderError;
using httpc::testing::FakeServer;
using httpc::testing::Recorded;
using namespace providers::testing;

std::string unzstd(const std::string& bytes) {
  const unsigned long long size = ZSTD_getFrameContentSize(bytes.data(), bytes.size());
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) return "<not a zstd frame>";
  std::string out(size, '\0');
  const std::size_t n = ZSTD_decompress(out.data(), out.size(), bytes.data(), bytes.size());
  if (ZSTD_isError(n)) return "<bad zstd frame>";
  out.resize(n);
  return out;
}

std::string completed_sse() { return read_capture("responses_text.sse"); }

httpc::testing::Script rejected() { return plain_answer(401, {"Content-Type: application/json"}, R"({"error":{"message":"no"}})"); }

config::ProviderConfig codex_entry(std::string url) {
  config::ProviderConfig entry = provider_entry(config::ApiType::CodexResponses, std::move(url));
  entry.auth = config::RuntimeProviderAuthConfig{
      config::RuntimeProviderAuthConfig::CodexDevice{*core::CodexAuthProfile::from_str("work")}};
  return entry;
}

class CodexProvider : public ::testing::Test {
 protected:
  void SetUp() override { core::set_auth_dir_override(root_.data_root() / "auth"); }
  std::shared_ptr<codex_auth::RefreshManager> manager(const std::optional<std::string>& issuer) {
    return std::make_shared<codex_auth::RefreshManager>(
        codex_auth::DeviceAuthService{issuer, "app_test", "https://api.codex.invalid/auth", httpc::Client()});
  }
  ScopedDataRoot root_;
  rt::Runtime runtime_;
};

TEST_F(CodexProvider, HeadersInOrderAZstdBodyWithoutOutputCapAndTheUrlAsWritten) {
  ASSERT_TRUE(codex_auth::write("work", account_testing::codex_record("access-1", "acct-1")));
  FakeServer server([&](const Recorded&) { return sse_answer(completed_sse(), Delivery::whole); });
  auto provider = *CodexResponsesProvider::new_with_roots(codex_entry(server.url("/v1")), nullptr, manager(std::nullopt));
  TurnRequest turn = user_turn({"hi"}, "gpt-6-sol");
  turn.model.max_tokens = 500;
  turn.set_turn_identity(ProviderTurnIdentity{"sess-1", "thread-1", "conv-1", "", {}, std::nullopt});
  auto run = runtime_.block_on(run_turn(provider, turn));
  ASSERT_TRUE(run) << run.error().display();
  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/v1/responses");
  std::vector<std::string> names;
  for (const auto& [name, value] : sent[0].headers) names.push_back(name);
  auto position = [&](std::string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return static_cast<int>(i);
    return -1;
  };
  const std::vector<std::string_view> order = {"ChatGPT-Account-ID", "Authorization", "Content-Type", "Content-Encoding",
                                               "OpenAI-Beta", "originator", "User-Agent", "session-id", "thread-id"};
  for (std::size_t i = 0; i + 1 < order.size(); ++i)
    EXPECT_LT(position(order[i]), position(order[i + 1])) << order[i] << " before " << order[i + 1];
  EXPECT_EQ(sent[0].header("chatgpt-account-id"), "acct-1");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer access-1");
  EXPECT_EQ(sent[0].header("content-encoding"), "zstd");
  EXPECT_EQ(sent[0].header("openai-beta"), "codex_cli_rc");
  EXPECT_TRUE(sent[0].header("user-agent").starts_with("codex_cli_rs/0.144.0 ")) << sent[0].header("user-agent");
  EXPECT_EQ(sent[0].header("session-id"), "sess-1");
  const std::string body = unzstd(sent[0].body);
  EXPECT_TRUE(body.starts_with(R"({"model":"gpt-6-sol","input":[)")) << body;
  EXPECT_EQ(body.find("max_output_tokens"), std::string::npos) << body;
}

TEST_F(CodexProvider, ARejectionRenewsOnceAndAChangedAccountNeedsPortableConversion) {
  ASSERT_TRUE(codex_auth::write("work", account_testing::codex_record("access-1", std::nullopt)));
  const std::string id = base::base64url_encode(std::string_view("{}")) + "." +
                         base::base64url_encode(std::string_view(R"({"chatgpt_account_id":"acct-9"})")) + ".s";
  FakeTokenEndpoint endpoint({200, R"({"access_token":"access-2","id_token":")" + id + "\"}"});
  std::atomic<int> posts{0};
  FakeServer server([&](const Recorded&) { return ++posts == 1 ? rejected() : sse_answer(completed_sse(), Delivery::whole); });
  auto provider = *CodexResponsesProvider::new_with_roots(codex_entry(server.url("")), nullptr, manager(endpoint.origin()));
  auto run = runtime_.block_on(run_turn(provider, user_turn({"hi"}, "gpt-6-sol")));
  ASSERT_TRUE(run) << run.error().display();
  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer access-1");
  EXPECT_EQ(sent[0].header("chatgpt-account-id"), "");
  EXPECT_EQ(sent[1].header("authorization"), "Bearer access-2");
  EXPECT_EQ(sent[1].header("chatgpt-account-id"), "acct-9");
  EXPECT_EQ(endpoint.refreshes().size(), 1u);

  codex_auth::RefreshError changed{codex_auth::RefreshError::AccountChanged{"acct-1", "acct-2"}};
  EXPECT_EQ(refresh_error_for_request("work", changed, true).display(),
            other_error("native_portable_conversion_required",
                        "native context credentials are incompatible; portable conversion is required")
                .display());
  EXPECT_EQ(refresh_error_for_request("work", changed, false), (ProviderError{ProviderError::AuthFailed{}}));
  EXPECT_EQ(refresh_error_for_request("work", codex_auth::RefreshError{codex_auth::RefreshError::NotLoggedIn{}}, false),
            (ProviderError{ProviderError::LoginRequired{"work"}}));
}

TEST_F(CodexProvider, ExpiredTokenWithoutIssuerAsksForALoginAndModelsNeedNone) {
  codex_auth::CodexTokenRecord old = account_testing::codex_record("access-1");
  old.access_token_expires_at = base::Timestamp{1, 0};
  ASSERT_TRUE(codex_auth::write("work", old));
  FakeServer server([&](const Recorded&) { return sse_answer(completed_sse(), Delivery::whole); });
  auto provider = *CodexResponsesProvider::new_with_roots(codex_entry(server.url("")), nullptr, manager(std::nullopt));
  auto run = runtime_.block_on(run_turn(provider, user_turn({"hi"}, "gpt-6-sol")));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), (ProviderError{ProviderError::LoginRequired{"work"}}));
  EXPECT_TRUE(server.requests().empty());
  auto models = runtime_.block_on(provider->list_models());
  ASSERT_TRUE(models);
  EXPECT_EQ(models->size(), 22u);
  auto refused = CodexResponsesProvider::new_with_roots(
      provider_entry(config::ApiType::CodexResponses, "http://x", std::pair{std::string("k"), config::AuthFormat::bearer_token}),
      nullptr, manager(std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("Codex providers require codex_device auth"), std::string::npos);
}

}  // namespace
}  // namespace ow::providers::openai_responses
