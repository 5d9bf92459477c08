// The Models pane's drawing: the grouped list and the details, the model dialog's two stages with
// the form's live annotations, and the overlay (delete confirmation or option picker).
#include "cli/configurator/models_pane.hpp"

#include <algorithm>

#include "cli/configurator/lists.hpp"
#include "cli/configurator/settings_pane.hpp"
#include "cli/configurator/probe.hpp"
#include "cli/configurator/text_helpers.hpp"
#include "cli/tui/command_help/key_vocabulary.hpp"
#include "cli/tui/popup_chrome/popup_chrome.hpp"
#include "cli/tui/popup_chrome/scroll.hpp"
#include "config/tui_keyboard.hpp"
#include "tui_kit/widgets/block.hpp"
#include "tui_kit/widgets/paragraph.hpp"
#include "tui_text/sanitize.hpp"

namespace ow::cli::configurator {
namespace {

namespace tk = ::ow::tui;
using tui_theme::Theme;
using tui_theme::ThemeToken;

constexpr std::uint16_t kProviderColumnWidth = 34;
constexpr std::size_t kLabelWidth = 18;
constexpr std::size_t kDiagnosticLines = 5;
constexpr std::size_t kOptionWindow = 8;

tk::Style model_selected_style(const Theme& theme) { return with(theme.to_style(ThemeToken::selected), tk::Modifier::kBold); }

std::string model_key_label(std::string_view command, std::string_view fallback) {
  static const config::TuiKeyboardConfig keyboard{};
  return tui::command_help::first_key_label_for_command(command, keyboard, fallback);
}

tk::Line model_line(std::string text, tk::Style style) { return line_of({{std::move(text), style}}); }

void draw_model_lines(std::vector<tk::Line> lines, std::string_view title, tk::Rect area, tk::Buffer& buffer,
                const Theme& theme, std::optional<std::size_t> selected_line, bool wrap = false) {
  const std::uint16_t inner = area.height >= 2 ? area.height - 2u : 0u;
  const std::uint16_t offset = tui::scroll_offset_for_selection(selected_line, area.height);
  const std::size_t total = lines.size();
  tk::Paragraph paragraph;
  paragraph.text.lines = std::move(lines);
  paragraph.block = tui::window_titled_block(title, theme);
  paragraph.wrap = wrap;
  paragraph.scroll = tk::ScrollOffset{offset, 0};
  paragraph.render(area, buffer);
  if (!wrap) tui::render_block_scrollbar(area, total, offset, inner, buffer, theme);
}

void render_model_list(const std::vector<ModelEntry>& entries, const std::vector<ModelProviderGroup>& groups, tk::Rect area,
                       tk::Buffer& buffer, const Theme& theme) {
  const std::size_t cut = area.width >= 3 ? area.width - 3u : 0u;
  std::vector<tk::Line> lines;
  std::optional<std::size_t> selected_line;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (g > 0) lines.emplace_back();
    lines.push_back(model_line(first_chars(tui_text::sanitize(groups[g].provider), cut),
                              with(theme.to_style(ThemeToken::body), tk::Modifier::kBold)));
    for (const ModelRow& row : groups[g].rows) {
      const ModelEntry& e = entries[row.entry];
      const std::string text = std::string(row.selected ? "> " : "  ") + "  " + tui_text::sanitize(row.label) +
                               (e.default_ ? " *" : "") + (e.enabled ? "" : " [off]");
      tk::Style style = row.selected   ? model_selected_style(theme)
                        : e.default_   ? theme.to_style(ThemeToken::accent)
                        : e.enabled    ? theme.to_style(ThemeToken::body)
                                       : theme.to_style(ThemeToken::muted);
      if (!e.enabled) style.add_modifier.insert(tk::Modifier::kDim);
      if (e.dynamic) style.add_modifier.insert(tk::Modifier::kItalic);
      if (row.selected) selected_line = lines.size();
      lines.push_back(model_line(first_chars(text, cut), style));
    }
  }
  if (groups.empty()) lines.push_back(model_line("No models", theme.to_style(ThemeToken::muted)));
  draw_model_lines(std::move(lines), "Known Models", area, buffer, theme, selected_line);
}

std::string tier_line(const ConfiguratorState& state, std::string_view tier, const config::TierDefault& resolved) {
  const auto authored = tier_default_selection(state.draft.authored, tier);
  if (authored) return *authored + " (authored)";
  if (resolved.model && !resolved.model->empty()) return *resolved.model + " (inferred)";
  return "unresolved";
}

void render_model_details(const ConfiguratorState& state, const std::vector<ModelEntry>& entries,
                          std::optional<std::size_t> selected, tk::Rect area, tk::Buffer& buffer, const Theme& theme) {
  const tk::Style muted = theme.to_style(ThemeToken::muted);
  const tk::Style body = theme.to_style(ThemeToken::body);
  const std::size_t width = area.width >= 2 ? area.width - 2u : 0u;
  std::vector<tk::Line> lines;
  if (selected && *selected < entries.size()) {
    const ModelEntry& e = entries[*selected];
    tk::Style name = model_selected_style(theme);
    if (!e.enabled) name.add_modifier.insert(tk::Modifier::kDim);
    lines.push_back(model_line(tui_text::sanitize(e.name), name));
    lines.push_back(e.enabled ? model_line("enabled", theme.to_style(ThemeToken::success)) : model_line("disabled", muted));
    lines.emplace_back();
    for (const auto& [label, value] : {std::pair<std::string_view, const std::string*>{"Provider: ", &e.provider},
                                       {"Wire model: ", &e.wire_model},
                                       {"Class: ", &e.class_},
                                       {"Variant: ", &e.variant},
                                       {"Source: ", &e.source}})
      lines.push_back(model_line(std::string(label) + tui_text::sanitize(*value), body));
    lines.emplace_back();
    lines.push_back(model_line("Defaults:", body));
    const config::EffectiveConfig& v = state.draft.validation;
    const std::pair<std::string_view, const config::TierDefault*> tiers[] = {{"full", &v.full}, {"mini", &v.mini}, {"nano", &v.nano}};
    for (const auto& [tier, resolved] : tiers)
      lines.push_back(model_line(first_chars("  " + std::string(tier) + ": " + tui_text::sanitize(tier_line(state, tier, *resolved)), width), body));
    std::vector<const config::ConfigDiagnostic*> diagnostics;
    for (const config::ConfigDiagnostic& d : v.diagnostics)
      if (is_model_related_key(d.path) && diagnostics.size() < kDiagnosticLines) diagnostics.push_back(&d);
    if (!diagnostics.empty()) lines.emplace_back();
    for (const config::ConfigDiagnostic* d : diagnostics)
      for (tk::Line& line : wrap_with_hanging_indent(tui_text::sanitize(d->path + ": " + d->message), 2,
                                                     static_cast<std::uint16_t>(width),
                                                     theme.to_style(d->is_error() ? ThemeToken::error : ThemeToken::warning)))
        lines.push_back(std::move(line));
  } else {
    lines.push_back(model_line("Add a provider to see its known models.", muted));
  }
  draw_model_lines(std::move(lines), "Model Details", area, buffer, theme, std::nullopt, true);
}

void render_picker_stage(const ConfiguratorState& state, const ModelDialog& dialog, tk::Rect area, tk::Buffer& buffer,
                         const Theme& theme, std::optional<tk::Position>& cursor) {
  const std::uint16_t left = std::min(kProviderColumnWidth, area.width);
  const tk::Rect providers_area{area.x, area.y, left, area.height};
  const tk::Rect models_area{static_cast<std::uint16_t>(area.x + left), area.y, static_cast<std::uint16_t>(area.width - left),
                             area.height};
  const tk::Style muted = theme.to_style(ThemeToken::muted);
  const tk::Style body = theme.to_style(ThemeToken::body);
  std::vector<tk::Line> lines;
  if (!dialog.filter.empty()) lines.push_back(model_line("filter: " + tui_text::sanitize(dialog.filter), muted));
  const auto providers = filtered_dialog_providers(dialog);
  const std::size_t cut = left >= 3 ? left - 3u : 0u;
  std::optional<std::size_t> selected_line;
  for (std::size_t i = 0; i < providers.size(); ++i) {
    const bool at = i == dialog.provider_cursor;
    if (at) selected_line = lines.size();
    lines.push_back(model_line(first_chars((at ? "> " : "  ") + tui_text::sanitize(providers[i]), cut),
                              at ? model_selected_style(theme) : body));
  }
  if (providers.empty()) lines.push_back(model_line("no providers available \u2014 add one in the Providers pane", muted));
  draw_model_lines(std::move(lines), dialog.models_focus ? "Provider" : "Provider (focused)", providers_area, buffer, theme,
             selected_line);

  if (models_area.width == 0) return;
  lines.clear();
  selected_line.reset();
  const auto provider = selected_dialog_provider(dialog);
  std::optional<std::size_t> input_line;
  const auto fresh_row = [&] {
    const bool at = dialog.model_cursor == 0;
    if (at) selected_line = input_line = lines.size();
    const std::string& text = dialog.fresh_id.text();
    lines.push_back(model_line((at ? "> " : "  ") + (text.empty() ? std::string("<type a fresh model id>") : tui_text::sanitize(text)),
                              at ? model_selected_style(theme) : (text.empty() ? muted : body)));
  };
  if (!provider) {
    lines.push_back(model_line("select a provider to list its models", muted));
  } else {
    const auto probe = state.workers->probe_statuses.find(*provider);
    if (probe == state.workers->probe_statuses.end() || probe->second.kind == ProbeStatus::Kind::running) {
      lines.push_back(model_line("probing /v1/models ...", muted));
      fresh_row();
    } else if (probe->second.kind == ProbeStatus::Kind::failed) {
      const std::size_t width = models_area.width >= 3 ? models_area.width - 3u : 0u;
      lines.push_back(model_line(first_chars("probe failed: " + tui_text::sanitize(probe->second.message), width),
                                theme.to_style(ThemeToken::error)));
      fresh_row();
    } else {
      fresh_row();
      for (std::size_t i = 0; i < probe->second.models.size(); ++i) {
        const std::string& id = probe->second.models[i];
        const bool at = dialog.model_cursor == i + 1;
        if (at) selected_line = lines.size();
        const bool known = catalog_model_for_name(*provider + "/" + id).has_value();
        lines.push_back(model_line((at ? "> " : "  ") + std::string(known ? "[catalog] " : "") + tui_text::sanitize(id),
                                  at ? model_selected_style(theme) : body));
      }
    }
  }
  const std::uint16_t visible = models_area.height >= 2 ? models_area.height - 2u : 0u;
  const std::uint16_t offset = tui::scroll_offset_for_selection(selected_line, models_area.height);
  draw_model_lines(std::move(lines), "Model", models_area, buffer, theme, selected_line);
  const bool active = dialog.models_focus && dialog.model_cursor == 0 && provider;
  if (active && input_line && *input_line >= offset && *input_line < offset + visible && models_area.width > 4) {
    const std::size_t caret = dialog.fresh_id.input.cursor();
    const std::uint16_t x = static_cast<std::uint16_t>(
        std::min<std::size_t>(models_area.x + 3 + caret, models_area.right() - 2u));
    cursor = tk::Position{x, static_cast<std::uint16_t>(models_area.y + 1 + (*input_line - offset))};
  }
}

struct InputRecord {
  std::size_t line = 0;
  FormFieldKind kind = FormFieldKind::name;
};

void push_field_line(const FormField& field, bool selected, std::size_t width, const Theme& theme,
                     std::vector<tk::Line>& lines, std::optional<std::size_t>& selected_line,
                     std::optional<InputRecord>& input) {
  std::string label(form_field_label(field.kind));
  if (char_count(label) < kLabelWidth) label.append(kLabelWidth - char_count(label), ' ');
  const std::string value = form_field_value(field);
  std::string shown = tui_text::sanitize(value);
  if (field.state == FieldState::choice) shown = (value.empty() ? "(default)" : shown) + "  \u25be";
  if (field.state == FieldState::read_only) shown += " (read-only)";
  tk::Style style = field.state == FieldState::read_only || value.empty() ? theme.to_style(ThemeToken::muted)
                                                                          : theme.to_style(ThemeToken::body);
  if (selected) {
    style = model_selected_style(theme);
    selected_line = lines.size();
    if (field.state == FieldState::text) {
      shown.clear();
      input = InputRecord{lines.size(), field.kind};
    }
  } else if (field.state == FieldState::choice && value.empty()) {
    style = theme.to_style(ThemeToken::muted);
  }
  const std::size_t room = width > kLabelWidth + 2 ? width - kLabelWidth - 2 : 0;
  lines.push_back(line_of({{label + ": ", theme.to_style(ThemeToken::muted)}, {first_chars(shown, room), style}}));
}

void push_annotation(const std::optional<Annotation>& note, const Theme& theme, std::vector<tk::Line>& lines) {
  if (!note) return;
  tk::Style style;
  switch (note->kind) {
    case Annotation::Kind::error: style = with(theme.to_style(ThemeToken::error), tk::Modifier::kBold); break;
    case Annotation::Kind::warning: style = with(theme.to_style(ThemeToken::warning), tk::Modifier::kItalic); break;
    case Annotation::Kind::compaction: style = with(theme.to_style(ThemeToken::muted), tk::Modifier::kItalic); break;
    case Annotation::Kind::compaction_risky:
      style = with(with(theme.to_style(ThemeToken::muted), tk::Modifier::kItalic), tk::Modifier::kBold);
      break;
  }
  lines.push_back(model_line(note->text, style));
}

void render_form_stage(const AuthorForm& form, tk::Rect area, tk::Buffer& buffer, const Theme& theme,
                       std::optional<tk::Position>& cursor) {
  const std::size_t width = area.width >= 2 ? area.width - 2u : 0u;
  std::vector<tk::Line> lines;
  std::optional<std::size_t> selected_line;
  std::optional<InputRecord> input;
  bool advanced = false;
  for (std::size_t i = 0; i < form.fields.size(); ++i) {
    const FormField& field = form.fields[i];
    if (is_advanced_field(field.kind) && !advanced) {
      advanced = true;
      lines.push_back(model_line("\u2014 Advanced \u2014", theme.to_style(ThemeToken::muted)));
    }
    push_field_line(field, form.cursor == i, width, theme, lines, selected_line, input);
    if (field.kind == FormFieldKind::max_output) push_annotation(max_output_annotation(form), theme, lines);
    if (field.kind == FormFieldKind::compaction_threshold) push_annotation(compaction_annotation(form), theme, lines);
  }
  lines.emplace_back();
  const CursorTarget target = form_cursor_target(form);
  const auto button = [&](std::string_view label, FormTarget which) {
    const bool at = target.target == which;
    if (at) selected_line = lines.size();
    lines.push_back(model_line((at ? "> " : "  ") + std::string(label), at ? model_selected_style(theme) : theme.to_style(ThemeToken::body)));
  };
  button("Save", FormTarget::save);
  if (form.revert_offered) button("Revert to Catalog", FormTarget::revert);
  button("Cancel", FormTarget::cancel);

  const std::uint16_t visible = area.height >= 2 ? area.height - 2u : 0u;
  const std::uint16_t offset = tui::scroll_offset_for_selection(selected_line, area.height);
  const std::size_t total = lines.size();
  tk::Paragraph paragraph;
  paragraph.text.lines = std::move(lines);
  paragraph.block = tui::window_titled_block(form.title, theme);
  paragraph.block->title_bottom = tui::key_hint_line(
      {{{model_key_label("configurator-form-save", "Ctrl+S")}, "Save"}, {{model_key_label("configurator-close", "Esc")}, "Cancel"}},
      area.width, 0, theme);
  paragraph.scroll = tk::ScrollOffset{offset, 0};
  paragraph.render(area, buffer);
  tui::render_block_scrollbar(area, total, offset, visible, buffer, theme);
  if (!input || input->line < offset || input->line >= offset + visible || area.width < 24) return;
  const FormField* field = find_field(form, input->kind);
  if (!field || !field->input) return;
  draw_input(*field->input, static_cast<std::uint16_t>(area.x + 21),
             static_cast<std::uint16_t>(area.y + 1 + (input->line - offset)), static_cast<std::uint16_t>(area.width - 24),
             buffer, theme, cursor);
}

void render_overlay(const ConfiguratorState& state, tk::Rect area, tk::Buffer& buffer, const Theme& theme) {
  const tk::Style body = theme.to_style(ThemeToken::body);
  if (const auto& confirmation = state.models.delete_confirmation) {
    std::vector<tk::Line> lines;
    lines.push_back(model_line("Delete custom model `" + tui_text::sanitize(confirmation->name) + "`?", body));
    lines.emplace_back();
    lines.push_back(line_of({{"[Delete]", confirmation->delete_focused ? model_selected_style(theme) : body},
                             {"  ", body},
                             {"[Cancel]", confirmation->delete_focused ? body : model_selected_style(theme)}}));
    const tk::Rect rect = modal_area(area, 48, lines.size());
    if (rect.width > 0) render_modal("Delete Model", std::move(lines), rect, buffer, theme);
  }
  if (const auto& picker = state.models.option_picker) {
    std::vector<tk::Line> lines;
    lines.push_back(model_line("Field: " + std::string(form_field_label(picker->kind)), theme.to_style(ThemeToken::muted)));
    lines.emplace_back();
    const std::size_t first = picker->cursor <= kOptionWindow - 1 ? 0 : picker->cursor - (kOptionWindow - 1);
    for (std::size_t i = first; i < std::min(picker->options.size(), first + kOptionWindow); ++i) {
      const bool at = i == picker->cursor;
      lines.push_back(model_line((at ? "> " : "  ") + tui_text::sanitize(picker->options[i].label), at ? model_selected_style(theme) : body));
    }
    const tk::Rect rect = modal_area(area, 56, lines.size());
    if (rect.width == 0) return;
    const std::size_t total = picker->options.size();
    render_modal(picker->title, std::move(lines), rect, buffer, theme);
    if (total > kOptionWindow) tui::render_block_scrollbar(rect, total, first, kOptionWindow, buffer, theme);
  }
}

}  // namespace

void render_models_pane(const ConfiguratorState& state, tk::Rect area, tk::Buffer& buffer, const Theme& theme,
                        std::optional<tk::Position>& cursor) {
  if (area.width == 0 || area.height == 0) return;
  const std::vector<ModelEntry> entries = model_list_entries(state.draft.authored, state.draft.validation);
  const auto selected = resolve_model_selection(state, entries);
  std::vector<tui::KeyHint> hints = {{{model_key_label("configurator-model-default", "D")}, "Default"},
                                     {{model_key_label("configurator-model-toggle", "U")}, "Enable/Disable"},
                                     {{model_key_label("configurator-model-edit", "E")}, "Edit"}};
  if (any_provider_accepts_custom_models(state.draft.authored))
    hints.push_back({{model_key_label("configurator-model-add-custom", "N")}, "Add custom"});
  if (selected && !entries[*selected].catalog) hints.push_back({{model_key_label("configurator-model-delete", "X")}, "Delete"});
  const auto columns = render_pane_frame("Models", hints, state.pane_focus, false, kModelListWidth, 40, area, buffer, theme);
  if (!columns) return;
  const tk::Rect inner = tk::Block::inner(area);
  if (const auto& dialog = state.models.dialog) {
    if (dialog->form)
      render_form_stage(*dialog->form, inner, buffer, theme, cursor);
    else
      render_picker_stage(state, *dialog, inner, buffer, theme, cursor);
  } else {
    if (columns->list.width > 0) render_model_list(entries, model_groups_of(entries, selected), columns->list, buffer, theme);
    if (columns->detail.width > 0) render_model_details(state, entries, selected, columns->detail, buffer, theme);
  }
  if (state.models.overlay_open()) {
    cursor.reset();
    render_overlay(state, area, buffer, theme);
  }
}

}  // namespace ow::cli::configurator
