#include "cli/configurator/models_pane.hpp"

#include <algorithm>

#include "base/text_space.hpp"
#include "cli/configurator/probe.hpp"
#include "cli/configurator/text_helpers.hpp"
#include "cli/configurator/tier_picker.hpp"
#include "cli/configurator/window.hpp"
#include "cli/tui/popup_chrome/scroll.hpp"
#include "config/loader/effective/rewrite.hpp"
#include "tui_kit/widgets/block.hpp"

namespace ow::cli::configurator {
namespace {

namespace tk = ::ow::tui;
using tk::KeyCodeKind;
using tui_theme::Theme;
using tui_theme::ThemeToken;


std::vector<ModelEntry> entries_of(const ConfiguratorState& state) {
  return model_list_entries(state.draft.authored, state.draft.validation);
}

bool plain_model_key(const tk::KeyEvent& key, KeyCodeKind kind) {
  return key.code.kind() == kind && (key.modifiers & ~tk::KeyModifiers::kShift) == 0;
}

bool model_id_printable(char32_t c) { return c > 31 && !(c >= 127 && c <= 159); }

// Selection follows a model by name across an edit that reorders the list.
void select_model_named(ConfiguratorState& state, std::string_view name) {
  const std::vector<ModelEntry> entries = entries_of(state);
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (entries[i].name == name) state.models.selection = i;
}

void model_edited(ConfiguratorState& state) {
  state.draft.mark_edited();
  state.save_note.reset();
}

void close_model_dialog(ConfiguratorState& state) {
  state.models.dialog.reset();
  state.models.option_picker.reset();
  state.models.delete_confirmation.reset();
}

// Picker stage ---------------------------------------------------------------------------------

bool choose_model_id(ConfiguratorState& state) {
  ModelDialog& dialog = *state.models.dialog;
  const auto provider = selected_dialog_provider(dialog);
  if (!provider) return false;
  std::string id;
  if (dialog.model_cursor == 0) {
    id = std::string(base::trim_ascii(dialog.fresh_id.text(), base::kLineSpace));
  } else {
    const auto probed = probed_model_ids(state, *provider);
    if (dialog.model_cursor - 1 < probed.size()) id = probed[dialog.model_cursor - 1];
  }
  if (id.empty()) {
    set_status_message(state, "Enter or choose a model id first.", StatusKind::warning);
    return true;
  }
  dialog.form = new_author_form(state.draft.authored, *provider, id);
  dialog.models_focus = true;
  return true;
}

bool picker_stage_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  ModelDialog& dialog = *state.models.dialog;
  const auto providers = filtered_dialog_providers(dialog);
  const bool typing = dialog.models_focus && dialog.model_cursor == 0;
  if (key_matches_default(key, "configurator-form-save")) return choose_model_id(state);
  switch (key.code.kind()) {
    case KeyCodeKind::Esc: return cancel_model_dialog(state);
    case KeyCodeKind::Tab:
    case KeyCodeKind::BackTab: dialog.models_focus = !dialog.models_focus; return true;
    case KeyCodeKind::Down:
      if (!dialog.models_focus) {
        if (!providers.empty()) dialog.provider_cursor = std::min(dialog.provider_cursor + 1, providers.size() - 1);
      } else if (const auto provider = selected_dialog_provider(dialog)) {
        dialog.model_cursor = std::min(dialog.model_cursor + 1, probed_model_ids(state, *provider).size());
      }
      return true;
    case KeyCodeKind::Up: {
      std::size_t& cursor = dialog.models_focus ? dialog.model_cursor : dialog.provider_cursor;
      if (cursor > 0) --cursor;
      return true;
    }
    case KeyCodeKind::Enter:
      if (dialog.models_focus) return choose_model_id(state);
      if (selected_dialog_provider(dialog)) {
        dialog.models_focus = true;
        dialog.model_cursor = 0;
      }
      return true;
    case KeyCodeKind::Backspace:
      if (typing) return dialog.fresh_id.handle_key(key);
      if (!dialog.models_focus) {
        drop_last_char(dialog.filter);
        dialog.provider_cursor = 0;
      }
      return true;
    case KeyCodeKind::Char:
      if ((key.modifiers & (tk::KeyModifiers::kCtrl | tk::KeyModifiers::kAlt)) != 0) return true;
      if (!model_id_printable(key.code.character())) return true;
      if (typing) return dialog.fresh_id.handle_key(key);
      if (!dialog.models_focus) {
        append_utf8(dialog.filter, key.code.character());
        dialog.provider_cursor = 0;
      }
      return true;
    default:
      if (typing) dialog.fresh_id.handle_key(key);
      return true;
  }
}

// Form stage -----------------------------------------------------------------------------------

void open_field_picker(ConfiguratorState& state) {
  AuthorForm& form = *state.models.dialog->form;
  const CursorTarget target = form_cursor_target(form);
  const FormField* field = find_field(form, target.field);
  if (!field || field->state != FieldState::choice) return;
  auto choices = field_choices(form, state.draft.validation, target.field);
  if (!choices) return;
  OptionPicker picker{std::move(choices->title), target.field, std::move(choices->options), 0};
  const std::string current = form_field_value(*field);
  for (std::size_t i = 0; i < picker.options.size(); ++i)
    if (picker.options[i].value == current) {
      picker.cursor = i;
      break;
    }
  state.models.option_picker = std::move(picker);
}

bool form_stage_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  AuthorForm& form = *state.models.dialog->form;
  if (key_matches_default(key, "configurator-form-save")) return save_model_form(state), true;
  const CursorTarget target = form_cursor_target(form);
  switch (key.code.kind()) {
    case KeyCodeKind::Esc: return cancel_model_dialog(state);
    case KeyCodeKind::Down:
    case KeyCodeKind::Tab: form.cursor = std::min(form.cursor + 1, form_last_position(form)); return true;
    case KeyCodeKind::Up:
    case KeyCodeKind::BackTab:
      if (form.cursor > 0) --form.cursor;
      return true;
    case KeyCodeKind::Enter:
      switch (target.target) {
        case FormTarget::save: save_model_form(state); break;
        case FormTarget::revert: revert_model_form(state); break;
        case FormTarget::cancel: cancel_model_dialog(state); break;
        case FormTarget::field: open_field_picker(state); break;
      }
      return true;
    default: break;
  }
  if (target.target != FormTarget::field) return true;
  FormField* field = find_field(form, target.field);
  if (!field || !field->input) return true;
  const bool changed = field->input->handle_key(key);
  if (changed && target.field == FormFieldKind::max_tool_batch_size) form.batch_size_touched = true;
  if (changed && target.field == FormFieldKind::context_window) suggest_tool_batch_size(form);
  return true;
}

bool option_picker_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  OptionPicker& picker = *state.models.option_picker;
  switch (key.code.kind()) {
    case KeyCodeKind::Esc: state.models.option_picker.reset(); return true;
    case KeyCodeKind::Down:
      if (!picker.options.empty()) picker.cursor = std::min(picker.cursor + 1, picker.options.size() - 1);
      return true;
    case KeyCodeKind::Up:
      if (picker.cursor > 0) --picker.cursor;
      return true;
    case KeyCodeKind::Enter: {
      const OptionPicker chosen = std::move(picker);
      state.models.option_picker.reset();
      if (chosen.cursor < chosen.options.size() && state.models.dialog && state.models.dialog->form)
        apply_field_choice(*state.models.dialog->form, chosen.kind, chosen.options[chosen.cursor].value);
      return true;
    }
    default: return true;
  }
}

bool delete_confirmation_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  ModelDeleteConfirmation& confirmation = *state.models.delete_confirmation;
  switch (key.code.kind()) {
    case KeyCodeKind::Esc: state.models.delete_confirmation.reset(); return true;
    case KeyCodeKind::Up:
    case KeyCodeKind::Down:
    case KeyCodeKind::Left:
    case KeyCodeKind::Right:
    case KeyCodeKind::Tab:
    case KeyCodeKind::BackTab: confirmation.delete_focused = !confirmation.delete_focused; return true;
    case KeyCodeKind::Enter: {
      const ModelDeleteConfirmation chosen = confirmation;
      state.models.delete_confirmation.reset();
      if (chosen.delete_focused) confirm_delete_model(state, chosen.name);
      return true;
    }
    default: return true;
  }
}

}  // namespace

std::vector<std::string> filtered_dialog_providers(const ModelDialog& dialog) {
  const std::string filter = lower(dialog.filter);
  std::vector<std::string> out;
  for (const std::string& name : dialog.providers)
    if (lower(name).find(filter) != std::string::npos) out.push_back(name);
  return out;
}

std::optional<std::string> selected_dialog_provider(const ModelDialog& dialog) {
  const auto providers = filtered_dialog_providers(dialog);
  if (dialog.provider_cursor >= providers.size()) return std::nullopt;
  return providers[dialog.provider_cursor];
}

std::vector<ModelProviderGroup> model_groups_of(const std::vector<ModelEntry>& entries, std::optional<std::size_t> selected) {
  std::vector<ModelProviderGroup> groups;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ModelEntry& e = entries[i];
    auto group = std::find_if(groups.begin(), groups.end(), [&](const ModelProviderGroup& g) { return g.provider == e.provider; });
    if (group == groups.end()) group = groups.insert(groups.end(), ModelProviderGroup{e.provider, {}});
    const std::string marker = e.catalog && e.authored ? " [+]" : !e.catalog ? " [C]" : "";
    group->rows.push_back(ModelRow{e.name + marker, i, selected == i});
  }
  // Disabled models come after the enabled ones of their group.
  for (ModelProviderGroup& group : groups)
    std::stable_partition(group.rows.begin(), group.rows.end(), [&](const ModelRow& r) { return entries[r.entry].enabled; });
  return groups;
}

std::vector<std::size_t> model_rows(const std::vector<ModelProviderGroup>& groups) {
  std::vector<std::size_t> out;
  for (const ModelProviderGroup& group : groups)
    for (const ModelRow& row : group.rows) out.push_back(row.entry);
  return out;
}

std::optional<std::size_t> resolve_model_selection(const ConfiguratorState& state, const std::vector<ModelEntry>& entries) {
  const std::vector<std::size_t> rows = model_rows(model_groups_of(entries, std::nullopt));
  if (rows.empty()) return std::nullopt;
  if (std::find(rows.begin(), rows.end(), state.models.selection) != rows.end()) return state.models.selection;
  return rows.back();
}

std::optional<ModelEntry> selected_model(const ConfiguratorState& state) {
  std::vector<ModelEntry> entries = entries_of(state);
  const auto index = resolve_model_selection(state, entries);
  if (!index) return std::nullopt;
  return std::move(entries[*index]);
}

bool is_model_related_key(std::string_view path) {
  return path.starts_with("models") || path.starts_with("defaults.") || path.find("model") != std::string_view::npos;
}

std::vector<std::string> probed_model_ids(const ConfiguratorState& state, std::string_view provider) {
  const auto it = state.workers->probe_statuses.find(std::string(provider));
  if (it == state.workers->probe_statuses.end() || it->second.kind != ProbeStatus::Kind::succeeded) return {};
  return it->second.models;
}

bool any_provider_accepts_custom_models(const config::AuthoredConfig& layer) {
  for (const auto& [name, provider] : layer.providers)
    if (provider.is_enabled() && provider.protocol != config::ProviderProtocol::Test && !provider.test) return true;
  return false;
}

bool open_add_model_dialog(ConfiguratorState& state) {
  if (state.selected_pane() != PaneKind::models || state.models.dialog) return false;
  // The picker lists what each provider answers; providers probed before keep their answer.
  probe_all_providers(state);
  ModelDialog dialog;
  for (const auto& [name, provider] : state.draft.authored.providers) dialog.providers.push_back(name);
  dialog.fresh_id = SingleLineInput();
  state.models.dialog = std::move(dialog);
  return true;
}

bool open_edit_model_dialog(ConfiguratorState& state) {
  if (state.selected_pane() != PaneKind::models || state.models.dialog || has_open_overlay(state)) return false;
  const auto entry = selected_model(state);
  if (!entry) return false;
  if (entry->dynamic) {
    set_status_message(state, "Dynamically discovered models cannot be model_edited.", StatusKind::warning);
    return true;
  }
  ModelDialog dialog;
  dialog.models_focus = true;
  dialog.form = edit_author_form(state.draft.authored, state.draft.validation, *entry);
  state.models.dialog = std::move(dialog);
  return true;
}

bool save_model_form(ConfiguratorState& state) {
  if (!state.models.dialog || !state.models.dialog->form) return false;
  const AuthorForm& form = *state.models.dialog->form;
  auto model = read_model_form(form);
  if (!model) {
    set_status_message(state, model.error(), StatusKind::error);
    return false;
  }
  config::AuthoredConfig& layer = state.draft.authored;
  // The reasoning the developer left as it is keeps its authored fragment as written.
  const std::string before = form.previous_name.value_or(model->name);
  std::optional<config::AuthoredReasoningFragment> kept;
  if (const auto it = state.draft.validation.config.models.find(before); it != state.draft.validation.config.models.end() &&
                                                                          it->second.reasoning.value_or(config::ModelReasoningCapability{}) == model->reasoning)
    if (const auto entry = layer.models.find(before); entry != layer.models.end()) kept = entry->second.reasoning;
  if (form.previous_name && model->name != *form.previous_name) {
    if (layer.models.contains(*form.previous_name)) {
      config::AuthoredConfig copy = layer;
      if (auto renamed = config::rewrite_authored_model_name(copy, *form.previous_name, model->name); !renamed) {
        set_status_message(state, renamed.error().display(), StatusKind::error);
        return false;
      }
      layer = std::move(copy);
    } else if (catalog_model_for_name(*form.previous_name)) {
      set_model_enabled(layer, state.draft.validation, *form.previous_name, false);
    }
  }
  store_model_override(layer, *model, catalog_base_for(layer, model->provider, model->name), std::move(kept));
  close_model_dialog(state);
  model_edited(state);
  select_model_named(state, model->name);
  set_status_message(state, "Saved custom model.", StatusKind::success);
  return true;
}

bool revert_model_form(ConfiguratorState& state) {
  if (!state.models.dialog || !state.models.dialog->form) return false;
  const std::optional<std::string> previous = state.models.dialog->form->previous_name;
  close_model_dialog(state);
  if (!previous) {
    set_status_message(state, "Model has no catalog override to revert.", StatusKind::info);
    return true;
  }
  state.draft.authored.models.erase(*previous);
  model_edited(state);
  select_model_named(state, *previous);
  set_status_message(state, "Reverted model to catalog.", StatusKind::success);
  return true;
}

bool cancel_model_dialog(ConfiguratorState& state) {
  if (!state.models.dialog) return false;
  close_model_dialog(state);
  set_status_message(state, "Cancelled add model.", StatusKind::info);
  return true;
}

bool toggle_selected_model(ConfiguratorState& state) {
  const auto entry = selected_model(state);
  if (!entry) return false;
  if (entry->dynamic) {
    set_status_message(state, "Dynamically discovered models cannot be toggled.", StatusKind::warning);
    return true;
  }
  std::vector<PruneEntry> offer;
  if (entry->enabled) offer = prune_entries_for_model(state.draft.authored, state.draft.validation, entry->name);
  set_model_enabled(state.draft.authored, state.draft.validation, entry->name, !entry->enabled);
  model_edited(state);
  select_model_named(state, entry->name);
  open_prune_dialog(state, std::move(offer));
  return true;
}

bool open_delete_model_confirmation(ConfiguratorState& state) {
  if (state.selected_pane() != PaneKind::models || state.models.dialog || has_open_overlay(state)) return false;
  const auto entry = selected_model(state);
  if (!entry || entry->catalog) return false;
  state.save_note.reset();
  state.models.delete_confirmation = ModelDeleteConfirmation{entry->name, false};
  return true;
}

void confirm_delete_model(ConfiguratorState& state, const std::string& name) {
  std::vector<PruneEntry> offer = prune_entries_for_model(state.draft.authored, state.draft.validation, name);
  if (delete_model(state.draft.authored, state.draft.validation, name)) {
    model_edited(state);
    set_status_message(state, "Deleted model " + name + ".", StatusKind::success);
  }
  open_prune_dialog(state, std::move(offer));
}

bool models_dialog_open(const ConfiguratorState& state) {
  return state.models.dialog || state.models.overlay_open();
}

bool handle_models_dialog_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  if (state.selected_pane() != PaneKind::models) return false;
  if (state.models.delete_confirmation) return delete_confirmation_key(state, key);
  if (state.models.option_picker) return option_picker_key(state, key);
  if (!state.models.dialog) return false;
  return state.models.dialog->form ? form_stage_key(state, key) : picker_stage_key(state, key);
}

bool handle_models_list_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  if (state.selected_pane() != PaneKind::models || models_dialog_open(state)) return false;
  const std::vector<ModelEntry> entries = entries_of(state);
  const std::vector<std::size_t> rows = model_rows(model_groups_of(entries, std::nullopt));
  const auto at = std::find(rows.begin(), rows.end(), state.models.selection);
  if (plain_model_key(key, KeyCodeKind::Down)) {
    if (rows.empty()) return true;
    if (at == rows.end()) state.models.selection = rows[std::min<std::size_t>(1, rows.size() - 1)];
    else if (at + 1 != rows.end()) state.models.selection = *(at + 1);
    return true;
  }
  if (plain_model_key(key, KeyCodeKind::Up)) {
    if (rows.empty()) return true;
    if (at == rows.end()) state.models.selection = rows.front();
    else if (at != rows.begin()) state.models.selection = *(at - 1);
    return true;
  }
  if (key_matches_default(key, "configurator-model-default")) {
    if (const auto entry = selected_model(state)) open_default_tier_dialog(state, entry->name, entry->enabled);
    return true;
  }
  if (key_matches_default(key, "configurator-model-toggle")) return toggle_selected_model(state), true;
  if (key_matches_default(key, "configurator-model-edit")) return open_edit_model_dialog(state), true;
  if (key_matches_default(key, "configurator-model-add-custom")) return open_add_model_dialog(state), true;
  if (key_matches_default(key, "configurator-model-delete")) return open_delete_model_confirmation(state), true;
  return false;
}

bool models_text_input(ConfiguratorState& state, std::string_view text) {
  if (state.selected_pane() != PaneKind::models || !state.models.dialog || state.models.overlay_open()) return false;
  ModelDialog& dialog = *state.models.dialog;
  const std::string clean = drop_control_characters(text);
  if (dialog.form) {
    AuthorForm& form = *dialog.form;
    const CursorTarget target = form_cursor_target(form);
    FormField* field = target.target == FormTarget::field ? find_field(form, target.field) : nullptr;
    if (!field || !field->input || !field->input->insert_text(clean)) return false;
    if (target.field == FormFieldKind::max_tool_batch_size) form.batch_size_touched = true;
    if (target.field == FormFieldKind::context_window) suggest_tool_batch_size(form);
    return true;
  }
  if (dialog.models_focus) return dialog.model_cursor == 0 && dialog.fresh_id.insert_text(clean);
  dialog.filter += clean;
  dialog.provider_cursor = 0;
  return true;
}

bool models_row_press(ConfiguratorState& state, tk::Rect pane, std::uint16_t column, std::uint16_t row) {
  if (state.selected_pane() != PaneKind::models || models_dialog_open(state) || pane.width < 2 || pane.height < 2)
    return false;
  const tk::Rect inner = tk::Block::inner(pane);
  const std::uint16_t width = inner.width >= kModelListWidth + 40 ? kModelListWidth
                              : inner.width > 40                  ? static_cast<std::uint16_t>(inner.width - 40)
                                                                  : 0;
  if (width < 3 || inner.height < 3) return false;
  const tk::Rect rows{static_cast<std::uint16_t>(inner.x + 1), static_cast<std::uint16_t>(inner.y + 1),
                      static_cast<std::uint16_t>(width - 2), static_cast<std::uint16_t>(inner.height - 2)};
  if (!rows.contains(tk::Position{column, row})) return false;
  // The list's lines as it draws them: a blank between groups, the provider, its rows.
  const std::vector<ModelEntry> entries = entries_of(state);
  const auto selected = resolve_model_selection(state, entries);
  std::vector<std::optional<std::size_t>> lines;
  std::optional<std::size_t> selected_line;
  const auto groups = model_groups_of(entries, selected);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (g > 0) lines.emplace_back();
    lines.emplace_back();
    for (const ModelRow& r : groups[g].rows) {
      if (r.selected) selected_line = lines.size();
      lines.emplace_back(r.entry);
    }
  }
  const std::size_t line = tui::scroll_offset_for_selection(selected_line, inner.height) + (row - rows.y);
  if (line >= lines.size() || !lines[line]) return false;
  state.models.selection = *lines[line];
  return true;
}

}  // namespace ow::cli::configurator
