#include "cli/tui/links/links.hpp"

#include "cli/tui/links/frame_links.hpp"
#include "cli/tui/state/app_state.hpp"
#include "tui_kit/escape.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ow::cli::tui {
namespace {

using ::ow::tui::Rect;

TEST(FrameEmission, FiltersAndEncodesTargets) {
  struct Row {
    const char* name;
    std::string url;
    std::optional<std::string> opener;
  };
  const std::vector<Row> rows = {
      {"plain https", "https://a.example/x", "\x1b]8;id=L0;https://a.example/x\x1b\\"},
      {"http", "http://a.example", "\x1b]8;id=L0;http://a.example\x1b\\"},
      {"trimmed", "  https://a.example/x \t", "\x1b]8;id=L0;https://a.example/x\x1b\\"},
      {"upper-case scheme", "HTTPS://a.example", std::nullopt},
      {"other scheme", "ftp://a.example", std::nullopt},
      {"inner space", "https://a.example/a b", "\x1b]8;id=L0;https://a.example/a%20b\x1b\\"},
      {"existing escape kept", "https://a.example/%41", "\x1b]8;id=L0;https://a.example/%41\x1b\\"},
      {"lone percent at end", "https://a.example/%4", "\x1b]8;id=L0;https://a.example/%254\x1b\\"},
      {"escape refused", "https://a.example/\x1b]0;x\x07", std::nullopt},
      {"C1 refused", "https://a.example/\xc2\x9c", std::nullopt},
  };
  for (const Row& row : rows) {
    const std::vector<LinkRegion> regions = {{Rect{0, 0, 5, 1}, 0u}};
    const std::vector<std::string> targets = {row.url};
    const FrameLinkEmission emission = frame_emission(regions, targets, {});
    if (!row.opener) {
      EXPECT_TRUE(emission.links.empty()) << row.name;
      continue;
    }
    ASSERT_EQ(emission.links.size(), 1u) << row.name;
    EXPECT_EQ(emission.links[0].opener, *row.opener) << row.name;
  }
}

TEST(FrameEmission, SkipsNonLinkRegionsOutOfRangeIndicesAndLinksUnderAnOverlay) {
  const std::vector<LinkRegion> regions = {
      {Rect{0, 0, 4, 1}, std::nullopt},  // not a link
      {Rect{0, 1, 4, 1}, 7u},            // past the target list
      {Rect{2, 2, 3, 1}, 1u},            // wholly under the popup
      {Rect{0, 3, 10, 1}, 0u},           // partly under it
  };
  const std::vector<std::string> targets = {"https://a", "https://b"};
  const std::vector<Rect> popup = {Rect{1, 2, 6, 2}};
  const FrameLinkEmission emission = frame_emission(regions, targets, popup);
  ASSERT_EQ(emission.links.size(), 1u);
  EXPECT_EQ(emission.links[0].rect, (Rect{0, 3, 10, 1}));
  EXPECT_EQ(emission.exclusions, popup);
}

TEST(SegmentLinkSpans, SplitsRunsByLinkAndDropsLinkUnderExclusion) {
  FrameLinkEmission emission;
  emission.links = {{Rect{0, 0, 2, 1}, "A"}, {Rect{2, 0, 2, 1}, "B"}, {Rect{6, 0, 4, 1}, "A"}};
  emission.exclusions = {Rect{8, 0, 1, 1}};
  ::ow::tui::Cell cell;
  std::vector<::ow::tui::CellUpdate> cells;
  for (std::uint16_t x = 0; x < 10; ++x) cells.push_back({x, 0, &cell});
  const std::vector<LinkSpan> spans = segment_link_spans(cells, emission);
  const std::vector<LinkSpan> expected = {
      {0, 2, "A"}, {2, 4, "B"}, {4, 6, std::nullopt}, {6, 8, "A"}, {8, 9, std::nullopt}, {9, 10, "A"},
  };
  EXPECT_EQ(spans, expected);
  EXPECT_TRUE(segment_link_spans({}, emission).empty());
}

// The plan of a drawn frame: the link regions the frame recorded, less those hidden under one
// of its overlays.
TEST(FrameEmission, FromTheFrameRecordedInTheState) {
  AppState state;
  state.link_targets = {"https://a.example/x", "https://b.example"};
  state.viewport.hit_map.push_region({0, 0, 40, 10}, HitTarget{HitTargetKind::Card});
  state.viewport.hit_map.push_region({2, 1, 5, 1}, HitTarget{HitTargetKind::Link, 0});
  state.viewport.hit_map.push_region({2, 8, 5, 1}, HitTarget{HitTargetKind::Link, 1});
  state.frame_overlays.overlay_rects.push_back({0, 7, 40, 3});
  const FrameLinkEmission plan = frame_emission(state);
  ASSERT_EQ(plan.links.size(), 1u);
  EXPECT_EQ(plan.links[0].rect, (::ow::tui::Rect{2, 1, 5, 1}));
  EXPECT_EQ(plan.links[0].opener, ::ow::tui::escape::link_opener(0, "https://a.example/x"));
  EXPECT_EQ(plan.exclusions, (std::vector<::ow::tui::Rect>{{0, 7, 40, 3}}));
}

}  // namespace
}  // namespace ow::cli::tui
