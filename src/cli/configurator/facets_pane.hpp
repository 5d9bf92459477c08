// The Facets pane: a read-only inventory of the built-in facets and those of the configuration
// directory's `facets` folder, with the selected facet's details, the failures met while reading
// them, and where a facet file goes. Facets are edited as files, not here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/configurator/state.hpp"
#include "color/facet_color.hpp"
#include "tui_kit/buffer.hpp"
#include "tui_kit/geometry.hpp"
#include "tui_kit/input_event.hpp"
#include "tui_theme/theme.hpp"

namespace ow::cli::configurator {

struct FacetSummaryRow {
  std::string name;
  std::size_t position = 0;
  std::optional<color::FacetColor> color_light;
  std::optional<color::FacetColor> color_dark;
  bool selected = false;
};

struct FacetSummaryGroup {
  std::vector<FacetSummaryRow> rows;
  std::string title;
};

struct FacetDetail {
  std::string name;
  std::string source;  // "built-in", "user" or "user override"
  std::optional<std::string> path;
  std::string model;
  std::string fallbacks;
  std::size_t tools_effective = 0;
  std::size_t tools_authored = 0;
  std::string undefer;
  std::string hint;
  std::optional<color::FacetColor> color_light;
  std::optional<color::FacetColor> color_dark;
};

struct FacetSummary {
  std::vector<FacetSummaryGroup> groups;
  std::vector<FacetDetail> facets;
  std::vector<std::pair<std::string, std::string>> diagnostics;
  std::filesystem::path user_facets_dir;
  std::optional<std::size_t> selected;
};

// Inspects "<config dir>/facets" beside the shipped facets; never fails (failures are diagnostics).
FacetSummary facet_inventory(const std::filesystem::path& config_dir, const config::EffectiveConfig& config,
                             bool has_selection, std::size_t selected);
// "#rrggbb", or "#rrggbb (auto)" with the accent generated from the name when none is set.
std::string facet_color_text(const std::optional<color::FacetColor>& configured, const color::FacetColor& generated);

// Up and Down in the Facets pane.
bool handle_facets_pane_key(ConfiguratorState& state, const ::ow::tui::KeyEvent& key);

void render_facets_pane(const ConfiguratorState& state, ::ow::tui::Rect area, ::ow::tui::Buffer& buffer,
                        const tui_theme::Theme& theme);

}  // namespace ow::cli::configurator
