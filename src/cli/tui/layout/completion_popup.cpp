#include "cli/tui/layout/completion_popup.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "cli/tui/command_help/key_vocabulary.hpp"
#include "cli/tui/layout/render_helpers.hpp"
#include "cli/tui/prompt_typeahead/active/span.hpp"
#include "cli/tui/state/app_state.hpp"
#include "tui_text/sanitize.hpp"
#include "tui_theme/model_family.hpp"

namespace ow::cli::tui {

namespace {

namespace tk = ::ow::tui;
using prompt_typeahead::active::ActivePromptTypeahead;
using prompt_typeahead::types::CandidateTag;
using prompt_typeahead::types::PromptTypeaheadCandidate;
using tui_theme::ThemeToken;

tk::Style bold(tk::Style s) {
  s.add_modifier = s.add_modifier | tk::Modifier::kBold;
  return s;
}

void push(tk::Line& line, std::string text, tk::Style style) {
  if (!text.empty()) line.spans.push_back(tk::Span{std::move(text), style});
}

// One character of a label as a cell may show it: controls become U+FFFD as the sanitizer
// makes them, and tab and line feed a blank so a row stays one row. Walking per character
// keeps the match ranges, which count characters of the raw label, in step.
void append_sanitized_char(std::string& out, std::string_view raw) {
  if (raw == "\n" || raw == "\t") {
    out += ' ';
    return;
  }
  out += tui_text::sanitize(raw);
}

// The model a candidate names, for its reasoning hint and the autonomy note.
std::optional<std::string_view> candidate_model(TypeaheadKind kind, const PromptTypeaheadCandidate& c) {
  if (auto name = prompt_typeahead::span::reference_model_name(c)) return name;
  if (kind == TypeaheadKind::Model && c.tag() == CandidateTag::Value) return c.primary_text();
  return std::nullopt;
}

struct ReasoningSetting {
  bool thinking = false;
  std::string text;  // "on"/"off" for a thinking switch, else the effort
};

// Built once per draw, so a row's model look-up is no scan of the whole list.
using ModelsByName = std::map<std::string, const core::AvailableModelEntry*>;

const core::AvailableModelEntry* find_model(const ModelsByName& models, std::string_view name) {
  const auto it = models.find(std::string(name));
  return it == models.end() ? nullptr : it->second;
}

std::optional<ReasoningSetting> reasoning_setting(const AppState& state, const ModelsByName& models,
                                                  std::string_view model) {
  std::optional<std::string> text;
  if (const auto it = state.model_effort_choices.find(std::string(model)); it != state.model_effort_choices.end()) {
    text = it->second;
  } else if (model == state.active_model && state.active_reasoning_effort) {
    text = state.active_reasoning_effort;
  }
  if (!text) return std::nullopt;
  const auto* entry = find_model(models, model);
  const bool thinking = entry && std::holds_alternative<core::WireModelReasoningCapability::Thinking>(entry->reasoning.v);
  return ReasoningSetting{thinking, *text};
}

tk::Line header_line(const AppState& state, const ModelsByName& models, const ActivePromptTypeahead& t,
                     TypeaheadKind kind, const tui_theme::Theme& theme, const config::TuiKeyboardConfig& keyboard) {
  const tk::Style accent = theme.to_style(ThemeToken::accent);
  const tk::Style muted = theme.to_style(ThemeToken::muted);
  tk::Line line;
  push(line, std::string(completion_popup_title(kind)), accent);
  push(line, "  ", muted);
  push(line, "[Up]/[Down]", accent);
  push(line, " Move  ", muted);
  if (const auto* selected = t.palette.selected_item()) {
    if (const auto model = candidate_model(kind, *selected)) {
      if (const auto setting = reasoning_setting(state, models, *model)) {
        push(line, fmt::format("[{}]", command_help::first_key_label_for_command("model-reasoning-previous", keyboard, "[")),
             accent);
        push(line, "/", muted);
        push(line, fmt::format("[{}]", command_help::first_key_label_for_command("model-reasoning-next", keyboard, "]")), accent);
        push(line, fmt::format(" Adjust {}  ", setting->thinking ? "thinking" : "reasoning"), muted);
      }
    }
  }
  push(line, "[Tab]/[Enter]", accent);
  push(line, " Accept  ", muted);
  if (kind == TypeaheadKind::Reference) {
    push(line, fmt::format("[{}]", command_help::first_key_label_for_command("toggle-file-ignores", keyboard, "")), accent);
    push(line, state.show_ignored_files_in_picker ? " Ignores: off  " : " Ignores: on  ", muted);
    if (state.catalog_flag) push(line, "  List truncated \u2014 keep typing to narrow", theme.to_style(ThemeToken::warning));
  }
  push(line, "[Esc]", accent);
  push(line, " Dismiss", muted);
  return line;
}

tk::Line candidate_line(const AppState& state, const ModelsByName& models, const ActivePromptTypeahead& t,
                        TypeaheadKind kind,
                        const prompt_typeahead::TypeaheadMatch& match, bool highlighted, const tui_theme::Theme& theme) {
  const PromptTypeaheadCandidate& c = t.candidates()[match.item_index];
  const bool info = c.is_informational();
  tk::Style base, secondary, label_style;
  if (info) {
    base = secondary = theme.to_style(ThemeToken::muted);
    label_style = base;
  } else if (highlighted) {
    base = theme.to_style(ThemeToken::selected);
    secondary = base;
    secondary.add_modifier = secondary.add_modifier | tk::Modifier::kDim;
    label_style = base;
  } else {
    base = theme.to_style(ThemeToken::body);
    secondary = theme.to_style(ThemeToken::muted);
    label_style = base;
    if (c.tag() == CandidateTag::Value) {
      const auto family = tui_theme::family_token_for_model(c.primary_text());
      if (family != ThemeToken::family_unknown) label_style = theme.to_style(family);
    }
  }

  tk::Line line;
  push(line, highlighted ? "> " : "  ", bold(base));
  if (c.tag() == CandidateTag::File && t.browse_directory) push(line, tui_text::sanitize(*t.browse_directory), secondary);

  // The label, character by character, matched ones in bold accent.
  // Laid over the label's style, so a highlighted row keeps its background under the match.
  const tk::Style hit = info ? label_style : label_style.patch(bold(theme.to_style(ThemeToken::accent)));
  const std::string_view label = c.primary_text();
  std::size_t range = 0;
  std::uint32_t index = 0;
  std::string run;
  bool run_hit = false;
  const auto flush = [&] {
    push(line, std::exchange(run, {}), run_hit ? hit : label_style);
  };
  for (std::size_t i = 0; i < label.size(); ++index) {
    const std::size_t len = base::decode_utf8_at(label, i).second;
    while (range < match.ranges.size() && match.ranges[range].end <= index) ++range;
    const bool in = range < match.ranges.size() && match.ranges[range].start <= index;
    if (in != run_hit) {
      flush();
      run_hit = in;
    }
    append_sanitized_char(run, label.substr(i, len));
    i += len;
  }
  flush();

  if (const auto* theme_c = std::get_if<prompt_typeahead::types::ThemeCandidate>(&c.v)) {
    push(line, "  ", secondary);
    push(line, theme_c->from_user_directory ? "from user directory" : "from ostrawind-core",
         theme.to_style(ThemeToken::muted_emphasis));
  }
  if (const auto* slash = std::get_if<prompt_typeahead::types::SlashCommandCandidate>(&c.v); slash && slash->spec) {
    push(line, "  ", secondary);
    push(line, tui_text::sanitize(slash->spec->description), secondary);
    if (auto hint = prompt_typeahead::span::slash_alias_hint(*slash->spec)) {
      push(line, "  ", secondary);
      push(line, std::move(*hint), theme.to_style(ThemeToken::muted_emphasis));
    }
  }
  if (highlighted) {
    if (const auto model = candidate_model(kind, c)) {
      if (const auto setting = reasoning_setting(state, models, *model)) {
        push(line, fmt::format("  {}: {}", setting->thinking ? "thinking" : "reasoning", tui_text::sanitize(setting->text)),
             secondary);
      }
      if (const auto* entry = find_model(models, *model); entry && entry->recommend_autonomous_mode) {
        push(line, " ", secondary);
        push(line, "(autonomous permissions recommended)", theme.to_style(ThemeToken::warning));
      }
    }
  }
  return line;
}

}  // namespace

std::string_view completion_popup_title(TypeaheadKind kind) {
  switch (kind) {
    case TypeaheadKind::Model: return "Select Model";
    case TypeaheadKind::Facet: return "Select Facet";
    case TypeaheadKind::Permissions: return "Select Permissions";
    case TypeaheadKind::Todo: return "Select Todo";
    case TypeaheadKind::Jobs: return "Select Job";
    case TypeaheadKind::McpServer: return "Select MCP Server";
    case TypeaheadKind::McpAction: return "Select Action";
    case TypeaheadKind::Theme: return "Select Theme";
    case TypeaheadKind::SlashCommand: return "Slash Commands";
    case TypeaheadKind::Reference: return "References";
    case TypeaheadKind::ModelOptionKey: return "Option Key";
    case TypeaheadKind::ModelOptionValue: return "Option Value";
    case TypeaheadKind::Lsp: return "LSP Subcommands";
    default: return {};
  }
}

void render_completion_popup(AppState& state, tk::Rect menu, tk::Buffer& buffer, const tui_theme::Theme& theme,
                             const config::TuiKeyboardConfig& keyboard) {
  if (state.prompt_typeahead == TypeaheadKind::None || !state.typeahead_picker_state || menu.is_empty()) return;
  const ActivePromptTypeahead& t = *state.typeahead_picker_state;
  const TypeaheadKind kind = state.prompt_typeahead;

  std::string rule;
  for (std::uint16_t i = 0; i < menu.width; ++i) rule += "\u2500";
  buffer.set_stringn(menu.x, menu.y, rule, menu.width, active_facet_style(state, theme));

  const tk::Rect r{menu.x, static_cast<std::uint16_t>(menu.y + 1), menu.width, static_cast<std::uint16_t>(menu.height - 1)};
  if (r.is_empty()) return;
  state.viewport.hit_map.push_region(r, HitTarget::completion_menu(kind));

  std::vector<tk::Line> lines;
  const ModelsByName models = state.build_models_by_name();
  lines.push_back(header_line(state, models, t, kind, theme, keyboard));

  const auto& matches = t.palette.matches();
  const std::size_t rows = r.height - 1u;
  const std::size_t n = matches.size();
  const auto selected = t.palette.selected();
  std::size_t first = 0;
  if (n > rows && r.height >= 2 && selected) {
    first = std::min(n - rows, *selected > rows / 2 ? *selected - rows / 2 : 0);
  }
  if (n == 0) {
    tk::Line empty;
    push(empty, tui_text::sanitize(t.empty_text), theme.to_style(ThemeToken::warning));
    lines.push_back(std::move(empty));
  }
  for (std::size_t pos = first; pos < n && pos < first + rows; ++pos) {
    if (matches[pos].item_index >= t.candidates().size()) continue;
    const bool highlighted =
        selected && *selected == pos && !t.candidates()[matches[pos].item_index].is_informational();
    lines.push_back(candidate_line(state, models, t, kind, matches[pos], highlighted, theme));
    const auto y = static_cast<std::uint16_t>(r.y + (lines.size() - 1));
    state.viewport.hit_map.push_region(tk::Rect{r.x, y, r.width, 1},
                                       HitTarget::completion_item(kind, static_cast<std::uint32_t>(matches[pos].item_index)));
  }
  for (std::size_t i = 0; i < lines.size() && i < r.height; ++i) {
    buffer.set_line(r.x, static_cast<std::uint16_t>(r.y + i), lines[i], r.width);
  }
}

}  // namespace ow::cli::tui
