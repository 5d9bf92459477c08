// A shell command the developer ran from the prompt: "!" keeps its output from the agent, "!!"
// shares it. The head names the command; the body shows the command, each stream that printed
// anything, how the command ended and whether the agent sees the output.
#pragma once

#include <cstdint>

#include "cli/tui/surface/card.hpp"

namespace ow::cli::tui {

class LocalCommandCard final : public Card {
 public:
  LocalCommandCard(CardKey key, std::uint64_t entry_index) noexcept : Card(key), entry_index_(entry_index) {}

  void render_head(::ow::tui::Rect area, ::ow::tui::Buffer& buffer, const CardRenderContext& context) const override;
  void render_body(::ow::tui::Rect area, ::ow::tui::Buffer& buffer, const CardRenderContext& context) const override;
  tui_text::CachedBody wrap(std::uint16_t width, const tui_theme::Theme& theme, std::uint8_t wrap_flag,
                            const CardRenderContext& context) const override;

 private:
  std::uint64_t entry_index_;
};

}  // namespace ow::cli::tui
