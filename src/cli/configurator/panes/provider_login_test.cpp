#include "cli/configurator/panes/provider_login.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "account_files/testing/account_fixtures.hpp"
#include "base/test_temp_dir.hpp"
#include "cli/configurator/test_layer.hpp"
#include "codex_auth/token_store.hpp"
#include "config/loader/layered.hpp"
#include "core/ids/directories.hpp"
#include "kimi_auth/token_store.hpp"

namespace ow::cli::configurator {
namespace {

std::optional<AccountLogin> login_of(const config::AuthoredConfig& layer, std::string_view name) {
  return provider_account_login(name, layer.providers.find(name)->second, config::EffectiveConfig{});
}

TEST(ProviderLogin, WhichAccountAProviderSignsInWith) {
  const config::AuthoredConfig layer = testing::layer_from_yaml(
      "providers:\n"
      "  cx: {kind: {type: catalog, name: codex}}\n"
      "  work: {kind: {type: catalog, name: codex}, auth: {type: codex_device, profile: work}}\n"
      "  kimi: {kind: {type: catalog, name: kimicode}}\n"
      "  ant: {kind: {type: catalog, name: anthropic}}\n"
      "  own: {kind: {type: custom_open_ai_responses}, protocol: openai_responses}\n");
  const struct {
    std::string_view name;
    std::optional<AccountLogin> login;
  } cases[] = {
      {"cx", AccountLogin{AccountKind::codex, "codex"}},
      {"work", AccountLogin{AccountKind::codex, "work"}},
      {"kimi", AccountLogin{AccountKind::kimi_code, "kimi-code"}},
      {"ant", std::nullopt},
      {"own", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(login_of(layer, c.name), c.login) << c.name;
}

TEST(ProviderLogin, StatusLinesFromTheTokenFiles) {
  const account_testing::ScopedDataRoot root;
  const base::Timestamp now = base::now_utc();
  auto current = account_testing::codex_record("access-1", "acct-1");
  current.access_token_expires_at = base::Timestamp{now.seconds + 3600, 0};
  auto expired = account_testing::codex_record("access-2", "acct-2");
  expired.access_token_expires_at = base::Timestamp{now.seconds - 3600, 0};
  auto anonymous = account_testing::codex_record("access-3", std::nullopt);
  anonymous.access_token_expires_at.reset();
  ASSERT_TRUE(codex_auth::write("current", current));
  ASSERT_TRUE(codex_auth::write("expired", expired));
  ASSERT_TRUE(codex_auth::write("anonymous", anonymous));
  ASSERT_TRUE(kimi_auth::write("kimi-code", account_testing::kimi_record("k", base::Timestamp{now.seconds, 0}, 3600)));
  const auto broken = core::codex_token_path("broken");
  ASSERT_TRUE(broken);
  std::filesystem::create_directories(broken->parent_path());
  std::ofstream(*broken) << "{not json";

  const std::string in_an_hour = base::format_rfc3339(*current.access_token_expires_at);
  const std::string an_hour_ago = base::format_rfc3339(*expired.access_token_expires_at);
  const struct {
    AccountLogin login;
    std::string text;
    bool logged_in;
  } cases[] = {
      {{AccountKind::codex, "current"}, "logged in as acct-1; expires at " + in_an_hour, true},
      {{AccountKind::codex, "expired"}, "logged in as acct-2; expired at " + an_hour_ago, true},
      {{AccountKind::codex, "anonymous"}, "logged in; expiry unknown", true},
      {{AccountKind::codex, "missing"}, "not logged in", false},
      {{AccountKind::kimi_code, "kimi-code"}, "logged in; expires at " + in_an_hour, true},
      {{AccountKind::kimi_code, "kimi-other"}, "not logged in", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(login_status_summary(c.login, now), (LoginStatus{c.text, c.logged_in})) << c.login.profile;
  const LoginStatus unreadable = login_status_summary({AccountKind::codex, "broken"}, now);
  EXPECT_TRUE(unreadable.text.starts_with("status unavailable: ")) << unreadable.text;
  EXPECT_FALSE(unreadable.logged_in);
}

}  // namespace
}  // namespace ow::cli::configurator
