// One line for one background job: the caller's prefix and secondary text, the bracketed state
// glyph (a spinner while the job runs), the link marker of a running service with a copy URL,
// and the job's title with its service state, cut to what is left of the width.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/tool/job_snapshot.hpp"
#include "tui_kit/buffer.hpp"
#include "tui_kit/geometry.hpp"
#include "tui_kit/text.hpp"
#include "tui_theme/theme.hpp"

namespace ow::cli::tui {

inline constexpr std::string_view kJobSpinnerFrames[10] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};

// What the line reads of a job; made from a full snapshot or from a row of the daemon's
// jobs-sidebar window. The title is the job's name (its tool name).
struct JobLineInput {
  const core::JobKind* kind = nullptr;
  const core::JobStatus* status = nullptr;
  std::string_view title;
  const core::ServiceState* service_state = nullptr;
  bool has_copy_url = false;
  bool stalled = false;
};
JobLineInput job_line_input(const core::JobSnapshot& job);
JobLineInput job_line_input(const core::JobSummaryV1& job);

::ow::tui::Line render_job_status_line(const JobLineInput& job, std::uint16_t width, std::string_view prefix,
                                       std::string_view secondary, const tui_theme::Theme& theme, std::uint8_t tick,
                                       bool animate);
// The line with the area's width and no prefix or secondary text, drawn into the area.
void draw_job_status_line(::ow::tui::Rect area, ::ow::tui::Buffer& buffer, const JobLineInput& job,
                          const tui_theme::Theme& theme, std::uint8_t tick, bool animate);

}  // namespace ow::cli::tui
