#include "cli/configurator/window.hpp"

#include <algorithm>

#include "cli/configurator/text_helpers.hpp"
#include "build_settings/build_settings.hpp"
#include "cli/configurator/daemon_pane.hpp"
#include "cli/configurator/data_pane.hpp"
#include "cli/configurator/decisions_pane.hpp"
#include "cli/configurator/device_auth.hpp"
#include "cli/configurator/facets_pane.hpp"
#include "cli/configurator/mcp_pane.hpp"
#include "cli/configurator/models_pane.hpp"
#include "cli/configurator/model_groups_pane.hpp"
#include "cli/configurator/plugin_trust_pane.hpp"
#include "cli/configurator/search_pane.hpp"
#include "cli/configurator/tier_picker.hpp"
#include "cli/configurator/providers_pane.hpp"
#include "cli/configurator/prune_review.hpp"
#include "cli/configurator/toggle_panes.hpp"
#include "cli/configurator/tui_pane.hpp"
#include "cli/configurator/lists.hpp"
#include "cli/configurator/workers.hpp"
#include "cli/tui/command_help/key_vocabulary.hpp"
#include "cli/tui/popup_chrome/popup_chrome.hpp"
#include "cli/tui/popup_chrome/scroll.hpp"
#include "cli/tui/popups/dialog.hpp"
#include "config/provider.hpp"
#include "config/tui_keyboard.hpp"
#include "tui_kit/widgets/block.hpp"
#include "tui_kit/widgets/paragraph.hpp"
#include "tui_text/sanitize.hpp"

namespace ow::cli::configurator {
namespace {

namespace tk = ::ow::tui;
using tui_theme::Theme;
using tui_theme::ThemeToken;

constexpr std::string_view kTitle = "Configure Ostrawind";
constexpr std::size_t kDiagnosticRows = 6;

const config::TuiKeyboardConfig& default_keyboard() {
  static const config::TuiKeyboardConfig keyboard{};
  return keyboard;
}

tk::Line plain(std::string text, tk::Style style) { return tk::Line{{tk::Span{std::move(text), style}}, {}, {}}; }

// Writes the characters one per cell from the column, stopping at the buffer's edge.
void put_text(tk::Buffer& buffer, std::uint16_t x, std::uint16_t y, std::string_view text, const tk::Style& style) {
  const tk::Rect area = buffer.area();
  if (y < area.y || y >= area.bottom() || x >= area.right()) return;
  buffer.set_stringn(x, y, text, static_cast<std::size_t>(area.right() - x), style);
}

tk::Block pane_block(std::string_view title, bool focused, const Theme& theme) {
  tk::Block block;
  block.style = theme.to_style(ThemeToken::floating_window_background);
  block.border_style = theme.to_style(focused ? ThemeToken::focus_ring : ThemeToken::border);
  block.title = tk::Line{{tk::Span{std::string(title), theme.to_style(focused ? ThemeToken::accent : ThemeToken::body)}},
                         {},
                         std::nullopt};
  return block;
}

std::string key_label(std::string_view command, std::string_view fallback) {
  return tui::command_help::first_key_label_for_command(command, default_keyboard(), fallback);
}

tk::Line window_hints(const ConfiguratorState& state, std::uint16_t width, const Theme& theme) {
  if (has_open_overlay(state)) return {};
  const std::vector<tui::KeyHint> hints = {
      {{key_label("configurator-next-pane", "Tab"), key_label("configurator-previous-pane", "Shift+Tab")}, "Pane"},
      {{key_label("configurator-form-save", "Ctrl+S")}, "Validate and Save"},
      {{key_label("configurator-close", "Esc")}, "Close"},
  };
  tk::Line line = tui::key_hint_line(hints, width, 0, theme);
  line.spans.insert(line.spans.begin(), tk::Span{"  ", {}});
  return line;
}

bool has_error(const ConfiguratorDraft& draft) {
  if (!draft.substitution_problems.empty()) return true;
  return std::any_of(draft.validation.diagnostics.begin(), draft.validation.diagnostics.end(),
                     [](const config::ConfigDiagnostic& d) { return d.is_error(); });
}

void render_save_label(const ConfiguratorState& state, tk::Rect area, tk::Buffer& buffer, const Theme& theme) {
  if (area.width < 20) return;
  std::string_view label = " Saved ";
  ThemeToken token = ThemeToken::success;
  if (has_error(state.draft)) {
    label = " Validation Errors ";
    token = ThemeToken::error;
  } else if (state.draft.edited) {
    label = " Unsaved Changes ";
    token = ThemeToken::warning;
  }
  const std::size_t count = char_count(label);
  if (count >= area.width) return;
  const std::uint16_t right = area.right();
  const std::uint16_t from_right = right > count + 2 ? static_cast<std::uint16_t>(right - count - 2) : 0;
  put_text(buffer, std::max<std::uint16_t>(from_right, area.x + 1), area.y, label,
           with(theme.to_style(token), tk::Modifier::kBold));
}

ThemeToken status_token(StatusKind kind) {
  switch (kind) {
    case StatusKind::info: return ThemeToken::muted;
    case StatusKind::success: return ThemeToken::success;
    case StatusKind::warning: return ThemeToken::warning;
    case StatusKind::error: return ThemeToken::error;
  }
  return ThemeToken::muted;
}

void render_status(const ConfiguratorState& state, tk::Rect area, tk::Buffer& buffer, const Theme& theme) {
  if (!state.status || area.width < 5 || area.bottom() >= buffer.area().bottom()) return;
  const std::string text = first_chars(tui_text::sanitize(state.status->text), area.width - 4u);
  put_text(buffer, static_cast<std::uint16_t>(area.x + 2), area.bottom(), text, theme.to_style(status_token(state.status->kind)));
}

void render_categories(const ConfiguratorState& state, tk::Rect area, tk::Buffer& buffer, const Theme& theme) {
  if (area.width >= 3) {
    std::vector<tk::Line> lines;
    for (std::size_t i = 0; i < kPaneCount; ++i) {
      const bool active = i == state.selected;
      tk::Style style = active ? with(theme.to_style(ThemeToken::selected), tk::Modifier::kBold) : theme.to_style(ThemeToken::body);
      if (active && state.pane_focus) style.add_modifier.insert(tk::Modifier::kDim);
      std::string text = std::string(active ? "> " : "  ") + std::string(pane_title(static_cast<PaneKind>(i)));
      lines.push_back(plain(first_chars(text, area.width - 3u), style));
    }
    tk::Paragraph paragraph;
    paragraph.text.lines = std::move(lines);
    paragraph.block = pane_block("Categories", !state.pane_focus, theme);
    const std::uint16_t offset = tui::scroll_offset_for_selection(state.selected, area.height >= 2 ? area.height - 2 : 0);
    paragraph.scroll = tk::ScrollOffset{offset, 0};
    paragraph.render(area, buffer);
    tui::render_block_scrollbar(area, kPaneCount, offset, area.height >= 2 ? area.height - 2u : 0u, buffer, theme);
    return;
  }
  if (area.width >= 1 && area.height >= 1)
    put_text(buffer, area.x, static_cast<std::uint16_t>(area.y + area.height / 2), "\u00ab", theme.to_style(ThemeToken::accent));
}

void render_pane(const ConfiguratorState& state, tk::Rect area, tk::Buffer& buffer, const Theme& theme,
                 std::optional<tk::Position>& cursor) {
  if (area.width == 0 || area.height == 0) return;
  if (state.selected_pane() == PaneKind::data) return render_data_pane(state, area, buffer, theme, cursor);
  if (state.selected_pane() == PaneKind::reminders) return render_reminders_pane(state, area, buffer, theme);
  if (state.selected_pane() == PaneKind::updates) return render_updates_pane(state, area, buffer, theme);
  if (state.selected_pane() == PaneKind::tui) return render_tui_pane(state, area, buffer, theme, cursor);
  if (state.selected_pane() == PaneKind::daemon) return render_daemon_pane(state, area, buffer, theme, cursor);
  if (state.selected_pane() == PaneKind::mcp) return render_mcp_pane(state, area, buffer, theme, cursor);
  if (state.selected_pane() == PaneKind::web_search) return render_web_search_pane(state, area, buffer, theme, cursor);
  if (state.selected_pane() == PaneKind::facets) return render_facets_pane(state, area, buffer, theme);
  if (state.selected_pane() == PaneKind::decisions) return render_decisions_pane(state, area, buffer, theme, cursor);
  if (state.selected_pane() == PaneKind::plugin_trust) return render_plugin_trust_pane(state, area, buffer, theme, cursor);
  if (state.selected_pane() == PaneKind::providers) return render_providers_pane(state, area, buffer, theme, cursor);
  if (state.selected_pane() == PaneKind::models) return render_models_pane(state, area, buffer, theme, cursor);
  if (state.selected_pane() == PaneKind::model_groups) return render_model_groups_pane(state, area, buffer, theme, cursor);
  tk::Paragraph paragraph;
  paragraph.block = pane_block(pane_title(state.selected_pane()), state.pane_focus, theme);
  const tk::Rect inner = tk::Block::inner(area);
  paragraph.text.lines = pane_text(state, theme, inner.width);
  paragraph.render(area, buffer);
}

void dim(tk::Rect rect, tk::Buffer& buffer) {
  tk::Style style;
  style.add_modifier = tk::Modifier::kDim;
  buffer.set_style(rect.intersection(buffer.area()), style);
}

tui::DialogState quit_dialog(std::uint64_t selected) {
  tui::DialogState d;
  d.title = "Unsaved changes";
  d.body.push_back(plain("You have unsaved changes.", {}));
  d.choices = {{"Save and quit", "Save changes, then quit.", false},
               {"Quit without saving", "Discard unsaved changes.", true},
               {"Cancel", "Return to editing.", false}};
  d.selected = std::min<std::uint64_t>(selected, 2);
  return d;
}

tui::DialogState welcome_dialog(const Theme& theme) {
  tui::DialogState d;
  d.title = "Welcome to Ostrawind!";
  const tk::Style body = theme.to_style(ThemeToken::body);
  for (std::string_view text : {"", "To get set up:", "", "1) create a Provider",
                                "   (we recommend DeepInfra, GLM or OpenAI Codex)", "2) configure Web Search",
                                "   (optional but recommended)", "", "If you run into any trouble:", ""})
    d.body.push_back(plain(std::string(text), body));
  for (std::string& link : welcome_links()) d.body.push_back(tk::Line{{link_span(std::move(link), theme)}, {}, {}});
  d.choices = {{"OK", "Start configuring.", false}};
  return d;
}

// "  {pane} / {path}: {message}", wrapped with a continuation indent.
void diagnostic_lines(const std::string& path, const std::string& message, tk::Style style, std::uint16_t width,
                      std::vector<tk::Line>& out) {
  const std::string text = std::string(pane_title(pane_for_path(path))) + " / " + (path.empty() ? "save" : path) +
                           ": " + tui_text::sanitize(message);
  for (tk::Line& line : wrap_with_hanging_indent("  " + text, 2, width, style)) out.push_back(std::move(line));
}

void section(std::string_view title, const Theme& theme, std::vector<tk::Line>& out) {
  if (!out.empty()) out.emplace_back();
  out.push_back(plain(std::string(title), with(theme.to_style(ThemeToken::accent), tk::Modifier::kBold)));
}

void indented(std::string_view text, tk::Style style, std::uint16_t width, std::vector<tk::Line>& out) {
  out.push_back(plain(first_chars("  " + tui_text::sanitize(text), width), style));
}

void validate_text(const ConfiguratorState& state, const Theme& theme, std::uint16_t width, std::vector<tk::Line>& out) {
  const SaveReview review = save_review(state);
  const tk::Style body = theme.to_style(ThemeToken::body);
  const tk::Style muted = theme.to_style(ThemeToken::muted);
  const tk::Style error = theme.to_style(ThemeToken::error);
  const tk::Style warning = theme.to_style(ThemeToken::warning);
  section("Target", theme, out);
  indented(review.target, body, width, out);
  section("Readiness", theme, out);
  indented(review.readiness, review.blocked ? error : theme.to_style(ThemeToken::success), width, out);
  if (state.save_note) indented(*state.save_note, error, width, out);
  indented(review.blocked ? "blocked: edit the pane named below, then return here"
                          : "press Ctrl+S to validate and write the user config",
           muted, width, out);
  section("Authored Validation", theme, out);
  if (review.authored.empty()) indented("no authored diagnostics", muted, width, out);
  for (std::size_t i = 0; i < std::min(review.authored.size(), kDiagnosticRows); ++i)
    diagnostic_lines(review.authored[i].path, review.authored[i].message, review.authored[i].error ? error : warning,
                     width, out);
  section("Blocking Diagnostics", theme, out);
  if (review.blocking.empty()) indented("none", muted, width, out);
  for (std::size_t i = 0; i < std::min(review.blocking.size(), kDiagnosticRows); ++i) {
    const std::string& text = review.blocking[i];
    const auto colon = text.find(':');
    const std::string path = colon == std::string::npos ? std::string() : text.substr(0, colon);
    const std::string message = colon == std::string::npos ? text : text.substr(colon + 1 + (text.size() > colon + 1 && text[colon + 1] == ' '));
    diagnostic_lines(path, message, error, width, out);
  }
  section("Provider Probe Advisories (non-blocking)", theme, out);
  for (std::size_t i = 0; i < std::min(review.advisories.size(), kDiagnosticRows); ++i)
    indented(review.advisories[i], warning, width, out);
  section("Effective Validation", theme, out);
  for (const std::string& line : review.effective) indented(line, body, width, out);
  indented("inferred defaults:", body, width, out);
  for (const auto& [tier, label] : review.defaults) indented("  " + tier + ": " + label, body, width, out);
  section("Pending Minimal YAML", theme, out);
  indented(review.yaml_summary, muted, width, out);
  std::string_view yaml = review.yaml_preview;
  while (!yaml.empty()) {
    const auto end = yaml.find('\n');
    indented(yaml.substr(0, end), body, width, out);
    yaml.remove_prefix(end == std::string_view::npos ? yaml.size() : end + 1);
  }
  section("Secret Handling", theme, out);
  for (const std::string& line : review.secret_notes) indented(line, muted, width, out);
  section("Raw Editor Handoff", theme, out);
  indented(review.handoff, muted, width, out);
}

}  // namespace

tk::Rect window_rect(tk::Rect frame) {
  if (frame.width == 0 || frame.height == 0) return {frame.x, frame.y, 0, 0};
  return tui::centered_rect(frame, tui::WindowSizePreset{94, 94, 120, 40, 1});
}

WindowGeometry window_geometry(tk::Rect frame, bool categories_focused) {
  WindowGeometry g;
  g.narrow = frame.width < kNarrowBelow;
  g.window = window_rect(frame);
  g.inner = g.window.width >= 2 && g.window.height >= 2 ? tk::Block::inner(g.window) : tk::Rect{g.window.x, g.window.y, 0, 0};
  const std::uint16_t wanted = g.narrow && !categories_focused ? 1 : kCategoriesWidth;
  // Length(wanted) then Min(1): the pane keeps at least one column when it can.
  const std::uint16_t first = g.inner.width > wanted ? wanted : (g.inner.width > 0 ? g.inner.width - 1 : 0);
  g.categories = {g.inner.x, g.inner.y, first, g.inner.height};
  g.pane = {static_cast<std::uint16_t>(g.inner.x + first), g.inner.y, static_cast<std::uint16_t>(g.inner.width - first),
            g.inner.height};
  return g;
}

tk::Rect categories_list_area(const WindowGeometry& geometry) {
  const tk::Rect c = geometry.categories;
  if (c.width < 2 || c.height < 2) return {c.x, c.y, 0, 0};
  return tk::Block::inner(c);
}

bool has_open_overlay(const ConfiguratorState& state) {
  return state.quit_confirmation.has_value() || state.welcome || state.prune_dialog.has_value() || mcp_overlay_open(state) ||
         default_tier_dialogs_open(state) ||
         (state.selected_pane() == PaneKind::model_groups && model_groups_overlay_open(state)) ||
         (state.selected_pane() == PaneKind::providers && providers_dialog_open(state)) ||
         (state.selected_pane() == PaneKind::models && models_dialog_open(state)) ||
         state.workers->device_login != nullptr ||
         (state.selected_pane() == PaneKind::decisions && decisions_overlay_open(state));
}

bool key_matches_default(const tk::KeyEvent& key, std::string_view command_id) {
  return tui::command_help::key_event_matches_command(command_id, key, default_keyboard());
}

std::vector<LinkRegion> collect_link_regions(tk::Rect area, const tk::Buffer& buffer) {
  std::vector<LinkRegion> out;
  const tk::Rect r = area.intersection(buffer.area());
  for (std::uint16_t y = r.y; y < r.bottom(); ++y) {
    std::uint16_t x = r.x;
    while (x < r.right()) {
      const auto underlined = [&](std::uint16_t cx) { return buffer.at(cx, y).modifier.contains(tk::Modifier::kUnderlined); };
      if (!underlined(x)) {
        ++x;
        continue;
      }
      const std::uint16_t start = x;
      std::string text;
      while (x < r.right() && underlined(x)) text += buffer.at(x++, y).symbol.view();
      const auto first = text.find_first_not_of(' ');
      if (first != std::string::npos) out.push_back({std::move(text), {start, y, static_cast<std::uint16_t>(x - start), 1}});
    }
  }
  return out;
}

std::optional<std::string> link_at(const std::vector<LinkRegion>& regions, std::uint16_t column, std::uint16_t row) {
  for (const LinkRegion& region : regions) {
    const std::uint32_t right = std::min<std::uint32_t>(std::uint32_t{region.rect.x} + region.rect.width, 65535);
    if (region.rect.y == row && column >= region.rect.x && column < right) return region.text;
  }
  return std::nullopt;
}

tk::Span link_span(std::string text, const Theme& theme) {
  return tk::Span{std::move(text), with(theme.to_style(ThemeToken::accent), tk::Modifier::kUnderlined)};
}

std::vector<std::string> welcome_links() {
  std::vector<std::string> out;
  for (std::string_view link : {build_settings::configurator_docs_url(), build_settings::configurator_chat_url()})
    if (!link.empty()) out.emplace_back(link);
  return out;
}

bool is_welcome_link(std::string_view text) {
  const auto links = welcome_links();
  return std::find(links.begin(), links.end(), text) != links.end();
}

std::vector<std::pair<std::string, std::string>> provider_signup_links() {
  std::vector<std::pair<std::string, std::string>> out;
  const std::pair<std::string_view, std::string_view> all[] = {
      {"DeepInfra", build_settings::configurator_deepinfra_signup_url()},
      {"GLM", build_settings::configurator_glm_signup_url()},
      {"OpenAI Codex", build_settings::configurator_codex_signup_url()}};
  for (const auto& [label, url] : all)
    if (!url.empty()) out.emplace_back(label, url);
  return out;
}

bool is_provider_link(std::string_view text) {
  for (const auto& [label, url] : provider_signup_links())
    if (url == text) return true;
  return false;
}

std::vector<tk::Line> pane_text(const ConfiguratorState& state, const Theme& theme, std::uint16_t width) {
  std::vector<tk::Line> out;
  switch (state.selected_pane()) {
    case PaneKind::validate_and_save: validate_text(state, theme, width, out); break;
    default: break;
  }
  return out;
}

std::optional<tk::Position> render_configurator_frame(tk::Buffer& buffer, ConfiguratorState& state, const Theme& theme) {
  const tk::Rect frame = buffer.area();
  for (tk::Cell& cell : buffer.content()) cell.reset();
  const WindowGeometry g = window_geometry(frame, !state.pane_focus);
  const tk::Rect area = g.window;
  if (area.width == 0 || area.height == 0) return std::nullopt;

  tui::clear_rect(buffer, area, theme.to_style(ThemeToken::floating_window_background));
  tui::titled_block_with_footer(kTitle, theme, window_hints(state, area.width, theme)).render(area, buffer);
  render_save_label(state, area, buffer, theme);
  render_status(state, area, buffer, theme);
  if (g.inner.width == 0 || g.inner.height == 0) return std::nullopt;

  render_categories(state, g.categories, buffer, theme);
  std::optional<tk::Position> cursor;
  render_pane(state, g.pane, buffer, theme, cursor);
  dim(state.pane_focus ? g.categories : g.pane, buffer);
  if (state.selected_pane() == PaneKind::providers)
    state.provider_links = collect_link_regions(g.pane, buffer);
  else
    state.provider_links.clear();

  if (default_tier_dialogs_open(state)) {
    render_default_tier_dialogs(state, g.inner, buffer, theme);
    cursor.reset();
  }
  if (state.selected_pane() == PaneKind::model_groups) render_new_model_group_dialog(state, g.inner, buffer, theme, cursor);
  if (state.workers->device_login) {
    cursor.reset();
    render_device_login_dialog(state, g.inner, buffer, theme);
  }
  render_mcp_overlays(state, area, buffer, theme, cursor);
  if (state.prune_dialog) {
    state.prune_dialog->too_small = render_prune_dialog(*state.prune_dialog, g.inner, buffer, theme);
    cursor.reset();
  }
  if (state.quit_confirmation)
    tui::render_dialog(quit_dialog(*state.quit_confirmation), area, buffer, theme, ThemeToken::warning);
  if (state.welcome) {
    const tk::Rect drawn = tui::render_dialog(welcome_dialog(theme), area, buffer, theme, ThemeToken::border);
    state.welcome_links = collect_link_regions(drawn, buffer);
    cursor.reset();
  }
  if (state.quit_confirmation) cursor.reset();
  if (!cursor) return std::nullopt;
  // Kept inside the window, whatever the pane asked for.
  return tk::Position{std::clamp<std::uint16_t>(cursor->x, area.x, static_cast<std::uint16_t>(area.right() - 1)),
                      std::clamp<std::uint16_t>(cursor->y, area.y, static_cast<std::uint16_t>(area.bottom() - 1))};
}

}  // namespace ow::cli::configurator
