#include "cli/configurator/tier_picker.hpp"

#include <algorithm>

#include "base/text_space.hpp"
#include "cli/configurator/model_entries.hpp"
#include "cli/configurator/model_form.hpp"
#include "cli/configurator/text_helpers.hpp"
#include "cli/configurator/settings_pane.hpp"
#include "cli/configurator/window.hpp"
#include "cli/tui/command_help/key_vocabulary.hpp"
#include "cli/tui/popup_chrome/popup_chrome.hpp"
#include "cli/tui/popup_chrome/scroll.hpp"
#include "cli/tui/popups/dialog.hpp"
#include "config/model_groups.hpp"
#include "config/tui_keyboard.hpp"
#include "core/options/model_selection.hpp"
#include "tui_kit/widgets/paragraph.hpp"
#include "tui_text/sanitize.hpp"

namespace ow::cli::configurator {
namespace {

namespace tk = ::ow::tui;
using tk::KeyCodeKind;
using tui_theme::Theme;
using tui_theme::ThemeToken;

tk::Style dialog_selected_style(const Theme& theme) { return with(theme.to_style(ThemeToken::selected), tk::Modifier::kBold); }

std::string dialog_key_label(std::string_view command, std::string_view fallback) {
  static const config::TuiKeyboardConfig keyboard{};
  return tui::command_help::first_key_label_for_command(command, keyboard, fallback);
}

tk::Line select_cancel_hint(std::uint16_t width, const Theme& theme) {
  const std::vector<tui::KeyHint> hints = {
      {{dialog_key_label("configurator-save", "Enter"), dialog_key_label("configurator-close", "Esc")}, "Select / Cancel"}};
  return tui::key_hint_line(hints, width, 0, theme);
}

std::size_t wrap_index(std::size_t cursor, int delta, std::size_t count) {
  if (count == 0) return 0;
  const auto n = static_cast<long long>(count);
  return static_cast<std::size_t>(((static_cast<long long>(cursor) + delta) % n + n) % n);
}

bool printable_code_point(char32_t c) { return c >= 32 && !(c >= 127 && c <= 159); }

config::ModelClass tier_class(ModelTier tier) {
  switch (tier) {
    case ModelTier::full: return config::ModelClass::full;
    case ModelTier::mini: return config::ModelClass::mini;
    case ModelTier::nano: return config::ModelClass::nano;
  }
  return config::ModelClass::full;
}

std::uint16_t wrapped_line_count(const std::vector<tk::Line>& lines, std::uint16_t width) {
  tk::Paragraph paragraph;
  paragraph.text.lines = lines;
  paragraph.wrap = true;
  return static_cast<std::uint16_t>(std::min<std::size_t>(paragraph.line_count(std::max<std::uint16_t>(width, 1)), 0xFFFF));
}

// The text width `modal_area` gives a dialog that asks for `desired` columns.
std::uint16_t modal_text_width(tk::Rect area, std::size_t desired) {
  const tk::Rect rect = modal_area(area, desired, 0);
  const tk::Rect inner = tui::popup_inner_area(rect);
  return inner.width;
}

void draw_scrollbar(std::optional<tk::Rect> bar, std::size_t total, std::size_t offset, std::size_t visible,
                    tk::Buffer& buffer, const Theme& theme) {
  if (!bar || bar->height == 0) return;
  tui::render_scrollbar(*bar, total, offset, visible, buffer, theme);
}

std::vector<tk::Line> tier_search_lines(const TierSearchView& view, const Theme* theme) {
  const auto style = [&](ThemeToken token) { return theme ? theme->to_style(token) : tk::Style{}; };
  const tk::Style muted = style(ThemeToken::muted);
  const tk::Style body = style(ThemeToken::body);
  std::vector<tk::Line> lines;
  lines.push_back(line_of({{"Default: ", muted}, {view.tier_key, body}}));
  lines.push_back(line_of({{view.subtitle, body}}));
  lines.emplace_back();
  lines.push_back(line_of({{"Search: ", muted}, {tui_text::sanitize(view.search), body}}));
  lines.emplace_back();
  if (view.candidates.empty()) lines.push_back(line_of({{"No matching models", muted}}));
  for (const TierSearchRow& row : view.candidates) {
    tk::Style s = row.selected ? (theme ? dialog_selected_style(*theme) : tk::Style{})
                               : (row.highlight ? with(style(ThemeToken::accent), tk::Modifier::kBold) : body);
    lines.push_back(line_of({{row.selected ? "> " : "  ", s}, {tui_text::sanitize(row.label), s},
                             {"  " + tui_text::sanitize(row.description), muted}}));
  }
  return lines;
}

std::vector<tk::Line> option_picker_lines(const OptionPickerView& view, const Theme* theme) {
  const auto style = [&](ThemeToken token) { return theme ? theme->to_style(token) : tk::Style{}; };
  const tk::Style muted = style(ThemeToken::muted);
  const tk::Style body = style(ThemeToken::body);
  std::vector<tk::Line> lines = {line_of({{"Field: ", muted}, {view.field_label, body}}), tk::Line{}};
  for (const OptionPickerRow& option : view.options) {
    const tk::Style s = option.selected ? (theme ? dialog_selected_style(*theme) : tk::Style{}) : body;
    tk::Line line = line_of({{option.selected ? "> " : "  ", s}, {tui_text::sanitize(option.label), s}});
    if (option.description) line.spans.push_back({"  " + tui_text::sanitize(*option.description), muted});
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<tk::Line> default_tier_lines(const TierPicker& picker, std::uint16_t width, const Theme& theme) {
  const tk::Style body = theme.to_style(ThemeToken::body);
  const tk::Style muted = theme.to_style(ThemeToken::muted);
  std::vector<tk::Line> lines;
  lines.push_back(line_of({{"Set " + tui_text::sanitize(picker.model) + " as default for:", body}}));
  lines.emplace_back();
  for (std::size_t i = 0; i < picker.tiers.size(); ++i) {
    const bool on = i == picker.cursor;
    lines.push_back(line_of({{std::string(on ? "> " : "  ") + std::string(tier_label(picker.tiers[i])),
                              on ? dialog_selected_style(theme) : body}}));
    lines.push_back(line_of({{"    " + std::string(tier_description(picker.tiers[i])), muted}}));
  }
  lines.emplace_back();
  lines.push_back(select_cancel_hint(width, theme));
  return lines;
}

}  // namespace

std::string_view tier_key(ModelTier tier) {
  switch (tier) {
    case ModelTier::full: return "full";
    case ModelTier::mini: return "mini";
    case ModelTier::nano: return "nano";
  }
  return "full";
}

std::string_view tier_label(ModelTier tier) {
  switch (tier) {
    case ModelTier::full: return "Full";
    case ModelTier::mini: return "Mini";
    case ModelTier::nano: return "Nano";
  }
  return "Full";
}

std::string_view tier_description(ModelTier tier) {
  switch (tier) {
    case ModelTier::full: return "Full models are the main conversation model and the primary model that subagents use.";
    case ModelTier::mini: return "Mini models are used for permission classifiers and simpler subagent tasks.";
    case ModelTier::nano:
      return "Nano models are not used by Ostrawind yet. They are intended for very fast tasks in the future.";
  }
  return "";
}

std::string tier_group_name(ModelTier tier) { return "ostrawind:default_model_" + std::string(tier_key(tier)); }

std::optional<std::string> tier_default_selection(const config::AuthoredConfig& layer, ModelTier tier) {
  if (auto selection = tier_default_selection(layer, tier_key(tier)); selection && !base::trim_ascii(*selection, base::kLineSpace).empty())
    return selection;
  const std::optional<std::string>* legacy = tier == ModelTier::full   ? &layer.defaults.full
                                             : tier == ModelTier::mini ? &layer.defaults.mini
                                                                       : &layer.defaults.nano;
  if (*legacy && !base::trim_ascii(**legacy, base::kLineSpace).empty()) return **legacy;
  return std::nullopt;
}

void set_tier_default(config::AuthoredConfig& layer, ModelTier tier, std::optional<std::string> selector) {
  auto name = core::ModelGroupName::make(tier_group_name(tier));
  if (!name) return;
  if (!selector) {
    layer.modelgroups.erase(*name);
    return;
  }
  // Built in place: gcc 12 warns wrongly about a braced temporary of the variant.
  config::ModelGroupValue value;
  value.v = std::move(*selector);
  layer.modelgroups.insert_or_assign(std::move(*name), std::move(value));
}

void set_tier_default_by_index(ConfiguratorState& state, std::size_t index, std::optional<std::string> selector) {
  if (index >= kModelTiers.size()) return;
  set_tier_default(state.draft.authored, kModelTiers[index], std::move(selector));
  state.draft.mark_edited();
}

bool open_default_tier_dialog(ConfiguratorState& state, std::string model, bool enabled) {
  if (!enabled) {
    set_status_message(state, "Enable the model before making it a default.", StatusKind::warning);
    return false;
  }
  state.tier_picker = TierPicker{std::move(model)};
  return true;
}

void move_tier_cursor(ConfiguratorState& state, int delta) {
  if (!state.tier_picker || state.tier_picker->tiers.empty()) return;
  state.tier_picker->cursor = wrap_index(state.tier_picker->cursor, delta, state.tier_picker->tiers.size());
}

void confirm_tier_picker(ConfiguratorState& state) {
  if (!state.tier_picker) return;
  TierPicker picker = std::move(*state.tier_picker);
  state.tier_picker.reset();
  const ModelTier tier = picker.cursor < picker.tiers.size() ? picker.tiers[picker.cursor] : ModelTier::full;
  assign_tier_default(state, tier, std::move(picker.model));
}

void assign_tier_default(ConfiguratorState& state, ModelTier tier, std::string model) {
  auto choices = effort_choices(state.draft.validation, model);
  if (choices) {
    state.effort_picker = EffortPicker{std::move(*choices), std::move(model), tier, std::nullopt, 0};
    return;
  }
  set_tier_default_by_index(state, static_cast<std::size_t>(tier), model);
  state.save_note.reset();
  set_status_message(state, "Selected " + model + " as the " + std::string(tier_key(tier)) + " default.",
                     StatusKind::success);
}

void move_effort_cursor(ConfiguratorState& state, int delta) {
  if (!state.effort_picker || state.effort_picker->choices.empty()) return;
  state.effort_picker->cursor = wrap_index(state.effort_picker->cursor, delta, state.effort_picker->choices.size());
}

void confirm_effort_picker(ConfiguratorState& state) {
  if (!state.effort_picker) return;
  EffortPicker picker = std::move(*state.effort_picker);
  state.effort_picker.reset();
  const std::string choice = picker.cursor < picker.choices.size() ? picker.choices[picker.cursor] : "Default";
  const std::string selector = picker.cursor == 0 || choice == "Default" ? picker.model : picker.model + "(" + choice + ")";
  if (picker.group) {
    if (!state.model_group_members_editor) return;
    ListEditSession& editor = *state.model_group_members_editor;
    editor.entries.push_back(selector);
    editor.has_selection = true;
    editor.selected_index = editor.entries.size() - 1;
    editor.cursor = editor.selected_index;
    set_status_message(state, "Added " + selector + " to model group " + *picker.group + ".", StatusKind::success);
    return;
  }
  set_tier_default_by_index(state, static_cast<std::size_t>(picker.tier), selector);
  state.save_note.reset();
  set_status_message(state, "Selected " + selector + " as the " + std::string(tier_key(picker.tier)) + " default.",
                     StatusKind::success);
}

std::optional<EffortPickerView> effort_picker_view(const ConfiguratorState& state) {
  if (!state.effort_picker) return std::nullopt;
  const EffortPicker& p = *state.effort_picker;
  std::string title = p.group ? "Add " + p.model + " to model group " + *p.group + ". Choose effort:"
                              : "Set " + p.model + " as " + std::string(tier_key(p.tier)) + " default. Choose effort:";
  return EffortPickerView{std::move(title), p.choices, p.cursor};
}

std::vector<TierSearchCandidate> tier_search_candidates(const ConfiguratorDraft& draft) {
  std::vector<TierSearchCandidate> out;
  const auto& models = draft.validation.config.models;
  for (const auto& [name, model_class] : draft.validation.model_classes) {
    const auto it = models.find(name);
    if (it == models.end()) continue;
    out.push_back({name, it->second.provider, std::string(config::as_str(it->second.variant)),
                   draft.authored.models.contains(name)});
  }
  return out;
}

std::optional<ModelTier> first_tier_needing_choice(const ConfiguratorDraft& draft) {
  const std::vector<TierSearchCandidate> candidates = tier_search_candidates(draft);
  for (ModelTier tier : {ModelTier::full, ModelTier::mini}) {
    if (tier_default_selection(draft.authored, tier)) continue;
    std::size_t eligible = 0;
    for (const TierSearchCandidate& candidate : candidates) {
      const auto it = draft.validation.model_classes.find(candidate.name);
      if (it != draft.validation.model_classes.end() && it->second.is_eligible_for(tier_class(tier))) ++eligible;
    }
    if (eligible > 1) return tier;
  }
  return std::nullopt;
}

void open_tier_search_picker(ConfiguratorState& state, ModelTier tier) {
  const config::EffectiveConfig& v = state.draft.validation;
  const config::TierDefault& resolved = tier == ModelTier::full ? v.full : tier == ModelTier::mini ? v.mini : v.nano;
  state.tier_search_picker = TierSearchPicker{{}, tier_search_candidates(state.draft), tier, 0, resolved.model};
}

void tier_search_type_char(TierSearchPicker& picker, char32_t c) {
  if (!printable_code_point(c)) return;
  append_utf8(picker.search, c);
  picker.cursor = 0;
}

void tier_search_backspace(TierSearchPicker& picker) {
  drop_last_char(picker.search);
  picker.cursor = 0;
}

void tier_search_down(TierSearchPicker& picker) {
  const std::size_t visible = tier_search_visible(picker).size();
  picker.cursor = visible == 0 ? 0 : std::min(picker.cursor + 1, visible - 1);
}

void tier_search_set_cursor(TierSearchPicker& picker, std::size_t position) {
  const std::size_t visible = tier_search_visible(picker).size();
  picker.cursor = visible == 0 ? 0 : std::min(position, visible - 1);
}

std::vector<const TierSearchCandidate*> tier_search_visible(const TierSearchPicker& picker) {
  std::vector<const TierSearchCandidate*> out;
  const std::string needle = lower(picker.search);
  for (const TierSearchCandidate& c : picker.candidates)
    if (needle.empty() || lower(c.name).find(needle) != std::string::npos ||
        lower(c.provider).find(needle) != std::string::npos || lower(c.variant).find(needle) != std::string::npos)
      out.push_back(&c);
  return out;
}

std::optional<std::string> tier_search_choice(const TierSearchPicker& picker) {
  const auto visible = tier_search_visible(picker);
  if (picker.cursor >= visible.size()) return std::nullopt;
  return visible[picker.cursor]->name;
}

void refresh_tier_search_candidates(TierSearchPicker& picker, const ConfiguratorDraft& draft) {
  const std::optional<std::string> chosen = tier_search_choice(picker);
  picker.candidates = tier_search_candidates(draft);
  picker.cursor = 0;
  if (!chosen) return;
  const auto visible = tier_search_visible(picker);
  for (std::size_t i = 0; i < visible.size(); ++i)
    if (visible[i]->name == *chosen) picker.cursor = i;
}

TierSearchView tier_search_view(const TierSearchPicker& picker) {
  TierSearchView view;
  view.title = "Select " + std::string(tier_label(picker.tier)) + " Default";
  view.search = picker.search;
  view.tier_key = std::string(tier_key(picker.tier));
  view.subtitle = std::string(tier_description(picker.tier)) + " Saved as modelgroups.\"" + tier_group_name(picker.tier) + "\".";
  const auto visible = tier_search_visible(picker);
  view.total = visible.size();
  view.offset = picker.cursor > kTierSearchPage - 1 ? picker.cursor - (kTierSearchPage - 1) : 0;
  for (std::size_t i = view.offset; i < visible.size() && i < view.offset + kTierSearchPage; ++i) {
    const TierSearchCandidate& c = *visible[i];
    view.candidates.push_back({c.authored ? c.name + " [+]" : c.name, c.provider + " / " + c.variant, i == picker.cursor,
                               picker.current == c.name});
  }
  return view;
}

bool default_tier_dialogs_open(const ConfiguratorState& state) {
  return state.tier_picker || state.effort_picker || state.tier_search_picker;
}

bool handle_effort_picker_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  if (!state.effort_picker) return false;
  switch (key.code.kind()) {
    case KeyCodeKind::Up: move_effort_cursor(state, -1); return true;
    case KeyCodeKind::Down: move_effort_cursor(state, +1); return true;
    case KeyCodeKind::Esc: state.effort_picker.reset(); return true;
    case KeyCodeKind::Enter: confirm_effort_picker(state); return true;
    default: break;
  }
  if (key_matches_default(key, "configurator-form-save")) confirm_effort_picker(state);
  return true;
}

bool handle_tier_picker_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  if (!state.tier_picker) return false;
  switch (key.code.kind()) {
    case KeyCodeKind::Up:
    case KeyCodeKind::Left: move_tier_cursor(state, -1); return true;
    case KeyCodeKind::Down:
    case KeyCodeKind::Right: move_tier_cursor(state, +1); return true;
    case KeyCodeKind::Esc: state.tier_picker.reset(); return true;
    case KeyCodeKind::Enter: confirm_tier_picker(state); return true;
    default: break;
  }
  if (key_matches_default(key, "configurator-form-save")) confirm_tier_picker(state);
  return true;
}

TierSearchKey handle_tier_search_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  if (!state.tier_search_picker) return TierSearchKey::unused;
  TierSearchPicker& picker = *state.tier_search_picker;
  switch (key.code.kind()) {
    case KeyCodeKind::Esc: state.tier_search_picker.reset(); return TierSearchKey::handled;
    case KeyCodeKind::Up:
      if (picker.cursor > 0) --picker.cursor;
      return TierSearchKey::handled;
    case KeyCodeKind::Down: tier_search_down(picker); return TierSearchKey::handled;
    case KeyCodeKind::Backspace: tier_search_backspace(picker); return TierSearchKey::handled;
    case KeyCodeKind::Enter: {
      const std::optional<std::string> choice = tier_search_choice(picker);
      if (!choice) return TierSearchKey::handled;
      const ModelTier tier = picker.tier;
      state.tier_search_picker.reset();
      assign_tier_default(state, tier, *choice);
      return TierSearchKey::chosen;
    }
    case KeyCodeKind::Char:
      if ((key.modifiers & (tk::KeyModifiers::kCtrl | tk::KeyModifiers::kAlt)) == 0) {
        tier_search_type_char(picker, key.code.character());
        return TierSearchKey::handled;
      }
      break;
    default: break;
  }
  return TierSearchKey::handled;
}

bool tier_search_text_input(ConfiguratorState& state, std::string_view text) {
  if (!state.tier_search_picker) return false;
  state.tier_search_picker->search += drop_control_characters(text);
  state.tier_search_picker->cursor = 0;
  return true;
}

bool default_tier_scroll(ConfiguratorState& state, int delta) {
  if (state.tier_search_picker) {
    if (delta < 0 && state.tier_search_picker->cursor > 0) --state.tier_search_picker->cursor;
    if (delta > 0) tier_search_down(*state.tier_search_picker);
    return true;
  }
  if (state.tier_picker) {
    move_tier_cursor(state, delta);
    return true;
  }
  return false;
}

bool tier_search_select_at_pointer(ConfiguratorState& state, tk::Rect inner, std::uint16_t column, std::uint16_t row) {
  if (!state.tier_search_picker) return false;
  const TierSearchView view = tier_search_view(*state.tier_search_picker);
  const auto [rect, bar] = tier_search_area(inner, view);
  if (!bar || !bar->contains(tk::Position{column, row})) return false;
  tier_search_set_cursor(*state.tier_search_picker, list_index_at_pointer(row, bar->y, bar->height, view.total));
  return true;
}

tk::Rect modal_area_for_lines(tk::Rect area, std::size_t desired, const std::vector<tk::Line>& lines) {
  return modal_area(area, desired, wrapped_line_count(lines, modal_text_width(area, desired)));
}

tk::Rect dialog_scrollbar_column(tk::Rect dialog, std::uint16_t skip) {
  const tk::Rect inner = tui::popup_inner_area(dialog);
  if (inner.width == 0 || inner.height <= skip) return {inner.x, inner.y, 0, 0};
  return {static_cast<std::uint16_t>(inner.right() - 1), static_cast<std::uint16_t>(inner.y + skip), 1,
          static_cast<std::uint16_t>(inner.height - skip)};
}

std::pair<tk::Rect, std::optional<tk::Rect>> tier_search_area(tk::Rect area, const TierSearchView& view) {
  const tk::Rect rect = modal_area_for_lines(area, 61, tier_search_lines(view, nullptr));
  std::optional<tk::Rect> bar;
  if (view.total > view.candidates.size()) bar = dialog_scrollbar_column(rect, 5);
  return {rect, bar};
}

void render_tier_search_picker(const TierSearchView& view, tk::Rect area, tk::Buffer& buffer, const Theme& theme) {
  const auto [rect, bar] = tier_search_area(area, view);
  if (rect.width == 0 || rect.height == 0) return;
  render_modal(view.title, tier_search_lines(view, &theme), rect, buffer, theme);
  draw_scrollbar(bar, view.total, view.offset, view.candidates.size(), buffer, theme);
}

OptionPickerView option_picker_view(std::string title, std::string field_label, const std::vector<OptionEntry>& options,
                                    std::size_t cursor) {
  OptionPickerView view{std::move(title), std::move(field_label), {}, 0, 0, options.size()};
  view.offset = cursor > kTierSearchPage - 1 ? cursor - (kTierSearchPage - 1) : 0;
  for (std::size_t i = view.offset; i < options.size() && i < view.offset + kTierSearchPage; ++i) {
    const OptionEntry& option = options[i];
    view.options.push_back({option.label, option.value.empty() ? std::nullopt : std::optional<std::string>(option.value),
                            i == cursor});
  }
  view.visible = view.options.size();
  return view;
}

std::pair<tk::Rect, std::optional<tk::Rect>> option_picker_area(tk::Rect area, const OptionPickerView& view) {
  const tk::Rect rect = modal_area_for_lines(area, 55, option_picker_lines(view, nullptr));
  std::optional<tk::Rect> bar;
  if (view.total > view.visible) bar = dialog_scrollbar_column(rect, 2);
  return {rect, bar};
}

void render_option_picker(const OptionPickerView& view, tk::Rect area, tk::Buffer& buffer, const Theme& theme) {
  const auto [rect, bar] = option_picker_area(area, view);
  if (rect.width == 0 || rect.height == 0) return;
  render_modal(view.title, option_picker_lines(view, &theme), rect, buffer, theme);
  draw_scrollbar(bar, view.total, view.offset, view.visible, buffer, theme);
}

void render_default_tier_dialogs(const ConfiguratorState& state, tk::Rect inner, tk::Buffer& buffer, const Theme& theme) {
  if (state.tier_search_picker) render_tier_search_picker(tier_search_view(*state.tier_search_picker), inner, buffer, theme);
  if (state.tier_picker) {
    const std::uint16_t width = modal_text_width(inner, 68);
    std::vector<tk::Line> lines = default_tier_lines(*state.tier_picker, width, theme);
    const tk::Rect rect = modal_area(inner, 68, wrapped_line_count(lines, width));
    if (rect.width > 0) render_modal("Default Tier", std::move(lines), rect, buffer, theme);
  }
  if (const auto view = effort_picker_view(state)) {
    const tk::Style body = theme.to_style(ThemeToken::body);
    std::vector<tk::Line> lines = {line_of({{view->title, body}}), tk::Line{}};
    for (std::size_t i = 0; i < view->choices.size(); ++i) {
      const bool on = i == view->cursor;
      lines.push_back(line_of({{(on ? "> " : "  ") + tui_text::sanitize(view->choices[i]), on ? dialog_selected_style(theme) : body}}));
    }
    lines.emplace_back();
    const tk::Rect probe = modal_area(inner, 50, lines.size() + 1);
    lines.push_back(select_cancel_hint(tui::popup_inner_area(probe).width, theme));
    const tk::Rect rect = modal_area(inner, 50, lines.size());
    if (rect.width > 0) render_modal("Effort Level", std::move(lines), rect, buffer, theme);
  }
}

}  // namespace ow::cli::configurator
