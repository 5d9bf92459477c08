// Small conversations for the surface tests: entries pushed with their parallel tables, owned
// by a prompt where asked, and block builders.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/record/api.hpp"
#include "cli/tui/state/card_pushes.hpp"
#include "cli/tui/surface/surface_types.hpp"
#include "tui_theme/theme.hpp"

namespace ow::cli::tui::surface_testing {

// A golden screen of this module: testdata/<name>.snap.
inline std::filesystem::path snapshot(std::string_view name) {
  return std::filesystem::path(OW_SOURCE_DIR) / "src/cli/tui/surface/testdata" / (std::string(name) + ".snap");
}

// A theme for golden screens: white text on the given background, and one plain colour per
// token a test names, so a snapshot shows which token drew what.
struct TokenColour {
  tui_theme::ThemeToken token;
  std::optional<::ow::tui::Color> fg;
  std::optional<::ow::tui::Color> bg = std::nullopt;
};
inline tui_theme::Theme snapshot_theme(std::initializer_list<TokenColour> colours,
                                       std::optional<::ow::tui::Color> base_bg = std::nullopt) {
  tui_theme::Theme t;
  t.base_fg = ::ow::tui::NamedColor::White;
  if (base_bg) t.base_bg = *base_bg;
  for (const TokenColour& c : colours) {
    t.styles[tui_theme::index_of(c.token)].fg = c.fg;
    t.styles[tui_theme::index_of(c.token)].bg = c.bg;
  }
  return t;
}

// A reminder reason by its wire name (reasons without data), or from its whole record.
// A known reason whose data a test leaves out gets its default data.
inline core::SystemReminderReason reminder_reason(std::string_view tag_or_json) {
  if (tag_or_json.starts_with('{')) return rl::from_json<core::SystemReminderReason>(tag_or_json);
  using V = decltype(core::KnownSystemReminderReason::value);
  std::optional<core::KnownSystemReminderReason> found;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          if (found) return;
          core::KnownSystemReminderReason known{std::variant_alternative_t<I, V>{}};
          if (known.tag() == tag_or_json) found = std::move(known);
        }(),
        ...);
  }(std::make_index_sequence<std::variant_size_v<V>>{});
  return found ? core::SystemReminderReason(*found) : core::SystemReminderReason::unknown(std::string(tag_or_json));
}

inline core::PromptId prompt(int n) {
  base::Uuid u;
  u.bytes[15] = static_cast<std::uint8_t>(n);
  u.bytes[6] = 0x70;
  return core::PromptId(u);
}

inline core::ContentBlock text(std::string t) { return {core::ContentBlock::Text{std::move(t), std::nullopt}}; }
inline core::ContentBlock thinking(std::string t) { return {core::ContentBlock::Thinking{std::move(t), ""}}; }
inline core::ContentBlock tool_use(std::string id, std::string name = "shell_exec") {
  return {core::ContentBlock::ToolUse{std::move(id), std::move(name), boost::json::object{}, std::nullopt}};
}

struct Conversation {
  AppState state;

  // The entry's index.
  std::size_t add(ConversationEntry entry, std::optional<core::PromptId> owner = std::nullopt) {
    push_local_message(state, std::move(entry), CardMeta{},
                       owner ? std::optional<CardId>(owner->uuid()) : std::nullopt);
    return state.cards.size() - 1;
  }
  std::size_t call(std::string id, std::string name = "shell_exec", std::optional<std::string> input = std::nullopt,
                   std::optional<core::PromptId> owner = std::nullopt) {
    return add(entry::ToolCall{std::move(id), std::move(name), std::move(input)}, owner);
  }
  std::size_t result(std::string id, std::string output, bool is_error = false) {
    return add(entry::ToolResult{std::move(id), std::move(output), std::nullopt, std::nullopt, is_error, std::nullopt, true});
  }
  std::size_t result_display(std::string id, std::optional<core::ToolLiveDisplayContent> display, bool is_error = false) {
    return add(entry::ToolResult{std::move(id), "", std::nullopt, std::nullopt, is_error, std::move(display), false});
  }
  std::size_t message(std::vector<core::ContentBlock> blocks, std::optional<core::PromptId> owner = std::nullopt) {
    return add(entry::AssistantMessage{std::move(blocks)}, owner);
  }
  void known_turn(const core::PromptId& id) { state.turn_timers[id] = TurnTimer{}; }
  ConversationView view() const { return ConversationView::from_app_state(state); }
};

}  // namespace ow::cli::tui::surface_testing
