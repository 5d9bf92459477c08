#include "cli/commands/auth/auth.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ow::cli::commands::auth
