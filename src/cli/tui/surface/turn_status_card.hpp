// The one-line footer under a turn's output: what the running turn waits for (the first
// response, a streaming pause, a retry), or how the turn ended, after how long and when. It
// is composed on every draw from the view, so its timers follow the frame's clock.
#pragma once

#include <string>

#include "cli/tui/surface/card.hpp"

namespace ow::cli::tui {

struct TurnStatusLine {
  std::string text;
  tui_theme::ThemeToken token = tui_theme::ThemeToken::muted;
};

// The footer's line for the turn, cut to `width` when it carries a retry reason. The clocks
// are the view's readings, else the current ones.
TurnStatusLine turn_status_line(const ConversationView& view, const core::PromptId& turn, std::size_t width);

// The elapsed time as `format_duration_seconds` writes it (3.25s); a negative span is 0.00s.
std::string format_turn_elapsed(rt::Duration elapsed);

class AgentTurnStatusCard final : public Card {
 public:
  AgentTurnStatusCard(CardKey key, core::PromptId turn) noexcept : Card(key), turn_(turn) {}

  CardLifecycle lifecycle(const CardRenderContext& context) const override;
  void render_body(::ow::tui::Rect area, ::ow::tui::Buffer& buffer, const CardRenderContext& context) const override;
  std::uint16_t head_height() const override { return 0; }
  tui_text::CachedBody wrap(std::uint16_t, const tui_theme::Theme&, std::uint8_t, const CardRenderContext&) const override {
    return {};
  }
  std::uint16_t body_height(std::uint16_t, std::uint8_t, const CardRenderContext&) const override { return 1; }

 private:
  core::PromptId turn_;
};

}  // namespace ow::cli::tui
