#include "tui_theme/catalog.hpp"

#include <array>

namespace ow::tui_theme::catalog {
namespace {

struct Entry {
  ThemeToken token;
  TokenMetadata metadata;
};

// The shipped theme files repeat these descriptions as the comment above each token.
constexpr std::array<Entry, kTokenCount> kEntries = {{
    {ThemeToken::error,
     {"error", "Foreground for error messages, failed tool calls and other failures.",
      TokenCategory::semantic, false, std::nullopt}},
    {ThemeToken::warning,
     {"warning", "Foreground for warnings and cautions that need the developer's attention.",
      TokenCategory::semantic, false, std::nullopt}},
    {ThemeToken::success,
     {"success", "Foreground for successful outcomes such as completed tool calls.",
      TokenCategory::semantic, false, std::nullopt}},
    {ThemeToken::info,
     {"info", "Foreground for informational notices.",
      TokenCategory::semantic, false, std::nullopt}},
    {ThemeToken::dim,
     {"dim", "Faint foreground for text that should recede, such as hints and placeholders.",
      TokenCategory::base, false, std::nullopt}},
    {ThemeToken::accent,
     {"accent", "Primary accent foreground for highlights and interactive elements.",
      TokenCategory::base, false, std::nullopt}},
    {ThemeToken::body,
     {"body", "Default body text foreground for all content.",
      TokenCategory::base, true, "Required base token. Tokens that omit a foreground fall back to this color."}},
    {ThemeToken::muted,
     {"muted", "Subdued foreground for secondary text such as timestamps and metadata.",
      TokenCategory::base, false, std::nullopt}},
    {ThemeToken::border,
     {"border", "Foreground for the borders of cards, panels and popups.",
      TokenCategory::chrome, false, std::nullopt}},
    {ThemeToken::focus_ring,
     {"focus_ring", "Background tint that marks the card holding navigation focus.",
      TokenCategory::selection, false, std::nullopt}},
    {ThemeToken::app_background,
     {"app_background", "Base application background behind all content.",
      TokenCategory::base, true,
        "Required base token. Tokens that omit a background fall back to this color. Always has a resolved "
        "background."}},
    {ThemeToken::floating_window_background,
     {"floating_window_background", "Background for popups, pickers and other floating windows.",
      TokenCategory::chrome, false, std::nullopt}},
    {ThemeToken::expansion_indicator,
     {"expansion_indicator", "Foreground for the markers that show a card can be expanded or collapsed.",
      TokenCategory::chrome, false, std::nullopt}},
    {ThemeToken::tool_detail_bar,
     {"tool_detail_bar", "Foreground for the bar beside the details of a tool call.",
      TokenCategory::chrome, false, std::nullopt}},
    {ThemeToken::user_message_background,
     {"user_message_background", "Background for user prompt message cards.",
      TokenCategory::card_background, false, "Background-only token; foreground comes from body."}},
    {ThemeToken::prompt_reference_resolved,
     {"prompt_reference_resolved", "Foreground for @-references in the prompt that name an existing file.",
      TokenCategory::prompt, false, std::nullopt}},
    {ThemeToken::prompt_reference_unresolved,
     {"prompt_reference_unresolved", "Foreground for @-references in the prompt that match no file.",
      TokenCategory::prompt, false, std::nullopt}},
    {ThemeToken::system_reminder_background,
     {"system_reminder_background", "Background for system reminder cards.",
      TokenCategory::card_background, false, std::nullopt}},
    {ThemeToken::assistant_message_background,
     {"assistant_message_background", "Background for assistant and tool-call message cards.",
      TokenCategory::card_background, false, "Background-only token; foreground comes from body."}},
    {ThemeToken::facet_chrome,
     {"facet_chrome", "Foreground for the chrome that names the active facet.",
      TokenCategory::chrome, false, std::nullopt}},
    {ThemeToken::ask_user_question_chrome,
     {"ask_user_question_chrome", "Foreground for the border and title of cards that put a question to the developer.",
      TokenCategory::chrome, false, std::nullopt}},
    {ThemeToken::subagent_chrome,
     {"subagent_chrome", "Foreground for the borders and titles of sub-agent cards.",
      TokenCategory::chrome, false, std::nullopt}},
    {ThemeToken::family_claude,
     {"family_claude", "Colour of the Claude model family in model names and badges.",
      TokenCategory::model_family, false, std::nullopt}},
    {ThemeToken::family_openai,
     {"family_openai", "Colour of the OpenAI model family in model names and badges.",
      TokenCategory::model_family, false, std::nullopt}},
    {ThemeToken::family_gemini,
     {"family_gemini", "Colour of the Gemini model family in model names and badges.",
      TokenCategory::model_family, false, std::nullopt}},
    {ThemeToken::family_kimi,
     {"family_kimi", "Colour of the Kimi model family in model names and badges.",
      TokenCategory::model_family, false, std::nullopt}},
    {ThemeToken::family_ollama,
     {"family_ollama", "Colour of Ollama and Llama models in model names and badges.",
      TokenCategory::model_family, false, std::nullopt}},
    {ThemeToken::family_glm,
     {"family_glm", "Colour of the GLM model family in model names and badges.",
      TokenCategory::model_family, false, std::nullopt}},
    {ThemeToken::family_deepseek,
     {"family_deepseek", "Colour of the DeepSeek model family in model names and badges.",
      TokenCategory::model_family, false, std::nullopt}},
    {ThemeToken::family_mimo,
     {"family_mimo", "Colour of the MiMo model family in model names and badges.",
      TokenCategory::model_family, false, std::nullopt}},
    {ThemeToken::family_minimax,
     {"family_minimax", "Colour of the MiniMax model family in model names and badges.",
      TokenCategory::model_family, false, std::nullopt}},
    {ThemeToken::family_nvidia,
     {"family_nvidia", "Colour of NVIDIA models in model names and badges.",
      TokenCategory::model_family, false, std::nullopt}},
    {ThemeToken::family_unknown,
     {"family_unknown", "Colour of models that belong to no known family.",
      TokenCategory::model_family, false, std::nullopt}},
    {ThemeToken::diff_added,
     {"diff_added", "Foreground for added lines in diffs.",
      TokenCategory::diff, false, std::nullopt}},
    {ThemeToken::diff_removed,
     {"diff_removed", "Foreground for removed lines in diffs.",
      TokenCategory::diff, false, std::nullopt}},
    {ThemeToken::diff_context,
     {"diff_context", "Foreground for unchanged context lines in diffs.",
      TokenCategory::diff, false, std::nullopt}},
    {ThemeToken::diff_hunk_header,
     {"diff_hunk_header", "Foreground for the hunk headers of diffs.",
      TokenCategory::diff, false, std::nullopt}},
    {ThemeToken::code_keyword,
     {"code_keyword", "Syntax colour for keywords in code.",
      TokenCategory::syntax_highlighting, false, std::nullopt}},
    {ThemeToken::code_string,
     {"code_string", "Syntax colour for string literals in code.",
      TokenCategory::syntax_highlighting, false, std::nullopt}},
    {ThemeToken::code_comment,
     {"code_comment", "Syntax colour for comments in code.",
      TokenCategory::syntax_highlighting, false, std::nullopt}},
    {ThemeToken::code_literal,
     {"code_literal", "Syntax colour for constants and other literals, such as booleans, in code.",
      TokenCategory::syntax_highlighting, false, std::nullopt}},
    {ThemeToken::code_type,
     {"code_type", "Syntax colour for type names in code.",
      TokenCategory::syntax_highlighting, false, std::nullopt}},
    {ThemeToken::code_function,
     {"code_function", "Syntax colour for function names in code.",
      TokenCategory::syntax_highlighting, false, std::nullopt}},
    {ThemeToken::code_operator,
     {"code_operator", "Syntax colour for operators in code.",
      TokenCategory::syntax_highlighting, false, std::nullopt}},
    {ThemeToken::code_number,
     {"code_number", "Syntax colour for numbers in code.",
      TokenCategory::syntax_highlighting, false, std::nullopt}},
    {ThemeToken::code_punctuation,
     {"code_punctuation", "Syntax colour for punctuation in code.",
      TokenCategory::syntax_highlighting, false, std::nullopt}},
    {ThemeToken::status_bar_model,
     {"status_bar_model", "Foreground for the model name in the status bar.",
      TokenCategory::status_bar, false, std::nullopt}},
    {ThemeToken::status_bar_facet,
     {"status_bar_facet", "Foreground for the active facet in the status bar.",
      TokenCategory::status_bar, false, std::nullopt}},
    {ThemeToken::status_bar_monitor,
     {"status_bar_monitor", "Foreground for the permission monitor's mode in the status bar.",
      TokenCategory::status_bar, false, std::nullopt}},
    {ThemeToken::status_bar_monitor_bypass_plus,
     {"status_bar_monitor_bypass_plus",
       "Foreground for the permission monitor's mode in the status bar while approvals are bypassed.",
      TokenCategory::status_bar, false, std::nullopt}},
    {ThemeToken::status_bar_label,
     {"status_bar_label", "Foreground for labels in the status bar.",
      TokenCategory::status_bar, false, std::nullopt}},
    {ThemeToken::status_bar_dirty,
     {"status_bar_dirty", "Foreground for the status bar's mark of uncommitted changes.",
      TokenCategory::status_bar, false, std::nullopt}},
    {ThemeToken::status_bar_block,
     {"status_bar_block", "Background for the filled blocks of the status bar.",
      TokenCategory::status_bar, false, std::nullopt}},
    {ThemeToken::sidebar_pane_state_indicator,
     {"sidebar_pane_state_indicator",
       "Foreground for the sidebar's marks that show whether a pane is open or collapsed.",
      TokenCategory::sidebar, false, std::nullopt}},
    {ThemeToken::link,
     {"link", "Foreground for links in rendered text.",
      TokenCategory::inline_element, false, std::nullopt}},
    {ThemeToken::code_inline,
     {"code_inline", "Foreground for inline code spans in rendered text.",
      TokenCategory::inline_element, false, std::nullopt}},
    {ThemeToken::selected,
     {"selected", "Background for selected cells in mouse drag selection and navigation.",
      TokenCategory::selection, false,
        "Interactive overlay; highest priority. Has identical default style to prompt_selection."}},
    {ThemeToken::selected_over_focus,
     {"selected_over_focus", "Background for selected cells that sit inside a navigation-focused card.",
      TokenCategory::selection, false,
        "Interactive overlay; highest priority. Painted over the focus ring so selection stays visible on a focused "
        "card. Defaults stay visually distinct from focus_ring; themes omitting the key fall back to the selected "
        "background."}},
    {ThemeToken::prompt_selection,
     {"prompt_selection", "Background for selected text inside the prompt input area.",
      TokenCategory::selection, false,
        "Interactive overlay; highest priority. Has identical default style to selected."}},
    {ThemeToken::completion_flash,
     {"completion_flash", "Flash colour that briefly marks a finished turn.",
      TokenCategory::animation, false, std::nullopt}},
    {ThemeToken::error_pulse,
     {"error_pulse", "Pulse colour that briefly marks a new error.",
      TokenCategory::animation, false, std::nullopt}},
    {ThemeToken::goal_accent,
     {"goal_accent", "Accent foreground for goal cards and the goal status.",
      TokenCategory::chrome, false, std::nullopt}},
    {ThemeToken::plugin_accent,
     {"plugin_accent", "Accent foreground for plugin names and plugin cards.",
      TokenCategory::chrome, false, std::nullopt}},
    {ThemeToken::muted_emphasis,
     {"muted_emphasis", "Dimmed italic text for secondary annotations such as command aliases and theme source labels.",
      TokenCategory::base, false, std::nullopt}},
    {ThemeToken::command_mode_background,
     {"command_mode_background", "Dim reddish background tint for the prompt area in local command mode (`!`).",
      TokenCategory::chrome, false, std::nullopt}},
    {ThemeToken::command_mode_background_bright,
     {"command_mode_background_bright",
       "Brighter reddish background tint for the prompt area in shared command mode (`!!`).",
      TokenCategory::chrome, false, std::nullopt}},
    {ThemeToken::slash_mode_background,
     {"slash_mode_background", "Background tint for the prompt area in slash command mode (`/`).",
      TokenCategory::chrome, false, std::nullopt}},
    {ThemeToken::slash_mode_foreground,
     {"slash_mode_foreground",
       "Blue foreground for the `/` trigger character and `Slash Mode` label in slash command mode.",
      TokenCategory::chrome, false, std::nullopt}},
    {ThemeToken::border_focused,
     {"border_focused", "Foreground for the border of the focused card or pane.",
      TokenCategory::chrome, false, std::nullopt}},
}};

constexpr bool in_catalogue_order() {
  for (std::size_t i = 0; i < kTokenCount; ++i) {
    if (index_of(kEntries[i].token) != i) return false;
  }
  return true;
}
static_assert(in_catalogue_order());

constexpr std::array<TokenMetadata, kTokenCount> metadata_table() {
  std::array<TokenMetadata, kTokenCount> out{};
  for (std::size_t i = 0; i < kTokenCount; ++i) out[i] = kEntries[i].metadata;
  return out;
}

constexpr std::array<TokenMetadata, kTokenCount> kMetadata = metadata_table();

constexpr std::array<std::string_view, kCategoryCount> kCategoryLabels = {
    "Base", "Semantic", "Selection", "Card Background", "Status Bar", "Sidebar", "Prompt",
    "Model Family", "Diff", "Syntax Highlighting", "Inline Element", "Chrome", "Animation",
};

}  // namespace

const TokenMetadata& metadata_for(ThemeToken token) noexcept { return kMetadata[index_of(token)]; }

std::span<const TokenMetadata, kTokenCount> all_metadata() noexcept { return kMetadata; }

std::optional<ThemeToken> token_from_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kTokenCount; ++i) {
    if (kMetadata[i].name == name) return static_cast<ThemeToken>(i);
  }
  return std::nullopt;
}

std::string_view category_label(TokenCategory category) noexcept {
  return kCategoryLabels[static_cast<std::size_t>(category)];
}

}  // namespace ow::tui_theme::catalog
