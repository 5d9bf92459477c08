// Drawing the jobs viewer: the window "Async Jobs" with its key hints, the job tree, the detail
// side (the session overview, a sub-agent's status header, or a job's status with its output
// or retained result) and the stop confirmation. Drawing writes back what the keys need of
// the last frame (`narrow`, `list_viewport_rows`, the clamped scrolls) and records the mouse
// regions; it never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/timestamp.hpp"
#include "cli/tui/state/app_state.hpp"
#include "cli/tui/surface/layout_cache.hpp"
#include "cli/tui/surface/surface_types.hpp"
#include "config/tui_keyboard.hpp"
#include "tui_kit/buffer.hpp"
#include "tui_theme/theme.hpp"

namespace ow::cli::tui::jobs_viewer {

struct ViewerSettings {
  const config::TuiKeyboardConfig* keyboard = nullptr;  // none: the catalog's chords
  std::uint16_t collapse_threshold = 82;
  LayoutFlags conversation_flags;  // how a sub-agent's conversation lays out its cards
};

void render_jobs_viewer(AppState& state, ::ow::tui::Rect area, ::ow::tui::Buffer& buffer, const tui_theme::Theme& theme,
                        const ViewerSettings& settings, base::Timestamp now);
void render_jobs_viewer(AppState& state, ::ow::tui::Rect area, ::ow::tui::Buffer& buffer, const tui_theme::Theme& theme,
                        const ViewerSettings& settings);

// One row of the job tree: the job and where it sits.
struct JobsViewerRowEntry {
  const core::JobSnapshot* job = nullptr;
  std::uint64_t depth = 0;
  bool is_last_child = false;
};
struct JobsViewerRowInput {
  std::span<const JobsViewerRowEntry> entries;
  std::size_t selected = 0;
  bool selection_active = false;
  std::uint16_t width = 0;  // what the row renderer may fill after the marker
  const tui_theme::Theme* theme = nullptr;
  std::uint8_t tick = 0;
  bool animate = false;
};
// The row at `index`: the selection marker, the tree prefix, the label ("{handle} · {tool}" for
// a running sub-agent that is in a tool) and the job's status columns; nothing past the end.
std::optional<::ow::tui::Line> jobs_viewer_row(std::size_t index, const JobsViewerRowInput& input);

// The list pane's width beside the detail: max(20, min(max(1, W − 24), 44 + 2 × depth) − 2).
std::uint16_t list_pane_width(std::uint16_t inner_width, std::uint64_t max_depth);

// The detail pane of a job that is not a sub-agent.
void render_job_detail(AppState& state, const core::JobSnapshot& job, std::optional<std::uint32_t> sub,
                       ::ow::tui::Rect area, ::ow::tui::Buffer& buffer, const tui_theme::Theme& theme, base::Timestamp now);
// A sub-agent's status header and, once its history arrived, its conversation as cards.
void render_subagent_detail(AppState& state, const core::JobSnapshot& job, ::ow::tui::Rect area,
                            ::ow::tui::Buffer& buffer, const tui_theme::Theme& theme, base::Timestamp now,
                            LayoutFlags flags = {});

// Text helpers of the detail panes.
std::string job_status_text(const core::JobStatus& status);
std::optional<std::string> job_model_text(const core::JobSnapshot& job);
std::string job_elapsed_text(const core::JobSnapshot& job, base::Timestamp now);
std::optional<std::string> last_activity_line(const core::JobSnapshot& job, base::Timestamp now);
::ow::tui::Line section_rule_line(std::string_view title, std::uint16_t width, const tui_theme::Theme& theme);
// The header lines of the job detail (everything above the output or result).
std::vector<std::string> job_detail_header_lines(const core::JobSnapshot& job, base::Timestamp now);
// The status header lines of a sub-agent; the full header ends with `history` when given.
std::vector<std::string> subagent_header_lines(const core::JobSnapshot& job, bool compact, base::Timestamp now,
                                               const std::optional<std::string>& history = std::nullopt);

// A sub-agent's conversation in the viewer: the handle of the selected sub-agent that has one,
// its navigation card keys (derived again only when the conversation or the display switches
// changed), and the card navigation of its pane. Each does nothing without such a sub-agent.
std::optional<std::string> selected_subagent_handle(const AppState& state);
std::optional<std::vector<CardKey>> subagent_card_keys(AppState& state, const std::string& handle,
                                                       DeriveOptions options);
// Keeps a focus that is still a card, else takes the card at the top of the pane when it is
// scrolled, else the last card.
bool enter_subagent_navigation(AppState& state, DeriveOptions options);
// Moves to the previous or the next card; any other key does nothing.
bool navigate_subagent_cards(AppState& state, CardNavigation direction, DeriveOptions options);
bool toggle_subagent_card_expansion(AppState& state, bool expand);
// True when a card was focused.
bool exit_subagent_navigation(AppState& state);
// Flips the expansion of one of the sub-agent's cards (a click on its head).
void toggle_subagent_card(AppState& state, const std::string& handle, const CardKey& key);
// While it lives, the pane's own scroll, new-content mark and wrapped bodies stand in for the
// main conversation's in the state's viewport (the frame's mouse regions stay shared), so the
// conversation surface and the text selection work on the sub-agent's conversation.
class SubagentViewportScope {
 public:
  SubagentViewportScope(AppState& state, SubagentViewState& view) : state_(state), view_(view) { swap(); }
  ~SubagentViewportScope() { swap(); }
  SubagentViewportScope(const SubagentViewportScope&) = delete;
  SubagentViewportScope& operator=(const SubagentViewportScope&) = delete;

 private:
  void swap() {
    SurfaceViewport& vp = state_.viewport;
    std::swap(vp.conversation_scroll_offset, view_.scroll_offset);
    std::swap(vp.conversation_max_scroll, view_.max_scroll);
    std::swap(vp.viewport_rows, view_.viewport_rows);
    std::swap(vp.new_messages_below, view_.new_content);
    std::swap(vp.cards_unsettled, view_.cards_unsettled);
    std::swap(vp.bottom_row_mismatch, view_.bottom_row_mismatch);
    std::swap(vp.reveal_request, view_.reveal_request);
    std::swap(vp.wrapped_body_cache, view_.wrapped_body_cache);
    std::swap(vp.card_wrap_keys, view_.card_wrap_keys);
    std::swap(vp.wrapped_body_cache_bytes, view_.wrapped_body_cache_bytes);
  }
  AppState& state_;
  SubagentViewState& view_;
};

// The conversation's copy text and its byte length (kept per conversation revision).
std::string subagent_copy_text(const SubagentViewState& view);
std::uint64_t subagent_copy_bytes(SubagentViewState& view);
// "history: {items} ({bytes} copy bytes){partial}".
std::string subagent_history_line(std::size_t items, std::uint64_t bytes, bool partial);

}  // namespace ow::cli::tui::jobs_viewer
