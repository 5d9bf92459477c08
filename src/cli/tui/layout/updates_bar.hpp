// The conversation updates bar over the top of the conversation: collapsed, the latest update
// in two lines above a rule with a close mark and an arrow; expanded, a scrollable panel of
// every update. The built lines are cached by a key that holds everything they depend on, so a
// steady frame wraps nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "cli/tui/layout/local_time.hpp"
#include "core/state/state_values.hpp"
#include "tui_kit/buffer.hpp"
#include "tui_kit/text.hpp"
#include "tui_theme/theme.hpp"

namespace ow::cli::tui {

struct AppState;
class LayoutHitMap;

struct UpdateLinesKey {
  std::uint64_t list_hash = 0;
  std::uint16_t width = 0;
  std::int64_t local_day = 0;
  std::int32_t offset_seconds = 0;
  std::uint64_t theme_generation = 0;
  friend bool operator==(const UpdateLinesKey&, const UpdateLinesKey&) = default;
};

struct UpdateLinesCache {
  std::optional<UpdateLinesKey> key;
  std::vector<::ow::tui::Line> lines;
};

// A scrolled panel keeps its lines in place while updates arrive.
struct UpdatesFollowRecord {
  bool valid = false;
  std::uint16_t width = 0;
  std::size_t line_count = 0;
};

struct UpdatesBarCaches {
  UpdateLinesCache collapsed;
  UpdateLinesCache expanded;
  UpdatesFollowRecord follow;
};

std::uint64_t update_list_hash(std::span<const core::ConversationUpdateV1> updates);

std::vector<::ow::tui::Line> update_entry_lines(const core::ConversationUpdateV1& update, std::uint16_t width,
                                                const LocalNow& now, const tui_theme::Theme& theme);
const std::vector<::ow::tui::Line>& expanded_update_lines(UpdatesBarCaches& caches,
                                                          std::span<const core::ConversationUpdateV1> updates,
                                                          std::uint16_t width, const LocalNow& now,
                                                          std::uint64_t theme_generation, const tui_theme::Theme& theme);
const std::vector<::ow::tui::Line>& collapsed_update_lines(UpdatesBarCaches& caches,
                                                           std::span<const core::ConversationUpdateV1> updates,
                                                           std::uint16_t width, const LocalNow& now,
                                                           std::uint64_t theme_generation,
                                                           const tui_theme::Theme& theme);
::ow::tui::Line update_bar_rule(std::uint16_t width, const tui_theme::Theme& theme, bool expanded);
void record_update_rule_regions(LayoutHitMap& hit_map, ::ow::tui::Rect rule);

// Whether the bar takes part in this frame: its visible (unseen) state with updates to show.
bool updates_bar_visible(const AppState& state);

// Collapsed: the bar's 3 rows. Expanded: the panel over `conversation`.
void render_collapsed_updates_bar(UpdatesBarCaches& caches, ::ow::tui::Rect bar, ::ow::tui::Buffer& buffer,
                                  AppState& state, const LocalNow& now, const tui_theme::Theme& theme);
void render_expanded_updates_panel(UpdatesBarCaches& caches, ::ow::tui::Rect conversation, ::ow::tui::Buffer& buffer,
                                   AppState& state, const LocalNow& now, const tui_theme::Theme& theme);

// min(max(H / 3, 6), H − 1, 15).
std::uint16_t updates_panel_height(std::uint16_t conversation_rows);

}  // namespace ow::cli::tui
