// `ostrawind auth provider status|login|refresh|logout` through the real program in a fresh HOME,
// the providers (a Codex, a Kimi Code, a static-key and a Copilot one) in the user's
// configuration and the token records written through the token stores. The test build
// ostrawind-e2e reads its account servers and client ids from OW_E2E_*; the refresh runs
// against the token stores' fake token endpoint on 127.0.0.1. The questions are answered in tmux.
#include <gtest/gtest.h>

#include "account_files/testing/account_fixtures.hpp"
#include "base/test_peers.hpp"
#include "base/timestamp.hpp"
#include "codex_auth/token_store.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "kimi_auth/token_store.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

using account_testing::FakeTokenEndpoint;
using namespace std::chrono_literals;

constexpr std::string_view kCodexClient = "app_e2e";
constexpr std::string_view kKimiClient = "00000000-0000-4000-8000-000000000001";

base::Timestamp in_seconds(std::int64_t seconds) {
  const base::Timestamp now = base::Timestamp::from_system(std::chrono::system_clock::now());
  return base::Timestamp{now.seconds + seconds, 0};
}

class ProviderAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"home", "xdg/config/ostrawind", "xdg/cache", "project"}) fs::create_directories(root() / d);
    configure(kAllProviders);
  }
  fs::path root() const { return data_.root(); }
  fs::path project() const { return root() / "project"; }
  void configure(std::string_view providers) {
    spit(root() / "xdg/config/ostrawind/config.yaml",
         std::string(providers) + "models:\n  m: {provider: plain, provider_name: x, class: full, context_window: 100000}\n");
  }
  static codex_auth::CodexTokenRecord codex(std::optional<std::string> account, std::int64_t expires_in) {
    codex_auth::CodexTokenRecord record = account_testing::codex_record("codex-access", std::move(account));
    record.client_id = std::string(kCodexClient);
    record.access_token_expires_at = in_seconds(expires_in);
    record.last_refresh = base::Timestamp{1'700'000'000, 0};
    return record;
  }
  static kimi_auth::KimiTokenRecord kimi(std::int64_t expires_in) {
    kimi_auth::KimiTokenRecord record = account_testing::current_kimi_record("kimi-access");
    record.client_id = std::string(kKimiClient);
    record.access_token_expires_at = in_seconds(expires_in);
    record.last_refresh = base::Timestamp{1'700'000'000, 0};
    return record;
  }
  std::string env(const std::string& issuer = {}) const {
    return "env -u TMUX HOME=" + quoted(root() / "home") + " XDG_CONFIG_HOME=" + quoted(root() / "xdg/config") +
           " XDG_DATA_HOME=" + quoted(root()) + " XDG_CACHE_HOME=" + quoted(root() / "xdg/cache") +
           " OW_E2E_CODEX_CLIENT_ID=" + std::string(kCodexClient) + " OW_E2E_KIMI_CLIENT_ID=" + std::string(kKimiClient) +
           (issuer.empty() ? std::string() : " OW_E2E_CODEX_ISSUER_URL=" + issuer) + " ";
  }
  // From a pipe; standard error apart.
  CommandResult auth(const std::string& words, const std::string& binary = OW_BINARY, const std::string& issuer = {}) const {
    return run_shell("cd " + quoted(project()) + " && " + env(issuer) + "timeout 120 " + binary + " auth provider " + words +
                     " </dev/null 2>" + quoted(root() / "err.txt"));
  }
  std::string err() const { return slurp(root() / "err.txt"); }
  std::unique_ptr<TmuxSession> terminal(const std::string& words) const {
    return std::make_unique<TmuxSession>(TmuxOptions{
        {"sh", "-c",
         "echo BEFORE; cd " + quoted(project()) + " && " + env() + OW_BINARY + " auth provider " + words +
             "; echo EXIT=$?; sleep 600"},
        200, 40});
  }
  fs::path codex_file() const { return data_.data_root() / "auth/codex/work.json"; }
  fs::path kimi_file() const { return data_.kimi_dir() / "work.json"; }

  static constexpr std::string_view kAllProviders =
      "providers:\n"
      "  codex:\n    kind: {type: custom_open_ai_responses}\n    protocol: codex_responses\n    url: \"http://127.0.0.1:9/v1\"\n"
      "    auth: {type: codex_device, profile: work}\n"
      "  kimi:\n    kind: {type: custom_anthropic_compatible}\n    protocol: kimi_code_messages\n    url: \"http://127.0.0.1:9\"\n"
      "    auth: {type: kimi_code_device, profile: work}\n"
      "  plain:\n    kind: {type: custom_anthropic_compatible}\n    url: \"http://127.0.0.1:9\"\n"
      "    auth: {type: static_key, key: sk-test}\n"
      "  off:\n    kind: {type: custom_anthropic_compatible}\n    url: \"http://127.0.0.1:9\"\n    enabled: false\n"
      "    auth: {type: kimi_code_device, profile: work}\n"
      "  unset:\n    kind: {type: custom_anthropic_compatible}\n    url: \"http://127.0.0.1:9\"\n"
      "    auth: {type: static_key, key: $OW_E2E_UNSET_KEY_FOR_AUTH}\n";

  account_testing::ScopedDataRoot data_;
};

TEST_F(ProviderAuth, StatusOfEveryManagedProviderWithItsExpiryPhrase) {
  ASSERT_TRUE(codex_auth::write("work", codex("acct-7", 600 + 30)));
  const kimi_auth::KimiTokenRecord expired = kimi(-3600);
  ASSERT_TRUE(kimi_auth::write("work", expired));
  const CommandResult all = auth("status");
  EXPECT_EQ(all.status, 0) << err();
  EXPECT_EQ(all.out,
            "Provider 'codex' is logged in as acct-7; profile 'work'; access token expires in 10m; last refresh "
            "2023-11-14T22:13:20Z.\n"
            "Provider 'kimi' is logged in; profile 'work'; access token expired at " +
                base::format_rfc3339(*expired.access_token_expires_at) + "; last refresh 2023-11-14T22:13:20Z.\n");
  EXPECT_EQ(err(), "");

  ASSERT_TRUE(kimi_auth::remove("work"));
  EXPECT_EQ(auth("status --provider kimi").out, "Provider 'kimi' is not logged in; profile 'work'.\n");

  // One store that cannot be read: its line moves to standard error and the command fails.
  spit(kimi_file(), "{not json");
  const CommandResult broken = auth("status");
  EXPECT_EQ(broken.status, 1);
  EXPECT_TRUE(broken.out.starts_with("Provider 'codex' is logged in as acct-7;")) << broken.out;
  EXPECT_EQ(broken.out.find("kimi"), std::string::npos) << broken.out;
  EXPECT_TRUE(err().starts_with("provider 'kimi' status unavailable: ")) << err();
  EXPECT_NE(err().find("Error: failed to read provider tokens for: kimi\n"), std::string::npos) << err();

  configure("providers:\n  plain:\n    kind: {type: custom_anthropic_compatible}\n    url: \"http://127.0.0.1:9\"\n"
            "    auth: {type: static_key, key: sk-test}\n");
  const CommandResult none = auth("status");
  EXPECT_EQ(none.status, 0) << err();
  EXPECT_EQ(none.out, "No configured providers use managed auth.\n");
}

TEST_F(ProviderAuth, AnAccountIdFromTheStoreCannotReachTheTerminalAsControls) {
  ASSERT_TRUE(codex_auth::write("work", codex("acct\x1b[2Jcleared", 3600)));
  const CommandResult piped = auth("status --provider codex");
  EXPECT_NE(piped.out.find("logged in as acct\xEF\xBF\xBD[2Jcleared;"), std::string::npos) << piped.out;
  EXPECT_EQ(piped.out.find('\x1b'), std::string::npos);
  OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
  auto t = terminal("status --provider codex");
  ASSERT_TRUE(t->wait_for(literal("EXIT=0"), 60s)) << t->screen();
  // Still on screen: nothing cleared it.
  EXPECT_NE(t->screen().find("BEFORE"), std::string::npos) << t->screen();
  EXPECT_NE(t->screen().find("[2Jcleared; profile 'work'"), std::string::npos) << t->screen();
}

TEST_F(ProviderAuth, RefusalsBeforeAnyStoreIsTouched) {
  const struct {
    std::string words;
    int status;
    std::string error;
  } rows[] = {
      {"login --provider plain", 1, "provider 'plain' uses static-key auth; there is no interactive auth state to manage"},
      {"login --provider unset", 1,
       "provider 'unset' is unavailable: $OW_E2E_UNSET_KEY_FOR_AUTH referenced in " +
           (root() / "xdg/config/ostrawind/config.yaml").string() + " is not set ("},
      {"login --provider off", 1, "provider 'off' is not configured"},
      {"refresh --provider nobody", 1, "provider 'nobody' is not configured"},
      {"login --provider kimi --authorization-code", 1,
       "--authorization-code is only supported for Codex providers; provider 'kimi' uses the Kimi Code device flow"},
      {"status --provider codex --bogus", 2, "unexpected argument '--bogus'"},
      {"login", 2, "error: --provider is required"},
      {"", 2, "Usage:"},
  };
  for (const auto& row : rows) {
    const CommandResult ran = auth(row.words);
    EXPECT_EQ(ran.status, row.status) << row.words << "\n" << err();
    EXPECT_NE(err().find(row.error), std::string::npos) << row.words << "\n" << err();
  }
  // Copilot is refused its own way.
  configure("providers:\n  gh: {kind: {type: catalog, name: copilot}}\n  plain:\n    kind: {type: custom_anthropic_compatible}\n"
            "    url: \"http://127.0.0.1:9\"\n    auth: {type: static_key, key: sk-test}\n");
  const CommandResult copilot = auth("login --provider gh --authorization-code");
  EXPECT_EQ(copilot.status, 1);
  EXPECT_NE(err().find("--authorization-code is only supported for Codex providers; provider 'gh' uses the GitHub Copilot "
                       "CLI login"),
            std::string::npos)
      << err();
  EXPECT_FALSE(fs::exists(data_.data_root() / "auth"));
}

TEST_F(ProviderAuth, CopilotGetsGuidanceAndItsSignInStatus) {
  configure("providers:\n  gh: {kind: {type: catalog, name: copilot}}\n  plain:\n    kind: {type: custom_anthropic_compatible}\n"
            "    url: \"http://127.0.0.1:9\"\n    auth: {type: static_key, key: sk-test}\n");
  const std::string tail = " Install GitHub Copilot CLI and run `/login`.\n";
  EXPECT_EQ(auth("login --provider gh").out, "Provider 'gh' signs in through the GitHub Copilot CLI." + tail);
  EXPECT_EQ(auth("refresh --provider gh").out,
            "Provider 'gh' uses the GitHub Copilot CLI login, so Ostrawind has no token to refresh." + tail);
  EXPECT_EQ(auth("logout --provider gh").out,
            "Provider 'gh' uses the GitHub Copilot CLI login, so Ostrawind has no stored sign-in to remove." + tail);
  const CommandResult status = auth("status");
  EXPECT_EQ(status.status, 1);
  // A build without the Copilot release host, and no CLI in the cache: nothing to ask.
#if defined(__aarch64__)
  const std::string archive = "copilot-linux-arm64.tar.gz";
#else
  const std::string archive = "copilot-linux-x64.tar.gz";
#endif
  EXPECT_EQ(err(),
            "provider 'gh' status unavailable: failed to read the GitHub Copilot sign-in status: provider error "
            "copilot_runtime_download_failed: copilot runtime acquisition failed: failed to download Copilot runtime artifact "
            "from " + archive + ": no Copilot download host is set in this build\n"
            "Error: failed to read provider tokens for: gh\n");
}

TEST_F(ProviderAuth, LoginOverAValidTokenAsksOrNeedsForce) {
  // One record, written again where the test puts it back: its expiry is read off the clock once.
  const auto valid = codex("acct-1", 3600);
  ASSERT_TRUE(codex_auth::write("work", valid));
  const std::string before = slurp(codex_file());
  const CommandResult piped = auth("login --provider codex");
  EXPECT_EQ(piped.status, 1);
  EXPECT_EQ(err(), "Error: provider 'codex' already has a valid token. Pass --force to overwrite.\n");
  // With --force the decision is passed and the login itself runs: this build has no server.
  const CommandResult forced = auth("login --provider codex --force");
  EXPECT_EQ(forced.status, 1);
  EXPECT_EQ(err(), "Error: invalid built-in codex issuer URL: no Codex account server is set in this build\n");
  // A token of another client does not count as valid: no question.
  codex_auth::CodexTokenRecord foreign = valid;
  foreign.client_id = "app_other";
  ASSERT_TRUE(codex_auth::write("work", foreign));
  auth("login --provider codex");
  EXPECT_EQ(err(), "Error: invalid built-in codex issuer URL: no Codex account server is set in this build\n");
  ASSERT_TRUE(codex_auth::write("work", valid));
  EXPECT_EQ(slurp(codex_file()), before);

  // An unreadable store fails even with --force.
  spit(codex_file(), "[]");
  EXPECT_EQ(auth("login --provider codex --force").status, 1);
  EXPECT_TRUE(err().starts_with("Error: failed to read provider token: ")) << err();
  ASSERT_TRUE(codex_auth::write("work", valid));

  OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
  auto t = terminal("login --provider codex");
  ASSERT_TRUE(t->wait_for(literal("provider 'codex' already has a valid token. Overwrite? [y/N]:"), 60s)) << t->screen();
  t->send_literal("n");
  t->send_keys({"Enter"});
  ASSERT_TRUE(t->wait_for(literal("Provider 'codex' login cancelled."), 30s)) << t->screen();
  EXPECT_TRUE(t->wait_for(literal("EXIT=0"), 10s)) << t->screen();
  EXPECT_EQ(slurp(codex_file()), before);
}

TEST_F(ProviderAuth, RefreshRenewsTheStoredTokenAgainstTheAccountServer) {
  ASSERT_TRUE(codex_auth::write("work", codex("acct-1", 3600)));
  const std::string expiry = base::format_rfc3339(in_seconds(7230));
  FakeTokenEndpoint endpoint(FakeTokenEndpoint::Answer{
      200, R"({"access_token":"codex-access-2","refresh_token":"refresh-2","expires_at":")" + expiry + "\"}"});
  const CommandResult refreshed = auth("refresh --provider codex", OW_BINARY, endpoint.origin());
  EXPECT_EQ(refreshed.status, 0) << err();
  EXPECT_EQ(refreshed.out, "Provider 'codex' refreshed; access token expires in 120m.\n");
  auto stored = codex_auth::read("work");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->access_token, "codex-access-2");
  EXPECT_EQ((*stored)->refresh_token, "refresh-2");
  const auto sent = endpoint.refreshes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/oauth/token");

  // The product has no account server: refused before anything is sent.
  const CommandResult plain = auth("refresh --provider codex", OW_PLAIN_BINARY, endpoint.origin());
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(err(), "Error: provider token refresh failed: invalid built-in codex issuer URL: no Codex account server is "
                   "set in this build\n");
  EXPECT_EQ(endpoint.refreshes().size(), 1u);
}

TEST_F(ProviderAuth, LogoutConfirmsAndRemovesIdempotently) {
  const CommandResult refused = auth("logout --provider codex");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(err(), "Error: refusing to log out provider 'codex' non-interactively. Pass --yes to confirm.\n");
  const CommandResult nothing = auth("logout --provider codex --yes");
  EXPECT_EQ(nothing.status, 0) << err();
  EXPECT_EQ(nothing.out, "Provider 'codex' is logged out.\n");

  ASSERT_TRUE(kimi_auth::write("work", kimi(3600)));
  OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
  auto t = terminal("logout --provider kimi");
  ASSERT_TRUE(t->wait_for(literal("Log out provider 'kimi'? [y/N]:"), 60s)) << t->screen();
  t->send_literal("y");
  t->send_keys({"Enter"});
  ASSERT_TRUE(t->wait_for(literal("Provider 'kimi' is logged out."), 30s)) << t->screen();
  EXPECT_FALSE(fs::exists(kimi_file()));
}

}  // namespace
}  // namespace ow::e2e
