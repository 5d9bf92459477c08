#include "cli/tui/popups/license_viewer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cli/tui/state/app_state.hpp"
#include "tui_kit/testing/buffer_text.hpp"
#include "tui_theme/default_theme.hpp"

namespace ow::cli::tui {
namespace {

namespace tk = ::ow::tui;

const std::filesystem::path kViewerSnapshots = std::filesystem::path(OW_SOURCE_DIR) / "src/cli/tui/popups/testdata";

struct Viewer {
  AppState state;
  config::TuiKeyboardConfig keyboard;
  tk::Buffer buffer;

  Viewer() { state.theme = tui_theme::default_theme(tui_theme::ThemeVariant::Dark, tui_theme::ColorMode::TrueColor); }
  const tk::Buffer& draw(std::uint16_t width, std::uint16_t height) {
    buffer = tk::Buffer(tk::Rect{0, 0, width, height});
    state.viewport.hit_map.clear();
    render_document_viewer(state, buffer.area(), buffer, state.theme, keyboard);
    return buffer;
  }
  std::string text() const { return tk::testing::to_snapshot(buffer); }
  std::vector<LayoutHitMap::Region> regions(HitTargetKind kind) const {
    std::vector<LayoutHitMap::Region> out;
    for (const auto& r : state.viewport.hit_map.regions())
      if (r.target.kind == kind) out.push_back(r);
    return out;
  }
};

TEST(LicenseViewer, FrontMatterIsRemoved) {
  struct Row {
    std::string_view text, body;
  };
  const Row rows[] = {
      {"---\ntitle: T\ndescription: D\n---\n# Body\n", "# Body\n"},
      {"---\r\ntitle: T\r\n---\r\nbody", "body"},
      {"---\ntitle: T\n---", ""},
      {"# No header\n---\n", "# No header\n---\n"},
      {"---\ntitle: never closed\n", "---\ntitle: never closed\n"},
      {"", ""},
  };
  for (const Row& r : rows) EXPECT_EQ(strip_front_matter(r.text), r.body) << r.text;
}

TEST(LicenseViewer, ThreeDocumentsInOrderWithoutTheirHeaders) {
  const auto docs = license_documents();
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[0].title, "License Agreement");
  EXPECT_EQ(docs[1].title, "Privacy Policy");
  EXPECT_EQ(docs[2].title, "Open Source Licenses");
  for (const LicenseDocument& d : docs) {
    EXPECT_TRUE(d.markdown.starts_with("# ")) << d.title << " starts with its heading, not its header";
    EXPECT_EQ(d.markdown.find("\ntitle: "), std::string_view::npos) << d.title;
  }
  EXPECT_TRUE(docs[2].markdown.starts_with("# Open Source Licenses\n"));
}

TEST(LicenseViewer, FirstDocumentGolden) {
  Viewer v;
  v.draw(120, 40);
  EXPECT_TRUE(tk::testing::matches_snapshot(v.buffer, kViewerSnapshots / "license_viewer_agreement.snap"));
  // The titles are the click targets, one per row of the list's inner width.
  const auto titles = v.regions(HitTargetKind::LicenseDocument);
  ASSERT_EQ(titles.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(titles[i].target.first, i);
    EXPECT_EQ(titles[i].rect, (tk::Rect{2, static_cast<std::uint16_t>(2 + i), 42, 1}));
  }
}

// Scrolled far past the end: the last page stays on screen and the stored scroll is kept.
TEST(LicenseViewer, ScrollPastTheEndKeepsTheLastPage) {
  Viewer v;
  v.state.license_viewer_selected = 7;  // counts as the last document
  v.state.license_viewer_scroll = 65535;
  v.draw(120, 40);
  EXPECT_TRUE(tk::testing::matches_snapshot(v.buffer, kViewerSnapshots / "license_viewer_notices_end.snap"));
  EXPECT_EQ(v.state.license_viewer_scroll, 65535);
  const auto bar = v.regions(HitTargetKind::LicenseScrollbar);
  ASSERT_EQ(bar.size(), 1u);
  EXPECT_EQ(bar[0].target.first, v.state.document_lines_cache.lines.size());
  EXPECT_EQ(bar[0].rect, (tk::Rect{117, 2, 1, 36}));
}

TEST(LicenseViewer, RenderedLinesAreCachedPerDocumentWidthAndTheme) {
  Viewer v;
  v.draw(120, 40);
  const DocumentLinesCache first = v.state.document_lines_cache;
  ASSERT_TRUE(first.valid);
  EXPECT_EQ(first.width, 74 - 3);
  v.state.document_lines_cache.lines.push_back(tk::Line{{tk::Span{"marker", {}}}, {}, std::nullopt});
  v.draw(120, 40);
  EXPECT_EQ(v.state.document_lines_cache.lines.size(), first.lines.size() + 1) << "the same width reuses the lines";

  v.draw(60, 40);
  EXPECT_EQ(v.state.document_lines_cache.width, 36 - 3);
  EXPECT_GT(v.state.document_lines_cache.lines.size(), first.lines.size()) << "a narrower window wraps anew";
  const std::size_t narrow = v.state.document_lines_cache.lines.size();
  v.state.document_lines_cache.lines.push_back({});
  ++v.state.theme_revision;
  v.draw(60, 40);
  EXPECT_EQ(v.state.document_lines_cache.lines.size(), narrow) << "a new theme renders again";
  v.state.license_viewer_selected = 1;
  v.draw(60, 40);
  EXPECT_EQ(v.state.document_lines_cache.document, 1u);
}

// Windows too small for a document draw their frame and record no document regions.
TEST(LicenseViewer, TinyWindowsRecordNoDocument) {
  for (const tk::Rect size : {tk::Rect{0, 0, 2, 10}, tk::Rect{0, 0, 10, 2}, tk::Rect{0, 0, 6, 6}}) {
    Viewer v;
    v.draw(size.width, size.height);
    EXPECT_TRUE(v.regions(HitTargetKind::LicenseScrollbar).empty()) << size.width << "x" << size.height;
  }
}

}  // namespace
}  // namespace ow::cli::tui
