// A sub-agent's launch, model failover and return in the main conversation: a one-line head that
// names the sub-agent and the event, and, expanded, the details with the prompt that was sent or
// the response that came back.
#pragma once

#include <cstdint>

#include "cli/tui/surface/card.hpp"

namespace ow::cli::tui {

class SubagentCard final : public Card {
 public:
  SubagentCard(CardKey key, std::uint64_t entry_index) noexcept : Card(key), entry_index_(entry_index) {}

  CardLifecycle lifecycle(const CardRenderContext& context) const override;
  void render_head(::ow::tui::Rect area, ::ow::tui::Buffer& buffer, const CardRenderContext& context) const override;
  void render_body(::ow::tui::Rect area, ::ow::tui::Buffer& buffer, const CardRenderContext& context) const override;
  std::uint16_t body_height(std::uint16_t width, std::uint8_t wrap_flag, const CardRenderContext& context) const override;
  tui_text::CachedBody wrap(std::uint16_t width, const tui_theme::Theme& theme, std::uint8_t wrap_flag,
                            const CardRenderContext& context) const override;

  // The body before wrapping: label lines, then the prompt or the response.
  ::ow::tui::Text body_text(const tui_theme::Theme& theme, const CardRenderContext& context) const;

 private:
  std::uint64_t entry_index_;
};

}  // namespace ow::cli::tui
