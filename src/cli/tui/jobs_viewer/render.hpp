// Drawing the jobs viewer: the window "Async Jobs" with its key hints, the job tree, the detail
// side (the session overview, a sub-agent's status header, or a job's status with its output
// or retained result) and the stop confirmation. Drawing writes back what the keys need of
// the last frame (`narrow`, `list_viewport_rows`, the clamped scrolls) and records the mouse
// regions; it never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/timestamp.hpp"
#include "cli/tui/state/app_state.hpp"
#include "config/tui_keyboard.hpp"
#include "tui_kit/buffer.hpp"
#include "tui_theme/theme.hpp"

namespace ow::cli::tui::jobs_viewer {

struct ViewerSettings {
  const config::TuiKeyboardConfig* keyboard = nullptr;  // none: the catalog's chords
  std::uint16_t collapse_threshold = 82;
};

void render_jobs_viewer(AppState& state, ::ow::tui::Rect area, ::ow::tui::Buffer& buffer, const tui_theme::Theme& theme,
                        const ViewerSettings& settings, base::Timestamp now);
void render_jobs_viewer(AppState& state, ::ow::tui::Rect area, ::ow::tui::Buffer& buffer, const tui_theme::Theme& theme,
                        const ViewerSettings& settings);

// The list pane's width beside the detail: max(20, min(max(1, W − 24), 44 + 2 × depth) − 2).
std::uint16_t list_pane_width(std::uint16_t inner_width, std::uint64_t max_depth);

// The detail pane of a job that is not a sub-agent.
void render_job_detail(AppState& state, const core::JobSnapshot& job, std::optional<std::uint32_t> sub,
                       ::ow::tui::Rect area, ::ow::tui::Buffer& buffer, const tui_theme::Theme& theme, base::Timestamp now);
// A sub-agent's status header (its conversation is not shown).
void render_subagent_detail(AppState& state, const core::JobSnapshot& job, ::ow::tui::Rect area,
                            ::ow::tui::Buffer& buffer, const tui_theme::Theme& theme, base::Timestamp now);

// Text helpers of the detail panes.
std::string job_status_text(const core::JobStatus& status);
std::optional<std::string> job_model_text(const core::JobSnapshot& job);
std::string job_elapsed_text(const core::JobSnapshot& job, base::Timestamp now);
std::optional<std::string> last_activity_line(const core::JobSnapshot& job, base::Timestamp now);
::ow::tui::Line section_rule_line(std::string_view title, std::uint16_t width, const tui_theme::Theme& theme);
// The header lines of the job detail (everything above the output or result).
std::vector<std::string> job_detail_header_lines(const core::JobSnapshot& job, base::Timestamp now);
// The status header lines of a sub-agent.
std::vector<std::string> subagent_header_lines(const core::JobSnapshot& job, bool compact, base::Timestamp now);

}  // namespace ow::cli::tui::jobs_viewer
