#include "cli/configurator/search_pane.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/log/log.hpp"
#include "base/text_space.hpp"
#include "cli/configurator/settings_pane.hpp"
#include "cli/configurator/text_helpers.hpp"
#include "cli/configurator/window.hpp"
#include "cli/tui/popup_chrome/popup_chrome.hpp"
#include "cli/tui/popup_chrome/scroll.hpp"
#include "tui_kit/widgets/block.hpp"
#include "tui_kit/widgets/paragraph.hpp"
#include "tui_text/sanitize.hpp"

namespace ow::cli::configurator {
namespace {

namespace tk = ::ow::tui;
using tk::KeyCodeKind;
using tui_theme::Theme;
using tui_theme::ThemeToken;

constexpr std::string_view kSearchPrefix = "integrations.search.providers.";
constexpr std::uint16_t kSearchListWidth = 42;
constexpr std::uint16_t kSearchDetailMinWidth = 40;

std::optional<config::SearchApiKeyProviderConfig>* search_slot(config::SearchProvidersConfig& p, std::string_view id) {
  if (id == "brave") return &p.brave;
  if (id == "tavily") return &p.tavily;
  if (id == "exa") return &p.exa;
  if (id == "kagi") return &p.kagi;
  if (id == "parallel") return &p.parallel;
  if (id == "you") return &p.you;
  return nullptr;
}

const SearchProviderInfo& provider_info(std::string_view id) {
  for (const SearchProviderInfo& info : search_providers())
    if (info.id == id) return info;
  // The rows only ever hold the six identifiers above.
  OW_LOG_ERROR("ostrawind_configurator",
               "internal error: entered unreachable code: search provider ids are hard-coded by the configurator");
  std::abort();
}

bool search_active(const ConfiguratorState& state) { return state.selected_pane() == PaneKind::web_search; }

tk::Style search_selected_style(const Theme& theme) {
  return with(theme.to_style(ThemeToken::selected), tk::Modifier::kBold);
}

void save_search_form(ConfiguratorState& state) {
  const ConfiguratorState::SearchProviderForm form = *state.search_form;
  config::SearchApiKeyProviderConfig& entry = search_provider_entry(state.draft.authored, form.id);
  entry.enabled = form.enabled;
  entry.key = form.key.text();
  state.search_form.reset();
  state.draft.mark_edited();
  set_status_message(state, "Updated " + form.label + " search integration.", StatusKind::success);
}

// Enter or Space on the open form acts on the focused element.
bool commit_search_provider_form(ConfiguratorState& state) {
  ConfiguratorState::SearchProviderForm& form = *state.search_form;
  switch (std::min<std::uint8_t>(form.focus, 3)) {
    case 0: form.enabled = !form.enabled; return true;
    case 1: return true;
    case 2: save_search_form(state); return true;
    default:
      state.search_form.reset();
      set_status_message(state, "Rolled back integration edits.", StatusKind::info);
      return true;
  }
}

void open_search_form(ConfiguratorState& state) {
  const std::string id = std::string(search_providers()[std::min(state.search_cursor, search_providers().size() - 1)].id);
  const auto [enabled, key] = search_provider_current(state.draft.authored, id);
  ConfiguratorState::SearchProviderForm form;
  form.id = id;
  form.label = std::string(provider_info(id).label);
  form.initial_enabled = enabled;
  form.enabled = enabled;
  form.initial_key = key;
  form.key = SingleLineInput(key);
  form.focus = 0;
  state.search_form = std::move(form);
}

void push_search_form_row(std::vector<tk::Line>& lines, std::optional<std::size_t>& input_line, bool focused,
                          std::string_view label, const std::string& value, bool editable, std::string_view hint,
                          std::size_t width, const Theme& theme) {
  std::string label_part = std::string(focused ? "> " : "  ");
  std::string padded(label);
  if (padded.size() < 10) padded.insert(0, 10 - padded.size(), ' ');
  label_part += padded + ": ";
  const std::size_t cut = width > 17 ? width - 17 : 0;
  if (focused) {
    const tk::Style selected = search_selected_style(theme);
    if (editable) {
      input_line = lines.size();
      lines.push_back(line_of({{label_part, selected}}));
    } else {
      lines.push_back(line_of({{label_part, selected}, {first_chars(value, cut), selected}}));
    }
    lines.push_back(line_of({{"  " + std::string(hint), theme.to_style(ThemeToken::muted)}}));
    return;
  }
  const tk::Style value_style = value.empty() ? theme.to_style(ThemeToken::muted) : theme.to_style(ThemeToken::body);
  lines.push_back(line_of({{label_part, theme.to_style(ThemeToken::muted)},
                           {first_chars(value.empty() ? "default / unset" : value, cut), value_style}}));
}

void render_search_form(const ConfiguratorState::SearchProviderForm& form, tk::Rect area, tk::Buffer& buffer,
                        const Theme& theme, std::optional<tk::Position>& cursor) {
  const SearchProviderInfo& info = provider_info(form.id);
  const std::string hint = "Enter the API key or an environment reference such as " + std::string(info.default_key) + ".";
  std::vector<tk::Line> lines;
  std::optional<std::size_t> input_line;
  const std::uint8_t focus = std::min<std::uint8_t>(form.focus, 3);
  push_search_form_row(lines, input_line, focus == 0, "Enabled", std::string(form.enabled ? "on" : "off") + "  \u25be",
                       false, "Enter toggles whether Ostrawind can select this provider for web_search calls.", area.width,
                       theme);
  push_search_form_row(lines, input_line, focus == 1, "API key", tui_text::sanitize(form.key.text()), true, hint,
                       area.width, theme);
  lines.emplace_back();
  const bool changed = form.changed();
  const auto push_button = [&](bool focused, std::string_view label, bool muted_when_unchanged) {
    tk::Style style = theme.to_style(ThemeToken::body);
    if (focused) style = search_selected_style(theme);
    else if (muted_when_unchanged && !changed) style = theme.to_style(ThemeToken::muted);
    lines.push_back(line_of({{std::string(focused ? "> " : "  ") + std::string(label), style}}));
  };
  push_button(focus == 2, "Save", true);
  push_button(focus == 3, "Cancel", false);
  tk::Paragraph paragraph;
  paragraph.text.lines = std::move(lines);
  paragraph.block = tui::window_titled_block("Edit Search Provider: " + form.label, theme);
  paragraph.render(area, buffer);
  if (!input_line || area.width <= 16) return;
  const auto y = static_cast<std::uint16_t>(area.y + 1 + *input_line);
  if (y + 1 >= area.bottom()) return;
  draw_input(form.key, static_cast<std::uint16_t>(area.x + 15), y, static_cast<std::uint16_t>(area.width - 16), buffer,
             theme, cursor);
}

void render_search_details(const SettingsRow* row, tk::Rect area, tk::Buffer& buffer, const Theme& theme) {
  const tk::Style muted = theme.to_style(ThemeToken::muted);
  const tk::Style body = theme.to_style(ThemeToken::body);
  std::vector<tk::Line> lines;
  if (!row) {
    lines.push_back(line_of({{"No search providers available.", muted}}));
  } else {
    const std::string_view path = row->path;
    const std::string id(path.substr(0, kSearchPrefix.size()) == kSearchPrefix ? path.substr(kSearchPrefix.size()) : path);
    const auto comma = row->value.find(", ");
    const std::string enabled = comma == std::string::npos ? row->value : row->value.substr(0, comma);
    const std::string key = comma == std::string::npos ? std::string("<unset>") : row->value.substr(comma + 2);
    lines.push_back(line_of({{row->label, search_selected_style(theme)}}));
    lines.push_back(line_of({{"Hosted web search provider", muted}}));
    lines.emplace_back();
    lines.push_back(line_of({{"Enabled: ", muted}, {enabled, body}}));
    lines.push_back(line_of({{"API key: ", muted}, {key, body}}));
    lines.push_back(line_of({{"Config key: ", muted}, {std::string(kSearchPrefix) + id, body}}));
    lines.emplace_back();
    lines.push_back(line_of({{"Enter opens provider settings.", body}}));
  }
  render_detail_lines(std::move(lines), "Provider Details", area, buffer, theme);
}

}  // namespace

const std::vector<SearchProviderInfo>& search_providers() {
  static const std::vector<SearchProviderInfo> providers = {
      {"brave", "Brave", "${BRAVE_SEARCH_API_KEY}"},   {"tavily", "Tavily", "${TAVILY_API_KEY}"},
      {"exa", "Exa", "${EXA_API_KEY}"},                {"kagi", "Kagi", "${KAGI_API_KEY}"},
      {"parallel", "Parallel", "${PARALLEL_API_KEY}"}, {"you", "You.com", "${YOU_API_KEY}"},
  };
  return providers;
}

config::SearchApiKeyProviderConfig& search_provider_entry(config::AuthoredConfig& layer, std::string_view id) {
  const SearchProviderInfo& info = provider_info(id);
  config::IntegrationsConfig& integrations = layer.integrations ? *layer.integrations : layer.integrations.emplace();
  config::SearchIntegrationConfig& search = integrations.search ? *integrations.search : integrations.search.emplace();
  auto& slot = *search_slot(search.providers, id);
  if (!slot) slot = config::SearchApiKeyProviderConfig{false, std::string(info.default_key)};
  return *slot;
}

std::pair<bool, std::string> search_provider_current(const config::AuthoredConfig& layer, std::string_view id) {
  const SearchProviderInfo& info = provider_info(id);
  if (layer.integrations && layer.integrations->search) {
    config::SearchProvidersConfig providers = layer.integrations->search->providers;
    if (const auto& slot = *search_slot(providers, id)) return {slot->enabled, slot->key};
  }
  return {false, std::string(info.default_key)};
}

std::vector<SettingsGroup> search_settings_groups(const config::AuthoredConfig& layer, std::size_t cursor) {
  SettingsGroup group{{}, "Search"};
  for (const SearchProviderInfo& info : search_providers()) {
    const auto [enabled, key] = search_provider_current(layer, info.id);
    group.rows.push_back(make_settings_row(std::string(kSearchPrefix) + std::string(info.id), std::string(info.label),
                                           std::string(enabled ? "on" : "off") + ", " + redacted_secret_display(key),
                                           SettingsRowKind::choice));
  }
  std::vector<SettingsGroup> groups = {std::move(group)};
  mark_selected_row(groups, true, cursor);
  return groups;
}

bool handle_search_provider_form_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  if (!search_active(state) || !state.search_form) return false;
  ConfiguratorState::SearchProviderForm& form = *state.search_form;
  switch (key.code.kind()) {
    case KeyCodeKind::Up:
      if (form.focus > 0) --form.focus;
      return true;
    case KeyCodeKind::Down:
      if (form.focus < 3) ++form.focus;
      return true;
    case KeyCodeKind::Enter: return commit_search_provider_form(state);
    case KeyCodeKind::Esc:
      state.search_form.reset();
      set_status_message(state, "Rolled back integration edits.", StatusKind::info);
      return true;
    default: break;
  }
  // A space is never part of a key: it acts like Enter, whatever has the focus.
  if (key.code.kind() == KeyCodeKind::Char && key.code.character() == U' ') return commit_search_provider_form(state);
  if (form.focus != 1) return false;
  return form.key.handle_key(key);
}

bool handle_search_pane_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  if (!search_active(state) || state.search_form || !state.pane_focus) return false;
  return settings_list_key(state, state.search_cursor, search_providers().size(), key, [](ConfiguratorState& s) {
    open_search_form(s);
    return true;
  });
}

bool search_form_text_input(ConfiguratorState& state, std::string_view text) {
  if (!search_active(state) || !state.search_form || state.search_form->focus != 1) return false;
  // Pasted keys lose their surrounding white space.
  return state.search_form->key.insert_text(base::trim_ascii(text, base::kLineSpace));
}

void render_web_search_pane(const ConfiguratorState& state, tk::Rect area, tk::Buffer& buffer, const Theme& theme,
                            std::optional<tk::Position>& cursor) {
  const auto columns = render_pane_frame("Web\u00a0Search", {{{"Enter", "Space"}, "Change"}}, state.pane_focus, false,
                                         kSearchListWidth, kSearchDetailMinWidth, area, buffer, theme);
  if (!columns) return;
  const auto [list, detail] = *columns;
  const std::vector<SettingsGroup> groups = search_settings_groups(state.draft.authored, state.search_cursor);
  if (list.width > 0) render_settings_list(groups, "Search Providers", list, buffer, theme);
  if (detail.width == 0) return;
  if (state.search_form) {
    render_search_form(*state.search_form, detail, buffer, theme, cursor);
    return;
  }
  const std::vector<SettingsRow>& rows = groups.front().rows;
  render_search_details(rows.empty() ? nullptr : &rows[std::min(state.search_cursor, rows.size() - 1)], detail, buffer,
                        theme);
}

}  // namespace ow::cli::configurator
