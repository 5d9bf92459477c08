// Choosing the default model of a tier: what a tier's selection reads as, the write of its
// reserved group, the Default Tier dialog with its effort step, the save check for a tier still
// without a default and its search picker; their keys and their drawing, and the option picker
// the panes' choice fields share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/configurator/default_tiers.hpp"
#include "cli/configurator/state.hpp"
#include "tui_kit/buffer.hpp"
#include "tui_kit/geometry.hpp"
#include "tui_kit/input_event.hpp"
#include "tui_kit/text.hpp"
#include "tui_theme/theme.hpp"

namespace ow::cli::configurator {

inline constexpr std::size_t kTierSearchPage = 8;

// The layer's own selection of the tier: its reserved group's first member (the by-key form of
// model_entries.hpp), else the legacy `defaults` choice; none when neither is set.
std::optional<std::string> tier_default_selection(const config::AuthoredConfig& layer, ModelTier tier);
// Writes the tier's reserved group as the one selector (none removes the group, the order of
// the others kept). The legacy `defaults` block is never written here.
void set_tier_default(config::AuthoredConfig& layer, ModelTier tier, std::optional<std::string> selector);
// By tier index 0, 1 or 2 (any other index does nothing), then the draft is re-validated.
void set_tier_default_by_index(ConfiguratorState& state, std::size_t index, std::optional<std::string> selector);

// The Default Tier dialog for a model of the Models pane; a disabled model is refused with a
// warning. Whether the dialog opened.
bool open_default_tier_dialog(ConfiguratorState& state, std::string model, bool enabled);
void move_tier_cursor(ConfiguratorState& state, int delta);
void confirm_tier_picker(ConfiguratorState& state);
// Writes the model at once when it has no effort choices, else opens the effort step.
void assign_tier_default(ConfiguratorState& state, ModelTier tier, std::string model);
void move_effort_cursor(ConfiguratorState& state, int delta);
// The selector at the cursor: written as the tier's default, or appended to the group's
// members editor.
void confirm_effort_picker(ConfiguratorState& state);

struct EffortPickerView {
  std::string title;
  std::vector<std::string> choices;
  std::size_t cursor = 0;
};
std::optional<EffortPickerView> effort_picker_view(const ConfiguratorState& state);

// Every enabled model of the effective list, in the order of its class map.
std::vector<TierSearchCandidate> tier_search_candidates(const ConfiguratorDraft& draft);
// Full, then mini: the first without a selection of its own while more than one candidate may
// serve it. Nano is never asked for.
std::optional<ModelTier> first_tier_needing_choice(const ConfiguratorDraft& draft);
void open_tier_search_picker(ConfiguratorState& state, ModelTier tier);
// Printable characters only; both reset the cursor.
void tier_search_type_char(TierSearchPicker& picker, char32_t c);
void tier_search_backspace(TierSearchPicker& picker);
void tier_search_down(TierSearchPicker& picker);
void tier_search_set_cursor(TierSearchPicker& picker, std::size_t position);
// The candidates whose name, provider or variant holds the search text, in lower case.
std::vector<const TierSearchCandidate*> tier_search_visible(const TierSearchPicker& picker);
std::optional<std::string> tier_search_choice(const TierSearchPicker& picker);
// New candidates (after discovery); the cursor stays on the chosen name while it is visible.
void refresh_tier_search_candidates(TierSearchPicker& picker, const ConfiguratorDraft& draft);

struct TierSearchRow {
  std::string label;
  std::string description;
  bool selected = false;
  bool highlight = false;
};
struct TierSearchView {
  std::string title;
  std::string search;
  std::string subtitle;
  std::vector<TierSearchRow> candidates;  // the window shown
  std::string tier_key;
  std::size_t offset = 0;
  std::size_t page = kTierSearchPage;
  std::size_t total = 0;  // visible candidates
};
TierSearchView tier_search_view(const TierSearchPicker& picker);

bool default_tier_dialogs_open(const ConfiguratorState& state);
// The keys of the effort step and the Default Tier dialog; each takes every key while open.
bool handle_effort_picker_key(ConfiguratorState& state, const ::ow::tui::KeyEvent& key);
bool handle_tier_picker_key(ConfiguratorState& state, const ::ow::tui::KeyEvent& key);
// The search picker's keys: `chosen` after Enter took a candidate (the save continues unless
// the effort step opened).
enum class TierSearchKey : std::uint8_t { unused, handled, chosen };
TierSearchKey handle_tier_search_key(ConfiguratorState& state, const ::ow::tui::KeyEvent& key);
bool tier_search_text_input(ConfiguratorState& state, std::string_view text);
// A wheel step (-1 up, +1 down) over the search picker or the Default Tier dialog.
bool default_tier_scroll(ConfiguratorState& state, int delta);
// A left press or drag on the search picker's scrollbar (the picker drawn over `inner`)
// selects the candidate as far down the list as the point is down the bar.
bool tier_search_select_at_pointer(ConfiguratorState& state, ::ow::tui::Rect inner, std::uint16_t column,
                                   std::uint16_t row);

// A dialog for the lines at `desired` columns: `modal_area` with the lines' wrapped height.
::ow::tui::Rect modal_area_for_lines(::ow::tui::Rect area, std::size_t desired, const std::vector<::ow::tui::Line>& lines);
// The popup's rightmost inner column from `skip` rows below its top.
::ow::tui::Rect dialog_scrollbar_column(::ow::tui::Rect dialog, std::uint16_t skip);

std::pair<::ow::tui::Rect, std::optional<::ow::tui::Rect>> tier_search_area(::ow::tui::Rect area, const TierSearchView& view);
void render_tier_search_picker(const TierSearchView& view, ::ow::tui::Rect area, ::ow::tui::Buffer& buffer,
                               const tui_theme::Theme& theme);

struct OptionPickerRow {
  std::string label;
  std::optional<std::string> description;
  bool selected = false;
};
struct OptionPickerView {
  std::string title;
  std::string field_label;
  std::vector<OptionPickerRow> options;  // the window shown
  std::size_t offset = 0;
  std::size_t visible = 0;
  std::size_t total = 0;
};
// The window of at most eight options around the cursor.
OptionPickerView option_picker_view(std::string title, std::string field_label, const std::vector<OptionEntry>& options,
                                    std::size_t cursor);
std::pair<::ow::tui::Rect, std::optional<::ow::tui::Rect>> option_picker_area(::ow::tui::Rect area,
                                                                              const OptionPickerView& view);
void render_option_picker(const OptionPickerView& view, ::ow::tui::Rect area, ::ow::tui::Buffer& buffer,
                          const tui_theme::Theme& theme);

// The Default Tier dialog and the effort step over the window's inner area.
void render_default_tier_dialogs(const ConfiguratorState& state, ::ow::tui::Rect inner, ::ow::tui::Buffer& buffer,
                                 const tui_theme::Theme& theme);

}  // namespace ow::cli::configurator
