// The language servers of the session at the moment the developer asked (/lsp): running servers
// (failed ones with their retry time), idle installed servers, configured servers whose command
// is missing, and the recent failures the daemon kept. A table of rows with a status glyph, the
// name and details, and an aligned column with the command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/tui/surface/card.hpp"

namespace ow::cli::tui {

struct LspStatusRow {
  std::string name;
  std::vector<::ow::tui::Span> details;
  std::optional<std::string> command;
  std::optional<std::string> directory;
  std::optional<std::string> detail;
  std::uint8_t status = kNoThemeToken;  // 0 missing, 1 failing, 2 fine, 69 a plain label row
  std::uint8_t flag = 0;                // 1: superseded
};

// At most this many identities are listed under the recent failures.
inline constexpr std::size_t kLspFailureRows = 8;

std::vector<LspStatusRow> lsp_status_rows(const core::LspStatusResponse& status, const tui_theme::Theme& theme);
// The rows laid out as lines (the name column padded to the widest row) before wrapping.
::ow::tui::Text lsp_status_lines(const std::vector<LspStatusRow>& rows, const tui_theme::Theme& theme);

class LspStatusCard final : public Card {
 public:
  explicit LspStatusCard(CardKey key) noexcept : Card(key) {}

  void render_head(::ow::tui::Rect area, ::ow::tui::Buffer& buffer, const CardRenderContext& context) const override;
  void render_body(::ow::tui::Rect area, ::ow::tui::Buffer& buffer, const CardRenderContext& context) const override;
  tui_text::CachedBody wrap(std::uint16_t width, const tui_theme::Theme& theme, std::uint8_t wrap_flag,
                            const CardRenderContext& context) const override;
};

// Lines wrapped at `width` with continuation rows indented by `indent` columns.
std::vector<tui_text::WrappedRow> wrap_card_with_hanging_indent(const ::ow::tui::Text& text, std::uint16_t width,
                                                           std::size_t indent);

}  // namespace ow::cli::tui
