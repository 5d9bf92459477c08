#include "cli/configurator/tui_pane.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>

#include "cli/configurator/settings_pane.hpp"
#include "cli/configurator/text_helpers.hpp"
#include "cli/configurator/window.hpp"
#include "cli/tui/popup_chrome/popup_chrome.hpp"
#include "config/tui.hpp"
#include "tui_kit/widgets/block.hpp"
#include "tui_text/sanitize.hpp"

namespace ow::cli::configurator {
namespace {

namespace tk = ::ow::tui;
using tk::KeyCodeKind;
using tui_theme::Theme;
using tui_theme::ThemeToken;

struct TuiRowSpec {
  std::string_view group;
  std::string_view label;
  std::string_view path;
  SettingsRowKind kind;
};

constexpr std::array<TuiRowSpec, 30> kTuiRows{{
    {"Appearance", "Theme", "tui.theme", SettingsRowKind::choice},
    {"Appearance", "Theme file", "tui.theme-file", SettingsRowKind::choice},
    {"Appearance", "Alt screen", "tui.alt_screen", SettingsRowKind::choice},
    {"Appearance", "Confirm quit", "tui.confirm_quit", SettingsRowKind::choice},
    {"Appearance", "Density", "tui.density", SettingsRowKind::choice},
    {"Appearance", "Thought cards", "tui.show_all_thinking_blocks", SettingsRowKind::toggle},
    {"Appearance", "System reminders", "tui.show_system_reminders", SettingsRowKind::toggle},
    {"Appearance", "Render math as Unicode", "tui.render_math_as_unicode", SettingsRowKind::toggle},
    {"Appearance", "Help tier", "tui.help.default_tier", SettingsRowKind::choice},
    {"Sidebar", "Side", "tui.sidebar.side", SettingsRowKind::choice},
    {"Sidebar", "Default state", "tui.sidebar.default_state", SettingsRowKind::choice},
    {"Sidebar", "Mini mode cutoff", "tui.sidebar.collapse_threshold", SettingsRowKind::number},
    {"Sidebar", "Width", "tui.sidebar.width", SettingsRowKind::number},
    {"Input", "Mouse", "tui.mouse.enabled", SettingsRowKind::toggle},
    {"Input", "Editor command", "tui.editor.command", SettingsRowKind::text},
    {"Behavior", "Paste threshold", "tui.paste.collapse_threshold", SettingsRowKind::number},
    {"Behavior", "Keyboard commands", "tui.keyboard.commands", SettingsRowKind::note},
    {"Behavior", "History persist", "tui.history.persist", SettingsRowKind::toggle},
    {"Behavior", "History entries", "tui.history.max_entries", SettingsRowKind::number},
    {"Behavior", "Input history mode", "tui.history.input_history_mode", SettingsRowKind::choice},
    {"Behavior", "Copy size cap", "tui.copy.size_cap", SettingsRowKind::number},
    {"Behavior", "Terminal bell", "tui.terminal_bell", SettingsRowKind::choice},
    {"Behavior", "Terminal titles", "tui.terminal_titles", SettingsRowKind::toggle},
    {"Behavior", "Slow refresh", "tui.slow_refresh", SettingsRowKind::toggle},
    {"Behavior", "Expand file edits", "tui.expand_file_edit_cards", SettingsRowKind::toggle},
    {"Behavior", "Minimize autonomous permission cards", "tui.minimize_autonomous_permission_cards",
     SettingsRowKind::toggle},
    {"Behavior", "Preserve viewport on prompt", "tui.scroll.preserve_viewport_on_prompt_accept", SettingsRowKind::toggle},
    {"Behavior", "Show ignored files", "tui.show_ignored_files_in_picker", SettingsRowKind::toggle},
    {"Animations", "Animations", "tui.animations.enabled", SettingsRowKind::toggle},
    {"Animations", "Terminal title", "tui.animations.terminal_title", SettingsRowKind::toggle},
}};

constexpr std::uint16_t kTuiListWidth = 42;

// The flag a toggle path names; none for another path.
bool* tui_flag(config::TuiConfig& t, std::string_view path) {
  if (path == "tui.show_all_thinking_blocks") return &t.show_all_thinking_blocks;
  if (path == "tui.show_system_reminders") return &t.show_system_reminders;
  if (path == "tui.render_math_as_unicode") return &t.render_math_as_unicode;
  if (path == "tui.mouse.enabled") return &t.mouse.enabled;
  if (path == "tui.history.persist") return &t.history.persist;
  if (path == "tui.terminal_titles") return &t.terminal_titles;
  if (path == "tui.slow_refresh") return &t.slow_refresh;
  if (path == "tui.expand_file_edit_cards") return &t.expand_file_edit_cards;
  if (path == "tui.minimize_autonomous_permission_cards") return &t.minimize_autonomous_permission_cards;
  if (path == "tui.show_ignored_files_in_picker") return &t.show_ignored_files_in_picker;
  if (path == "tui.scroll.preserve_viewport_on_prompt_accept") return &t.scroll.preserve_viewport_on_prompt_accept;
  if (path == "tui.animations.enabled") return &t.animations.enabled;
  if (path == "tui.animations.terminal_title") return &t.animations.terminal_title;
  return nullptr;
}

std::string tui_value_text(const config::TuiConfig& t, std::string_view path) {
  using namespace config;
  if (bool* flag = tui_flag(const_cast<TuiConfig&>(t), path)) return *flag ? "on" : "off";
  if (path == "tui.theme")
    return t.theme == TuiTheme::light ? "light" : t.theme == TuiTheme::dark ? "dark" : "auto";
  if (path == "tui.theme-file") return t.theme_file.value_or("<default>");
  if (path == "tui.alt_screen")
    return t.alt_screen == TuiAltScreen::always ? "always" : t.alt_screen == TuiAltScreen::never ? "never" : "auto";
  if (path == "tui.confirm_quit") return !t.confirm_quit ? "local" : *t.confirm_quit ? "on" : "off";
  if (path == "tui.density") return t.density == TuiDensity::compact ? "compact" : "standard";
  if (path == "tui.help.default_tier")
    return t.help.default_tier == TuiHelpTier::navigation ? "navigation"
           : t.help.default_tier == TuiHelpTier::advanced ? "advanced"
                                                          : "overview";
  if (path == "tui.sidebar.side") return t.sidebar.side == TuiSidebarSide::left ? "left" : "right";
  if (path == "tui.sidebar.default_state")
    return t.sidebar.default_state == TuiSidebarDefaultState::collapsed ? "collapsed" : "open";
  if (path == "tui.sidebar.collapse_threshold") return std::to_string(t.sidebar.collapse_threshold);
  if (path == "tui.sidebar.width") return std::to_string(t.sidebar.width);
  if (path == "tui.editor.command") return t.editor.command.value_or("<unset>");
  if (path == "tui.paste.collapse_threshold") return std::to_string(t.paste.collapse_threshold);
  if (path == "tui.keyboard.commands") return "manual edit in config";
  if (path == "tui.history.max_entries") return std::to_string(t.history.max_entries);
  if (path == "tui.history.input_history_mode")
    return t.history.input_history_mode == InputHistoryMode::separated ? "separated" : "unified";
  if (path == "tui.copy.size_cap") return std::to_string(t.copy.size_cap);
  if (path == "tui.terminal_bell")
    return t.terminal_bell == TuiTerminalBell::off ? "off" : t.terminal_bell == TuiTerminalBell::audible ? "audible" : "auto";
  return {};
}

template <typename E, std::size_t N>
E next_of(E value, const std::array<E, N>& order) {
  const auto at = std::ranges::find(order, value);
  return at == order.end() || at + 1 == order.end() ? order.front() : *(at + 1);
}

tk::Rect tui_list_column(tk::Rect pane) { return settings_list_column(pane, kTuiListWidth); }

bool close_tui_editor(ConfiguratorState& state, std::string text, StatusKind kind) {
  state.tui_text_editor.reset();
  set_status_message(state, std::move(text), kind);
  return true;
}

bool commit_tui_editor(ConfiguratorState& state) {
  InlineValueEdit& editor = *state.tui_text_editor;
  if (!editor.input.changed()) return close_tui_editor(state, "No TUI changes to keep.", StatusKind::info);
  auto accepted = validate_tui_text(editor.path, editor.input.text());
  if (!accepted) {
    // The editor stays exactly as typed, so the text can be corrected.
    set_status_message(state, tui_text::sanitize(accepted.error()), StatusKind::error);
    return true;
  }
  config::AuthoredConfig& layer = state.draft.authored;
  apply_tui_text(layer.tui ? *layer.tui : layer.tui.emplace(), editor.path, *accepted);
  state.draft.mark_edited();
  return close_tui_editor(state, "Kept TUI changes.", StatusKind::success);
}

// A built-in reference written with trailing slashes still names its theme.
std::string normalize_theme_reference(std::string_view value) {
  std::string out(value);
  if (out.starts_with("ostrawind://"))
    while (out.ends_with('/')) out.pop_back();
  return out;
}

void open_theme_picker(ConfiguratorState& state) {
  ConfiguratorState::ThemePicker picker;
  picker.choices.push_back({"Default", std::nullopt, "", true});
  if (state.discover_themes)
    for (const auto& theme : state.discover_themes())
      picker.choices.push_back({theme.name, theme.identity, std::string(tui_theme::loader::to_string(theme.source)),
                                theme.valid});
  const auto& configured = state.draft.authored.tui ? state.draft.authored.tui->theme_file : std::nullopt;
  if (configured) {
    const std::string wanted = normalize_theme_reference(*configured);
    for (std::size_t i = 1; i < picker.choices.size(); ++i)
      if (picker.choices[i].reference == wanted) {
        picker.selected = i;
        break;
      }
  }
  state.tui_theme_picker = std::move(picker);
}

bool handle_theme_picker_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  ConfiguratorState::ThemePicker& picker = *state.tui_theme_picker;
  const std::size_t count = picker.choices.size();
  switch (key.code.kind()) {
    case KeyCodeKind::Up: picker.selected = picker.selected == 0 ? count - 1 : picker.selected - 1; return true;
    case KeyCodeKind::Down: picker.selected = picker.selected + 1 >= count ? 0 : picker.selected + 1; return true;
    case KeyCodeKind::Esc: state.tui_theme_picker.reset(); return true;
    case KeyCodeKind::Enter: {
      const ConfiguratorState::ThemeChoice choice = picker.choices[picker.selected];
      if (!choice.valid) {
        set_status_message(state,
                           "Theme '" + tui_text::sanitize(choice.name.empty() ? "(unknown)" : choice.name) +
                               "' is invalid and cannot be selected.",
                           StatusKind::error);
        return true;
      }
      state.tui_theme_picker.reset();
      config::AuthoredConfig& layer = state.draft.authored;
      (layer.tui ? *layer.tui : layer.tui.emplace()).theme_file = choice.reference;
      state.draft.mark_edited();
      set_status_message(state, "Updated theme file.", StatusKind::success);
      return true;
    }
    default: return true;  // the picker is modal
  }
}

void render_theme_picker(const ConfiguratorState::ThemePicker& picker, tk::Rect area, tk::Buffer& buffer,
                         const Theme& theme) {
  const tk::Style selected = with(theme.to_style(ThemeToken::selected), tk::Modifier::kBold);
  const tk::Style body = theme.to_style(ThemeToken::body);
  const tk::Style muted = theme.to_style(ThemeToken::muted);
  std::vector<tk::Line> lines;
  for (std::size_t i = 0; i < picker.choices.size(); ++i) {
    const auto& choice = picker.choices[i];
    const bool here = i == picker.selected;
    const tk::Style style = !choice.valid ? muted : here ? selected : body;
    std::vector<tk::Span> spans = {
        {std::string(here ? "> " : "  ") + tui_text::sanitize(choice.name) + (choice.valid ? "" : " (invalid)"), style}};
    if (!choice.source.empty())
      spans.push_back({"  " + choice.source, with(theme.to_style(ThemeToken::muted_emphasis), tk::Modifier::kItalic)});
    lines.push_back(line_of(std::move(spans)));
  }
  lines.emplace_back();
  lines.push_back(line_of({{"[Enter]", theme.to_style(ThemeToken::accent)}, {"/", muted},
                           {"[Esc]", theme.to_style(ThemeToken::accent)}, {" Select / Cancel", muted}}));
  render_modal("Select theme file", std::move(lines), modal_area(area, 50, picker.choices.size() + 2), buffer, theme);
}

bool activate_tui_row(ConfiguratorState& state) {
  const std::size_t index = std::min(state.tui_cursor, kTuiRows.size() - 1);
  const TuiRowSpec& spec = kTuiRows[index];
  if (spec.path == "tui.theme-file") {
    open_theme_picker(state);
    return true;
  }
  switch (spec.kind) {
    case SettingsRowKind::text:
    case SettingsRowKind::number: {
      const config::TuiConfig block = state.draft.authored.tui.value_or(config::TuiConfig{});
      SettingsRow row = make_settings_row(std::string(spec.path), std::string(spec.label),
                                          tui_value_text(block, spec.path), spec.kind);
      state.tui_text_editor = open_inline_value_edit(row);
      return true;
    }
    case SettingsRowKind::note:
      set_status_message(state, "Edit this setting manually in the config file.", StatusKind::info);
      return true;
    default:
      if (!cycle_tui_setting(state.draft.authored, spec.path)) return false;
      state.draft.mark_edited();
      return true;
  }
}

}  // namespace

std::size_t tui_row_count() { return kTuiRows.size(); }

std::vector<SettingsGroup> tui_settings_groups(const config::AuthoredConfig& layer, std::size_t cursor) {
  const config::TuiConfig block = layer.tui.value_or(config::TuiConfig{});
  std::vector<SettingsGroup> groups;
  for (const TuiRowSpec& spec : kTuiRows) {
    if (groups.empty() || groups.back().title != spec.group) groups.push_back(SettingsGroup{{}, std::string(spec.group)});
    groups.back().rows.push_back(
        make_settings_row(std::string(spec.path), std::string(spec.label), tui_value_text(block, spec.path), spec.kind));
  }
  mark_selected_row(groups, true, cursor);
  return groups;
}

bool cycle_tui_setting(config::AuthoredConfig& layer, std::string_view path) {
  using namespace config;
  if (!path.starts_with("tui.") || path == "tui.theme-file") return false;
  TuiConfig probe = layer.tui.value_or(TuiConfig{});
  TuiConfig& t = probe;
  if (bool* flag = tui_flag(t, path)) {
    *flag = !*flag;
  } else if (path == "tui.theme") {
    t.theme = next_of(t.theme, std::array{TuiTheme::automatic, TuiTheme::light, TuiTheme::dark});
  } else if (path == "tui.alt_screen") {
    t.alt_screen = next_of(t.alt_screen, std::array{TuiAltScreen::automatic, TuiAltScreen::always, TuiAltScreen::never});
  } else if (path == "tui.confirm_quit") {
    // off → on → local (unset: the per-machine preference) → off
    if (!t.confirm_quit)
      t.confirm_quit = false;
    else if (!*t.confirm_quit)
      t.confirm_quit = true;
    else
      t.confirm_quit.reset();
  } else if (path == "tui.help.default_tier") {
    t.help.default_tier = next_of(t.help.default_tier,
                                  std::array{TuiHelpTier::overview, TuiHelpTier::navigation, TuiHelpTier::advanced});
  } else if (path == "tui.terminal_bell") {
    t.terminal_bell = next_of(t.terminal_bell,
                              std::array{TuiTerminalBell::off, TuiTerminalBell::automatic, TuiTerminalBell::audible});
  } else if (path == "tui.density") {
    t.density = t.density == TuiDensity::compact ? TuiDensity::standard : TuiDensity::compact;
  } else if (path == "tui.sidebar.side") {
    t.sidebar.side = t.sidebar.side == TuiSidebarSide::left ? TuiSidebarSide::right : TuiSidebarSide::left;
  } else if (path == "tui.sidebar.default_state") {
    t.sidebar.default_state = t.sidebar.default_state == TuiSidebarDefaultState::open ? TuiSidebarDefaultState::collapsed
                                                                                       : TuiSidebarDefaultState::open;
  } else if (path == "tui.history.input_history_mode") {
    t.history.input_history_mode = t.history.input_history_mode == InputHistoryMode::unified ? InputHistoryMode::separated
                                                                                             : InputHistoryMode::unified;
  } else {
    return false;
  }
  layer.tui = std::move(probe);
  return true;
}

void apply_tui_text(config::TuiConfig& block, std::string_view path, std::string_view accepted) {
  const auto number = [&]<typename N>(N& field) {
    std::uint64_t value = 0;
    std::from_chars(accepted.data(), accepted.data() + accepted.size(), value);
    field = static_cast<N>(value);
  };
  if (path == "tui.editor.command")
    block.editor.command = accepted.empty() ? std::nullopt : std::optional<std::string>(accepted);
  else if (path == "tui.sidebar.collapse_threshold")
    number(block.sidebar.collapse_threshold);
  else if (path == "tui.sidebar.width")
    number(block.sidebar.width);
  else if (path == "tui.paste.collapse_threshold")
    number(block.paste.collapse_threshold);
  else if (path == "tui.history.max_entries")
    number(block.history.max_entries);
  else if (path == "tui.copy.size_cap")
    number(block.copy.size_cap);
}

bool handle_tui_editor_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  if (state.selected_pane() != PaneKind::tui) return false;
  if (state.tui_theme_picker) return handle_theme_picker_key(state, key);
  if (!state.tui_text_editor) return false;
  switch (inline_edit_key(*state.tui_text_editor, key)) {
    case InlineEditAction::handled: return true;
    case InlineEditAction::unused: return false;
    case InlineEditAction::rollback: return close_tui_editor(state, "Rolled back TUI edit.", StatusKind::info);
    case InlineEditAction::commit: return commit_tui_editor(state);
  }
  return false;
}

bool handle_tui_list_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  if (state.selected_pane() != PaneKind::tui || state.tui_text_editor || state.tui_theme_picker) return false;
  return settings_list_key(state, state.tui_cursor, kTuiRows.size(), key, activate_tui_row);
}

bool tui_text_input(ConfiguratorState& state, std::string_view text) {
  if (state.selected_pane() != PaneKind::tui || !state.tui_text_editor || state.tui_text_editor->focus != 0) return false;
  return state.tui_text_editor->input.insert_text(text);
}

bool tui_row_press(ConfiguratorState& state, tk::Rect pane, std::uint16_t column, std::uint16_t row) {
  if (state.selected_pane() != PaneKind::tui || state.tui_text_editor || state.tui_theme_picker) return false;
  const auto index =
      settings_list_row_at(tui_settings_groups(state.draft.authored, state.tui_cursor), tui_list_column(pane), column, row);
  if (!index) return false;
  state.tui_cursor = *index;
  state.pane_focus = true;
  state.save_note.reset();
  activate_tui_row(state);
  return true;
}

void render_tui_pane(const ConfiguratorState& state, tk::Rect area, tk::Buffer& buffer, const Theme& theme,
                     std::optional<tk::Position>& cursor) {
  const std::vector<SettingsGroup> groups = tui_settings_groups(state.draft.authored, state.tui_cursor);
  const tk::Rect detail = render_settings_pane_frame("TUI", "Change/Edit", state.pane_focus, groups, "TUI Settings",
                                                     kTuiListWidth, area, buffer, theme);
  if (detail.width == 0) return;
  if (state.tui_text_editor) return render_inline_editor(*state.tui_text_editor, detail, buffer, theme, cursor);
  render_row_details(selected_settings_row(groups), detail, buffer, theme);
  if (state.tui_theme_picker) render_theme_picker(*state.tui_theme_picker, area, buffer, theme);
}

}  // namespace ow::cli::configurator
