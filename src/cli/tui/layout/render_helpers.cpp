#include "cli/tui/layout/render_helpers.hpp"

#include <fmt/format.h>

#include "cli/tui/state/app_state.hpp"
#include "cli/tui/surface/truncate.hpp"
#include "tui_kit/unicode/width.hpp"
#include "tui_text/sanitize.hpp"

namespace ow::cli::tui {

namespace {

namespace tk = ::ow::tui;
using tui_theme::ThemeToken;

void write_line(tk::Rect strip, tk::Buffer& buffer, std::string_view text, const tk::Style& style) {
  buffer.set_stringn(strip.x, strip.y, text, strip.width, style);
}

}  // namespace

tk::Style active_facet_style(const AppState&, const tui_theme::Theme& theme) {
  // The interface has no facet colour registry yet: every facet takes the chrome role.
  return theme.to_style(ThemeToken::facet_chrome);
}

std::string queued_preview_text(const std::vector<core::PendingTurnInputItem>& queued, std::uint16_t width) {
  if (queued.empty()) return {};
  const core::PendingTurnInputItem& first = queued.front();
  const std::string content = tui_text::sanitize(first.content);
  const std::string head = content.substr(0, content.find('\n'));
  std::string images;
  if (!first.images.empty()) {
    images = fmt::format(" [{} image{}]", first.images.size(), first.images.size() == 1 ? "" : "s");
  }
  const std::string suffix = queued.size() == 1 ? images : fmt::format("{} (+{})", images, queued.size() - 1);
  const std::size_t w = width, x = tk::str_width(suffix);
  if (x > w) return truncate_to_width(suffix, w);
  if (tk::str_width(head) <= w - x) return head + suffix;
  if (x < w) return truncate_to_width(head, w - x - 1) + "…" + suffix;
  return suffix;
}

std::string attachment_strip_text(const std::vector<core::PromptImagePart>& images, std::uint16_t width) {
  std::string line = "pasted:";
  for (std::size_t i = 0; i < images.size(); ++i) {
    line += fmt::format(" [{}] image {} {:.1f} KiB", i + 1, tui_text::sanitize(images[i].media_type),
                        static_cast<double>(images[i].data.data.size()) / 1024.0);
  }
  return truncate_to_width(line, width);
}

void render_queued_preview(tk::Rect strip, tk::Buffer& buffer, const AppState& state, const tui_theme::Theme& theme) {
  if (strip.is_empty() || state.queued_turn_inputs.empty()) return;
  write_line(strip, buffer, queued_preview_text(state.queued_turn_inputs, strip.width), theme.to_style(ThemeToken::dim));
}

void render_attachment_strip(tk::Rect strip, tk::Buffer& buffer, const AppState& state, const tui_theme::Theme& theme) {
  if (strip.is_empty() || state.pasted_images.empty()) return;
  write_line(strip, buffer, attachment_strip_text(state.pasted_images, strip.width),
             theme.to_style(ThemeToken::prompt_reference_resolved));
}

void render_prompt_rule(tk::Rect rule, tk::Buffer& buffer, const tk::Style& rule_style, PromptRenderMode mode,
                        const tui_theme::Theme& theme) {
  if (rule.is_empty()) return;
  std::string line;
  for (std::uint16_t i = 0; i < rule.width; ++i) line += "─";
  buffer.set_stringn(rule.x, rule.y, line, rule.width, rule_style);
  if (mode == PromptRenderMode::Normal || rule.width < 3) return;
  std::string_view label;
  ThemeToken token = ThemeToken::warning;
  switch (mode) {
    case PromptRenderMode::LocalCommand: label = "Shell Mode (invisible to agent)"; token = ThemeToken::warning; break;
    case PromptRenderMode::SharedCommand: label = "Shell Mode (visible to agent)"; token = ThemeToken::error; break;
    default: label = "Slash Mode"; token = ThemeToken::slash_mode_foreground; break;
  }
  const tk::Style label_style = theme.to_style(token);
  std::uint16_t x = static_cast<std::uint16_t>(rule.x + 2);
  const std::uint16_t stop = static_cast<std::uint16_t>(rule.right() - 1);
  for (const char ch : label) {
    if (x >= stop) break;
    if (tk::Cell* cell = buffer.cell({x, rule.y})) cell->set_symbol(std::string_view(&ch, 1)).set_style(label_style);
    ++x;
  }
}

void render_mini_gutter(tk::Rect gutter, tk::Buffer& buffer, const tk::Style& style, config::TuiSidebarSide side,
                        bool opened) {
  if (gutter.is_empty()) return;
  for (std::uint16_t y = gutter.y; y < gutter.bottom(); ++y) {
    for (std::uint16_t x = gutter.x; x < gutter.right(); ++x) {
      if (tk::Cell* cell = buffer.cell({x, y})) cell->set_symbol(" ").set_style(style);
    }
  }
  if (gutter.width <= 2) return;
  const bool right = side == config::TuiSidebarSide::right;
  const std::string_view mark = right ? (opened ? " |>" : " |<") : (opened ? "<| " : ">| ");
  const std::uint16_t row = static_cast<std::uint16_t>(gutter.y + gutter.height / 2);
  for (std::size_t i = 0; i < mark.size(); ++i) {
    if (tk::Cell* cell = buffer.cell({static_cast<std::uint16_t>(gutter.x + i), row})) {
      cell->set_symbol(mark.substr(i, 1));
    }
  }
}

}  // namespace ow::cli::tui
