#include "cli/configurator/prune_review.hpp"

#include <algorithm>
#include <map>

#include "base/text_space.hpp"
#include "cli/configurator/settings_pane.hpp"
#include "cli/configurator/state.hpp"
#include "cli/configurator/text_helpers.hpp"
#include "cli/tui/popup_chrome/popup_chrome.hpp"
#include "cli/tui/popup_chrome/scroll.hpp"
#include "cli/tui/popups/dialog.hpp"
#include "tui_kit/widgets/clear.hpp"
#include "tui_kit/widgets/paragraph.hpp"
#include "tui_text/sanitize.hpp"

namespace ow::cli::configurator {
namespace {

namespace tk = ::ow::tui;
using tk::KeyCodeKind;
using tui_theme::Theme;
using tui_theme::ThemeToken;

constexpr std::string_view kHeading = "These groups reference models that are leaving the config:";
constexpr std::string_view kTooSmall =
    "Window too small to review the plan - Prune disabled; Esc or [Skip] keeps the members.";
constexpr std::size_t kTextWidth = 56;

std::size_t non_space_chars(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c & 0xC0) == 0x80 || c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    ++n;
  }
  return n;
}

bool marks_member(std::string_view member, bool tier_root, const std::set<std::string>& removed,
                  const std::set<std::string>& leaving) {
  if (const auto reference = config::parse_group_reference(member)) {
    const auto name = core::ModelGroupName::make(*reference);
    return name && removed.contains(name->as_str());
  }
  return !tier_root && leaving.contains(member_model_name(member));
}

void draw_row(tk::Line line, tk::Rect row, tk::Buffer& buffer) {
  if (row.width == 0 || row.height == 0) return;
  tk::Paragraph paragraph;
  paragraph.text.lines.push_back(std::move(line));
  paragraph.render(row, buffer);
}

tk::Line prune_buttons(const Theme& theme, bool prune_focused, bool disabled) {
  const tk::Style selected = with(theme.to_style(ThemeToken::selected), tk::Modifier::kBold);
  const tk::Style body = theme.to_style(ThemeToken::body);
  if (disabled || !prune_focused)
    return line_of({{"[Prune]", disabled ? theme.to_style(ThemeToken::muted) : body}, {"  ", body}, {"[Skip]", selected}});
  return line_of({{"[Prune]", selected}, {"  ", body}, {"[Skip]", body}});
}

std::string more_indicator(std::size_t above, std::size_t below) {
  if (above > 0 && below > 0) return "\u2191 " + std::to_string(above) + " \u00b7 \u2193 " + std::to_string(below) + " more";
  if (above > 0) return "\u2191 " + std::to_string(above) + " above";
  if (below > 0) return "\u2193 " + std::to_string(below) + " more";
  return {};
}

}  // namespace

std::string member_model_name(std::string_view member) {
  return std::string(base::trim_ascii(member.substr(0, member.find_first_of("([")), base::kLineSpace));
}

std::vector<PruneEntry> prune_entries(const config::AuthoredModelGroups& groups, const std::set<std::string>& leaving) {
  std::map<std::string, std::vector<bool>> marked;
  std::set<std::string> removed;
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& [name, value] : groups) {
      if (removed.contains(name.as_str())) continue;
      const auto members = value.members();
      std::vector<bool>& marks = marked[name.as_str()];
      marks.resize(members.size(), false);
      const bool tier_root = config::is_default_model_tier_root(name.as_str());
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (marks[i] || !marks_member(members[i], tier_root, removed, leaving)) continue;
        marks[i] = true;
        changed = true;
      }
      if (!members.empty() && std::all_of(marks.begin(), marks.end(), [](bool m) { return m; })) {
        removed.insert(name.as_str());
        changed = true;
      }
    }
  }
  std::vector<PruneEntry> out;
  for (const auto& [name, value] : groups) {
    const auto members = value.members();
    const std::vector<bool>& marks = marked[name.as_str()];
    PruneEntry entry{name.as_str(), {}, removed.contains(name.as_str())};
    for (std::size_t i = 0; i < members.size(); ++i)
      if (entry.removed_entirely || marks[i]) entry.members.emplace_back(members[i]);
    if (!entry.members.empty()) out.push_back(std::move(entry));
  }
  return out;
}

void apply_prune_entries(config::AuthoredModelGroups& groups, const std::vector<PruneEntry>& entries) {
  for (const PruneEntry& entry : entries) {
    const auto name = core::ModelGroupName::make(entry.group);
    if (!name) continue;
    if (entry.removed_entirely) {
      groups.erase(*name);
      continue;
    }
    const auto it = groups.find(*name);
    if (it == groups.end()) continue;
    std::vector<std::string> kept;
    for (std::string_view member : it->second.members())
      if (std::find(entry.members.begin(), entry.members.end(), member) == entry.members.end()) kept.emplace_back(member);
    it->second.v = std::move(kept);
  }
}

std::string prune_entry_line(const PruneEntry& entry) {
  std::string members;
  for (const std::string& member : entry.members) members += (members.empty() ? "" : ", ") + member;
  if (entry.removed_entirely) return entry.group + ": removed entirely (" + members + ")";
  return entry.group + ": remove " + members;
}

std::vector<std::string> prune_entry_lines(const std::vector<PruneEntry>& entries, std::size_t width) {
  std::vector<std::string> lines = wrap_words(kHeading, width);
  for (const PruneEntry& entry : entries)
    for (std::string& line : wrap_words(tui_text::sanitize(prune_entry_line(entry)), width)) lines.push_back(std::move(line));
  return lines;
}

std::size_t prune_review_measure(const std::vector<PruneEntry>& entries) {
  std::size_t measure = 1 + non_space_chars(kHeading);
  for (const PruneEntry& entry : entries) measure += non_space_chars(prune_entry_line(entry));
  return measure;
}

void open_prune_dialog(ConfiguratorState& state, std::vector<PruneEntry> entries) {
  if (entries.empty()) return;
  state.prune_dialog = PruneDialog{std::move(entries), 0, false, false};
}

bool handle_prune_review_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  if (!state.prune_dialog) return false;
  PruneDialog& dialog = *state.prune_dialog;
  switch (key.code.kind()) {
    case KeyCodeKind::Left:
    case KeyCodeKind::Right:
    case KeyCodeKind::Tab:
    case KeyCodeKind::BackTab:
      if (dialog.prune_focused)
        dialog.prune_focused = false;
      else if (!dialog.too_small)
        dialog.prune_focused = true;
      return true;
    case KeyCodeKind::Up:
      if (dialog.scroll > 0) --dialog.scroll;
      return true;
    case KeyCodeKind::Down:
      if (dialog.scroll < prune_review_measure(dialog.entries)) ++dialog.scroll;
      return true;
    case KeyCodeKind::Esc: state.prune_dialog.reset(); return true;
    case KeyCodeKind::Enter: {
      if (dialog.prune_focused && dialog.too_small) return false;
      const bool prune = dialog.prune_focused;
      const std::vector<PruneEntry> entries = std::move(dialog.entries);
      state.prune_dialog.reset();
      state.save_note.reset();
      if (prune) {
        apply_prune_entries(state.draft.authored.modelgroups, entries);
        state.draft.mark_edited();
        set_status_message(state, "Pruned unavailable members from model groups.", StatusKind::success);
      } else {
        set_status_message(state, "Left unavailable members in model groups; save stays blocked.", StatusKind::warning);
      }
      return true;
    }
    default: return false;
  }
}

bool render_prune_dialog(const PruneDialog& dialog, tk::Rect area, tk::Buffer& buffer, const Theme& theme) {
  const tk::Rect measure = tui::centered_dialog_area(area, kTextWidth, 0, 60, 72);
  const std::size_t w = tui::popup_inner_area(measure).width;
  std::vector<std::string> lines = prune_entry_lines(dialog.entries, std::max<std::size_t>(w, 1));
  const tk::Rect rect = modal_area(area, kTextWidth, lines.size() + 2);
  if (rect.width == 0 || rect.height == 0) return true;
  const tk::Rect inner = tui::popup_inner_area(rect);
  const std::size_t list_rows = inner.height > 2 ? inner.height - 2u : 0u;
  if (w >= 2 && lines.size() > list_rows) lines = prune_entry_lines(dialog.entries, w - 1);

  tk::Clear{}.render(rect, buffer);
  tui::clear_rect(buffer, rect, theme.to_style(ThemeToken::floating_window_background));
  tui::window_titled_block("Prune Group Members", theme).render(rect, buffer);

  const auto row = [&](std::uint16_t dy) {
    return tk::Rect{inner.x, static_cast<std::uint16_t>(inner.y + dy), inner.width, 1};
  };
  if (w < 15 || inner.height < 3) {
    if (inner.height >= 1) draw_row(line_of({{std::string(kTooSmall), theme.to_style(ThemeToken::warning)}}), row(0), buffer);
    if (inner.height >= 2) draw_row(prune_buttons(theme, false, true), row(1), buffer);
    return true;
  }
  const std::size_t offset = std::min(lines.size() > list_rows ? lines.size() - list_rows : 0, dialog.scroll);
  const std::size_t visible = std::min(lines.size() - offset, list_rows);
  tk::Paragraph list;
  for (std::size_t i = offset; i < offset + visible; ++i) list.text.lines.push_back(line_of({{lines[i], {}}}));
  list.render(tk::Rect{inner.x, inner.y, inner.width, static_cast<std::uint16_t>(list_rows)}, buffer);
  const std::size_t below = lines.size() - offset - visible;
  draw_row(line_of({{more_indicator(offset, below), theme.to_style(ThemeToken::muted)}}),
           row(static_cast<std::uint16_t>(list_rows)), buffer);
  draw_row(prune_buttons(theme, dialog.prune_focused, false), row(static_cast<std::uint16_t>(list_rows + 1)), buffer);
  if (lines.size() > list_rows)
    tui::render_scrollbar(tk::Rect{static_cast<std::uint16_t>(inner.right() - 1), inner.y, 1, static_cast<std::uint16_t>(list_rows)},
                          lines.size(), offset, visible, buffer, theme);
  return false;
}

}  // namespace ow::cli::configurator
