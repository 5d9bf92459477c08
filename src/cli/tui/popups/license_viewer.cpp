#include "cli/tui/popups/license_viewer.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>
#include <vector>

#include "cli/tui/command_help/catalog.hpp"
#include "cli/tui/popup_chrome/popup_chrome.hpp"
#include "cli/tui/popup_chrome/scroll.hpp"
#include "cli/tui/popups/legal_files.hpp"
#include "cli/tui/state/app_state.hpp"
#include "tui_text/markdown/render.hpp"
#include "tui_text/wrap/wrap.hpp"

namespace ow::cli::tui {

namespace {

namespace tk = ::ow::tui;
namespace ch = command_help;
using tui_theme::ThemeToken;

std::string_view legal_text(std::string_view name) {
  for (const EmbeddedFile& file : legal_document_files())
    if (file.path == name) return file.text;
  return {};
}

std::vector<std::string> viewer_labels_of(std::initializer_list<std::string_view> ids, const config::TuiKeyboardConfig& keyboard) {
  std::vector<std::string> out;
  for (const std::string_view id : ids) {
    if (const ch::TuiCommandAction* action = ch::find_command_action(id)) {
      for (std::string& label : ch::command_key_labels(*action, keyboard)) out.push_back(std::move(label));
    }
  }
  return out;
}

void draw_document_list(AppState& state, tk::Rect area, tk::Buffer& buffer, std::size_t selected, const tui_theme::Theme& theme) {
  window_titled_block("Documents", theme).render(area, buffer);
  const tk::Rect inner = tk::Block::inner(area);
  if (inner.is_empty()) return;
  const std::size_t width = tk::saturating_sub(area.width, 3);
  const auto documents = license_documents();
  for (std::size_t i = 0; i < documents.size() && i < inner.height; ++i) {
    tk::Style style = theme.to_style(i == selected ? ThemeToken::accent : ThemeToken::body);
    if (i == selected) style.add_modifier.insert(tk::Modifier::kReversed);
    const auto y = static_cast<std::uint16_t>(inner.y + i);
    // The row as wide as the block less 3 columns, so the selected one shows as a bar.
    const std::size_t shown = std::min<std::size_t>(width, inner.width);
    buffer.set_stringn(inner.x, y, std::string(shown, ' '), shown, style);
    buffer.set_stringn(inner.x, y, documents[i].title, shown, style);
    HitTarget target;
    target.kind = HitTargetKind::LicenseDocument;
    target.first = static_cast<std::uint32_t>(i);
    state.viewport.hit_map.push_region(tk::Rect{inner.x, y, inner.width, 1}, target);
  }
}

const std::vector<tk::Line>& cached_document_lines(AppState& state, std::size_t document, std::uint16_t width,
                                            const tui_theme::Theme& theme) {
  DocumentLinesCache& cache = state.document_lines_cache;
  if (!cache.holds(document, width, state.theme_revision)) {
    const tk::Text text = tui_text::render_markdown_for_width_without_comments_with_math(
        license_documents()[document].markdown, theme, width, true);
    cache.lines.clear();
    for (tui_text::WrappedRow& row : tui_text::wrap_text(text, width))
      cache.lines.push_back(tk::Line{std::move(row.spans), {}, std::nullopt});
    cache.valid = true;
    cache.document = document;
    cache.width = width;
    cache.theme_revision = state.theme_revision;
  }
  return cache.lines;
}

void draw_document_pane(AppState& state, tk::Rect area, tk::Buffer& buffer, std::size_t document,
                   const tui_theme::Theme& theme) {
  window_titled_block(license_documents()[document].title, theme).render(area, buffer);
  const tk::Rect inner = tk::Block::inner(area);
  const auto width = tk::saturating_sub(area.width, 3);
  if (inner.is_empty() || width == 0) return;
  const std::vector<tk::Line>& lines = cached_document_lines(state, document, width, theme);
  const std::size_t visible = inner.height;
  const std::size_t first = std::min<std::size_t>(state.license_viewer_scroll, lines.size() > visible ? lines.size() - visible : 0);
  for (std::size_t row = 0; row < visible && first + row < lines.size(); ++row)
    buffer.set_line(inner.x, static_cast<std::uint16_t>(inner.y + row), lines[first + row], width);
  render_block_scrollbar(area, lines.size(), first, visible, buffer, theme);
  if (lines.size() > visible) {
    HitTarget target;
    target.kind = HitTargetKind::LicenseScrollbar;
    target.first = static_cast<std::uint32_t>(std::min<std::size_t>(lines.size(), UINT32_MAX));
    state.viewport.hit_map.push_region(tk::Rect{static_cast<std::uint16_t>(inner.right() - 1), inner.y, 1, inner.height},
                                       target);
  }
}

}  // namespace

std::string_view strip_front_matter(std::string_view text) {
  constexpr std::string_view kFence = "---";
  const auto line_end = [&](std::size_t from) { return std::min(text.find('\n', from), text.size()); };
  const auto trimmed = [](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  std::size_t end = line_end(0);
  if (trimmed(text.substr(0, end)) != kFence) return text;
  for (std::size_t from = end + 1; from < text.size(); from = end + 1) {
    end = line_end(from);
    if (trimmed(text.substr(from, end - from)) == kFence) return end < text.size() ? text.substr(end + 1) : std::string_view{};
  }
  return text;
}

std::span<const LicenseDocument> license_documents() {
  static const std::array<LicenseDocument, 3> documents{
      LicenseDocument{"License Agreement", strip_front_matter(legal_text("license-agreement"))},
      LicenseDocument{"Privacy Policy", strip_front_matter(legal_text("privacy-policy"))},
      LicenseDocument{"Open Source Licenses", strip_front_matter(legal_text("open-source-licenses"))},
  };
  return documents;
}

std::size_t selected_license_document(const AppState& state) {
  return std::min<std::size_t>(state.license_viewer_selected, kLastLicenseDocument);
}

void render_document_viewer(AppState& state, tk::Rect window, tk::Buffer& buffer, const tui_theme::Theme& theme,
                            const config::TuiKeyboardConfig& keyboard) {
  const std::vector<KeyHint> footer{
      KeyHint{viewer_labels_of({"license-viewer-previous", "license-viewer-next"}, keyboard), "Navigate", false},
      KeyHint{viewer_labels_of({"license-viewer-scroll-up", "license-viewer-scroll-down"}, keyboard), "Scroll", false},
      KeyHint{viewer_labels_of({"license-close"}, keyboard), "Close", false},
  };
  titled_block_with_footer("Licenses", theme, key_hint_line(footer, window.width, state.help_footer_cycle_index, theme))
      .render(window, buffer);
  const tk::Rect content = window.inner(tk::Margin{1, 1});
  if (content.is_empty()) return;
  const auto left = static_cast<std::uint16_t>(std::uint32_t{content.width} * 38 / 100);
  const tk::Rect list{content.x, content.y, left, content.height};
  const tk::Rect pane{static_cast<std::uint16_t>(content.x + left), content.y,
                      static_cast<std::uint16_t>(content.width - left), content.height};
  const std::size_t selected = selected_license_document(state);
  draw_document_list(state, list, buffer, selected, theme);
  draw_document_pane(state, pane, buffer, selected, theme);
}

}  // namespace ow::cli::tui
