#include "tui_theme/catalog.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ow::tui_theme::catalog {
namespace {

TEST(Catalog, TokenFromNameIsExact) {
  struct Row {
    std::string name;
    std::optional<ThemeToken> want;
  };
  const std::vector<Row> rows = {
      {"body", ThemeToken::body},
      {"error", ThemeToken::error},
      {"border_focused", ThemeToken::border_focused},
      {"Body", std::nullopt},
      {"BODY", std::nullopt},
      {" body", std::nullopt},
      {"body ", std::nullopt},
      {"", std::nullopt},
      {"family", std::nullopt},
      {std::string("body\0", 5), std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(token_from_name(row.name), row.want) << row.name;
  EXPECT_EQ(index_of(*token_from_name("body")), 6u);
}

TEST(Catalog, EveryNameFindsItsOwnToken) {
  for (std::size_t i = 0; i < kTokenCount; ++i) {
    const auto token = static_cast<ThemeToken>(i);
    EXPECT_EQ(token_from_name(metadata_for(token).name), token) << metadata_for(token).name;
    EXPECT_FALSE(metadata_for(token).description.empty()) << metadata_for(token).name;
    EXPECT_EQ(&all_metadata()[i], &metadata_for(token));
  }
}

TEST(Catalog, CategoriesWithTheirLabelsAndMembers) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> want = {
      {"Base", {"dim", "accent", "body", "muted", "app_background", "muted_emphasis"}},
      {"Semantic", {"error", "warning", "success", "info"}},
      {"Selection", {"focus_ring", "selected", "selected_over_focus", "prompt_selection"}},
      {"Card Background", {"user_message_background", "system_reminder_background", "assistant_message_background"}},
      {"Status Bar",
       {"status_bar_model", "status_bar_facet", "status_bar_monitor", "status_bar_monitor_bypass_plus",
        "status_bar_label", "status_bar_dirty", "status_bar_block"}},
      {"Sidebar", {"sidebar_pane_state_indicator"}},
      {"Prompt", {"prompt_reference_resolved", "prompt_reference_unresolved"}},
      {"Model Family",
       {"family_claude", "family_openai", "family_gemini", "family_kimi", "family_ollama", "family_glm",
        "family_deepseek", "family_mimo", "family_minimax", "family_nvidia", "family_unknown"}},
      {"Diff", {"diff_added", "diff_removed", "diff_context", "diff_hunk_header"}},
      {"Syntax Highlighting",
       {"code_keyword", "code_string", "code_comment", "code_literal", "code_type", "code_function", "code_operator",
        "code_number", "code_punctuation"}},
      {"Inline Element", {"link", "code_inline"}},
      {"Chrome",
       {"border", "floating_window_background", "expansion_indicator", "tool_detail_bar", "facet_chrome",
        "ask_user_question_chrome", "subagent_chrome", "goal_accent", "plugin_accent", "command_mode_background",
        "command_mode_background_bright", "slash_mode_background", "slash_mode_foreground", "border_focused"}},
      {"Animation", {"completion_flash", "error_pulse"}},
  };
  ASSERT_EQ(want.size(), kCategoryCount);
  std::map<std::string, std::vector<std::string>> got;
  for (const TokenMetadata& m : all_metadata()) got[std::string(category_label(m.category))].emplace_back(m.name);
  for (std::size_t c = 0; c < kCategoryCount; ++c) {
    const auto& [label, members] = want[c];
    EXPECT_EQ(category_label(static_cast<TokenCategory>(c)), label);
    std::vector<std::string> sorted_want = members;
    std::vector<std::string> sorted_got = got[label];
    std::ranges::sort(sorted_want);
    std::ranges::sort(sorted_got);
    EXPECT_EQ(sorted_got, sorted_want) << label;
  }
}

TEST(Catalog, OnlyBodyAndAppBackgroundAreRequiredAndSevenTokensHaveNotes) {
  std::vector<std::string> required;
  std::vector<std::string> with_notes;
  for (const TokenMetadata& m : all_metadata()) {
    if (m.required) required.emplace_back(m.name);
    if (m.usage_notes) with_notes.emplace_back(m.name);
  }
  EXPECT_EQ(required, (std::vector<std::string>{"body", "app_background"}));
  EXPECT_EQ(with_notes, (std::vector<std::string>{"body", "app_background", "user_message_background",
                                                  "assistant_message_background", "selected", "selected_over_focus",
                                                  "prompt_selection"}));
  EXPECT_EQ(metadata_for(ThemeToken::body).usage_notes,
            "Required base token. Tokens that omit a foreground fall back to this color.");
}

}  // namespace
}  // namespace ow::tui_theme::catalog
