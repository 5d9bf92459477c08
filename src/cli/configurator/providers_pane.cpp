#include "cli/configurator/providers_pane.hpp"

#include <algorithm>
#include <cctype>

#include <chrono>

#include "base/text_space.hpp"
#include "cli/configurator/dynamic_catalog.hpp"
#include "cli/configurator/lists.hpp"
#include "cli/configurator/panes/provider_login.hpp"
#include "cli/configurator/probe.hpp"
#include "cli/configurator/provider_form.hpp"
#include "cli/configurator/settings_pane.hpp"
#include "cli/configurator/text_helpers.hpp"
#include "cli/configurator/window.hpp"
#include "cli/tui/command_help/key_vocabulary.hpp"
#include "cli/tui/popup_chrome/popup_chrome.hpp"
#include "cli/tui/popup_chrome/scroll.hpp"
#include "config/loader/effective/rewrite.hpp"
#include "config/model_groups.hpp"
#include "config/preset.hpp"
#include "config/tui_keyboard.hpp"
#include "tui_kit/widgets/block.hpp"
#include "tui_kit/widgets/paragraph.hpp"
#include "tui_text/sanitize.hpp"

namespace ow::cli::configurator {
namespace {

namespace tk = ::ow::tui;
using tk::KeyCodeKind;
using tui_theme::Theme;
using tui_theme::ThemeToken;
using Auth = config::AuthoredProviderAuthConfig;

constexpr std::uint16_t kProviderListWidth = 36;
constexpr std::size_t kShownDiagnostics = 4;
constexpr std::string_view kCustomProviderNote =
    "Custom provider: add models before save; connectivity is checked when the app starts.";

tk::Style provider_selected_style(const Theme& theme) { return with(theme.to_style(ThemeToken::selected), tk::Modifier::kBold); }

std::string provider_key_label(std::string_view command, std::string_view fallback) {
  static const config::TuiKeyboardConfig keyboard{};
  return tui::command_help::first_key_label_for_command(command, keyboard, fallback);
}

std::vector<ProviderRow> provider_rows_of(const ConfiguratorState& state) {
  return provider_rows(state.draft.authored, state.draft.validation);
}

std::optional<std::size_t> selected_row(const ConfiguratorState& state, std::size_t count) {
  if (count == 0) return std::nullopt;
  return std::min(state.providers_cursor, count - 1);
}

void refresh_providers_after_edit(ConfiguratorState& state) {
  state.draft.mark_edited();
  state.save_note.reset();
}

void select_by_name(ConfiguratorState& state, std::string_view name) {
  const std::vector<ProviderRow> rows = provider_rows_of(state);
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].name == name) state.providers_cursor = i;
}

std::set<std::string> catalog_names_of_others(const config::AuthoredConfig& layer, std::string_view name, bool wire) {
  std::set<std::string> out;
  for (const auto& [other, entry] : layer.providers) {
    if (other == name || !entry.kind.catalog()) continue;
    const auto* preset = config::catalog_by_name(entry.kind.catalog()->name);
    if (!preset) continue;
    for (const config::CatalogModel& model : preset->models)
      out.emplace(wire ? model.name : model.effective_name());
  }
  return out;
}

// The models the provider serves: its effective models (a preset's catalog models among them),
// its overrides, and a tier's authored choice under its name.
std::set<std::string> own_model_names(const config::AuthoredConfig& layer, const config::EffectiveConfig& effective,
                                      std::string_view name) {
  std::set<std::string> out;
  const std::string prefix = std::string(name) + "/";
  for (const auto& [model, resolved] : effective.config.models)
    if (resolved.provider == name) out.insert(model);
  for (const auto& [model, override_] : layer.models)
    if (override_.provider == name || model.starts_with(prefix)) out.insert(model);
  for (const std::optional<std::string>* tier : {&layer.defaults.full, &layer.defaults.mini, &layer.defaults.nano})
    if (*tier && (*tier)->starts_with(prefix)) out.insert(**tier);
  for (std::string_view root : {config::kTierRootFull, config::kTierRootMini, config::kTierRootNano}) {
    const auto group = core::ModelGroupName::make(root);
    const auto it = group ? layer.modelgroups.find(*group) : layer.modelgroups.end();
    if (it == layer.modelgroups.end()) continue;
    for (std::string_view member : it->second.members())
      if (std::string model = member_model_name(member); model.starts_with(prefix)) out.insert(std::move(model));
  }
  return out;
}

void drop_models(config::AuthoredConfig& layer, std::string_view name, const std::set<std::string>& leaving,
                 const std::set<std::string>& preset_names) {
  // Names the presets of the remaining providers still list keep their disabled overrides.
  std::set<std::string> remaining;
  for (const auto& [other, entry] : layer.providers) {
    if (!entry.kind.catalog()) continue;
    if (const auto* preset = config::catalog_by_name(entry.kind.catalog()->name))
      for (const config::CatalogModel& model : preset->models) remaining.emplace(model.effective_name());
  }
  const std::string prefix = std::string(name) + "/";
  rl::ordered_map<std::string, config::AuthoredModelOverride> kept;
  for (auto& [model, override_] : layer.models) {
    bool drop = false;
    if (override_.provider)
      drop = *override_.provider == name;
    else if (leaving.contains(model))
      drop = true;
    else if (override_.enabled == false)
      drop = model.starts_with(prefix) || (preset_names.contains(model) && !remaining.contains(model));
    if (!drop) kept.insert_or_assign(model, std::move(override_));
  }
  layer.models = std::move(kept);
}

// The legacy defaults and reserved tier groups naming a leaving model; with `classifier`, the
// autonomous classifier model too (a deletion clears it, switching a provider off does not).
void clear_leaving_references(config::AuthoredConfig& layer, const std::set<std::string>& leaving, bool classifier) {
  for (std::optional<std::string>* tier : {&layer.defaults.full, &layer.defaults.mini, &layer.defaults.nano})
    if (*tier && leaving.contains(**tier)) tier->reset();
  for (std::string_view root : {config::kTierRootFull, config::kTierRootMini, config::kTierRootNano}) {
    const auto group = core::ModelGroupName::make(root);
    if (!group) continue;
    const auto it = layer.modelgroups.find(*group);
    if (it == layer.modelgroups.end()) continue;
    const auto members = it->second.members();
    if (std::any_of(members.begin(), members.end(),
                    [&](std::string_view m) { return leaving.contains(member_model_name(m)); }))
      layer.modelgroups.erase(*group);
  }
  if (!classifier) return;
  if (auto& matcher = layer.autonomous_permission_matcher; matcher && matcher->classifier_model &&
                                                          leaving.contains(*matcher->classifier_model))
    matcher->classifier_model.reset();
}

// Picker ---------------------------------------------------------------------------------------

bool picker_accepts(char32_t c) { return c > 31 && !(c >= 127 && c <= 159); }

bool handle_picker_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  auto& picker = *state.provider_picker;
  const std::vector<std::size_t> matches = matching_provider_kinds(picker.query);
  switch (key.code.kind()) {
    case KeyCodeKind::Esc: state.provider_picker.reset(); return true;
    case KeyCodeKind::Up:
      if (picker.selected > 0) --picker.selected;
      return true;
    case KeyCodeKind::Down:
      if (!matches.empty()) picker.selected = std::min(picker.selected + 1, matches.size() - 1);
      return true;
    case KeyCodeKind::Backspace:
      drop_last_char(picker.query);
      picker.selected = 0;
      return true;
    case KeyCodeKind::Enter: {
      if (picker.selected >= matches.size()) return true;
      const std::size_t kind = matches[picker.selected];
      state.provider_picker.reset();
      state.provider_name_dialog = ConfiguratorState::ProviderNameDialog{
          kind, {}, SingleLineInput(default_provider_name(state.draft.authored, kind))};
      return true;
    }
    case KeyCodeKind::Char:
      if ((key.modifiers & (tk::KeyModifiers::kCtrl | tk::KeyModifiers::kAlt)) != 0) return true;
      if (picker_accepts(key.code.character())) {
        append_utf8(picker.query, key.code.character());
        picker.selected = 0;
      }
      return true;
    default: return true;  // the picker is modal
  }
}

void confirm_name_dialog(ConfiguratorState& state) {
  auto& dialog = *state.provider_name_dialog;
  const std::string name(base::trim_ascii(dialog.input.text(), base::kLineSpace));
  if (dialog.from.empty()) {
    if (auto error = add_provider(state.draft.authored, dialog.kind, name)) {
      set_status_message(state, *error, StatusKind::error);
      return;
    }
    state.provider_name_dialog.reset();
    refresh_providers_after_edit(state);
    select_by_name(state, name);
    restart_provider_discovery(state);
    set_status_message(state, "Added provider " + name + ".", StatusKind::success);
    open_provider_form(state);
    return;
  }
  const std::string from = dialog.from;
  if (name == from) {
    state.provider_name_dialog.reset();
    return;
  }
  config::AuthoredConfig copy = state.draft.authored;
  if (auto renamed = config::rewrite_authored_provider_name(copy, from, name); !renamed) {
    set_status_message(state, renamed.error().display(), StatusKind::error);
    return;
  }
  state.draft.authored = std::move(copy);
  state.provider_name_dialog.reset();
  refresh_providers_after_edit(state);
  select_by_name(state, name);
  forget_provider_probe(state, from);
  restart_provider_discovery(state);
  set_status_message(state, "Renamed provider to " + name + ".", StatusKind::success);
}

bool handle_name_dialog_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  switch (key.code.kind()) {
    case KeyCodeKind::Esc: state.provider_name_dialog.reset(); return true;
    case KeyCodeKind::Enter: confirm_name_dialog(state); return true;
    default:
      state.provider_name_dialog->input.handle_key(key);
      return true;
  }
}

bool handle_delete_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  auto& confirmation = *state.provider_delete;
  switch (key.code.kind()) {
    case KeyCodeKind::Esc: state.provider_delete.reset(); return true;
    case KeyCodeKind::Left:
    case KeyCodeKind::Right:
    case KeyCodeKind::Up:
    case KeyCodeKind::Down:
    case KeyCodeKind::Tab:
    case KeyCodeKind::BackTab: confirmation.delete_focused = !confirmation.delete_focused; return true;
    case KeyCodeKind::Enter: {
      const std::string name = confirmation.name;
      const bool confirmed = confirmation.delete_focused;
      state.provider_delete.reset();
      if (!confirmed) return true;
      std::vector<PruneEntry> offer = provider_prune_offer(state.draft.authored, state.draft.validation, name);
      if (delete_provider(state.draft.authored, state.draft.validation, name)) {
        refresh_providers_after_edit(state);
        const std::size_t count = provider_rows_of(state).size();
        state.providers_cursor = count == 0 ? 0 : std::min(state.providers_cursor, count - 1);
        forget_provider_probe(state, name);
        restart_provider_discovery(state);
        set_status_message(state, "Deleted provider " + name + ".", StatusKind::success);
        open_prune_dialog(state, std::move(offer));
      }
      return true;
    }
    default: return true;
  }
}

// Drawing --------------------------------------------------------------------------------------

tk::Line value_line(std::string_view label, const ProviderValue& value, std::string_view shown, const Theme& theme,
                    std::uint16_t width) {
  const tk::Style muted = theme.to_style(ThemeToken::muted);
  std::string text = tui_text::sanitize(shown);
  if (value.from_default) text += " (default)";
  const std::size_t room = width > label.size() + 2 ? width - label.size() - 2 : 0;
  return line_of({{std::string(label) + ": ", muted},
                  {first_chars(text, room), value.from_default ? muted : theme.to_style(ThemeToken::body)}});
}

void wrapped_provider_text(std::string_view text, tk::Style style, std::uint16_t width, std::vector<tk::Line>& out) {
  for (std::string& line : wrap_words(text, width > 2 ? width - 2u : 1u)) out.push_back(line_of({{std::move(line), style}}));
}

std::vector<tk::Line> introduction(const Theme& theme) {
  const tk::Style muted = theme.to_style(ThemeToken::muted);
  const tk::Style body = theme.to_style(ThemeToken::body);
  const tk::Style bold = with(body, tk::Modifier::kBold);
  const tk::Style italic = with(body, tk::Modifier::kItalic);
  const tk::Style bold_italic = with(bold, tk::Modifier::kItalic);
  const auto links = provider_signup_links();
  auto link_line = [&](std::size_t i) {
    tk::Line line = line_of({{std::string(10, ' '), body}});
    if (i < links.size()) line.spans.push_back(link_span(links[i].second, theme));
    return line;
  };
  std::string zai = "z.ai";
  if (const auto* preset = config::catalog_by_name("zai")) zai = lower(preset->label.substr(0, preset->label.find(' ')));
  std::vector<tk::Line> lines;
  lines.push_back(line_of({{"Press ", muted},
                           {"[" + provider_key_label("configurator-provider-new", "N") + "]", theme.to_style(ThemeToken::accent)},
                           {" to add a provider.", muted}}));
  lines.emplace_back();
  lines.emplace_back();
  lines.emplace_back();
  lines.push_back(line_of({{"Need an inference provider for use with Ostrawind?", bold_italic}}));
  lines.push_back(line_of({{"(and maybe help us out a little too? referral links; click to copy)", italic}}));
  lines.emplace_back();
  lines.push_back(line_of({{"Budget:   ", italic}, {"Ollama Cloud", bold}, {" seems pretty high-leverage for glm-5.3-flash.", body}}));
  lines.push_back(link_line(0));
  lines.push_back(line_of({{"High-end: ", italic}, {zai, bold}, {"'s coding plan is still great, but consider ", body},
                           {"OpenAI", bold}, {" too.", body}}));
  lines.push_back(link_line(1));
  lines.push_back(link_line(2));
  return lines;
}

std::vector<tk::Line> detail_lines(const ConfiguratorState& state, const ProviderRow& row,
                                   const std::optional<LoginStatus>& login, const Theme& theme,
                                   std::uint16_t width) {
  const tk::Style muted = theme.to_style(ThemeToken::muted);
  const tk::Style body = theme.to_style(ThemeToken::body);
  std::vector<tk::Line> lines;
  const std::vector<std::string> discovery = discovery_status_lines(state.workers->discovery_statuses);
  for (const std::string& line : discovery) lines.push_back(line_of({{tui_text::sanitize(line), {}}}));
  if (!discovery.empty()) lines.emplace_back();
  const std::string name = tui_text::sanitize(row.name);
  lines.push_back(line_of({{row.disabled ? name + " (disabled)" : name, provider_selected_style(theme)}}));
  lines.push_back(line_of({{tui_text::sanitize(row.group), muted}}));
  lines.emplace_back();
  const bool copilot = row.protocol.text == "copilot";
  if (!copilot) lines.push_back(value_line("URL", row.url, row.url.text, theme, width));
  if (auth_mode_takes_key(row.auth.text))
    lines.push_back(value_line("Key", row.key, redacted_secret_display(row.key.text), theme, width));
  lines.push_back(value_line("Protocol", row.protocol, row.protocol.text, theme, width));
  lines.push_back(value_line("Auth", row.auth, row.auth.text, theme, width));
  if (auto probe = probe_status_text(state, row.name)) {
    const ProviderValue value{tui_text::sanitize(*probe), false};
    lines.push_back(value_line("Models", value, value.text, theme, width));
  }
  if (copilot) lines.push_back(line_of({{"Sign in: ", muted}, {std::string(kCopilotSignIn), body}}));
  if (login) lines.push_back(value_line("Login", {login->text, false}, login->text, theme, width));
  if (row.notice) {
    lines.emplace_back();
    wrapped_provider_text(*row.notice, body, width, lines);
  }
  if (row.custom) {
    lines.emplace_back();
    lines.push_back(line_of({{std::string(kCustomProviderNote), muted}}));
  }
  const auto& diagnostics = state.draft.validation.diagnostics;
  if (!diagnostics.empty()) {
    lines.emplace_back();
    for (std::size_t i = 0; i < diagnostics.size() && i < kShownDiagnostics; ++i) {
      const auto& d = diagnostics[i];
      const std::string text = std::string(pane_title(pane_for_path(d.path))) + " / " + (d.path.empty() ? "save" : d.path) +
                               ": " + tui_text::sanitize(d.message);
      for (tk::Line& line : wrap_with_hanging_indent("  " + text, 2, width > 2 ? width - 2u : 1u,
                                                     theme.to_style(d.is_error() ? ThemeToken::error : ThemeToken::warning)))
        lines.push_back(std::move(line));
    }
  }
  return lines;
}

// Which row each list line shows: a group title or the blank between groups shows none.
std::vector<std::optional<std::size_t>> list_line_rows(const std::vector<ProviderRow>& rows) {
  std::vector<std::optional<std::size_t>> out;
  // Groups in the order of their first row; rows keep the layer's order inside a group.
  std::vector<std::string> groups;
  for (const ProviderRow& row : rows)
    if (std::find(groups.begin(), groups.end(), row.group) == groups.end()) groups.push_back(row.group);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (g > 0) out.emplace_back();
    out.emplace_back();
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (rows[i].group == groups[g]) out.emplace_back(i);
  }
  return out;
}

std::optional<std::size_t> line_of_row(const std::vector<std::optional<std::size_t>>& line_rows,
                                       std::optional<std::size_t> row) {
  if (!row) return std::nullopt;
  for (std::size_t i = 0; i < line_rows.size(); ++i)
    if (line_rows[i] == row) return i;
  return std::nullopt;
}

void render_list(const std::vector<ProviderRow>& rows, std::optional<std::size_t> selected, tk::Rect area,
                 tk::Buffer& buffer, const Theme& theme) {
  const std::size_t cut = area.width >= 3 ? area.width - 3u : 0u;
  const auto line_rows = list_line_rows(rows);
  std::vector<tk::Line> lines;
  for (std::size_t line = 0; line < line_rows.size(); ++line) {
    if (!line_rows[line]) {
      // A group's title follows its blank; the first group has none.
      const bool title = line + 1 < line_rows.size() && line_rows[line + 1];
      lines.push_back(title ? line_of({{first_chars(tui_text::sanitize(rows[*line_rows[line + 1]].group), cut),
                                        with(theme.to_style(ThemeToken::body), tk::Modifier::kBold)}})
                            : tk::Line{});
      continue;
    }
    const std::size_t i = *line_rows[line];
    const bool here = selected == i;
    std::string text = tui_text::sanitize(rows[i].name);
    if (rows[i].disabled) text += " (disabled)";
    lines.push_back(line_of({{first_chars(std::string(here ? "> " : "  ") + text, cut),
                              here ? provider_selected_style(theme) : theme.to_style(ThemeToken::muted)}}));
  }
  if (lines.empty()) lines.push_back(line_of({{"No providers", theme.to_style(ThemeToken::muted)}}));
  const std::uint16_t inner_height = area.height >= 2 ? area.height - 2u : 0u;
  const std::uint16_t offset = tui::scroll_offset_for_selection(line_of_row(line_rows, selected), inner_height);
  const std::size_t total = lines.size();
  tk::Paragraph paragraph;
  paragraph.text.lines = std::move(lines);
  paragraph.block = tui::window_titled_block("Created Providers", theme);
  paragraph.scroll = tk::ScrollOffset{offset, 0};
  paragraph.render(area, buffer);
  tui::render_block_scrollbar(area, total, offset, inner_height, buffer, theme);
}

void render_picker(const ConfiguratorState::NewProviderPicker& picker, tk::Rect area, tk::Buffer& buffer,
                   const Theme& theme) {
  const tk::Style muted = theme.to_style(ThemeToken::muted);
  const tk::Style body = theme.to_style(ThemeToken::body);
  const std::vector<std::size_t> matches = matching_provider_kinds(picker.query);
  std::vector<tk::Line> head = {line_of({{"Search: ", muted}, {tui_text::sanitize(picker.query), body}}), tk::Line{}};
  const tk::Rect rect = modal_area(area, 67, head.size() + std::max<std::size_t>(matches.size(), 1));
  if (rect.width == 0) return;
  const std::size_t room = rect.height > 6 ? rect.height - 6u : 1u;  // border, padding and the two head lines
  const std::size_t offset = picker.selected >= room ? picker.selected + 1 - room : 0;
  std::vector<tk::Line> lines = std::move(head);
  if (matches.empty()) lines.push_back(line_of({{"No matching providers", muted}}));
  for (std::size_t i = offset; i < matches.size() && i < offset + room; ++i) {
    const bool here = i == picker.selected;
    const ProviderKindSpec& kind = provider_kinds()[matches[i]];
    const tk::Style style = here ? provider_selected_style(theme) : body;
    lines.push_back(line_of({{here ? "> " : "  ", style}, {std::string(kind.label), style}, {"  " + std::string(kind.id), muted}}));
  }
  const tk::Rect inner = render_modal("New Provider", std::move(lines), rect, buffer, theme);
  if (inner.height > 2 && matches.size() > room)
    tui::render_scrollbar(tk::Rect{static_cast<std::uint16_t>(inner.right() - 1), static_cast<std::uint16_t>(inner.y + 2), 1,
                                   static_cast<std::uint16_t>(inner.height - 2)},
                          matches.size(), offset, room, buffer, theme);
}

void render_name_dialog(const ConfiguratorState::ProviderNameDialog& dialog, tk::Rect area, tk::Buffer& buffer,
                        const Theme& theme, std::optional<tk::Position>& cursor) {
  const tk::Style muted = theme.to_style(ThemeToken::muted);
  std::vector<tk::Line> lines;
  if (dialog.from.empty())
    lines.push_back(line_of({{"Name the new provider", theme.to_style(ThemeToken::body)}}));
  else
    lines.push_back(line_of({{"Renaming ", muted}, {tui_text::sanitize(dialog.from), provider_selected_style(theme)}}));
  lines.emplace_back();
  lines.push_back(line_of({{"Name: ", muted}}));
  lines.emplace_back();
  lines.push_back(tui::key_hint_line({{{provider_key_label("dialog-accept", "Enter")}, "OK"}, {{provider_key_label("dialog-close", "Esc")}, "Cancel"}},
                                     50, 0, theme));
  const tk::Rect rect = modal_area(area, 50, lines.size());
  if (rect.width == 0) return;
  const tk::Rect inner = render_modal(dialog.from.empty() ? "New Provider" : "Rename Provider", std::move(lines), rect, buffer, theme);
  if (inner.height > 2 && inner.width > 7)
    draw_input(dialog.input, static_cast<std::uint16_t>(inner.x + 6), static_cast<std::uint16_t>(inner.y + 2),
               static_cast<std::uint16_t>(inner.width - 6), buffer, theme, cursor);
}

void render_delete(const ConfiguratorState::ProviderDeleteConfirmation& confirmation, tk::Rect area, tk::Buffer& buffer,
                   const Theme& theme) {
  const tk::Style body = theme.to_style(ThemeToken::body);
  std::vector<tk::Line> lines;
  lines.push_back(line_of({{"Delete provider `" + tui_text::sanitize(confirmation.name) + "`?", body}}));
  lines.emplace_back();
  lines.push_back(line_of({{"[Delete]", confirmation.delete_focused ? provider_selected_style(theme) : body},
                           {"  ", body},
                           {"[Cancel]", confirmation.delete_focused ? body : provider_selected_style(theme)}}));
  const tk::Rect rect = modal_area(area, 48, 3);
  if (rect.width > 0) render_modal("Delete Provider", std::move(lines), rect, buffer, theme);
}

}  // namespace

std::vector<std::size_t> matching_provider_kinds(std::string_view query) {
  std::vector<std::size_t> order(kProviderKindCount);
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto kinds = provider_kinds();
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return lower(kinds[a].label) < lower(kinds[b].label); });
  const std::string q = lower(query);
  std::vector<std::size_t> out;
  for (std::size_t i : order)
    if (q.empty() || lower(kinds[i].label).find(q) != std::string::npos || std::string(kinds[i].id).find(q) != std::string::npos)
      out.push_back(i);
  return out;
}

std::pair<std::string, config::AuthoredProviderInstance> new_provider_template(std::size_t kind) {
  const ProviderKindSpec& spec = provider_kinds()[std::min(kind, kProviderKindCount - 1)];
  config::AuthoredProviderInstance entry;
  using K = config::AuthoredProviderKind;
  if (spec.id == "custom-openai") {
    entry.kind.v = K::CustomOpenAiCompatible{};
    entry.protocol = config::ProviderProtocol::OpenAiChatCompletions;
  } else if (spec.id == "custom-anthropic") {
    entry.kind.v = K::CustomAnthropicCompatible{};
    entry.protocol = config::ProviderProtocol::Anthropic;
  } else if (spec.id == "custom-openai-responses") {
    entry.kind.v = K::CustomOpenAiResponses{};
    entry.protocol = config::ProviderProtocol::OpenAi;
  } else {
    entry.kind.v = K::Catalog{std::string(spec.id)};
    if (const auto* preset = config::catalog_by_name(spec.id)) {
      switch (preset->auth_kind) {
        case config::CatalogAuthKind::codex_device:
          if (auto profile = core::CodexAuthProfile::from_str("codex")) entry.auth = Auth{Auth::CodexDevice{*profile}};
          break;
        case config::CatalogAuthKind::kimi_code_device:
          if (auto profile = core::KimiCodeAuthProfile::from_str("kimi-code")) entry.auth = Auth{Auth::KimiCodeDevice{*profile}};
          break;
        case config::CatalogAuthKind::copilot_cli_login: entry.auth = Auth{Auth::CopilotCliLogin{}}; break;
        case config::CatalogAuthKind::static_key:
          if (!preset->key_variable.empty())
            entry.auth = Auth{Auth::StaticKey{"${" + std::string(preset->key_variable) + "}", preset->static_key_format}};
          break;
      }
    }
  }
  return {std::string(spec.id), std::move(entry)};
}

std::string default_provider_name(const config::AuthoredConfig& layer, std::size_t kind) {
  const std::string base = new_provider_template(kind).first;
  if (layer.providers.find(base) == layer.providers.end()) return base;
  for (std::size_t n = 2;; ++n) {
    std::string name = base + "-" + std::to_string(n);
    if (layer.providers.find(name) == layer.providers.end()) return name;
  }
}

std::optional<std::string> add_provider(config::AuthoredConfig& layer, std::size_t kind, std::string_view name) {
  const std::string trimmed(base::trim_ascii(name, base::kLineSpace));
  if (trimmed.empty()) return "provider name cannot be empty";
  if (layer.providers.find(trimmed) != layer.providers.end()) return "a provider named `" + trimmed + "` already exists";
  layer.providers.insert_or_assign(trimmed, new_provider_template(kind).second);
  return std::nullopt;
}

std::set<std::string> provider_leaving_names(const config::AuthoredConfig& layer, const config::EffectiveConfig& effective,
                                             std::string_view name) {
  std::set<std::string> out = own_model_names(layer, effective, name);
  const std::set<std::string> other_wire = catalog_names_of_others(layer, name, true);
  for (const auto& [model_name, model] : effective.config.models) {
    if (model.provider != name) continue;
    const std::string& wire = model.provider_name;
    const auto same = effective.config.models.find(wire);
    const bool free = same == effective.config.models.end() || same->second.provider == name;
    if (free && !other_wire.contains(wire)) out.insert(wire);
  }
  const auto entry = layer.providers.find(name);
  if (entry != layer.providers.end() && entry->second.kind.catalog()) {
    if (const auto* preset = config::catalog_by_name(entry->second.kind.catalog()->name)) {
      const std::set<std::string> other_names = catalog_names_of_others(layer, name, false);
      const std::set<std::string> own = own_model_names(layer, effective, name);
      for (const config::CatalogModel& model : preset->models) {
        const std::string n(model.effective_name());
        if (own.contains(std::string(name) + "/" + n) && !other_names.contains(n)) out.insert(n);
      }
    }
  }
  return out;
}

std::vector<PruneEntry> provider_prune_offer(const config::AuthoredConfig& layer, const config::EffectiveConfig& effective,
                                             std::string_view name) {
  return prune_entries(layer.modelgroups, provider_leaving_names(layer, effective, name));
}

void clear_provider_references(config::AuthoredConfig& layer, const config::EffectiveConfig& effective,
                               std::string_view name) {
  clear_leaving_references(layer, provider_leaving_names(layer, effective, name), false);
}

bool delete_provider(config::AuthoredConfig& layer, const config::EffectiveConfig& effective, std::string_view name) {
  const auto entry = layer.providers.find(name);
  if (entry == layer.providers.end()) return false;
  const std::set<std::string> leaving = provider_leaving_names(layer, effective, name);
  // The bare names of the provider's preset, for the disabled overrides that only it served.
  std::set<std::string> preset_names;
  if (entry->second.kind.catalog())
    if (const auto* preset = config::catalog_by_name(entry->second.kind.catalog()->name))
      for (const config::CatalogModel& model : preset->models) preset_names.emplace(model.effective_name());
  layer.providers.erase(name);
  drop_models(layer, name, leaving, preset_names);
  clear_leaving_references(layer, leaving, true);
  return true;
}

std::optional<std::string> selected_provider_name(const ConfiguratorState& state) {
  const std::vector<ProviderRow> rows = provider_rows_of(state);
  const auto index = selected_row(state, rows.size());
  if (!index) return std::nullopt;
  return rows[*index].name;
}

bool providers_dialog_open(const ConfiguratorState& state) {
  return state.provider_picker || state.provider_name_dialog || state.provider_delete || state.provider_form;
}

bool handle_providers_dialog_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  if (state.selected_pane() != PaneKind::providers) return false;
  if (state.provider_picker) return handle_picker_key(state, key);
  if (state.provider_name_dialog) return handle_name_dialog_key(state, key);
  if (state.provider_delete) return handle_delete_key(state, key);
  return false;
}

bool handle_providers_list_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  if (state.selected_pane() != PaneKind::providers || providers_dialog_open(state)) return false;
  const std::size_t count = provider_rows_of(state).size();
  if (key.code.kind() == KeyCodeKind::Up) {
    state.providers_cursor = count == 0 ? 0 : std::min(state.providers_cursor, count - 1);
    if (state.providers_cursor > 0) --state.providers_cursor;
    return true;
  }
  if (key.code.kind() == KeyCodeKind::Down) {
    if (count > 0) state.providers_cursor = std::min(state.providers_cursor + 1, count - 1);
    return true;
  }
  if (key_matches_default(key, "configurator-provider-new")) {
    state.save_note.reset();
    state.provider_picker = ConfiguratorState::NewProviderPicker{};
    return true;
  }
  const auto name = selected_provider_name(state);
  if (name && key_matches_default(key, "configurator-provider-delete")) {
    state.save_note.reset();
    state.provider_delete = ConfiguratorState::ProviderDeleteConfirmation{*name, false};
    return true;
  }
  if (name && key_matches_default(key, "configurator-provider-edit")) return open_provider_form(state);
  if (name && key_matches_default(key, "configurator-provider-rename")) {
    state.provider_name_dialog = ConfiguratorState::ProviderNameDialog{0, *name, SingleLineInput(*name)};
    return true;
  }
  return false;
}

bool providers_text_input(ConfiguratorState& state, std::string_view text) {
  if (state.selected_pane() != PaneKind::providers) return false;
  if (state.provider_name_dialog) return state.provider_name_dialog->input.insert_text(drop_control_characters(text));
  if (state.provider_picker) {
    state.provider_picker->query += drop_control_characters(text);
    state.provider_picker->selected = 0;
    return true;
  }
  return false;
}

bool providers_row_press(ConfiguratorState& state, tk::Rect pane, std::uint16_t column, std::uint16_t row) {
  if (state.selected_pane() != PaneKind::providers || providers_dialog_open(state) || state.provider_option_picker)
    return false;
  const tk::Rect list = settings_list_column(pane, kProviderListWidth);
  if (list.width < 3 || list.height < 3) return false;
  const tk::Rect inside = tk::Block::inner(list);
  if (!inside.contains(tk::Position{column, row})) return false;
  const std::vector<ProviderRow> rows = provider_rows_of(state);
  const auto line_rows = list_line_rows(rows);
  std::optional<std::size_t> chosen;
  if (column == inside.right() - 1 && line_rows.size() > inside.height) {
    // The scrollbar: the provider as far down the list as the press is down the bar.
    chosen = list_index_at_pointer(row, inside.y, inside.height, rows.size());
  } else {
    const std::uint16_t offset = tui::scroll_offset_for_selection(line_of_row(line_rows, selected_row(state, rows.size())),
                                                                  inside.height);
    const std::size_t line = offset + static_cast<std::size_t>(row - inside.y);
    if (line < line_rows.size()) chosen = line_rows[line];
  }
  if (!chosen || *chosen >= rows.size()) return false;
  state.providers_cursor = *chosen;
  state.pane_focus = true;
  state.save_note.reset();
  return true;
}

bool providers_scroll(ConfiguratorState& state, int delta) {
  if (state.selected_pane() != PaneKind::providers) return false;
  const tk::KeyEvent key{delta < 0 ? tk::KeyCode{KeyCodeKind::Up} : tk::KeyCode{KeyCodeKind::Down}, tk::KeyModifiers::kNone,
                         tk::KeyEventKind::Press, tk::KeyEventState::kNone};
  // The Headers edit keeps its own rows; the wheel leaves it alone.
  if (state.provider_headers_editor || state.provider_name_dialog || state.provider_delete) return false;
  if (state.provider_form) return handle_provider_form_key(state, key);
  if (state.provider_picker) return handle_picker_key(state, key);
  return handle_providers_list_key(state, key);
}

void render_providers_pane(const ConfiguratorState& state, tk::Rect area, tk::Buffer& buffer, const Theme& theme,
                           std::optional<tk::Position>& cursor) {
  if (area.width == 0 || area.height == 0) return;
  const std::vector<ProviderRow> rows = provider_rows_of(state);
  const auto selected = selected_row(state, rows.size());
  // Only the selected row's token file is read: the others' statuses are never shown.
  std::optional<LoginStatus> login;
  if (selected)
    if (const auto entry = state.draft.authored.providers.find(rows[*selected].name); entry != state.draft.authored.providers.end())
      if (const auto account = provider_account_login(entry->first, entry->second, state.draft.validation))
        login = login_status_summary(*account, base::Timestamp::from_system(std::chrono::system_clock::now()));
  std::vector<tui::KeyHint> hints = {{{provider_key_label("configurator-provider-new", "N")}, "New"},
                                     {{provider_key_label("configurator-provider-delete", "X")}, "Delete"},
                                     {{provider_key_label("configurator-provider-edit", "E")}, "Edit"}};
  if (!state.workers->discovery_statuses.empty())
    hints.push_back({{provider_key_label("configurator-model-discovery-retry", "F5")}, "Retry model discovery"});
  if (login) hints.push_back({{provider_key_label("configurator-provider-login", "L")}, login->logged_in ? "Relogin" : "Login"});
  if (selected) hints.push_back({{provider_key_label("configurator-provider-rename", "R")}, "Rename"});
  const auto columns = render_pane_frame("Providers", hints, state.pane_focus, false, kProviderListWidth, 40, area, buffer, theme);
  if (!columns) return;
  if (columns->list.width > 0) render_list(rows, selected, columns->list, buffer, theme);
  const tk::Rect detail = columns->detail;
  if (detail.width > 0 && state.provider_headers_editor) {
    render_map_editor(*state.provider_headers_editor, detail, buffer, theme, cursor);
  } else if (detail.width > 0 && state.provider_form) {
    render_provider_form(state, detail, buffer, theme, cursor);
  } else if (detail.width > 0) {
    const std::uint16_t width = detail.width >= 2 ? detail.width - 2u : 0u;
    render_detail_lines(selected ? detail_lines(state, rows[*selected], login, theme, width) : introduction(theme),
                        "Provider Details", detail, buffer, theme);
  }
  if (state.provider_option_picker) render_provider_option_picker(*state.provider_option_picker, area, buffer, theme);
  if (state.provider_picker) render_picker(*state.provider_picker, area, buffer, theme);
  if (state.provider_name_dialog) render_name_dialog(*state.provider_name_dialog, area, buffer, theme, cursor);
  if (state.provider_delete) render_delete(*state.provider_delete, area, buffer, theme);
}

}  // namespace ow::cli::configurator
