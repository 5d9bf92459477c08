// The model's request options as they were when the developer asked for them: the model with
// its effective options, one line per declared option with its value, where the value comes
// from and what it accepts, then diagnostics, quarantined options and the last service-tier
// observation. A reference card: always shown whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/tui/surface/card.hpp"

namespace ow::cli::tui {

class ModelOptionsCard final : public Card {
 public:
  explicit ModelOptionsCard(CardKey key) noexcept : Card(key) {}

  void render_head(::ow::tui::Rect area, ::ow::tui::Buffer& buffer, const CardRenderContext& context) const override;
  void render_body(::ow::tui::Rect area, ::ow::tui::Buffer& buffer, const CardRenderContext& context) const override;
  tui_text::CachedBody wrap(std::uint16_t width, const tui_theme::Theme& theme, std::uint8_t wrap_flag,
                            const CardRenderContext& context) const override;
};

// "true" or "false" for a boolean, the text of any other value.
std::string request_option_value_text(const core::RequestOptionValue& value);

// The card's lines before wrapping, for one model and snapshot.
::ow::tui::Text model_options_lines(const std::optional<std::string>& model,
                                    const core::ModelOptionsStateSnapshotV1& snapshot, const tui_theme::Theme& theme);

}  // namespace ow::cli::tui
