#include "cli/tui/links/link_regions.hpp"

#include <gtest/gtest.h>

namespace ow::cli::tui {
namespace {

namespace tk = ::ow::tui;

TEST(LinkRegions, ClassifiesTargets) {
  struct Row {
    std::string target;
    LinkClass expected;
  };
  const Row rows[] = {
      {"https://", LinkClass::skip},           // the prefix alone
      {"https://a", LinkClass::web},           // one character more
      {"http://", LinkClass::skip},
      {"http://ab", LinkClass::web},
      {"  https://example.org  ", LinkClass::web},
      {"file:///etc/hosts", LinkClass::file},
      {"mailto:someone@example.org", LinkClass::skip},
      {"C:\\Users\\x", LinkClass::skip},       // a drive letter reads as a scheme
      {"vscode+x-y.z:open/this", LinkClass::skip},
      {"src/main.cpp", LinkClass::file},
      {"./a", LinkClass::file},
      {"README", LinkClass::skip},
      {"", LinkClass::skip},
      {"   ", LinkClass::skip},
      {"1abc:x/y", LinkClass::file},           // a scheme starts with a letter
      {"ftp://host/x", LinkClass::skip},
  };
  for (const auto& r : rows) EXPECT_EQ(classify_link_target(r.target), r.expected) << "\"" << r.target << "\"";
}

struct Fixture {
  LayoutHitMap hit_map;
  std::vector<std::string> targets{"earlier"};
  LinkRegionContext context() { return {hit_map, targets}; }
};

TEST(LinkRegions, RegionsOfVisiblePiecesAndOneTargetPerLink) {
  Fixture f;
  // Card at surface rows 10..15, on screen from row 2; viewport rows 10..13.
  const CardLinkPlacement at{10, 4, 10, 6, tk::Rect{5, 2, 30, 4}, 0, 2, 3};
  const std::vector<std::vector<WrappedLinkSpan>> lines{
      {{1, 20, 25}},           // wraps onto the next line
      {{1, 0, 4}, {2, 6, 8}},  // link 2 is a bare word: skipped
      {},
      {{3, 0, 40}},            // clipped at the right inset
      {{1, 0, 3}},             // off screen
  };
  const std::map<std::uint32_t, std::string> table{{1, "https://example.org/long"}, {2, "word"}, {3, "docs/a.md"}};
  record_link_regions(f.context(), at, lines, table);
  ASSERT_EQ(f.hit_map.regions().size(), 3u);
  const auto& r = f.hit_map.regions();
  // x0 = 5 + 2, x1 = 35 − 3.
  EXPECT_EQ(r[0].rect, (tk::Rect{27, 2, 5, 1}));
  EXPECT_EQ(r[1].rect, (tk::Rect{7, 3, 4, 1}));
  EXPECT_EQ(r[0].target, (HitTarget{HitTargetKind::Link, 1, 0}));
  EXPECT_EQ(r[1].target, (HitTarget{HitTargetKind::Link, 1, 0}));
  EXPECT_EQ(r[2].rect, (tk::Rect{7, 5, 25, 1}));
  EXPECT_EQ(r[2].target, (HitTarget{HitTargetKind::Link, 2, 1}));
  EXPECT_EQ(f.targets, (std::vector<std::string>{"earlier", "https://example.org/long", "docs/a.md"}));
}

TEST(LinkRegions, ScrolledCardAndViewportCut) {
  Fixture f;
  // The card starts above the viewport: surface rows 8..13, viewport from 10; the card also
  // scrolled one line inside itself, so screen row 0 shows line 3.
  const CardLinkPlacement at{10, 2, 8, 6, tk::Rect{0, 0, 20, 2}, 1, 0, 0};
  const std::vector<std::vector<WrappedLinkSpan>> lines{{{1, 0, 2}}, {{1, 0, 2}}, {{1, 0, 2}}, {{1, 3, 5}}, {{1, 6, 9}}, {{1, 0, 1}}};
  record_link_regions(f.context(), at, lines, {{1, "https://x.y/z"}});
  ASSERT_EQ(f.hit_map.regions().size(), 2u);
  EXPECT_EQ(f.hit_map.regions()[0].rect, (tk::Rect{3, 0, 2, 1}));
  EXPECT_EQ(f.hit_map.regions()[1].rect, (tk::Rect{6, 1, 3, 1}));
  EXPECT_EQ(f.targets.size(), 2u);
}

TEST(LinkRegions, NothingRecorded) {
  const std::map<std::uint32_t, std::string> table{{1, "https://x.y/z"}};
  const std::vector<std::vector<WrappedLinkSpan>> one{{{1, 0, 3}}};
  struct Row {
    const char* name;
    CardLinkPlacement at;
    std::vector<std::vector<WrappedLinkSpan>> lines;
  };
  const Row rows[] = {
      {"no lines", {0, 5, 0, 1, {0, 0, 10, 1}, 0, 0, 0}, {}},
      {"empty card rectangle", {0, 5, 0, 1, {0, 0, 0, 1}, 0, 0, 0}, one},
      {"card below the viewport", {0, 5, 9, 1, {0, 0, 10, 1}, 0, 0, 0}, one},
      {"span wholly in the right inset", {0, 5, 0, 1, {0, 0, 10, 1}, 0, 8, 2}, one},
      {"link number not in the table", {0, 5, 0, 1, {0, 0, 10, 1}, 0, 0, 0}, {{{4, 0, 3}}}},
      {"gutter wider than the card", {0, 5, 0, 1, {0, 0, 4, 1}, 0, 9, 0}, one},
  };
  for (const auto& r : rows) {
    Fixture f;
    record_link_regions(f.context(), r.at, r.lines, table);
    EXPECT_TRUE(f.hit_map.regions().empty()) << r.name;
    EXPECT_EQ(f.targets.size(), 1u) << r.name;
  }
}

TEST(LinkRegions, FromWrappedRowMarks) {
  Fixture f;
  tui_text::WrappedRow row;
  row.marks.push_back({0, 5, 7, 2, 4});
  record_link_regions(f.context(), CardLinkPlacement{0, 3, 0, 1, {1, 1, 20, 1}, 0, 0, 0},
                      std::span<const tui_text::WrappedRow>(&row, 1), {{7, "src/x.cpp"}});
  ASSERT_EQ(f.hit_map.regions().size(), 1u);
  EXPECT_EQ(f.hit_map.regions()[0].rect, (tk::Rect{3, 1, 2, 1}));
}

}  // namespace
}  // namespace ow::cli::tui
