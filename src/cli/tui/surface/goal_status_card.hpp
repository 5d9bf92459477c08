// A change of the session goal: the headline the reducers prepared, and a body with the goal's
// message and the goal driver's budget (agent resumes and continuations used of their limits).
// The body always shows; the card has no expansion indicator.
#pragma once

#include <cstdint>

#include "cli/tui/surface/card.hpp"

namespace ow::cli::tui {

class GoalStatusCard final : public Card {
 public:
  GoalStatusCard(CardKey key, std::uint64_t entry_index) noexcept : Card(key), entry_index_(entry_index) {}

  void render_head(::ow::tui::Rect area, ::ow::tui::Buffer& buffer, const CardRenderContext& context) const override;
  void render_body(::ow::tui::Rect area, ::ow::tui::Buffer& buffer, const CardRenderContext& context) const override;
  tui_text::CachedBody wrap(std::uint16_t width, const tui_theme::Theme& theme, std::uint8_t wrap_flag,
                            const CardRenderContext& context) const override;

 private:
  std::uint64_t entry_index_;
};

}  // namespace ow::cli::tui
