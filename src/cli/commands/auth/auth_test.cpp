#include "cli/commands/auth/auth.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/commands/auth/shared/browser.hpp"

namespace ow::cli::commands::auth {
namespace {

TEST(PromptYesNo, OnlyTheUsualYesSpellingsProceed) {
  struct Row {
    std::expected<std::string, std::string> line;
    bool yes;
  };
  const Row rows[] = {
      {"y\n", true},      {"Y\n", true},    {"yes\n", true},  {"YES\n", true},  {"  Yes \t\n", true},
      {"yEs\n", false},   {"n\n", false},   {"\n", false},    {"", false},      {"yes please\n", false},
  };
  for (const Row& row : rows) {
    auto answer = prompt_yes_no("", [&] { return row.line; });
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, row.yes) << *row.line;
  }
  auto broken = prompt_yes_no("", [] { return std::expected<std::string, std::string>(std::unexpect, "Input/output error"); });
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "failed to read prompt response: Input/output error");
}

// Only absolute http and https URLs reach the opener; its failure comes back as it said it.
TEST(OpenUrl, OnlyWebUrlsReachTheOpener) {
  struct Recorder final : shared::UrlOpener {
    std::vector<std::string> opened;
    std::expected<void, std::string> answer;
    std::expected<void, std::string> open(std::string_view url) override {
      opened.emplace_back(url);
      return answer;
    }
  };
  using Kind = shared::OpenUrlError::Kind;
  struct Row {
    std::string url;
    bool opener_fails;
    std::optional<Kind> error;  // none: opened
    std::string message;
  };
  const Row rows[] = {
      {"https://auth.example/authorize?x=1", false, std::nullopt, ""},
      {"http://127.0.0.1:1455/", false, std::nullopt, ""},
      {"file:///etc/passwd", false, Kind::invalid_url, "unsupported URL scheme: file"},
      {"javascript:alert(1)", false, Kind::invalid_url, "unsupported URL scheme: javascript"},
      {"not a url", false, Kind::invalid_url, ""},
      {"https://auth.example/", true, Kind::open_failed, "xdg-open exited with status 3"},
  };
  for (const Row& row : rows) {
    Recorder opener;
    if (row.opener_fails) opener.answer = std::unexpected(std::string("xdg-open exited with status 3"));
    auto result = shared::open_url(row.url, opener);
    if (!row.error) {
      EXPECT_TRUE(result) << row.url;
      EXPECT_EQ(opener.opened, std::vector<std::string>{row.url});
      continue;
    }
    ASSERT_FALSE(result) << row.url;
    EXPECT_EQ(result.error().kind, *row.error) << row.url;
    if (row.message.empty()) {
      EXPECT_TRUE(result.error().message.starts_with("invalid URL: ")) << result.error().message;
    } else {
      EXPECT_EQ(result.error().message, row.message);
    }
    EXPECT_EQ(opener.opened.size(), row.error == Kind::open_failed ? 1u : 0u) << row.url;
  }
}

}  // namespace
}  // namespace ow::cli::commands::auth
