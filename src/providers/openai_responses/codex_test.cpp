// The Codex provider against a fake Responses server and a fake token endpoint on 127.0.0.1 with
// token files in a data root of the test's own: the headers in order, the zstd body (decompressed
// with libzstd), the endpoint, one renewal after a rejection, the refresh error mapping and the
// fixed model list.
#include <gtest/gtest.h>

#include "account_files/testing/account_fixtures.hpp"
#include "base/base64.hpp"
#include "codex_auth/refresh.hpp"
#include "core/ids/directories.hpp"
#include "httpc/fake_server.hpp"
#include "providers/credential_scope.hpp"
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
  const std::string body = zstd_decompressed(sent[0].body);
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

std::string rejected_in_stream() {
  return "data: {\"type\":\"response.failed\",\"response\":{\"error\":{\"code\":\"invalid_api_key\",\"message\":\"expired\"}}}\n\n";
}

// A rejection reported as the stream's first event is answered by preparing and sending the same
// turn once more; a second one reaches the caller.
TEST_F(CodexProvider, AStreamRejectedBeforeAnyOutputIsSentOnceMore) {
  for (const bool second_rejected : {false, true}) {
    ASSERT_TRUE(codex_auth::write("work", account_testing::codex_record("access-1", "acct-1")));
    std::atomic<int> posts{0};
    FakeServer server([&](const Recorded&) {
      const bool reject = ++posts == 1 || second_rejected;
      return sse_answer(reject ? rejected_in_stream() : completed_sse(), Delivery::whole);
    });
    auto provider = *CodexResponsesProvider::new_with_roots(codex_entry(server.url("")), nullptr, manager(std::nullopt));
    auto run = runtime_.block_on(run_turn(provider, user_turn({"hi"}, "gpt-6-sol")));
    ASSERT_TRUE(run) << run.error().display();
    const std::vector<std::string> items = shown(*run);
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(server.requests().size(), 2u) << second_rejected;
    if (second_rejected) {
      EXPECT_EQ(items.back(), shown(failure(ProviderError{ProviderError::AuthFailed{}})));
    } else {
      EXPECT_FALSE(items.back().starts_with("error ")) << items.back();
    }
  }
}

TEST_F(CodexProvider, AccountAndAffinityHeadersAreLeftOutWhenTheyAreNoHeaderValues) {
  struct Row {
    const char* name;
    std::optional<std::string> account;
    std::optional<ProviderTurnIdentity> identity;
    const char* account_header;
    const char* session_header;
    const char* thread_header;
  };
  const std::vector<Row> rows = {
      {"all valid", "acct-1", ProviderTurnIdentity{"s-1", "t-1", "c-1", "", {}, std::nullopt}, "acct-1", "s-1", "t-1"},
      {"no account", std::nullopt, ProviderTurnIdentity{"s-1", "t-1", "c-1", "", {}, std::nullopt}, "", "s-1", "t-1"},
      {"account with a line feed", "acct\n1", ProviderTurnIdentity{"s-1", "t-1", "c-1", "", {}, std::nullopt}, "", "s-1",
       "t-1"},
      {"session id with a line feed", "acct-1", ProviderTurnIdentity{"s\n1", "t-1", "c-1", "", {}, std::nullopt}, "acct-1",
       "", "t-1"},
      {"thread id with a control byte", "acct-1", ProviderTurnIdentity{"s-1", std::string("t\x01", 2), "c-1", "", {}, std::nullopt},
       "acct-1", "s-1", ""},
      {"no turn identity", "acct-1", std::nullopt, "acct-1", "", ""},
  };
  for (const Row& row : rows) {
    httpc::Request request;
    TurnRequest turn = user_turn({"hi"}, "gpt-6-sol");
    if (row.identity) turn.set_turn_identity(*row.identity);
    apply_codex_headers(request, row.account, "access-1", turn);
    auto header = [&](std::string_view name) {
      for (const auto& [n, v] : request.headers)
        if (n == name) return v;
      return std::string();
    };
    EXPECT_EQ(header("ChatGPT-Account-ID"), row.account_header) << row.name;
    EXPECT_EQ(header("session-id"), row.session_header) << row.name;
    EXPECT_EQ(header("thread-id"), row.thread_header) << row.name;
    EXPECT_EQ(header("Authorization"), "Bearer access-1") << row.name;
  }
}

// Counted in Unicode scalar values: 1,048,576 two-byte characters pass, one more is refused
// before any token is fetched.
TEST_F(CodexProvider, InstructionsAreLimitedToOneMebiCharacters) {
  auto provider = *CodexResponsesProvider::new_with_roots(codex_entry("http://127.0.0.1:9"), nullptr, manager(std::nullopt));
  std::string at_limit;
  for (int i = 0; i < 1'048'576; ++i) at_limit += "\xc3\xa9";
  TurnRequest turn = user_turn({"hi"}, "gpt-6-sol");
  turn.instructions = at_limit;
  EXPECT_TRUE(provider->codex_request_body(turn));
  turn.instructions = at_limit + "e";
  auto refused = provider->codex_request_body(turn);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (ProviderError{ProviderError::InstructionsTooLarge{1'048'577, 1'048'576}}));
  auto run = runtime_.block_on(run_turn(provider, turn));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), (ProviderError{ProviderError::InstructionsTooLarge{1'048'577, 1'048'576}}));
}

TEST_F(CodexProvider, TheWarmRequestAppendsItsQuestionAndHasNoOutputCap) {
  ASSERT_TRUE(codex_auth::write("work", account_testing::codex_record("access-1", "acct-1")));
  FakeServer server([&](const Recorded&) { return sse_answer(completed_sse(), Delivery::whole); });
  auto provider = *CodexResponsesProvider::new_with_roots(codex_entry(server.url("")), nullptr, manager(std::nullopt));
  TurnRequest turn = user_turn({"first question"}, "gpt-6-sol");
  turn.model.max_tokens = 500;
  auto warm = runtime_.block_on(provider->warm_prompt_cache(std::make_shared<const TurnRequest>(turn)));
  ASSERT_TRUE(warm) << warm.error().display();
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string body = zstd_decompressed(server.requests()[0].body);
  EXPECT_EQ(body.find("max_output_tokens"), std::string::npos) << body;
  EXPECT_LT(body.find("first question"), body.find("Reply only OK.")) << body;
  EXPECT_NE(body.find(R"("tool_choice":"none")"), std::string::npos) << body;
}

// The compaction request is checked against the record its boundary will carry: the account the
// token names must be the one the record was made for, before and after a renewal.
TEST_F(CodexProvider, NativeCompactionNeedsTheRecordsAccount) {
  ASSERT_TRUE(codex_auth::write("work", account_testing::codex_record("access-1", "acct-1")));
  const std::string id = base::base64url_encode(std::string_view("{}")) + "." +
                         base::base64url_encode(std::string_view(R"({"chatgpt_account_id":"acct-2"})")) + ".s";
  FakeTokenEndpoint endpoint({200, R"({"access_token":"access-2","id_token":")" + id + "\"}"});
  std::atomic<int> posts{0};
  FakeServer server([&](const Recorded&) {
    ++posts;
    return rejected();
  });
  const std::string url = server.url("");
  auto provider = *CodexResponsesProvider::new_with_roots(codex_entry(url), nullptr, manager(endpoint.origin()));
  auto compatibility_for = [&](std::string_view account) {
    core::NativeCompatibilityV1 record;
    record.catalog_name = "codex";
    record.endpoint = url;
    record.wire_model = "gpt-5.6-sol";
    record.context_window = 372000;
    record.protocol = "responses_trigger_v1";
    record.credential_scope_fingerprint =
        native_scope_fingerprint("codex", url, "gpt-5.6-sol", "codex:work:" + std::string(account));
    return rl::to_value(record);
  };
  const ProviderError conversion = other_error("native_portable_conversion_required",
                                               "native context credentials are incompatible; portable conversion is required");
  TurnRequest turn = user_turn({"hi"}, "gpt-5.6-sol");
  turn.native_compaction_context = compatibility_for("acct-9");
  auto other_account = runtime_.block_on(provider->native_compact(NativeCompactionRequest::responses_trigger_v1(turn)));
  ASSERT_FALSE(other_account);
  EXPECT_EQ(other_account.error().display(), conversion.display());
  EXPECT_EQ(posts.load(), 0);

  turn.native_compaction_context = compatibility_for("acct-1");
  auto changed = runtime_.block_on(provider->native_compact(NativeCompactionRequest::responses_trigger_v1(turn)));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().display(), conversion.display());
  EXPECT_EQ(posts.load(), 1);
  EXPECT_EQ(endpoint.refreshes().size(), 1u);
}

}  // namespace
}  // namespace ow::providers::openai_responses
