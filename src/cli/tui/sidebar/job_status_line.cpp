#include "cli/tui/sidebar/job_status_line.hpp"

#include <string>
#include <variant>

#include "cli/tui/surface/truncate.hpp"
#include "tui_kit/unicode/width.hpp"
#include "tui_kit/widgets/paragraph.hpp"
#include "tui_text/sanitize.hpp"

namespace ow::cli::tui {

namespace tk = ::ow::tui;
using tui_theme::ThemeToken;

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

std::string status_glyph(const core::JobStatus& status, std::uint8_t tick, bool animate) {
  return std::visit(
      Overloaded{
          [](const core::JobStatus::Reserved&) { return std::string("[.]"); },
          [&](const core::JobStatus::Running&) {
            return "[" + std::string(animate ? kJobSpinnerFrames[tick % 10] : std::string_view("⠿")) + "]";
          },
          [](const core::JobStatus::Queued&) { return std::string("[>]"); },
          [](const core::JobStatus::Completed&) { return std::string("[✔]"); },
          [](const core::JobStatus::Failed&) { return std::string("[✘]"); },
          [](const core::JobStatus::Cancelled&) { return std::string("[-]"); },
          // The daemon's own status word is outside text.
          [](const core::JobStatus::Unknown& u) { return "[? " + tui_text::sanitize(u.status) + "]"; },
      },
      status.v);
}

ThemeToken glyph_token(const JobLineInput& job) {
  if (job.stalled) return ThemeToken::warning;
  return std::visit(Overloaded{
                        [](const core::JobStatus::Queued&) { return ThemeToken::sidebar_pane_state_indicator; },
                        [](const core::JobStatus::Completed& c) {
                          return c.exit_code == 0 ? ThemeToken::success : ThemeToken::warning;
                        },
                        [](const core::JobStatus::Failed&) { return ThemeToken::error; },
                        [](const core::JobStatus::Cancelled&) { return ThemeToken::muted; },
                        [](const auto&) { return ThemeToken::info; },
                    },
                    job.status->v);
}

std::string service_suffix(const core::ServiceState* state) {
  if (!state) return {};
  return std::visit(Overloaded{
                        [](const core::ServiceState::Running&) { return std::string(" (running)"); },
                        [](const core::ServiceState::Restarting& r) {
                          return " (restarting " + std::to_string(r.attempt) + "/" + std::to_string(r.max) + ")";
                        },
                        [](const core::ServiceState::Stopped&) { return std::string(" (stopped)"); },
                        [](const core::ServiceState::Failed&) { return std::string(" (failed)"); },
                    },
                    state->v);
}

}  // namespace

namespace {

// A shell service is shown by its own name (its job is "shell_service:<name>"), every other job
// by the name it was given.
std::string_view job_line_title(const core::JobKind& kind, std::string_view handle, std::string_view name) {
  constexpr std::string_view kServicePrefix = "shell_service:";
  if (kind.known() == core::KnownJobKind::Service && handle.starts_with(kServicePrefix))
    return handle.substr(kServicePrefix.size());
  return name;
}

}  // namespace

JobLineInput job_line_input(const core::JobSnapshot& job) {
  return {&job.kind, &job.status, job_line_title(job.kind, job.handle, job.tool_name),
          job.service_state ? &*job.service_state : nullptr, job.copy_url.has_value(), job.stalled};
}
JobLineInput job_line_input(const core::JobSummaryV1& job) {
  return {&job.kind, &job.status, job_line_title(job.kind, job.handle, job.name),
          job.service_state ? &*job.service_state : nullptr, job.copy_url.has_value(), job.stalled};
}

tk::Line render_job_status_line(const JobLineInput& job, std::uint16_t width, std::string_view prefix,
                                std::string_view secondary, const tui_theme::Theme& theme, std::uint8_t tick,
                                bool animate) {
  const std::string glyph = status_glyph(*job.status, tick, animate);
  const bool link = job.service_state && std::holds_alternative<core::ServiceState::Running>(job.service_state->v) &&
                    job.has_copy_url;
  constexpr std::string_view kLinkMarker = "🔗";
  const std::string label = tui_text::sanitize(job.title) + service_suffix(job.service_state) +
                            (job.stalled ? " (stalled)" : "");

  std::size_t taken = tk::str_width(prefix) + tk::str_width(secondary) + tk::str_width(glyph) + 1;
  if (link) taken += tk::str_width(kLinkMarker);
  const std::size_t budget = width > taken ? width - taken : 0;

  tk::Style label_style = theme.to_style(ThemeToken::body);
  if (std::holds_alternative<core::JobStatus::Completed>(job.status->v)) label_style.add_modifier.insert(tk::Modifier::kDim);
  if (const auto kind = job.kind->known()) {
    if (*kind == core::KnownJobKind::Shell) label_style.add_modifier.insert(tk::Modifier::kItalic);
    if (*kind == core::KnownJobKind::Service) label_style.add_modifier.insert(tk::Modifier::kBold);
  }

  tk::Line line;
  if (!prefix.empty()) line.spans.push_back({std::string(prefix), theme.to_style(ThemeToken::accent)});
  if (!secondary.empty()) line.spans.push_back({std::string(secondary), theme.to_style(ThemeToken::muted)});
  line.spans.push_back({glyph, theme.to_style(glyph_token(job))});
  line.spans.push_back({" ", {}});
  if (link) line.spans.push_back({std::string(kLinkMarker), theme.to_style(ThemeToken::accent)});
  line.spans.push_back({truncate_with_dots(label, budget), label_style});
  return line;
}

void draw_job_status_line(tk::Rect area, tk::Buffer& buffer, const JobLineInput& job,
                          const tui_theme::Theme& theme, std::uint8_t tick, bool animate) {
  tk::Paragraph paragraph;
  paragraph.text.lines.push_back(render_job_status_line(job, area.width, "", "", theme, tick, animate));
  paragraph.render(area, buffer);
}

}  // namespace ow::cli::tui
