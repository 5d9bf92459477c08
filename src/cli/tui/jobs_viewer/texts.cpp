// The one-line texts of the detail panes: a job's status, model, run time and last activity,
// the header lines of a job and of a sub-agent, and the section rule.
#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "cli/tui/jobs_viewer/render.hpp"
#include "cli/tui/surface/truncate.hpp"
#include "tui_kit/unicode/width.hpp"
#include "tui_text/sanitize.hpp"

namespace ow::cli::tui::jobs_viewer {

namespace tk = ::ow::tui;
using tui_theme::ThemeToken;

namespace jobs_texts {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Whole seconds from `from` to `to`, never below 0 (a negative part rounds toward zero).
std::int64_t whole_seconds(base::Timestamp from, base::Timestamp to) {
  const __int128 nanos = (static_cast<__int128>(to.seconds) - from.seconds) * 1'000'000'000 +
                         (static_cast<__int128>(to.nanos) - from.nanos);
  const __int128 seconds = nanos / 1'000'000'000;
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0, seen = 0;
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen++ == n) break;
  }
  return std::string(text.substr(0, i));
}

std::string utc_text(base::Timestamp t) {
  const std::time_t seconds = static_cast<std::time_t>(t.seconds);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buffer[32];
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return std::string(buffer, n);
}

}  // namespace jobs_texts
using namespace jobs_texts;

std::string job_status_text(const core::JobStatus& status) {
  return std::visit(Overloaded{
                        [](const core::JobStatus::Reserved&) { return std::string("reserved"); },
                        [](const core::JobStatus::Running&) { return std::string("running"); },
                        [](const core::JobStatus::Queued&) { return std::string("queued"); },
                        [](const core::JobStatus::Completed& c) { return fmt::format("completed {}", c.exit_code); },
                        [](const core::JobStatus::Failed& f) { return "failed " + tui_text::sanitize(f.error); },
                        [](const core::JobStatus::Cancelled&) { return std::string("cancelled"); },
                        [](const core::JobStatus::Unknown& u) { return "unknown(" + tui_text::sanitize(u.status) + ")"; },
                    },
                    status.v);
}

std::optional<std::string> job_model_text(const core::JobSnapshot& job) {
  if (job.model_selection) return "model: " + tui_text::sanitize(*job.model_selection);
  if (!job.model) return std::nullopt;
  std::string name = tui_text::sanitize(*job.model);
  if (job.reasoning_effort) {
    const std::string effort = fmt::format("({})", job.reasoning_effort->as_str());
    if (!name.ends_with(effort)) name += effort;
  }
  if (job.model_group) return fmt::format("model: @mg:{} ({})", tui_text::sanitize(*job.model_group), name);
  return "model: " + name;
}

std::string job_elapsed_text(const core::JobSnapshot& job, base::Timestamp now) {
  const base::Timestamp start = job.started_at.value_or(job.created_at);
  const base::Timestamp end = job.ended_at.value_or(now);
  return fmt::format("elapsed: {}s", whole_seconds(start, end));
}

std::optional<std::string> last_activity_line(const core::JobSnapshot& job, base::Timestamp now) {
  if (!job.last_activity_at) return std::nullopt;
  const std::int64_t s = whole_seconds(*job.last_activity_at, now);
  std::string relative;
  if (s < 60) {
    relative = fmt::format("{}s ago", s);
  } else if (s <= 3599) {
    relative = fmt::format("{}m {}s ago", s / 60, s % 60);
  } else if (s > 86399) {
    relative = fmt::format("{}d ago", s / 86400);
  } else {
    relative = fmt::format("{}h {}m ago", s / 3600, (s % 3600) / 60);
  }
  return fmt::format("last activity: {} ({})", relative, utc_text(*job.last_activity_at));
}

tk::Line section_rule_line(std::string_view title, std::uint16_t width, const tui_theme::Theme& theme) {
  const std::string t = std::string(title) + " ";
  const std::size_t t_width = tk::str_width(t);
  tk::Line line;
  if (width < t_width + 3) {
    line.spans.push_back({truncate_with_ellipsis(title, width), theme.to_style(ThemeToken::muted)});
    return line;
  }
  std::string rule;
  for (std::size_t i = t_width; i < width; ++i) rule += "─";
  line.spans.push_back({t, theme.to_style(ThemeToken::muted)});
  line.spans.push_back({std::move(rule), theme.to_style(ThemeToken::border)});
  return line;
}

std::vector<std::string> job_detail_header_lines(const core::JobSnapshot& job, base::Timestamp now) {
  std::vector<std::string> lines;
  lines.push_back("handle: " + tui_text::sanitize(job.handle));
  lines.push_back("tool: " + tui_text::sanitize(job.tool_name));
  lines.push_back("status: " + job_status_text(job.status));
  if (job.command_line) {
    bool first = true;
    for (const std::string& line : split_lines(*job.command_line)) {
      lines.push_back((first ? "command: " : "         ") + tui_text::sanitize(line));
      first = false;
    }
  }
  if (auto model = job_model_text(job)) lines.push_back(std::move(*model));
  lines.push_back(job_elapsed_text(job, now));
  if (auto activity = last_activity_line(job, now)) lines.push_back(std::move(*activity));
  lines.emplace_back();
  if (job.kind.known() == core::KnownJobKind::Service) {
    if (job.service_state) {
      const std::string label = std::visit(
          Overloaded{
              [](const core::ServiceState::Running&) { return std::string("running"); },
              [](const core::ServiceState::Restarting& r) { return fmt::format("restarting ({}/{})", r.attempt, r.max); },
              [](const core::ServiceState::Stopped&) { return std::string("stopped"); },
              [](const core::ServiceState::Failed&) { return std::string("failed"); },
          },
          job.service_state->v);
      lines.push_back("service: " + label);
    }
    if (job.copy_url) lines.push_back("url: " + tui_text::sanitize(*job.copy_url));
  }
  return lines;
}

std::vector<std::string> subagent_header_lines(const core::JobSnapshot& job, bool compact, base::Timestamp now,
                                               const std::optional<std::string>& history) {
  std::vector<std::string> lines;
  std::optional<std::string> running;
  if (job.current_tool) {
    std::string brief;
    if (job.current_tool->brief) {
      const std::vector<std::string> brief_lines = split_lines(*job.current_tool->brief);
      brief = " — " + tui_text::sanitize(first_chars(brief_lines.front(), 80));
    }
    running = fmt::format("running: {} ({}s){}", tui_text::sanitize(job.current_tool->tool_name),
                          whole_seconds(job.current_tool->started_at, now), brief);
  }
  const std::string status = "status: " + job_status_text(job.status) + (job.stalled ? " (stalled)" : "");
  lines.push_back("handle: " + tui_text::sanitize(job.handle));
  if (compact) {
    lines.push_back(status);
    if (running) lines.push_back(*running);
    if (job.subagent_activity) {
      bool first = true;
      for (const std::string& line : split_lines(*job.subagent_activity)) {
        lines.push_back((first ? "activity: " : "") + tui_text::sanitize(line));
        first = false;
      }
    }
    return lines;
  }
  lines.push_back("tool: " + tui_text::sanitize(job.tool_name));
  lines.push_back(status);
  const std::optional<std::string>& progress =
      job.subagent_progress_header ? job.subagent_progress_header : job.subagent_progress;
  if (progress) {
    lines.emplace_back("progress:");
    for (const std::string& line : split_lines(*progress)) lines.push_back(tui_text::sanitize(line));
  }
  if (job.subagent_activity) {
    lines.emplace_back("activity:");
    for (const std::string& line : split_lines(*job.subagent_activity)) lines.push_back(tui_text::sanitize(line));
  }
  if (auto model = job_model_text(job)) lines.push_back(std::move(*model));
  if (running) lines.push_back(*running);
  lines.push_back(job_elapsed_text(job, now));
  if (auto activity = last_activity_line(job, now)) lines.push_back(std::move(*activity));
  if (history) lines.push_back(*history);
  lines.emplace_back();
  return lines;
}

}  // namespace ow::cli::tui::jobs_viewer
