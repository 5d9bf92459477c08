// The closed catalogue of colour tokens, numbered in catalogue order (the number indexes a
// theme's style table), and the categories the catalogue is listed under.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ow::tui_theme {

enum class ThemeToken : std::uint8_t {
  error,
  warning,
  success,
  info,
  dim,
  accent,
  body,
  muted,
  border,
  focus_ring,
  app_background,
  floating_window_background,
  expansion_indicator,
  tool_detail_bar,
  user_message_background,
  prompt_reference_resolved,
  prompt_reference_unresolved,
  system_reminder_background,
  assistant_message_background,
  facet_chrome,
  ask_user_question_chrome,
  subagent_chrome,
  family_claude,
  family_openai,
  family_gemini,
  family_kimi,
  family_ollama,
  family_glm,
  family_deepseek,
  family_mimo,
  family_minimax,
  family_nvidia,
  family_unknown,
  diff_added,
  diff_removed,
  diff_context,
  diff_hunk_header,
  code_keyword,
  code_string,
  code_comment,
  code_literal,
  code_type,
  code_function,
  code_operator,
  code_number,
  code_punctuation,
  status_bar_model,
  status_bar_facet,
  status_bar_monitor,
  status_bar_monitor_bypass_plus,
  status_bar_label,
  status_bar_dirty,
  status_bar_block,
  sidebar_pane_state_indicator,
  link,
  code_inline,
  selected,
  selected_over_focus,
  prompt_selection,
  completion_flash,
  error_pulse,
  goal_accent,
  plugin_accent,
  muted_emphasis,
  command_mode_background,
  command_mode_background_bright,
  slash_mode_background,
  slash_mode_foreground,
  border_focused,
};

inline constexpr std::size_t kTokenCount = 69;
static_assert(static_cast<std::size_t>(ThemeToken::border_focused) + 1 == kTokenCount);

constexpr std::size_t index_of(ThemeToken token) noexcept { return static_cast<std::size_t>(token); }

enum class TokenCategory : std::uint8_t {
  base,
  semantic,
  selection,
  card_background,
  status_bar,
  sidebar,
  prompt,
  model_family,
  diff,
  syntax_highlighting,
  inline_element,
  chrome,
  animation,
};

inline constexpr std::size_t kCategoryCount = 13;

}  // namespace ow::tui_theme
