// Kimi Code account turns through the real program: `exec` of the test build ostrawind-e2e (its
// Kimi Code auth host read from OW_E2E_KIMI_AUTH_HOST_URL, a TLS token endpoint whose CA is the
// daemon's configured trust store) and of the product, in a fresh HOME with the provider in the user's
// configuration and the token file written by the test. The Messages service is httpc's
// FakeServer on 127.0.0.1; what each fake saw, the token file and the daemon log are checked.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>

#include "account_files/testing/account_fixtures.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "httpc/fake_server.hpp"
#include "kimi_auth/token_store.hpp"
#include "providers/testing/harness.hpp"

namespace ow::e2e {
namespace {

using account_testing::FakeTokenEndpoint;
using httpc::testing::Recorded;
using httpc::testing::Script;

constexpr std::string_view kRetryLine = "kimi code stream auth error; force-refreshing token and retrying";
constexpr std::string_view kRebuildLine = "auth-classified stream-start failure; rebuilding provider from its sources";

std::string answer_sse(std::string_view text) {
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

Script unauthorized() {
  return providers::testing::plain_answer(401, {"Content-Type: application/json"},
                                          R"({"type":"error","error":{"type":"authentication_error","message":"bad token"}})");
}

bool is_title_request(const Recorded& r) { return r.body.find("_infer_title") != std::string::npos; }

class KimiCodeExec : public ::testing::Test {
 protected:
  enum class Messages { answer, reject_first, reject_all };

  void SetUp() override {
    char tmpl[] = "/tmp/ow-kimi-e2e-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    for (const char* d : {"home", "xdg/config/ostrawind", "xdg/data", "xdg/cache", "project"}) fs::create_directories(root_ / d);
    project_ = root_ / "project";
    ASSERT_EQ(std::system(("cd " + quoted(project_) + " && git init -q .").c_str()), 0);
    tls_ = httpc::testing::TlsMaterial::generate();
    spit(root_ / "ca.pem", tls_.ca_pem);
    messages_ = std::make_unique<httpc::testing::FakeServer>([this](const Recorded& r) {
      if (is_title_request(r)) return providers::testing::sse_answer(answer_sse("A title"), providers::testing::Delivery::whole);
      const int n = ++turn_posts_;
      if (mode_ == Messages::reject_all || (mode_ == Messages::reject_first && n == 1)) return unauthorized();
      return providers::testing::sse_answer(answer_sse("scripted answer"), providers::testing::Delivery::whole);
    });
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path token_file() const { return root_ / "xdg/data/ostrawind/auth/kimi-code/work.json"; }
  void store(const kimi_auth::KimiTokenRecord& record) {
    fs::create_directories(token_file().parent_path());
    spit(token_file(), kimi_auth::record_text(record));
  }
  void configure(const std::string& auth) {
    spit(root_ / "xdg/config/ostrawind/config.yaml",
         "providers:\n  kimi:\n    kind: {type: custom_anthropic_compatible}\n    protocol: kimi_code_messages\n"
         "    url: \"" + messages_->url("") + "\"\n    auth: " + auth + "\n"
         "models:\n  m: {provider: kimi, provider_name: k3, class: full, context_window: 100000}\n"
         "daemon:\n  log_level: debug\n  cache_warming: never\n  tls:\n    trust_store: \"" + (root_ / "ca.pem").string() +
             "\"\n");
  }
  CommandResult exec(const std::string& binary, const std::string& auth_host = {}, const std::string& tag = "run") {
    const std::string env = "env HOME=" + quoted(root_ / "home") + " XDG_CONFIG_HOME=" + quoted(root_ / "xdg/config") +
                            " XDG_DATA_HOME=" + quoted(root_ / "xdg/data") + " XDG_CACHE_HOME=" + quoted(root_ / "xdg/cache") +
                            " OW_E2E_KIMI_CLIENT_ID=client-e2e" +
                            (auth_host.empty() ? std::string() : " OW_E2E_KIMI_AUTH_HOST_URL=" + auth_host) + " ";
    return run_shell("cd " + quoted(project_) + " && timeout 120 " + env + binary + " exec 'hello' </dev/null 2>" +
                     quoted(root_ / (tag + ".err")));
  }
  std::string err(const std::string& tag = "run") const { return slurp(root_ / (tag + ".err")); }
  std::vector<Recorded> turn_requests() const {
    std::vector<Recorded> out;
    for (const Recorded& r : messages_->requests())
      if (!is_title_request(r)) out.push_back(r);
    return out;
  }
  std::string daemon_logs() const {
    std::string logs;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file() && (it->path().extension() == ".log" || it->path().extension() == ".err" ||
                                     it->path().filename() == "trace.jsonl"))
        logs += slurp(it->path());
    return logs;
  }

  fs::path root_, project_;
  httpc::testing::TlsMaterial tls_;
  std::atomic<Messages> mode_{Messages::answer};
  std::atomic<int> turn_posts_{0};
  std::unique_ptr<httpc::testing::FakeServer> messages_;
};

TEST_F(KimiCodeExec, StoredTokenOrStaticKeyIsTheBearerOfTheTurn) {
  store(account_testing::current_kimi_record("stored-access"));
  struct Row {
    std::string auth;
    std::string bearer;
  };
  for (const Row& row : {Row{"{type: kimi_code_device, profile: work}", "Bearer stored-access"},
                         Row{"{type: static_key, key: sk-kimi-key}", "Bearer sk-kimi-key"}}) {
    configure(row.auth);
    const std::size_t before = turn_requests().size();
    const CommandResult run = exec(OW_PLAIN_BINARY);
    EXPECT_EQ(run.out, "scripted answer\n") << err();
    const auto sent = turn_requests();
    // A plain answer is redirected three times towards the capture tool: four requests a run.
    ASSERT_GT(sent.size(), before) << err();
    for (std::size_t i = before; i < sent.size(); ++i) EXPECT_EQ(sent[i].header("authorization"), row.bearer);
    const Recorded& r = sent[before];
    EXPECT_EQ(r.target, "/v1/messages");
    EXPECT_EQ(r.header("authorization"), row.bearer);
    EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
    for (const auto& [name, value] : r.headers) {
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_EQ(lower.find("account"), std::string::npos) << name;
      EXPECT_EQ(lower.find("x-api-key"), std::string::npos) << name;
    }
  }
}

TEST_F(KimiCodeExec, ExpiredTokenIsRefreshedAtTheBuiltInHostAndWrittenBack) {
  FakeTokenEndpoint endpoint(FakeTokenEndpoint::tokens("renewed-access", "refresh-2"), &tls_);
  store(account_testing::expired_kimi_record("old-access", "refresh-1"));
  configure("{type: kimi_code_device, profile: work}");
  const CommandResult run = exec(OW_BINARY, endpoint.origin());
  EXPECT_EQ(run.out, "scripted answer\n") << err();
  const auto refreshes = endpoint.refreshes();
  ASSERT_EQ(refreshes.size(), 1u) << err();
  EXPECT_EQ(refreshes[0].target, "/api/oauth/token");
  EXPECT_EQ(refreshes[0].body, "grant_type=refresh_token&client_id=client-e2e&refresh_token=refresh-1");
  const auto sent = turn_requests();
  ASSERT_FALSE(sent.empty());
  for (const Recorded& r : sent) EXPECT_EQ(r.header("authorization"), "Bearer renewed-access");
  const std::string file = slurp(token_file());
  EXPECT_EQ(count_of(file, "\n  \""), 9u) << file;
  EXPECT_NE(file.find("\"access_token\": \"renewed-access\""), std::string::npos) << file;
  EXPECT_NE(file.find("\"refresh_token\": \"refresh-2\""), std::string::npos) << file;
  struct stat st{};
  ASSERT_EQ(::stat(token_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(token_file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(KimiCodeExec, ARejectedFirstStreamRenewsOnceAndResends) {
  FakeTokenEndpoint endpoint(FakeTokenEndpoint::tokens("renewed-access"), &tls_);
  store(account_testing::current_kimi_record("revoked-access"));
  configure("{type: kimi_code_device, profile: work}");
  mode_ = Messages::reject_first;
  const CommandResult run = exec(OW_BINARY, endpoint.origin());
  EXPECT_EQ(run.out, "scripted answer\n") << err();
  const auto sent = turn_requests();
  ASSERT_GE(sent.size(), 2u) << err();
  EXPECT_EQ(sent[0].header("authorization"), "Bearer revoked-access");
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i].header("authorization"), "Bearer renewed-access");
  EXPECT_EQ(sent[0].body, sent[1].body);
  EXPECT_EQ(endpoint.refreshes().size(), 1u);
  EXPECT_EQ(count_of(daemon_logs(), kRetryLine), 1u) << daemon_logs();
}

TEST_F(KimiCodeExec, EveryStreamRejectedRenewsRebuildsAndRenewsAgainThenFails) {
  FakeTokenEndpoint endpoint(FakeTokenEndpoint::tokens("renewed-access"), &tls_);
  store(account_testing::current_kimi_record("revoked-access"));
  configure("{type: kimi_code_device, profile: work}");
  mode_ = Messages::reject_all;
  const CommandResult run = exec(OW_BINARY, endpoint.origin());
  EXPECT_NE(run.status, 0);
  EXPECT_EQ(turn_requests().size(), 4u) << err();
  EXPECT_EQ(endpoint.refreshes().size(), 2u) << err();
  const std::string logs = daemon_logs();
  EXPECT_EQ(count_of(logs, kRetryLine), 2u) << logs;
  EXPECT_EQ(count_of(logs, kRebuildLine), 1u) << logs;
  EXPECT_NE(err().find("auth"), std::string::npos) << err();
}

TEST_F(KimiCodeExec, AMalformedTokenAnswerKeepsItsTokensOutOfErrorsAndLogs) {
  FakeTokenEndpoint endpoint({200, R"({"access_token":"leaked-secret-token","expires_in":"soon"})"}, &tls_);
  store(account_testing::expired_kimi_record("old-access"));
  configure("{type: kimi_code_device, profile: work}");
  const CommandResult run = exec(OW_BINARY, endpoint.origin());
  EXPECT_NE(run.status, 0);
  EXPECT_GE(endpoint.refreshes().size(), 1u);
  const std::string logs = daemon_logs();
  EXPECT_NE(logs.find("kimi code token refresh returned malformed response"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("leaked-secret-token"), std::string::npos) << logs;
  EXPECT_EQ(run.out.find("leaked-secret-token"), std::string::npos);
  EXPECT_TRUE(turn_requests().empty());
}

TEST_F(KimiCodeExec, TheProductWithoutAnAuthHostAsksForALoginAndSendsNothing) {
  FakeTokenEndpoint endpoint(FakeTokenEndpoint::tokens("renewed-access"), &tls_);
  store(account_testing::expired_kimi_record("old-access"));
  configure("{type: kimi_code_device, profile: work}");
  // The product takes no test setting: the fake token endpoint is never reached.
  const CommandResult run = exec(OW_PLAIN_BINARY, endpoint.origin());
  EXPECT_NE(run.status, 0);
  EXPECT_NE(err().find("login required for profile work"), std::string::npos) << err();
  EXPECT_TRUE(turn_requests().empty());
  EXPECT_TRUE(endpoint.refreshes().empty());
  EXPECT_EQ(count_of(daemon_logs(), kRebuildLine), 1u) << daemon_logs();
}

TEST_F(KimiCodeExec, TwoProcessesOnOneExpiredProfileRefreshOnce) {
  FakeTokenEndpoint endpoint(FakeTokenEndpoint::tokens("renewed-access"), &tls_);
  // Slow enough that the second process finds the profile locked.
  endpoint.set_answer({200, FakeTokenEndpoint::tokens("renewed-access").body, std::chrono::milliseconds(1500)});
  store(account_testing::expired_kimi_record("old-access"));
  configure("{type: kimi_code_device, profile: work}");
  auto first = std::async(std::launch::async, [&] { return exec(OW_BINARY, endpoint.origin(), "first"); });
  auto second = std::async(std::launch::async, [&] { return exec(OW_BINARY, endpoint.origin(), "second"); });
  EXPECT_EQ(first.get().out, "scripted answer\n") << err("first");
  EXPECT_EQ(second.get().out, "scripted answer\n") << err("second");
  EXPECT_EQ(endpoint.refreshes().size(), 1u);
  const auto sent = turn_requests();
  ASSERT_GE(sent.size(), 2u);
  for (const Recorded& r : sent) EXPECT_EQ(r.header("authorization"), "Bearer renewed-access");
}

}  // namespace
}  // namespace ow::e2e
