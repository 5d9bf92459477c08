#include "cli/configurator/decisions_pane.hpp"

#include <algorithm>

#include "base/text_space.hpp"
#include "build_settings/build_settings.hpp"
#include "cli/configurator/settings_pane.hpp"
#include "cli/configurator/text_helpers.hpp"
#include "cli/configurator/window.hpp"
#include "cli/tui/popup_chrome/popup_chrome.hpp"
#include "cli/tui/popup_chrome/scroll.hpp"
#include "cli/tui/popups/dialog.hpp"
#include "config/integrations.hpp"
#include "core/options/text_quote.hpp"
#include "tui_kit/widgets/block.hpp"
#include "tui_kit/widgets/paragraph.hpp"
#include "tui_text/sanitize.hpp"

namespace ow::cli::configurator {
namespace {

namespace tk = ::ow::tui;
using tk::KeyCodeKind;
using tui_theme::Theme;
using tui_theme::ThemeToken;

constexpr std::string_view kBackendPrefix = "integrations.decisions.backends.";
constexpr std::string_view kActiveMarker = "\u25cf ";
constexpr std::size_t kPickerWindow = 8;
constexpr std::uint16_t kDecisionListWidth = 42;
constexpr std::uint16_t kDecisionDetailMinWidth = 40;
constexpr std::string_view kSystemOneExampleOrigin = "https://systemone.example.com";

using Form = ConfiguratorState::DecisionBackendForm;

bool decisions_active(const ConfiguratorState& state) { return state.selected_pane() == PaneKind::decisions; }

tk::Style decision_selected_style(const Theme& theme) {
  return with(theme.to_style(ThemeToken::selected), tk::Modifier::kBold);
}

const std::map<std::string, config::DecisionBackendConfig>* backends_of(const config::AuthoredConfig& layer) {
  if (!layer.integrations || !layer.integrations->decisions) return nullptr;
  return &layer.integrations->decisions->backends;
}

bool has_decision_backend(const config::AuthoredConfig& layer, std::string_view name) {
  const auto* backends = backends_of(layer);
  return backends && backends->contains(std::string(name));
}

config::DecisionIntegrationConfig& decisions_block(config::AuthoredConfig& layer) {
  config::IntegrationsConfig& integrations = layer.integrations ? *layer.integrations : layer.integrations.emplace();
  return integrations.decisions ? *integrations.decisions : integrations.decisions.emplace();
}

void insert_decision_backend(config::AuthoredConfig& layer, const std::string& name, config::DecisionBackendConfig backend) {
  config::DecisionIntegrationConfig& block = decisions_block(layer);
  if (block.backends.empty()) block.active = name;
  block.backends.insert_or_assign(name, std::move(backend));
}

// The backend name of the selected row, when it names a configured backend.
std::optional<std::string> selected_backend(const ConfiguratorState& state) {
  const auto* backends = backends_of(state.draft.authored);
  if (!backends || backends->empty()) return std::nullopt;
  const std::size_t index = std::min(state.decisions_cursor, backends->size() - 1);
  return std::next(backends->begin(), static_cast<std::ptrdiff_t>(index))->first;
}

std::size_t backend_position(const config::AuthoredConfig& layer, std::string_view name) {
  std::size_t position = 0;
  if (const auto* backends = backends_of(layer))
    for (const auto& [key, value] : *backends) {
      if (key == name) return position;
      ++position;
    }
  return 0;
}

std::size_t form_field_count(const Form& form) { return form.type == "systemone" ? 6 : 5; }

// 0 name, 1 family, 2 key, 3 model, 4 base URL, 5 save, 6 cancel.
std::uint8_t form_field_at_focus(const Form& form) {
  if (form.type == "systemone" || form.focus < 4) return form.focus;
  return static_cast<std::uint8_t>(form.focus + 1);
}

SingleLineInput* focused_input(Form& form) {
  switch (form_field_at_focus(form)) {
    case 0: return &form.name;
    case 2: return &form.key;
    case 3: return &form.model;
    case 4: return &form.base_url;
    default: return nullptr;
  }
}

void open_form(ConfiguratorState& state) {
  const auto name = selected_backend(state);
  if (!name) return;
  const config::DecisionBackendConfig& backend = backends_of(state.draft.authored)->at(*name);
  Form form;
  form.initial_name = *name;
  form.name = SingleLineInput(*name);
  form.initial_type = backend.type;
  form.type = backend.type;
  form.key = SingleLineInput(backend.key.value_or(""));
  form.model = SingleLineInput(backend.model.value_or(""));
  form.base_url = SingleLineInput(backend.base_url.value_or(""));
  state.decision_form = std::move(form);
}

void save_form(ConfiguratorState& state) {
  Form& form = *state.decision_form;
  const std::string name(base::trim_ascii(form.name.text(), base::kLineSpace));
  if (name.empty()) {
    set_status_message(state, "Decision backend name cannot be empty.", StatusKind::error);
    return;
  }
  config::AuthoredConfig& layer = state.draft.authored;
  if (name != form.initial_name && has_decision_backend(layer, name)) {
    set_status_message(state, "A decision backend named " + name + " already exists.", StatusKind::error);
    return;
  }
  const std::string key(base::trim_ascii(form.key.text(), base::kLineSpace));
  const std::string model(base::trim_ascii(form.model.text(), base::kLineSpace));
  const std::string base_url(base::trim_ascii(form.base_url.text(), base::kLineSpace));
  const bool systemone = form.type == "systemone";
  if (systemone)
    if (auto refusal = validate_systemone_backend(name, key, model, base_url)) {
      set_status_message(state, tui_text::sanitize(*refusal), StatusKind::error);
      return;
    }
  config::DecisionIntegrationConfig& block = decisions_block(layer);
  config::DecisionBackendConfig backend;
  if (const auto old = block.backends.find(form.initial_name); old != block.backends.end())
    backend.unknown_keys = old->second.unknown_keys;
  backend.type = form.type;
  if (!key.empty()) backend.key = key;
  if (!model.empty()) backend.model = model;
  if (systemone && !base_url.empty()) backend.base_url = base_url;
  block.backends.erase(form.initial_name);
  block.backends.insert_or_assign(name, std::move(backend));
  if (trimmed_active_backend(block.active) == form.initial_name) block.active = name;
  state.decisions_cursor = backend_position(layer, name);
  state.decision_form.reset();
  state.draft.mark_edited();
  set_status_message(state, "Updated decision backend " + name + ".", StatusKind::success);
}

void apply_form(ConfiguratorState& state) {
  Form& form = *state.decision_form;
  switch (form_field_at_focus(form)) {
    case 1:
      form.type = form.type == "systemone" ? "typesafe" : "systemone";
      form.base_url = SingleLineInput();
      form.focus = static_cast<std::uint8_t>(std::min<std::size_t>(form.focus, form_field_count(form)));
      return;
    case 5: save_form(state); return;
    case 6:
      state.decision_form.reset();
      set_status_message(state, "Rolled back decision backend edits.", StatusKind::info);
      return;
    default: return;
  }
}

bool set_active_backend(ConfiguratorState& state) {
  const auto name = selected_backend(state);
  if (!name) return false;
  config::DecisionIntegrationConfig& block = decisions_block(state.draft.authored);
  if (trimmed_active_backend(block.active) == *name) {
    set_status_message(state, *name + " is already the Active Backend.", StatusKind::info);
    return true;
  }
  block.active = *name;
  state.draft.mark_edited();
  set_status_message(state, "Active decision backend set to " + *name + ".", StatusKind::success);
  return true;
}

bool picker_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  auto& picker = *state.decision_picker;
  const std::vector<std::size_t> matches = preset_picker_matches(picker.query);
  switch (key.code.kind()) {
    case KeyCodeKind::Esc: state.decision_picker.reset(); return true;
    case KeyCodeKind::Enter: {
      if (matches.empty()) return true;
      const std::size_t preset = matches[std::min(picker.selected, matches.size() - 1)];
      state.decision_picker.reset();
      std::string name = default_backend_name(state.draft.authored, decision_presets()[preset]);
      state.decision_name_input = ConfiguratorState::DecisionNameInput{preset, SingleLineInput(std::move(name))};
      return true;
    }
    case KeyCodeKind::Up:
      if (picker.selected > 0) --picker.selected;
      return true;
    case KeyCodeKind::Down:
      if (picker.selected + 1 < matches.size()) ++picker.selected;
      return true;
    case KeyCodeKind::Backspace: {
      tk::TextInput shortened(picker.query);
      shortened.handle({tk::InputRequestKind::DeletePrevChar});
      picker.query = shortened.value();
      picker.selected = 0;
      return true;
    }
    case KeyCodeKind::Char: {
      if ((key.modifiers & ~tk::KeyModifiers::kShift) != 0) return false;
      tk::TextInput extended(picker.query);
      extended.handle(tk::InputRequest::insert_char(key.code.character()));
      picker.query = extended.value();
      picker.selected = 0;
      return true;
    }
    default: return false;
  }
}

bool name_dialog_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  auto& dialog = *state.decision_name_input;
  if (key.code.kind() == KeyCodeKind::Esc) {
    state.decision_name_input.reset();
    return true;
  }
  if (key.code.kind() != KeyCodeKind::Enter) return dialog.input.handle_key(key);
  const std::string name(base::trim_ascii(dialog.input.text(), base::kLineSpace));
  if (auto refusal = create_decision_backend(state.draft.authored, decision_presets()[dialog.preset], name)) {
    set_status_message(state, tui_text::sanitize(*refusal), StatusKind::error);
    return true;
  }
  state.decision_name_input.reset();
  state.decisions_cursor = backend_position(state.draft.authored, name);
  open_form(state);
  return true;
}

bool delete_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  auto& dialog = *state.decision_delete;
  switch (key.code.kind()) {
    case KeyCodeKind::Esc: state.decision_delete.reset(); return true;
    case KeyCodeKind::Left:
    case KeyCodeKind::Right:
    case KeyCodeKind::Tab:
    case KeyCodeKind::BackTab: dialog.delete_focused = !dialog.delete_focused; return true;
    case KeyCodeKind::Enter: {
      const auto taken = std::move(*state.decision_delete);
      state.decision_delete.reset();
      if (!taken.delete_focused || !has_decision_backend(state.draft.authored, taken.name)) return true;
      const std::string status = delete_decision_backend(state.draft.authored, taken.name);
      const auto* backends = backends_of(state.draft.authored);
      const std::size_t count = backends ? backends->size() : 0;
      state.decisions_cursor = count == 0 ? 0 : std::min(state.decisions_cursor, count - 1);
      state.draft.mark_edited();
      set_status_message(state, status, StatusKind::success);
      return true;
    }
    default: return false;
  }
}

bool form_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  Form& form = *state.decision_form;
  switch (key.code.kind()) {
    case KeyCodeKind::Up:
      if (form.focus > 0) --form.focus;
      return true;
    case KeyCodeKind::Down:
      if (form.focus < form_field_count(form)) ++form.focus;
      return true;
    case KeyCodeKind::Enter: apply_form(state); return true;
    case KeyCodeKind::Esc:
      state.decision_form.reset();
      set_status_message(state, "Rolled back decision backend edits.", StatusKind::info);
      return true;
    default: break;
  }
  if (key.code.kind() == KeyCodeKind::Char && key.code.character() == U' ' && !focused_input(form)) {
    apply_form(state);
    return true;
  }
  SingleLineInput* input = focused_input(form);
  return input && input->handle_key(key);
}

}  // namespace

const std::vector<DecisionPreset>& decision_presets() {
  static const std::vector<DecisionPreset> presets = [] {
    std::vector<DecisionPreset> out = {
        {"Neuralwatt", "neuralwatt", "systemone", "${NEURALWATT_API_KEY}", "clef-flash",
         std::string(build_settings::decision_neuralwatt_url())},
        {"Custom System One host", "systemone", "systemone", std::nullopt, std::nullopt, std::nullopt},
        {"TypeSafe", "typesafe", "typesafe", "${TYPESAFE_API_KEY}", std::nullopt, std::nullopt},
    };
    std::sort(out.begin(), out.end(), [](const DecisionPreset& a, const DecisionPreset& b) { return lower(a.label) < lower(b.label); });
    return out;
  }();
  return presets;
}

std::vector<std::size_t> preset_picker_matches(std::string_view query) {
  const std::string needle = lower(query);
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < decision_presets().size(); ++i)
    if (lower(decision_presets()[i].label).find(needle) != std::string::npos) out.push_back(i);
  return out;
}

std::size_t preset_picker_offset(std::size_t count, std::size_t selected) {
  const std::size_t window = std::min(count, kPickerWindow);
  return selected < window ? 0 : selected + 1 - window;
}

std::string default_backend_name(const config::AuthoredConfig& layer, const DecisionPreset& preset) {
  if (!has_decision_backend(layer, preset.default_name)) return preset.default_name;
  for (std::size_t n = 2;; ++n) {
    std::string candidate = preset.default_name + "-" + std::to_string(n);
    if (!has_decision_backend(layer, candidate)) return candidate;
  }
}

std::optional<std::string> trimmed_active_backend(const std::optional<std::string>& active) {
  if (!active) return std::nullopt;
  const std::string_view text = base::trim_ascii(*active, base::kLineSpace);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::string decision_backend_detail(const config::DecisionBackendConfig& backend) {
  const bool systemone = backend.type == "systemone";
  std::string detail = backend.type + ", " + redacted_secret_display(backend.key.value_or("")) + ", " +
                       backend.model.value_or(systemone ? "<unset>" : "jev-latest");
  if (systemone) detail += ", " + backend.base_url.value_or("<unset>");
  return detail;
}

std::vector<SettingsGroup> decision_backend_groups(const config::AuthoredConfig& layer, std::size_t cursor) {
  const auto* backends = backends_of(layer);
  if (!backends) return {};
  const std::optional<std::string> active = trimmed_active_backend(layer.integrations->decisions->active);
  SettingsGroup group{{}, "Available Backends"};
  for (const auto& [name, backend] : *backends)
    group.rows.push_back(make_settings_row(std::string(kBackendPrefix) + name,
                                           (active == name ? std::string(kActiveMarker) : std::string()) + name,
                                           decision_backend_detail(backend), SettingsRowKind::choice));
  std::vector<SettingsGroup> groups = {std::move(group)};
  mark_selected_row(groups, true, cursor);
  return groups;
}

std::optional<std::string> create_decision_backend(config::AuthoredConfig& layer, const DecisionPreset& preset,
                                                   std::string_view name_text) {
  const std::string name(base::trim_ascii(name_text, base::kLineSpace));
  if (name.empty()) return "decision backend name cannot be empty";
  if (has_decision_backend(layer, name)) return "a decision backend named " + name + " already exists";
  config::DecisionBackendConfig backend;
  backend.type = preset.type;
  backend.key = preset.key;
  backend.model = preset.model;
  backend.base_url = preset.base_url;
  insert_decision_backend(layer, name, std::move(backend));
  return std::nullopt;
}

std::string delete_decision_backend(config::AuthoredConfig& layer, const std::string& name) {
  if (!layer.integrations || !layer.integrations->decisions) return "Deleted decision backend " + name + ".";
  config::DecisionIntegrationConfig& block = *layer.integrations->decisions;
  const bool was_active = trimmed_active_backend(block.active) == name;
  block.backends.erase(name);
  std::optional<std::string> next;
  if (was_active && !block.backends.empty()) {
    next = block.backends.begin()->first;
    block.active = next;
  }
  if (block.backends.empty()) {
    layer.integrations->decisions.reset();
    if (!layer.integrations->search) layer.integrations.reset();
  }
  if (next) return "Deleted decision backend " + name + "; Active Backend is now " + *next + ".";
  return "Deleted decision backend " + name + ".";
}

std::optional<std::string> validate_systemone_backend(std::string_view name, std::string_view key,
                                                      std::string_view model, std::string_view base_url) {
  const std::string quoted = core::debug_quote(name);
  if (base::trim_ascii(key, base::kLineSpace).empty())
    return "decision backend " + quoted +
           " has an empty `key`; set it to an environment reference such as ${NEURALWATT_API_KEY}";
  if (base::trim_ascii(model, base::kLineSpace).empty())
    return "decision backend " + quoted +
           " has an empty `model`; the `systemone` family has no default model, so set `model` to the host's model "
           "name (for example `clef-flash`)";
  if (base::trim_ascii(base_url, base::kLineSpace).empty())
    return "decision backend " + quoted +
           " has no `base_url`; the `systemone` family requires it \u2014 set `base_url` to the host origin before "
           "`/v1` (the endpoint appends `/v1/systemone`), for example `" +
           std::string(build_settings::decision_neuralwatt_url()) + "`";
  if (auto checked = config::validate_systemone_base_url(base_url); !checked)
    return "decision backend " + quoted + " has an invalid `base_url`: " + checked.error();
  return std::nullopt;
}

bool handle_decisions_dialog_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  if (!decisions_active(state)) return false;
  if (state.decision_delete) return delete_key(state, key);
  if (state.decision_name_input) return name_dialog_key(state, key);
  if (state.decision_picker) return picker_key(state, key);
  if (state.decision_form) return form_key(state, key);
  return false;
}

bool handle_decisions_pane_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  if (!decisions_active(state) || !state.pane_focus || state.decision_form) return false;
  const auto* backends = backends_of(state.draft.authored);
  const std::size_t count = backends ? backends->size() : 0;
  if (key_matches_default(key, "configurator-decisions-new")) {
    state.decision_picker = ConfiguratorState::DecisionPresetPicker{};
    // The picker opens on "Neuralwatt".
    const auto matches = preset_picker_matches("");
    for (std::size_t i = 0; i < matches.size(); ++i)
      if (decision_presets()[matches[i]].label == "Neuralwatt") state.decision_picker->selected = i;
    return true;
  }
  if (count == 0) return false;
  state.decisions_cursor = std::min(state.decisions_cursor, count - 1);
  if (key_matches_default(key, "configurator-decisions-delete")) {
    state.decision_delete = ConfiguratorState::DecisionDelete{*selected_backend(state), false};
    return true;
  }
  if (key_matches_default(key, "configurator-model-default")) return set_active_backend(state);
  return settings_list_key(state, state.decisions_cursor, count, key, [](ConfiguratorState& s) {
    open_form(s);
    return true;
  });
}

bool decisions_text_input(ConfiguratorState& state, std::string_view text) {
  if (!decisions_active(state)) return false;
  if (state.decision_name_input) return state.decision_name_input->input.insert_text(text);
  if (state.decision_form)
    if (SingleLineInput* input = focused_input(*state.decision_form)) return input->insert_text(text);
  return false;
}

bool decisions_overlay_open(const ConfiguratorState& state) {
  return state.decision_picker || state.decision_name_input || state.decision_delete || state.decision_form;
}

namespace {

struct FormRow {
  std::uint8_t field;
  std::string_view label;
  const SingleLineInput* input;  // none: the family
  std::string placeholder;
  std::string hint;
  std::string empty_text;
};

void render_decision_form(const Form& form, tk::Rect area, tk::Buffer& buffer, const Theme& theme,
                          std::optional<tk::Position>& cursor) {
  const bool systemone = form.type == "systemone";
  const std::string key_ref = systemone ? "${NEURALWATT_API_KEY}" : "${TYPESAFE_API_KEY}";
  std::vector<FormRow> rows = {
      {0, "Name", &form.name, "backend name", "Rename this backend instance; typed references (the active pointer) follow.",
       "default / unset"},
      {1, "Type", nullptr, "", "Enter cycles the backend family: typesafe, systemone.", "default / unset"},
      {2, "Key", &form.key, key_ref, "Enter the API key or an environment reference such as " + key_ref + ".",
       "default / unset"},
      {3, "Model", &form.model, systemone ? "clef-flash" : "jev-latest",
       systemone ? "Required: the systemone family has no default model \u2014 set the host's model name."
                 : "Leave empty to use the default rolling model alias.",
       systemone ? "required" : "default / unset"},
  };
  if (systemone)
    rows.push_back({4, "Base URL", &form.base_url, std::string(kSystemOneExampleOrigin),
                    "Required: origin before /v1 \u2014 the endpoint appends /v1/systemone.", "required"});
  const std::uint8_t focused_field = form_field_at_focus(form);
  const tk::Style selected = decision_selected_style(theme);
  const tk::Style muted = theme.to_style(ThemeToken::muted);
  const tk::Style body = theme.to_style(ThemeToken::body);
  const std::size_t cut = area.width > 15 ? area.width - 15u : 0u;
  std::vector<tk::Line> lines;
  std::optional<std::pair<std::size_t, const FormRow*>> pending;
  for (const FormRow& row : rows) {
    const bool focused = row.field == focused_field;
    std::string label(row.label);
    if (label.size() < 8) label.insert(0, 8 - label.size(), ' ');
    const std::string head = std::string(focused ? "> " : "  ") + label + ": ";
    const std::string value = row.input ? tui_text::sanitize(row.input->text()) : form.type;
    if (focused && row.input) {
      pending = std::make_pair(lines.size(), &row);
      lines.push_back(line_of({{head, selected}}));
    } else {
      const std::string shown = value.empty() ? row.empty_text : value;
      lines.push_back(line_of({{head, focused ? selected : muted},
                               {first_chars(shown, cut), focused ? selected : (value.empty() ? muted : body)}}));
    }
    if (focused) lines.push_back(line_of({{"  " + row.hint, muted}}));
  }
  lines.emplace_back();
  const bool changed = form.changed();
  const auto button = [&](std::uint8_t field, std::string_view label) {
    const bool focused = focused_field == field;
    tk::Style style = focused ? selected : (field == 5 && !changed ? muted : body);
    lines.push_back(line_of({{std::string(focused ? "> " : "  ") + std::string(label), style}}));
  };
  button(5, "Save");
  button(6, "Cancel");
  tk::Paragraph paragraph;
  paragraph.text.lines = std::move(lines);
  paragraph.block = tui::window_titled_block("Edit Decision Backend: " + form.initial_name, theme);
  paragraph.render(area, buffer);
  if (!pending || area.width <= 14) return;
  const auto y = static_cast<std::uint16_t>(area.y + 1 + pending->first);
  if (y + 1 >= area.bottom()) return;
  const auto x = static_cast<std::uint16_t>(area.x + 13);
  const auto width = static_cast<std::uint16_t>(area.width - 14);
  const SingleLineInput& input = *pending->second->input;
  if (input.text().empty()) {
    buffer.set_stringn(x, y, pending->second->placeholder, width, muted);
    cursor = tk::Position{x, y};
  } else {
    draw_input(input, x, y, width, buffer, theme, cursor);
  }
}

void render_backend_details(const SettingsRow* row, tk::Rect area, tk::Buffer& buffer, const Theme& theme) {
  const tk::Style muted = theme.to_style(ThemeToken::muted);
  const tk::Style body = theme.to_style(ThemeToken::body);
  std::vector<tk::Line> lines;
  if (!row) {
    lines.push_back(line_of({{"No decision backends configured. Use New to add one.", muted}}));
  } else {
    const std::string_view path = row->path;
    const std::string name(path.starts_with(kBackendPrefix) ? path.substr(kBackendPrefix.size()) : std::string_view(row->label));
    std::vector<std::string> parts;
    std::string_view rest = row->value;
    while (true) {
      const auto at = rest.find(", ");
      parts.emplace_back(rest.substr(0, at));
      if (at == std::string_view::npos) break;
      rest.remove_prefix(at + 2);
    }
    if (parts.size() != 3 && parts.size() != 4) parts = {"typesafe", row->value, "jev-latest"};
    lines.push_back(line_of({{tui_text::sanitize(row->label), decision_selected_style(theme)}}));
    lines.push_back(line_of({{"Decision backend instance", muted}}));
    if (row->label.starts_with(kActiveMarker)) lines.push_back(line_of({{"Active Backend \u2014 serves decision_agent.", muted}}));
    lines.emplace_back();
    lines.push_back(line_of({{"Type: ", muted}, {parts[0], body}}));
    lines.push_back(line_of({{"Key: ", muted}, {parts[1], body}}));
    lines.push_back(line_of({{"Model: ", muted}, {tui_text::sanitize(parts[2]), body}}));
    if (parts[0] == "systemone")
      lines.push_back(line_of({{"Base URL: ", muted}, {parts.size() == 4 ? tui_text::sanitize(parts[3]) : "<unset>", body}}));
    lines.push_back(line_of({{"Config key: ", muted}, {std::string(kBackendPrefix) + tui_text::sanitize(name), body}}));
    lines.emplace_back();
    lines.push_back(line_of({{"Enter opens instance settings; D sets the Active Backend; X deletes the instance.", body}}));
  }
  render_detail_lines(std::move(lines), "Backend Details", area, buffer, theme);
}

}  // namespace

void render_decisions_pane(const ConfiguratorState& state, tk::Rect area, tk::Buffer& buffer, const Theme& theme,
                           std::optional<tk::Position>& cursor) {
  const auto columns = render_pane_frame(
      "Decisions", {{{"Enter", "Space"}, "Change"}, {{"N"}, "New"}, {{"X"}, "Delete"}, {{"D"}, "Set Active"}},
      state.pane_focus, false, kDecisionListWidth, kDecisionDetailMinWidth, area, buffer, theme);
  if (!columns) return;
  const auto [list, detail] = *columns;
  const std::vector<SettingsGroup> groups = decision_backend_groups(state.draft.authored, state.decisions_cursor);
  if (list.width > 0) render_settings_list(groups, "Decision Backends", list, buffer, theme);
  if (detail.width > 0) {
    if (state.decision_form) {
      render_decision_form(*state.decision_form, detail, buffer, theme, cursor);
    } else {
      const SettingsRow* row = nullptr;
      if (!groups.empty() && !groups.front().rows.empty())
        row = &groups.front().rows[std::min(state.decisions_cursor, groups.front().rows.size() - 1)];
      render_backend_details(row, detail, buffer, theme);
    }
  }
  const tk::Style muted = theme.to_style(ThemeToken::muted);
  const tk::Style body = theme.to_style(ThemeToken::body);
  if (state.decision_picker) {
    cursor.reset();
    const auto& picker = *state.decision_picker;
    const std::vector<std::size_t> matches = preset_picker_matches(picker.query);
    std::vector<tk::Line> lines = {line_of({{"Search: ", muted}, {tui_text::sanitize(picker.query), body}}), tk::Line{}};
    const std::size_t offset = preset_picker_offset(matches.size(), picker.selected);
    for (std::size_t i = offset; i < std::min(matches.size(), offset + kPickerWindow); ++i) {
      const bool on = i == picker.selected;
      lines.push_back(line_of({{std::string(on ? "> " : "  ") + decision_presets()[matches[i]].label,
                                on ? decision_selected_style(theme) : body}}));
    }
    if (matches.empty()) lines.push_back(line_of({{"No matching decision backends", muted}}));
    const tk::Rect rect = tui::centered_dialog_area(area, 48, static_cast<std::uint16_t>(lines.size()), 60, 72);
    render_modal("New Decision Backend", std::move(lines), rect, buffer, theme);
  }
  if (state.decision_name_input) {
    cursor.reset();
    std::vector<tk::Line> lines = {line_of({{"Name the new decision backend", body}}), tk::Line{},
                                   line_of({{"Name: ", muted}}), tk::Line{},
                                   line_of({{"Type and defaults come from the provider picker; the name is editable.", muted}}),
                                   tk::Line{},
                                   line_of({{"Enter", theme.to_style(ThemeToken::accent)}, {" OK  ", body},
                                            {"Esc", theme.to_style(ThemeToken::accent)}, {" Cancel", body}})};
    const tk::Rect rect = modal_area(area, 54, lines.size());
    const tk::Rect inner = render_modal("New Decision Backend", std::move(lines), rect, buffer, theme);
    if (inner.height > 2 && inner.width > 7)
      draw_input(state.decision_name_input->input, static_cast<std::uint16_t>(inner.x + 6),
                 static_cast<std::uint16_t>(inner.y + 2), static_cast<std::uint16_t>(inner.width - 6), buffer, theme,
                 cursor);
  }
  if (state.decision_delete) {
    cursor.reset();
    const auto& d = *state.decision_delete;
    const tk::Style selected = decision_selected_style(theme);
    std::vector<tk::Line> lines = {line_of({{"Delete decision backend `" + tui_text::sanitize(d.name) + "`?", {}}}),
                                   tk::Line{},
                                   line_of({{"[Delete]", d.delete_focused ? selected : body},
                                            {"  ", {}},
                                            {"[Cancel]", d.delete_focused ? body : selected}})};
    const tk::Rect rect = tui::centered_dialog_area(area, 48, 3, 60, 72);
    render_modal("Delete Decision Backend", std::move(lines), rect, buffer, theme);
  }
}

}  // namespace ow::cli::configurator
