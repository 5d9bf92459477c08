#include "cli/configurator/facets_pane.hpp"

#include <algorithm>

#include "cli/configurator/settings_pane.hpp"
#include "cli/configurator/text_helpers.hpp"
#include "cli/tui/popup_chrome/popup_chrome.hpp"
#include "cli/tui/popup_chrome/scroll.hpp"
#include "daemon/facet_registry/registry.hpp"
#include "tui_kit/widgets/block.hpp"
#include "tui_kit/widgets/paragraph.hpp"
#include "tui_text/sanitize.hpp"

namespace ow::cli::configurator {
namespace {

namespace tk = ::ow::tui;
using tk::KeyCodeKind;
using tui_theme::Theme;
using tui_theme::ThemeToken;

constexpr std::uint16_t kFacetListWidth = 36;
constexpr std::uint16_t kFacetDetailMinWidth = 44;
constexpr std::size_t kShownDiagnostics = 4;

std::string joined_or_unset(const std::vector<std::string>& items) {
  if (items.empty()) return "<unset>";
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

std::string_view source_text(daemon::facet_registry::FacetInspectionKind kind) {
  switch (kind) {
    case daemon::facet_registry::FacetInspectionKind::built_in: return "built-in";
    case daemon::facet_registry::FacetInspectionKind::user: return "user";
    case daemon::facet_registry::FacetInspectionKind::user_override: return "user override";
  }
  return "user";
}

color::FacetColorPair pair_of(const FacetDetail& facet) {
  color::FacetColorPair pair = color::generate_accent(facet.name);
  if (facet.color_light) pair.light = *facet.color_light;
  if (facet.color_dark) pair.dark = *facet.color_dark;
  return pair;
}

tk::Style facet_selected(tk::Style style, const Theme& theme) {
  if (const auto background = theme.to_style(ThemeToken::selected).bg) style.bg = background;
  style.add_modifier.insert(tk::Modifier::kBold);
  return style;
}

}  // namespace

FacetSummary facet_inventory(const std::filesystem::path& config_dir, const config::EffectiveConfig& config,
                             bool has_selection, std::size_t selected) {
  FacetSummary summary;
  summary.user_facets_dir = config_dir / "facets";
  const auto report = daemon::facet_registry::FacetRegistry::inspect_builtins_and_global(summary.user_facets_dir, config);
  FacetSummaryGroup built_in{{}, "Built-in Facets"};
  FacetSummaryGroup user{{}, "User Facets"};
  const auto add = [&](const daemon::facet_registry::FacetInspection& inspected) {
    const auto& d = inspected.definition;
    FacetDetail detail;
    detail.name = d.name;
    detail.source = std::string(source_text(inspected.kind));
    detail.path = inspected.path;
    detail.model = d.model.value_or("<default>");
    detail.fallbacks = joined_or_unset(d.fallback_models);
    detail.tools_effective = d.effective_tools.size();
    detail.tools_authored = d.tools.size();
    detail.undefer = joined_or_unset(d.undeferred_tools);
    detail.hint = d.autonomous_hint && !d.autonomous_hint->empty() ? *d.autonomous_hint : std::string("<unset>");
    detail.color_light = d.color_light;
    detail.color_dark = d.color_dark;
    const std::size_t position = summary.facets.size();
    FacetSummaryRow row{d.name, position, d.color_light, d.color_dark, has_selection && position == selected};
    (inspected.kind == daemon::facet_registry::FacetInspectionKind::built_in ? built_in : user).rows.push_back(row);
    summary.facets.push_back(std::move(detail));
  };
  for (const auto& inspected : report.built_in) add(inspected);
  for (const auto& inspected : report.user) add(inspected);
  for (const auto& error : report.errors) summary.diagnostics.emplace_back(error.path, error.message);
  if (!built_in.rows.empty()) summary.groups.push_back(std::move(built_in));
  if (!user.rows.empty()) summary.groups.push_back(std::move(user));
  if (has_selection && !summary.facets.empty()) {
    summary.selected = std::min(selected, summary.facets.size() - 1);
    for (auto& group : summary.groups)
      for (auto& row : group.rows) row.selected = row.position == *summary.selected;
  }
  return summary;
}

std::string facet_color_text(const std::optional<color::FacetColor>& configured, const color::FacetColor& generated) {
  return configured ? configured->to_hex() : generated.to_hex() + " (auto)";
}

bool handle_facets_pane_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  if (state.selected_pane() != PaneKind::facets || !state.pane_focus) return false;
  if (key.code.kind() != KeyCodeKind::Up && key.code.kind() != KeyCodeKind::Down) return false;
  const std::size_t count = facet_inventory(state.config_dir, state.draft.validation, false, 0).facets.size();
  if (count == 0) return false;
  const std::size_t before = std::min(state.facets_selection, count - 1);
  std::size_t after = before;
  if (key.code.kind() == KeyCodeKind::Up && after > 0) --after;
  if (key.code.kind() == KeyCodeKind::Down && after + 1 < count) ++after;
  state.facets_selection = after;
  return after != before;
}

void render_facets_pane(const ConfiguratorState& state, tk::Rect area, tk::Buffer& buffer, const Theme& theme) {
  const auto columns =
      render_pane_frame("Facets", {}, state.pane_focus, false, kFacetListWidth, kFacetDetailMinWidth, area, buffer, theme);
  if (!columns) return;
  const auto [list, detail] = *columns;
  const FacetSummary summary = facet_inventory(state.config_dir, state.draft.validation, true, state.facets_selection);
  const tk::Style muted = theme.to_style(ThemeToken::muted);
  const tk::Style body = theme.to_style(ThemeToken::body);

  if (list.width > 0) {
    const std::size_t cut = list.width > 3 ? list.width - 3u : 0u;
    std::vector<tk::Line> lines;
    std::optional<std::size_t> selected_line;
    for (std::size_t g = 0; g < summary.groups.size(); ++g) {
      if (g > 0) lines.emplace_back();
      lines.push_back(line_of({{summary.groups[g].title, with(body, tk::Modifier::kBold)}}));
      for (const FacetSummaryRow& row : summary.groups[g].rows) {
        color::FacetColorPair pair = color::generate_accent(row.name);
        if (row.color_light) pair.light = *row.color_light;
        if (row.color_dark) pair.dark = *row.color_dark;
        tk::Style style = theme.facet_style(pair);
        if (row.selected) {
          style = facet_selected(style, theme);
          selected_line = lines.size();
        }
        lines.push_back(line_of({{first_chars(std::string(row.selected ? "> " : "  ") + "  " + tui_text::sanitize(row.name), cut),
                                  style}}));
      }
    }
    if (lines.empty()) lines.push_back(line_of({{"No facets", muted}}));
    const std::uint16_t offset = tui::scroll_offset_for_selection(selected_line, list.height);
    const std::size_t total = lines.size();
    tk::Paragraph paragraph;
    paragraph.text.lines = std::move(lines);
    paragraph.block = tui::window_titled_block("Facets", theme);
    paragraph.scroll = tk::ScrollOffset{offset, 0};
    paragraph.render(list, buffer);
    tui::render_block_scrollbar(list, total, offset, list.height >= 2 ? list.height - 2u : 0u, buffer, theme);
  }
  if (detail.width == 0) return;
  const std::size_t cut = detail.width > 2 ? detail.width - 2u : 0u;
  std::vector<tk::Line> lines;
  const FacetDetail* facet = summary.selected ? &summary.facets[*summary.selected] : nullptr;
  if (facet) {
    const color::FacetColorPair pair = pair_of(*facet);
    const color::FacetColorPair generated = color::generate_accent(facet->name);
    lines.push_back(line_of({{tui_text::sanitize(facet->name), with(theme.facet_style(pair), tk::Modifier::kBold)}}));
    lines.emplace_back();
    lines.push_back(line_of({{"Source: " + facet->source, body}}));
    if (facet->path) lines.push_back(line_of({{first_chars("Path: " + tui_text::sanitize(*facet->path), cut), body}}));
    lines.push_back(line_of({{"Model: " + tui_text::sanitize(facet->model), body}}));
    lines.push_back(line_of({{"Fallbacks: " + tui_text::sanitize(facet->fallbacks), body}}));
    lines.push_back(line_of({{"Tools: " + std::to_string(facet->tools_effective) + " effective, " +
                                  std::to_string(facet->tools_authored) + " authored",
                              body}}));
    lines.push_back(line_of({{"Undefer: " + tui_text::sanitize(facet->undefer), body}}));
    lines.push_back(line_of({{"Color: light " + facet_color_text(facet->color_light, generated.light) + " / dark " +
                                  facet_color_text(facet->color_dark, generated.dark),
                              body}}));
    lines.emplace_back();
    lines.push_back(line_of({{first_chars("Hint: " + tui_text::sanitize(facet->hint), cut), body}}));
  } else {
    lines.push_back(line_of({{"No facets loaded.", muted}}));
  }
  if (!summary.diagnostics.empty()) {
    lines.emplace_back();
    lines.push_back(line_of({{"Diagnostics", with(theme.to_style(ThemeToken::warning), tk::Modifier::kBold)}}));
    for (std::size_t i = 0; i < std::min(kShownDiagnostics, summary.diagnostics.size()); ++i) {
      const auto& [subject, message] = summary.diagnostics[i];
      lines.push_back(line_of({{first_chars(tui_text::sanitize(subject + ": " + message), cut), body}}));
    }
  }
  lines.emplace_back();
  const std::string dir = summary.user_facets_dir.string();
  if (facet && facet->source == "built-in" && (facet->name == "plan" || facet->name == "execute"))
    lines.push_back(line_of({{first_chars("Create " + dir + "/" + facet->name + ".md to override this built-in facet.", cut),
                              muted}}));
  lines.push_back(line_of({{first_chars("Add a markdown file to " + dir + " to add a user facet.", cut), muted}}));
  tk::Paragraph paragraph;
  paragraph.text.lines = std::move(lines);
  paragraph.block = tui::window_titled_block("Facet Details", theme);
  paragraph.render(detail, buffer);
}

}  // namespace ow::cli::configurator
