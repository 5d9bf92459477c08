#include "cli/commands/auth/provider/provider.hpp"

#include <gtest/gtest.h>

namespace ow::cli::commands::auth::provider {
namespace {

constexpr base::Timestamp kNow{1'700'000'000, 500'000'000};

base::Timestamp later(std::int64_t seconds, std::int64_t nanos = 0) {
  std::int64_t total = kNow.nanos + nanos;
  return base::Timestamp{kNow.seconds + seconds + total / 1'000'000'000, static_cast<std::uint32_t>(total % 1'000'000'000)};
}

TEST(ExpiryPhrase, SecondsUpToAMinuteThenWholeMinutes) {
  const struct {
    std::optional<base::Timestamp> expires_at;
    std::string phrase;
  } rows[] = {
      {std::nullopt, "expiry is unknown"},
      {kNow, "expired at 2023-11-14T22:13:20.500Z"},
      {base::Timestamp{1'700'000'000, 0}, "expired at 2023-11-14T22:13:20Z"},
      {later(59), "expires in 59s"},
      {later(59, 999'000'000), "expires in 59s"},   // the fraction is cut off
      {later(60), "expires in 1m"},
      {later(3599), "expires in 59m"},
      {later(3600), "expires in 60m"},
      {later(0, 1), "expires in 0s"},
  };
  for (const auto& row : rows) EXPECT_EQ(expiry_phrase(row.expires_at, kNow), row.phrase);
}

TEST(TokenValidity, OnlyTheBuiltInClientWithAFutureExpiry) {
  const struct {
    std::string client_id;
    std::optional<base::Timestamp> expires_at;
    bool valid;
  } rows[] = {
      {"app_builtin", later(1), true},
      {"app_other", later(3600), false},
      {"app_builtin", std::nullopt, false},
      {"app_builtin", kNow, false},
      {"app_builtin", base::Timestamp{kNow.seconds - 1, 0}, false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(token_is_valid(row.client_id, row.expires_at, "app_builtin", kNow), row.valid) << row.client_id;
}

TEST(CopilotStatusLine, TheFourOutcomesOfTheSignInSource) {
  const auto other = [](std::string code) {
    return CopilotSignIn(std::unexpect, core::ProviderError{core::ProviderError::Other{std::move(code), "no login"}});
  };
  auto signed_in = copilot_status_line("gh", CopilotSignIn(std::optional<std::string>("octo\x1b[2Jcat")));
  ASSERT_TRUE(signed_in);
  EXPECT_EQ(*signed_in, "Provider 'gh' is signed in to GitHub Copilot as octo\xEF\xBF\xBD[2Jcat.");
  auto not_signed_in = copilot_status_line("gh", other("copilot_not_authenticated"));
  ASSERT_TRUE(not_signed_in);
  EXPECT_EQ(*not_signed_in, "Provider 'gh' is not signed in: install Copilot CLI and run /login");
  auto silent = copilot_status_line("gh", CopilotSignIn(std::optional<std::string>()));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message, "GitHub Copilot reported no sign-in status");
  auto broken = copilot_status_line("gh", other("copilot_cli_failed"));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message.starts_with("failed to read the GitHub Copilot sign-in status: ")) << broken.error().message;
}

TEST(ConfirmOverwrite, AskingTakesOnlyAYes) {
  EXPECT_EQ(confirm_overwrite(OverwriteMode::proceed, "p").value(), OverwriteDecision::proceed);
  auto refused = confirm_overwrite(OverwriteMode::refuse, "p");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "provider 'p' already has a valid token. Pass --force to overwrite.");
  EXPECT_EQ(confirm_overwrite(OverwriteMode::ask, "p", [] { return std::expected<std::string, std::string>("yes\n"); }).value(),
            OverwriteDecision::proceed);
  EXPECT_EQ(confirm_overwrite(OverwriteMode::ask, "p", [] { return std::expected<std::string, std::string>(""); }).value(),
            OverwriteDecision::cancelled);
}

}  // namespace
}  // namespace ow::cli::commands::auth::provider
