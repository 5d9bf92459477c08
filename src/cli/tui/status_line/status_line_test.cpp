#include "cli/tui/status_line/status_line.hpp"

#include <gtest/gtest.h>

#include "cli/tui/state/app_state.hpp"
#include "tui_theme/default_theme.hpp"
#include "tui_kit/testing/buffer_text.hpp"

namespace ow::cli::tui {
namespace {

namespace tk = ::ow::tui;
using config::TuiStatusLineKind;
using tui_theme::ThemeToken;

StatusBlock block_of_width(std::size_t width, std::optional<HitTarget> target = {}) {
  return StatusBlock{{StatusSpan{std::string(width - 2, 'x'), ThemeToken::body}}, target};
}

std::string row_text(const tk::Buffer& b, std::uint16_t y) {
  std::string out;
  for (std::uint16_t x = 0; x < b.area().width; ++x) out += b.at(x, y).symbol.view();
  return out;
}

TEST(StatusLineFit, TwoSegmentsShareARowOrRotateAsPages) {
  const std::vector<StatusBlock> both{block_of_width(10), block_of_width(8)};
  EXPECT_EQ(fit_status_segments(both, 19, 0).size(), 2u);
  const auto first = fit_status_segments(both, 18, 0);
  const auto second = fit_status_segments(both, 18, 1);
  const auto again = fit_status_segments(both, 18, 2);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0].width(), 10u);
  EXPECT_EQ(second[0].width(), 8u);
  EXPECT_EQ(again, first);
  EXPECT_TRUE(fit_status_segments(both, 0, 0).empty());
}

TEST(StatusLineFit, ALoneWideSegmentIsCutWithAnEllipsis) {
  StatusBlock model{{StatusSpan{"model:", ThemeToken::status_bar_label}, StatusSpan{" ", ThemeToken::muted},
                     StatusSpan{std::string(28, 'm'), ThemeToken::family_unknown}, StatusSpan{"[…]", ThemeToken::dim}},
                    std::nullopt};
  ASSERT_EQ(model.width(), 40u);
  const auto fitted = fit_status_segments({model}, 20, 0);
  ASSERT_EQ(fitted.size(), 1u);
  EXPECT_EQ(fitted[0].width(), 20u);  // 18 columns of spans and the padding
  EXPECT_EQ(fitted[0].spans[2].text, std::string(10, 'm') + "…");
  EXPECT_EQ(fitted[0].spans[3].text, "");
}

TEST(StatusLine, DirectoryText) {
  const std::optional<std::string> home = "/home/dev";
  struct Row {
    std::string path, shown;
  };
  const Row rows[] = {
      {"/home/dev", "~"},
      {"/home/dev/a/b/c/d", "~/.../c/d"},
      {"/home/dev/a/b", "~/a/b"},
      {"/srv/app", "/srv/app"},
      {"/srv/app/x", "/.../app/x"},
      {"/home/developer", "/home/developer"},  // not below HOME
      {"/home/developer/x", "/.../developer/x"},
  };
  for (const Row& r : rows) EXPECT_EQ(status_directory_text(r.path, home), r.shown) << r.path;
  EXPECT_EQ(status_directory_text("/home/dev/a", std::nullopt), "/.../dev/a");
  EXPECT_EQ(status_directory_text("a/b/c", std::nullopt), "a/b/c");
  EXPECT_EQ(status_directory_text("a/b/c/d", std::nullopt), ".../c/d");
}

AppState themed() {
  AppState s;
  s.theme = tui_theme::default_theme(tui_theme::ThemeVariant::Dark, tui_theme::ColorMode::TrueColor);
  return s;
}

struct Fixture {
  AppState state = themed();
  StatusLineModules modules = status_line_modules(config::default_tui_status_line());
  StatusLineContext context() const { return StatusLineContext{&modules, std::string("/home/dev"), nullptr}; }
  std::vector<StatusBlock> blocks() const { return build_status_segments(state, context()); }
};

TEST(StatusLine, GitSegmentShowsDirtyBranchAndDivergence) {
  Fixture f;
  f.modules.assign(1, TuiStatusLineKind::source_control);
  f.state.source_control = SourceControlSummary{"git", "main", true, 2, 1};
  const auto blocks = f.blocks();
  ASSERT_EQ(blocks.size(), 1u);
  const std::vector<StatusSpan> expected{{"git:", ThemeToken::status_bar_label},
                                         {" ", ThemeToken::muted},
                                         {"main*", ThemeToken::status_bar_dirty},
                                         {" ↑2↓1", ThemeToken::status_bar_monitor}};
  EXPECT_EQ(blocks[0].spans, expected);
  f.state.source_control->branch.reset();
  EXPECT_TRUE(f.blocks().empty());
}

TEST(StatusLine, ContextRows) {
  struct Row {
    std::uint32_t used, window;
    core::UsageSource source;
    std::string text;
  };
  const Row rows[] = {
      {0, 1000, core::UsageSource::provider, "100% context left"},
      {1, 1000, core::UsageSource::provider, "99% context left"},  // used tokens never show 100 %
      {500, 1000, core::UsageSource::estimated, "~50% context left"},
      {2000, 1000, core::UsageSource::provider, "0% context left"},
      {10, 0, core::UsageSource::provider, "100% context left"},  // unknown window
  };
  for (const Row& r : rows) {
    Fixture f;
    f.modules.assign(1, TuiStatusLineKind::context_usage);
    f.state.context_usage = core::ContextUsageSnapshot{r.used, r.window, r.source};
    EXPECT_EQ(f.blocks().at(0).spans.at(0).text, r.text) << r.used << "/" << r.window;
  }
  Fixture none;
  none.modules.assign(1, TuiStatusLineKind::context_usage);
  EXPECT_EQ(none.blocks().at(0).spans.at(0).text, "context: n/a");
  none.state.native_context = core::NativeContextStateV1{};
  EXPECT_EQ(none.blocks().at(0).spans.at(0).text, "context: unmeasured (native)");
  none.state.native_context->occupancy.value = core::NativeOccupancyStateV1::NeedsPortableConversion{};
  EXPECT_EQ(none.blocks().at(0).spans.at(0).text, "context: converting (native)");

  EXPECT_EQ(format_context_remaining(core::ContextUsageSnapshot{250, 1000, core::UsageSource::estimated}), "~75.0%");
  EXPECT_EQ(format_context_remaining(core::ContextUsageSnapshot{250, 0, core::UsageSource::provider}), "n/a");
  EXPECT_EQ(context_tokens_left(core::ContextUsageSnapshot{1200, 1000, core::UsageSource::provider}), 0u);
}

TEST(StatusLine, SegmentsInModuleOrderWithClickTargets) {
  Fixture f;
  f.state.project_cwd = "/home/dev/p";
  f.state.active_model = "  ";
  f.state.active_facet = "plan";
  f.state.adventurous_handoff_active = true;
  f.state.navigation_active = true;
  f.state.navigation_selected = CardKey{};
  const auto blocks = f.blocks();
  ASSERT_EQ(blocks.size(), 6u);  // NAV, cwd, facet, model, permissions, context (no branch)
  EXPECT_EQ(blocks[0].spans.at(0).text, "NAV");
  EXPECT_EQ(blocks[1].spans.at(0).text, "~/p");
  EXPECT_EQ(blocks[2].spans.at(2).text, "‼plan‼");
  EXPECT_EQ(blocks[3].spans.at(2).text, "unknown");
  EXPECT_EQ(blocks[4].spans.at(2).text, "standard");
  ASSERT_TRUE(blocks[2].target && blocks[3].target && blocks[4].target);
  EXPECT_EQ(blocks[3].target->first, static_cast<std::uint32_t>(TuiStatusLineKind::model));
  EXPECT_FALSE(blocks[1].target);
}

TEST(StatusLine, FlashHidesSegmentsAndRegions) {
  Fixture f;
  f.state.active_model = "claude-x";
  const tk::Rect row{0, 0, 120, 1};
  record_status_regions(f.context(), row, f.state);
  EXPECT_EQ(f.state.viewport.hit_map.regions().size(), 3u);
  f.state.viewport.hit_map.clear();

  f.state.status_flash = Flash{"saved\x1b[2J", {}, FlashLevel::success};
  tk::Buffer buffer(row);
  render_status_line(f.context(), row, buffer, f.state, tui_theme::default_theme(tui_theme::ThemeVariant::Dark, tui_theme::ColorMode::TrueColor));
  EXPECT_EQ(row_text(buffer, 0).substr(0, 12), "saved\xEF\xBF\xBD[2J ");
  record_status_regions(f.context(), row, f.state);
  EXPECT_TRUE(f.state.viewport.hit_map.regions().empty());
}

TEST(StatusLine, DisconnectedRowUntilAFlashHidesIt) {
  Fixture f;
  f.state.daemon_disconnected = true;
  const tk::Rect row{0, 0, 80, 1};
  tk::Buffer buffer(row);
  const tui_theme::Theme& theme = f.state.theme;
  render_status_line(f.context(), row, buffer, f.state, theme);
  EXPECT_EQ(row_text(buffer, 0).substr(0, 58), "Disconnected from the daemon. Press Ctrl+D twice to leave.");
  ASSERT_TRUE(theme.to_style(ThemeToken::error).fg);
  EXPECT_EQ(buffer.at(0, 0).fg, *theme.to_style(ThemeToken::error).fg);
  record_status_regions(f.context(), row, f.state);
  EXPECT_TRUE(f.state.viewport.hit_map.regions().empty());

  f.state.status_flash = Flash{"copied", {}, FlashLevel::info};
  tk::Buffer flashed(row);
  render_status_line(f.context(), row, flashed, f.state, theme);
  EXPECT_EQ(row_text(flashed, 0).substr(0, 7), "copied ");
}

}  // namespace
}  // namespace ow::cli::tui
