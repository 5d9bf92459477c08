#include "cli/tui/sidebar/job_status_line.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tui_text/theme_testing.hpp"

namespace ow::cli::tui {
namespace {

namespace tk = ::ow::tui;
using tui_text::test_support::theme;
using tui_text::test_support::token;
using tui_theme::ThemeToken;

core::JobSnapshot job(core::JobStatus status, core::JobKind kind = core::KnownJobKind::ToolFlow) {
  core::JobSnapshot j;
  j.handle = "j1";
  j.tool_name = "build";
  j.kind = std::move(kind);
  j.status = std::move(status);
  return j;
}

std::string text(const tk::Line& line) {
  std::string out;
  for (const auto& s : line.spans) out += s.content;
  return out;
}

TEST(JobStatusLine, GlyphsAndTheirTokens) {
  struct Row {
    core::JobStatus status;
    bool stalled;
    std::uint8_t tick;
    bool animate;
    std::string expected;
    ThemeToken glyph_token;
  };
  const Row rows[] = {
      {{core::JobStatus::Reserved{}}, false, 0, true, "[.] build", ThemeToken::info},
      {{core::JobStatus::Running{}}, false, 13, true, "[⠸] build", ThemeToken::info},
      {{core::JobStatus::Running{}}, false, 13, false, "[⠿] build", ThemeToken::info},
      {{core::JobStatus::Running{}}, false, 255, true, "[⠴] build", ThemeToken::info},
      {{core::JobStatus::Queued{}}, false, 0, true, "[>] build", ThemeToken::sidebar_pane_state_indicator},
      {{core::JobStatus::Completed{0, {}}}, false, 0, true, "[✔] build", ThemeToken::success},
      {{core::JobStatus::Completed{2, {}}}, false, 0, true, "[✔] build", ThemeToken::warning},
      {{core::JobStatus::Failed{"boom"}}, false, 0, true, "[✘] build", ThemeToken::error},
      {{core::JobStatus::Cancelled{}}, false, 0, true, "[-] build", ThemeToken::muted},
      {{core::JobStatus::Unknown{"paused"}}, false, 0, true, "[? paused] build", ThemeToken::info},
      {{core::JobStatus::Running{}}, true, 0, false, "[⠿] build (stalled)", ThemeToken::warning},
      {{core::JobStatus::Failed{"x"}}, true, 0, false, "[✘] build (stalled)", ThemeToken::warning},
  };
  for (const auto& r : rows) {
    auto j = job(r.status);
    j.stalled = r.stalled;
    const tk::Line line = render_job_status_line(job_line_input(j), 40, "", "", theme(), r.tick, r.animate);
    EXPECT_EQ(text(line), r.expected);
    EXPECT_EQ(line.spans.front().style, token(r.glyph_token)) << r.expected;
  }
}

TEST(JobStatusLine, LabelStyleByKindAndStatus) {
  const auto label_style = [](const core::JobSnapshot& j) {
    return render_job_status_line(job_line_input(j), 40, "", "", theme(), 0, false).spans.back().style;
  };
  const tk::Style body = token(ThemeToken::body);
  tk::Style dim = body, italic = body, bold = body;
  dim.add_modifier.insert(tk::Modifier::kDim);
  italic.add_modifier.insert(tk::Modifier::kItalic);
  bold.add_modifier.insert(tk::Modifier::kBold);
  EXPECT_EQ(label_style(job({core::JobStatus::Completed{2, {}}})), dim);
  EXPECT_EQ(label_style(job({core::JobStatus::Running{}}, core::KnownJobKind::Shell)), italic);
  EXPECT_EQ(label_style(job({core::JobStatus::Running{}}, core::KnownJobKind::Service)), bold);
  EXPECT_EQ(label_style(job({core::JobStatus::Running{}}, core::KnownJobKind::Subagent)), body);
  EXPECT_EQ(label_style(job({core::JobStatus::Running{}}, core::JobKind::unrecognized("cron"))), body);
}

TEST(JobStatusLine, ServiceSuffixAndLinkMarker) {
  auto j = job({core::JobStatus::Running{}}, core::KnownJobKind::Service);
  j.tool_name = "web";
  j.copy_url = "http://127.0.0.1:8080";
  j.service_state = core::ServiceState{core::ServiceState::Running{}};
  tk::Line line = render_job_status_line(job_line_input(j), 40, "", "", theme(), 0, false);
  EXPECT_EQ(text(line), "[⠿] 🔗web (running)");
  ASSERT_EQ(line.spans.size(), 4u);
  EXPECT_EQ(line.spans[2].content, "🔗");
  EXPECT_EQ(line.spans[2].style, token(ThemeToken::accent));

  j.service_state = core::ServiceState{core::ServiceState::Stopped{}};
  EXPECT_EQ(text(render_job_status_line(job_line_input(j), 40, "", "", theme(), 0, false)), "[⠿] web (stopped)");
  j.service_state = core::ServiceState{core::ServiceState::Restarting{2, 5}};
  EXPECT_EQ(text(render_job_status_line(job_line_input(j), 40, "", "", theme(), 0, false)), "[⠿] web (restarting 2/5)");
  j.service_state = core::ServiceState{core::ServiceState::Failed{}};
  EXPECT_EQ(text(render_job_status_line(job_line_input(j), 40, "", "", theme(), 0, false)), "[⠿] web (failed)");
  j.service_state = core::ServiceState{core::ServiceState::Running{}};
  j.copy_url.reset();
  EXPECT_EQ(text(render_job_status_line(job_line_input(j), 40, "", "", theme(), 0, false)), "[⠿] web (running)");
}

TEST(JobStatusLine, PrefixSecondaryAndTheLabelBudget) {
  auto j = job({core::JobStatus::Queued{}});
  j.tool_name = "compile-everything";
  // 20 − 2 (prefix) − 3 (secondary) − 3 (glyph) − 1 = 11 columns for the label.
  tk::Line line = render_job_status_line(job_line_input(j), 20, "> ", "2m ", theme(), 0, false);
  EXPECT_EQ(text(line), "> 2m [>] compile-...");
  EXPECT_EQ(line.spans[0].style, token(ThemeToken::accent));
  EXPECT_EQ(line.spans[1].style, token(ThemeToken::muted));
  // Narrower than the glyph and the prefixes: the label gets nothing.
  EXPECT_EQ(text(render_job_status_line(job_line_input(j), 5, "> ", "2m ", theme(), 0, false)), "> 2m [>] ");
}

TEST(JobStatusLine, HostileTitleAndStatusAreSanitized) {
  auto j = job({core::JobStatus::Unknown{"\x1b[2J"}});
  j.tool_name = "a\x1b[2Jb\xc2\x9b\t";
  const std::string shown = text(render_job_status_line(job_line_input(j), 60, "", "", theme(), 0, false));
  EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
  EXPECT_EQ(shown.find("\xc2\x9b"), std::string::npos) << shown;
}

TEST(JobStatusLine, DrawnIntoARowOfTheBuffer) {
  tk::Buffer buffer(tk::Rect{0, 0, 12, 2});
  draw_job_status_line({0, 1, 12, 1}, buffer, job_line_input(job({core::JobStatus::Queued{}})), theme(), 0, false);
  std::string row;
  for (std::uint16_t x = 0; x < 12; ++x) row += buffer.at(x, 1).symbol.view();
  EXPECT_EQ(row, "[>] build   ");
}

}  // namespace
}  // namespace ow::cli::tui
