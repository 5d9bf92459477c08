// Codex account turns through the real program: `exec` of the test build ostrawind-e2e (its
// Codex issuer read from OW_E2E_CODEX_ISSUER_URL, a TLS token endpoint whose CA is the daemon's
// configured trust store) and of the product, in a fresh HOME with the provider in the user's
// configuration and the token file written by the test. The Responses service is httpc's
// FakeServer on 127.0.0.1; the zstd bodies it received are read with libzstd.
#include <gtest/gtest.h>

#include <atomic>

#include "account_files/testing/account_fixtures.hpp"
#include "codex_auth/token_store.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "httpc/fake_server.hpp"
#include "providers/testing/harness.hpp"

namespace ow::e2e {
namespace {

using account_testing::FakeTokenEndpoint;
using httpc::testing::Recorded;
using httpc::testing::Script;

constexpr std::string_view kRebuildLine = "auth-classified stream-start failure; rebuilding provider from its sources";

bool is_title_request(const Recorded& r) {
  return providers::testing::zstd_decompressed(r.body).find("_infer_title") != std::string::npos;
}

class CodexExec : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ow-codex-e2e-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    for (const char* d : {"home", "xdg/config/ostrawind", "xdg/data", "xdg/cache", "project"}) fs::create_directories(root_ / d);
    project_ = root_ / "project";
    ASSERT_EQ(std::system(("cd " + quoted(project_) + " && git init -q .").c_str()), 0);
    tls_ = httpc::testing::TlsMaterial::generate();
    spit(root_ / "ca.pem", tls_.ca_pem);
    server_ = std::make_unique<httpc::testing::FakeServer>([this](const Recorded& r) {
      if (!is_title_request(r) && reject_all_)
        return providers::testing::plain_answer(401, {"Content-Type: application/json"}, R"({"error":{"message":"no"}})");
      return providers::testing::sse_answer(providers::testing::read_capture("responses_text.sse"),
                                            providers::testing::Delivery::whole);
    });
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path token_file() const { return root_ / "xdg/data/ostrawind/auth/codex/work.json"; }
  void store(const codex_auth::CodexTokenRecord& record) {
    fs::create_directories(token_file().parent_path());
    spit(token_file(), codex_auth::record_text(record));
  }
  void configure(const std::string& url) {
    spit(root_ / "xdg/config/ostrawind/config.yaml",
         "providers:\n  codex:\n    kind: {type: custom_open_ai_responses}\n    protocol: codex_responses\n"
         "    url: \"" + url + "\"\n    auth: {type: codex_device, profile: work}\n"
         "models:\n  m: {provider: codex, provider_name: gpt-6-sol, class: full, context_window: 100000}\n"
         "daemon:\n  log_level: debug\n  cache_warming: never\n  tls:\n    trust_store: \"" + (root_ / "ca.pem").string() + "\"\n");
  }
  CommandResult exec(const std::string& binary, const std::string& issuer = {}) {
    const std::string env = "env HOME=" + quoted(root_ / "home") + " XDG_CONFIG_HOME=" + quoted(root_ / "xdg/config") +
                            " XDG_DATA_HOME=" + quoted(root_ / "xdg/data") + " XDG_CACHE_HOME=" + quoted(root_ / "xdg/cache") +
                            " OW_E2E_CODEX_CLIENT_ID=app_e2e" +
                            (issuer.empty() ? std::string() : " OW_E2E_CODEX_ISSUER_URL=" + issuer) + " ";
    return run_shell("cd " + quoted(project_) + " && timeout 120 " + env + binary + " exec 'hello' </dev/null 2>" +
                     quoted(root_ / "err.txt"));
  }
  std::string err() const { return slurp(root_ / "err.txt"); }
  std::vector<Recorded> turn_requests() const {
    std::vector<Recorded> out;
    for (const Recorded& r : server_->requests())
      if (!is_title_request(r)) out.push_back(r);
    return out;
  }
  std::string logs() const {
    std::string out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file() && (it->path().extension() == ".log" || it->path().filename() == "trace.jsonl"))
        out += slurp(it->path());
    return out + err();
  }

  fs::path root_, project_;
  httpc::testing::TlsMaterial tls_;
  std::atomic<bool> reject_all_{false};
  std::unique_ptr<httpc::testing::FakeServer> server_;
};

TEST_F(CodexExec, CurrentTokenServesTheTurnWithItsHeadersAndACompressedBody) {
  store(account_testing::codex_record("stored-access", "acct-1"));
  configure(server_->url("/backend-api/codex/v1"));
  const CommandResult run = exec(OW_PLAIN_BINARY);
  EXPECT_NE(run.out.find("Hello"), std::string::npos) << run.out << err();
  // A plain answer is redirected three times towards the capture tool: four requests a run.
  const auto sent = turn_requests();
  ASSERT_FALSE(sent.empty()) << err();
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/backend-api/codex/v1/responses");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer stored-access");
  EXPECT_EQ(sent[0].header("chatgpt-account-id"), "acct-1");
  EXPECT_EQ(sent[0].header("content-encoding"), "zstd");
  EXPECT_EQ(sent[0].header("originator"), "codex_cli_rs");
  const std::string body = providers::testing::zstd_decompressed(sent[0].body);
  EXPECT_TRUE(body.starts_with(R"({"model":"gpt-6-sol",)")) << body;
  EXPECT_EQ(body.find("max_output_tokens"), std::string::npos) << body;
}

TEST_F(CodexExec, ExpiredTokenAsksTheProductForALoginAndIsRefreshedByTheTestBuild) {
  FakeTokenEndpoint endpoint({200, R"({"access_token":"renewed-access","expires_at":"2099-01-01T00:00:00Z"})"}, &tls_);
  codex_auth::CodexTokenRecord old = account_testing::codex_record("old-access");
  old.access_token_expires_at = base::Timestamp{base::now_utc().seconds - 60, 0};
  store(old);
  configure(server_->url(""));
  const CommandResult plain = exec(OW_PLAIN_BINARY, endpoint.origin());
  EXPECT_NE(plain.status, 0);
  EXPECT_NE(err().find("login required for profile work"), std::string::npos) << err();
  EXPECT_TRUE(turn_requests().empty());
  EXPECT_TRUE(endpoint.refreshes().empty());

  const CommandResult run = exec(OW_BINARY, endpoint.origin());
  EXPECT_NE(run.out.find("Hello"), std::string::npos) << err();
  const auto refreshes = endpoint.refreshes();
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].target, "/oauth/token");
  EXPECT_EQ(refreshes[0].body, R"({"grant_type":"refresh_token","client_id":"app_e2e","refresh_token":"codex-refresh-1"})");
  ASSERT_FALSE(turn_requests().empty());
  for (const Recorded& r : turn_requests()) EXPECT_EQ(r.header("authorization"), "Bearer renewed-access");
  EXPECT_NE(slurp(token_file()).find("renewed-access"), std::string::npos);
}

TEST_F(CodexExec, EveryRequestRejectedRenewsRebuildsAndRenewsAgainThenFails) {
  FakeTokenEndpoint endpoint({200, R"({"access_token":"renewed-access","expires_at":"2099-01-01T00:00:00Z"})"}, &tls_);
  store(account_testing::codex_record("revoked-access"));
  configure(server_->url(""));
  reject_all_ = true;
  const CommandResult run = exec(OW_BINARY, endpoint.origin());
  EXPECT_NE(run.status, 0);
  EXPECT_EQ(turn_requests().size(), 4u) << err();
  EXPECT_EQ(endpoint.refreshes().size(), 2u) << err();
  EXPECT_EQ(count_of(logs(), kRebuildLine), 1u) << logs();
}

}  // namespace
}  // namespace ow::e2e
