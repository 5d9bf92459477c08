#include "cli/configurator/model_groups_pane.hpp"

#include <algorithm>

#include "base/text_space.hpp"
#include "cli/configurator/model_form.hpp"
#include "cli/configurator/settings_pane.hpp"
#include "cli/configurator/text_helpers.hpp"
#include "cli/configurator/tier_picker.hpp"
#include "cli/configurator/window.hpp"
#include "cli/tui/command_help/key_vocabulary.hpp"
#include "cli/tui/popup_chrome/popup_chrome.hpp"
#include "cli/tui/popup_chrome/scroll.hpp"
#include "cli/tui/popups/dialog.hpp"
#include "config/tui_keyboard.hpp"
#include "core/options/model_selection.hpp"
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

constexpr std::string_view kMembersPath = "modelgroups.members";
constexpr std::string_view kEmptyHint = "Press N to add a model group.";

tk::Style group_selected_style(const Theme& theme) { return with(theme.to_style(ThemeToken::selected), tk::Modifier::kBold); }

std::string group_key_label(std::string_view command, std::string_view fallback) {
  static const config::TuiKeyboardConfig keyboard{};
  return tui::command_help::first_key_label_for_command(command, keyboard, fallback);
}

std::string default_with_effort(const config::TierDefault& tier) {
  if (!tier.model) return {};
  if (!tier.effort) return *tier.model;
  return *tier.model + "(" + std::string(tier.effort->as_str()) + ")";
}

std::optional<std::string> present(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

const config::ModelGroupValue* authored_group(const config::AuthoredConfig& layer, std::string_view name) {
  for (const auto& [key, value] : layer.modelgroups)
    if (key.as_str() == name) return &value;
  return nullptr;
}

std::vector<std::string> members_of(const config::ModelGroupValue& value) {
  std::vector<std::string> out;
  for (std::string_view member : value.members()) out.emplace_back(member);
  return out;
}

std::optional<std::string> member_error(std::string_view member) {
  if (const auto reference = config::parse_group_reference(member)) {
    if (auto name = core::ModelGroupName::make(*reference); !name)
      return "invalid group reference: " + name.error().display();
    return std::nullopt;
  }
  return config::validate_leaf_selector(member);
}

void after_group_edit(ConfiguratorState& state) {
  state.draft.mark_edited();
  state.save_note.reset();
}

void close_group_effort_picker(ConfiguratorState& state) {
  if (state.effort_picker && state.effort_picker->group) state.effort_picker.reset();
}

void discard_editor(ConfiguratorState& state) {
  state.model_group_members_editor.reset();
  close_group_effort_picker(state);
  state.model_groups_editor_focus = false;
}

void select_group_named(ConfiguratorState& state, std::string_view name) {
  const auto entries = model_group_entries(state);
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (entries[i].name == name) state.model_groups_selection = i;
}

bool is_plain_key(const tk::KeyEvent& key, KeyCodeKind kind) {
  return key.code.kind() == kind && (key.modifiers & ~tk::KeyModifiers::kShift) == 0;
}

// Enter on the inline editor: a model with reasoning levels goes through the effort step.
bool confirm_inline(ConfiguratorState& state, ListEditSession& editor, const std::string& group) {
  std::optional<std::string> value;
  if (editor.entry_picker) value = list_picker_choice(*editor.entry_picker);
  if (editor.entry_input) value = std::string(base::trim_ascii(editor.entry_input->text(), base::kLineSpace));
  if (value && !value->empty() && !config::parse_group_reference(*value)) {
    if (auto choices = effort_choices(state.draft.validation, *value)) {
      members_editor_close_inline(editor);
      state.effort_picker = EffortPicker{std::move(*choices), *value, ModelTier::full, group, 0};
      return true;
    }
  }
  return members_editor_confirm_inline(editor);
}

bool members_editor_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  ListEditSession& editor = *state.model_group_members_editor;
  const std::string group = editor.label;
  if (editor.entry_input || editor.entry_picker) {
    if (key.code.kind() == KeyCodeKind::Esc) return members_editor_close_inline(editor);
    if (key.code.kind() == KeyCodeKind::Enter) return confirm_inline(state, editor, group);
    list_entry_editor_key(editor, key);
    return true;
  }
  const ListFocus focus = list_focus_class(editor);
  if (key_matches_default(key, "configurator-model-group-member-delete")) {
    if (focus.focus == ListEditorFocus::entry) {
      editor.has_selection = true;
      editor.selected_index = focus.entry;
      list_delete_selected(editor);
    }
    return true;
  }
  if (key_matches_default(key, "configurator-form-save")) return save_model_group_members(state);
  if (key_matches_default(key, "configurator-model-group-move-up")) {
    list_move_selected_up(editor);
    return true;
  }
  if (key_matches_default(key, "configurator-model-group-move-down")) {
    list_move_selected_down(editor);
    return true;
  }
  switch (key.code.kind()) {
    case KeyCodeKind::Esc: return rollback_model_group_members(state);
    case KeyCodeKind::Up: members_editor_previous_row(editor); return true;
    case KeyCodeKind::Down: members_editor_next_row(editor); return true;
    case KeyCodeKind::Left:
    case KeyCodeKind::Right: return true;
    case KeyCodeKind::Enter:
      switch (focus.focus) {
        case ListEditorFocus::add:
          members_editor_open_inline(editor, model_group_member_choices(state, group));
          return true;
        case ListEditorFocus::move_up: list_move_selected_up(editor); return true;
        case ListEditorFocus::move_down: list_move_selected_down(editor); return true;
        case ListEditorFocus::keep: return save_model_group_members(state);
        case ListEditorFocus::rollback: return rollback_model_group_members(state);
        case ListEditorFocus::entry:
        case ListEditorFocus::remove: return true;
      }
      return true;
    default: return false;
  }
}

bool new_group_input_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  if (key.code.kind() == KeyCodeKind::Esc) {
    state.new_model_group_input.reset();
    return true;
  }
  if (key.code.kind() == KeyCodeKind::Enter) {
    const std::string typed = state.new_model_group_input->text();
    state.new_model_group_input.reset();
    create_model_group(state, typed);
    return true;
  }
  state.new_model_group_input->handle_key(key);
  return true;
}

std::vector<tk::Line> list_lines(const std::vector<ModelGroupListEntry>& entries, std::size_t selected, bool dimmed,
                                 std::size_t cut, const Theme& theme, std::size_t& selected_line) {
  const tk::Style header = with(theme.to_style(ThemeToken::body), tk::Modifier::kBold);
  std::vector<tk::Line> lines;
  bool builtin_header = false;
  bool authored_header = false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ModelGroupListEntry& entry = entries[i];
    const bool authored = entry.origin == ModelGroupOrigin::authored;
    bool& seen = authored ? authored_header : builtin_header;
    if (!seen) {
      if (!lines.empty()) lines.emplace_back();
      lines.push_back(line_of({{authored ? "Authored" : "Built-in", header}}));
      seen = true;
    }
    const std::string name = tui_text::sanitize(entry.name);
    if (i == selected) {
      tk::Style style = group_selected_style(theme);
      if (dimmed) style.add_modifier.insert(tk::Modifier::kDim);
      selected_line = lines.size();
      lines.push_back(line_of({{first_chars("> " + name, cut), style}}));
    } else {
      const tk::Style style = theme.to_style(entry.origin == ModelGroupOrigin::builtin ? ThemeToken::muted : ThemeToken::body);
      lines.push_back(line_of({{first_chars("  " + name, cut), style}}));
    }
  }
  return lines;
}

}  // namespace

config::AuthoredModelGroups builtin_groups_of(const ConfiguratorDraft& draft) {
  const auto& v = draft.validation;
  return config::builtin_model_groups(present(default_with_effort(v.full)), present(default_with_effort(v.mini)),
                                      present(default_with_effort(v.nano)));
}

std::vector<ModelGroupListEntry> model_group_entries(const ConfiguratorState& state) {
  const config::AuthoredModelGroups builtin = builtin_groups_of(state.draft);
  const config::AuthoredModelGroups& authored = state.draft.authored.modelgroups;
  std::vector<ModelGroupListEntry> shipped;
  std::vector<ModelGroupListEntry> own;
  for (const auto& [name, value] : builtin)
    shipped.push_back({name.as_str(), authored.contains(name) ? ModelGroupOrigin::overridden : ModelGroupOrigin::builtin});
  for (const auto& [name, value] : authored)
    if (!builtin.contains(name)) own.push_back({name.as_str(), ModelGroupOrigin::authored});
  const auto by_name = [](const ModelGroupListEntry& a, const ModelGroupListEntry& b) { return a.name < b.name; };
  std::sort(shipped.begin(), shipped.end(), by_name);
  std::sort(own.begin(), own.end(), by_name);
  shipped.insert(shipped.end(), own.begin(), own.end());
  return shipped;
}

std::optional<std::string> selected_model_group(const ConfiguratorState& state) {
  const auto entries = model_group_entries(state);
  if (entries.empty()) return std::nullopt;
  const std::string& name = entries[std::min(state.model_groups_selection, entries.size() - 1)].name;
  if (!core::ModelGroupName::make(name)) return std::nullopt;
  return name;
}

std::optional<std::vector<std::string>> model_group_members(const ConfiguratorState& state, std::string_view name) {
  if (const auto* value = authored_group(state.draft.authored, name)) return members_of(*value);
  const config::AuthoredModelGroups builtin = builtin_groups_of(state.draft);
  for (const auto& [key, value] : builtin)
    if (key.as_str() == name) return members_of(value);
  return std::nullopt;
}

bool move_model_group_selection(ConfiguratorState& state, int step) {
  const std::size_t count = model_group_entries(state).size();
  if (count == 0) return false;
  const std::size_t before = std::min(state.model_groups_selection, count - 1);
  const long long next = std::clamp<long long>(static_cast<long long>(before) + step, 0, static_cast<long long>(count) - 1);
  state.model_groups_selection = static_cast<std::size_t>(next);
  if (state.model_groups_selection == before) return false;
  discard_editor(state);
  return true;
}

std::vector<std::pair<std::string, std::string>> model_group_member_choices(const ConfiguratorState& state,
                                                                            std::string_view editing) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, model] : state.draft.validation.config.models) out.emplace_back(name, model.provider);
  std::vector<std::string> names;
  for (const auto& [name, value] : state.draft.authored.modelgroups) names.push_back(name.as_str());
  for (const auto& [name, value] : builtin_groups_of(state.draft))
    if (std::find(names.begin(), names.end(), name.as_str()) == names.end()) names.push_back(name.as_str());
  for (const std::string& name : names) {
    if (name == editing || !core::ModelGroupName::make(name)) continue;
    const auto members = model_group_members(state, name);
    const std::string description = members && !members->empty() ? join_with_commas(*members) : "empty group";
    out.emplace_back("@mg:" + name, description);
  }
  return out;
}

bool open_model_group_members_editor(ConfiguratorState& state) {
  if (state.model_group_members_editor) return false;
  const auto group = selected_model_group(state);
  if (!group) return false;
  auto members = model_group_members(state, *group);
  if (!members) return false;
  ListEditSession editor = new_list_edit_session(std::string(kMembersPath), *group, std::move(*members));
  editor.ordered = true;
  editor.deletable = false;
  editor.allow_repeats = true;
  state.model_group_members_editor = std::move(editor);
  state.model_groups_editor_focus = true;
  return true;
}

bool save_model_group_members(ConfiguratorState& state) {
  if (!state.model_group_members_editor) return false;
  const auto group = selected_model_group(state);
  if (!group) return false;
  const std::vector<std::string>& items = state.model_group_members_editor->entries;
  for (const std::string& item : items) {
    if (const auto error = member_error(item)) {
      set_status_message(state, "Invalid member " + core::debug_quote(item) + ": " + *error, StatusKind::error);
      return true;
    }
  }
  auto name = core::ModelGroupName::make(*group);
  if (!name) return true;
  if (items.empty()) {
    state.draft.authored.modelgroups.erase(*name);
    set_status_message(state, "Removed authored model group " + *group + ".", StatusKind::success);
  } else {
    config::ModelGroupValue value;
    if (items.size() == 1)
      value.v = items.front();
    else
      value.v = items;
    state.draft.authored.modelgroups.insert_or_assign(std::move(*name), std::move(value));
    set_status_message(state, "Updated model group " + *group + ".", StatusKind::success);
  }
  after_group_edit(state);
  discard_editor(state);
  select_group_named(state, *group);
  return true;
}

bool rollback_model_group_members(ConfiguratorState& state) {
  if (!state.model_group_members_editor) return false;
  if (members_editor_close_inline(*state.model_group_members_editor)) return true;
  discard_editor(state);
  set_status_message(state, "Rolled back model group members edit.", StatusKind::info);
  return true;
}

bool delete_model_group(ConfiguratorState& state) {
  if (state.model_group_members_editor) return false;
  const auto group = selected_model_group(state);
  if (!group || !authored_group(state.draft.authored, *group)) return false;
  auto name = core::ModelGroupName::make(*group);
  if (!name) return false;
  state.draft.authored.modelgroups.erase(*name);
  after_group_edit(state);
  const std::size_t count = model_group_entries(state).size();
  state.model_groups_selection = count == 0 ? 0 : std::min(state.model_groups_selection, count - 1);
  discard_editor(state);
  set_status_message(state, "Removed model group " + *group + " (save to persist).", StatusKind::success);
  return true;
}

bool open_new_model_group_input(ConfiguratorState& state) {
  if (state.model_group_members_editor) return false;
  state.new_model_group_input.emplace();
  return true;
}

void create_model_group(ConfiguratorState& state, std::string_view typed) {
  const std::string name(base::trim_ascii(typed, base::kLineSpace));
  if (name.empty()) return set_status_message(state, "Group name must not be empty.", StatusKind::error);
  auto group = core::ModelGroupName::make(name);
  if (!group) return set_status_message(state, "Invalid group name: " + group.error().display(), StatusKind::error);
  if (state.draft.authored.modelgroups.contains(*group))
    return set_status_message(state, "Model group " + name + " already exists.", StatusKind::error);
  if (group->is_reserved() && !config::is_shipped_model_group_name(name))
    return set_status_message(state,
                              "Reserved ostrawind: names are limited to the shipped groups; " + name +
                                  " is not one of them",
                              StatusKind::error);
  // A reference to the full default: as a bare name it would be a leaf naming no model, and the
  // new group would block the save until edited.
  config::ModelGroupValue value;
  value.v = "@mg:" + std::string(config::kTierRootFull);
  state.draft.authored.modelgroups.insert_or_assign(std::move(*group), std::move(value));
  after_group_edit(state);
  select_group_named(state, name);
  discard_editor(state);
  open_model_group_members_editor(state);
  set_status_message(state, "Created model group " + name + ".", StatusKind::success);
}

void render_model_group_tree(const std::vector<std::string>& members, std::size_t indent, const Theme& theme,
                             std::size_t width, std::vector<std::string>& stack, const GroupMembersLookup& lookup,
                             std::vector<tk::Line>& out) {
  const tk::Style body = theme.to_style(ThemeToken::body);
  const tk::Style muted = theme.to_style(ThemeToken::muted);
  const std::string pad(indent, ' ');
  for (const std::string& member : members) {
    const std::string text = tui_text::sanitize(member);
    const auto reference = config::parse_group_reference(member);
    std::optional<std::vector<std::string>> nested;
    if (reference && core::ModelGroupName::make(*reference)) nested = lookup(*reference);
    if (!nested) {
      out.push_back(line_of({{pad + first_chars(text, width > indent ? width - indent : 0), body}}));
      continue;
    }
    const std::string name(*reference);
    const bool cycle = std::find(stack.begin(), stack.end(), name) != stack.end();
    out.push_back(line_of({{pad + first_chars(text, width > 12 ? width - 12 : 0), body},
                           {cycle ? " (cycle)" : " (unrolled)", muted}}));
    if (cycle || stack.size() >= kModelGroupTreeDepth) continue;
    stack.push_back(name);
    render_model_group_tree(*nested, indent + 2, theme, width, stack, lookup, out);
    stack.pop_back();
  }
}

bool model_groups_overlay_open(const ConfiguratorState& state) {
  return state.new_model_group_input || state.model_group_members_editor;
}

bool handle_model_groups_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  if (state.selected_pane() != PaneKind::model_groups) return false;
  if (state.new_model_group_input) return new_group_input_key(state, key);
  if (state.model_group_members_editor) return members_editor_key(state, key);
  if (!state.pane_focus) return false;
  if (key_matches_default(key, "configurator-model-group-new")) return open_new_model_group_input(state);
  if (key_matches_default(key, "configurator-model-group-delete")) {
    delete_model_group(state);
    return true;
  }
  if (key_matches_default(key, "configurator-model-group-edit") || is_plain_key(key, KeyCodeKind::Enter)) {
    open_model_group_members_editor(state);
    return true;
  }
  if (is_plain_key(key, KeyCodeKind::Up)) {
    move_model_group_selection(state, -1);
    return true;
  }
  if (is_plain_key(key, KeyCodeKind::Down)) {
    move_model_group_selection(state, +1);
    return true;
  }
  return false;
}

bool model_groups_text_input(ConfiguratorState& state, std::string_view text) {
  if (state.selected_pane() != PaneKind::model_groups) return false;
  if (state.new_model_group_input) return state.new_model_group_input->insert_text(text);
  if (state.model_group_members_editor) return members_editor_text_input(*state.model_group_members_editor, text);
  return false;
}

void render_model_groups_pane(const ConfiguratorState& state, tk::Rect area, tk::Buffer& buffer, const Theme& theme,
                              std::optional<tk::Position>& cursor) {
  const bool editing = state.model_group_members_editor.has_value();
  const auto entries = model_group_entries(state);
  const std::size_t selected = entries.empty() ? 0 : std::min(state.model_groups_selection, entries.size() - 1);
  std::vector<tui::KeyHint> hints;
  const bool editor_busy = editing && (state.model_group_members_editor->entry_input ||
                                       state.model_group_members_editor->entry_picker || state.effort_picker ||
                                       state.quit_confirmation);
  if (editing && !editor_busy) {
    hints = {{{group_key_label("configurator-model-group-move-up", "Alt+Up")}, "Up"},
             {{group_key_label("configurator-model-group-move-down", "Alt+Down")}, "Down"},
             {{group_key_label("configurator-model-group-member-delete", "D")}, "Del"},
             {{"Enter"}, "Change"},
             {{group_key_label("configurator-form-save", "Ctrl+S")}, "Save"}};
  } else if (!editing && !state.new_model_group_input) {
    hints.push_back({{group_key_label("configurator-model-group-new", "N")}, "New"});
    if (!entries.empty() && entries[selected].origin == ModelGroupOrigin::overridden)
      hints.push_back({{group_key_label("configurator-model-group-delete", "X")}, "Reset to Defaults"});
    if (!entries.empty() && entries[selected].origin == ModelGroupOrigin::authored)
      hints.push_back({{group_key_label("configurator-model-group-delete", "X")}, "Delete"});
    hints.push_back({{group_key_label("configurator-model-group-edit", "E")}, "Edit"});
  }
  const auto columns = render_pane_frame(pane_title(PaneKind::model_groups), hints, state.pane_focus, false,
                                         kModelGroupListWidth, 40, area, buffer, theme);
  if (!columns) return;
  const tk::Style muted = theme.to_style(ThemeToken::muted);
  if (columns->list.width > 0) {
    const tk::Rect list = columns->list;
    std::size_t selected_line = 0;
    std::vector<tk::Line> lines = entries.empty()
                                      ? std::vector<tk::Line>{line_of({{std::string(kEmptyHint), muted}})}
                                      : list_lines(entries, selected, editing, list.width >= 3 ? list.width - 3u : 0u,
                                                   theme, selected_line);
    const std::uint16_t inner_height = list.height >= 2 ? list.height - 2u : 0u;
    const std::uint16_t offset = tui::scroll_offset_for_selection(selected_line, inner_height);
    const std::size_t total = lines.size();
    tk::Paragraph paragraph;
    paragraph.text.lines = std::move(lines);
    paragraph.block = tui::window_titled_block("Groups", theme);
    paragraph.scroll = tk::ScrollOffset{offset, 0};
    paragraph.render(list, buffer);
    tui::render_block_scrollbar(list, total, offset, inner_height, buffer, theme);
  }
  const tk::Rect detail = columns->detail;
  if (detail.width == 0) return;
  if (editing) {
    render_list_editor(*state.model_group_members_editor, detail, buffer, theme, cursor, "Group Members");
    return;
  }
  std::vector<tk::Line> lines;
  const auto group = selected_model_group(state);
  const std::size_t width = detail.width >= 3 ? detail.width - 3u : 0u;
  if (!group) {
    lines.push_back(line_of({{std::string(kEmptyHint), muted}}));
  } else {
    lines.push_back(line_of({{first_chars(tui_text::sanitize(*group), width), group_selected_style(theme)}}));
    lines.emplace_back();
    const auto members = model_group_members(state, *group);
    if (!members || members->empty()) {
      lines.push_back(line_of({{"No members.", muted}}));
    } else {
      std::vector<std::string> stack;
      const GroupMembersLookup lookup = [&state](std::string_view name) { return model_group_members(state, name); };
      render_model_group_tree(*members, 2, theme, width, stack, lookup, lines);
    }
    lines.emplace_back();
    lines.push_back(line_of({{"Press E to edit members.", muted}}));
  }
  render_detail_lines(std::move(lines), "Group Members", detail, buffer, theme);
}

void render_new_model_group_dialog(const ConfiguratorState& state, tk::Rect inner, tk::Buffer& buffer, const Theme& theme,
                                   std::optional<tk::Position>& cursor) {
  if (!state.new_model_group_input) return;
  const tk::Style muted = theme.to_style(ThemeToken::muted);
  std::vector<tk::Line> lines = {line_of({{"Enter a name for the new model group.", theme.to_style(ThemeToken::body)}}),
                                 tk::Line{}, line_of({{"Name: ", muted}})};
  const tk::Rect rect = modal_area(inner, 54, lines.size());
  if (rect.width == 0 || rect.height == 0) return;
  tui::clear_rect(buffer, rect, theme.to_style(ThemeToken::floating_window_background));
  const std::vector<tui::KeyHint> hints = {{{group_key_label("dialog-accept", "Enter")}, "OK"},
                                           {{group_key_label("dialog-close", "Esc")}, "Cancel"}};
  const tk::Rect popup = tui::popup_inner_area(rect);
  tui::titled_block_with_footer("New Model Group", theme, tui::key_hint_line(hints, popup.width, 0, theme)).render(rect, buffer);
  tk::Paragraph paragraph;
  paragraph.text.lines = std::move(lines);
  paragraph.render(popup, buffer);
  if (popup.height > 2 && popup.width > 7)
    draw_input(*state.new_model_group_input, static_cast<std::uint16_t>(popup.x + 6), static_cast<std::uint16_t>(popup.y + 2),
               static_cast<std::uint16_t>(popup.width - 6), buffer, theme, cursor);
}

}  // namespace ow::cli::configurator
