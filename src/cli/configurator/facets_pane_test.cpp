#include "cli/configurator/facets_pane.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "cli/configurator/runner.hpp"
#include "cli/configurator/window.hpp"
#include "tui_kit/testing/buffer_text.hpp"
#include "tui_theme/default_theme.hpp"

namespace ow::cli::configurator {
namespace {

namespace tk = ::ow::tui;

const std::filesystem::path kFacetSnapshots = OW_SOURCE_DIR "/src/cli/configurator/testdata";

std::string facet_text(std::string_view name, std::string_view settings = {}) {
  const std::string block = settings.empty() ? "" : "ostrawind:\n" + std::string(settings);
  return "---\nname: " + std::string(name) + "\n" + block + "---\nBody.\n";
}

// A relative configuration directory, one per test, so the paths the screens show are the same
// in every checkout.
std::filesystem::path fixture_dir() {
  return std::filesystem::path("facets-pane-") += ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

struct FixtureDir {
  std::filesystem::path dir = fixture_dir();
  const std::filesystem::path& path() const { return dir; }
  ~FixtureDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

struct FacetsPane : ::testing::Test {
  FixtureDir dir;
  ConfiguratorState state{ConfiguratorDraft::make(config::AuthoredConfig{}), dir.path() / "config.yaml", dir.path()};
  EventContext context;
  void SetUp() override {
    std::filesystem::create_directories(dir.path() / "facets");
    write("facets/review.md", facet_text("review", "  tools: [grep]\n"));
    write("facets/plan.md", facet_text("plan", "  tools: [grep]\n  color_light: \"#112233\"\n"));
    write("facets/broken.md", "no front matter here\n");
    state.selected = static_cast<std::size_t>(PaneKind::facets);
    state.pane_focus = true;
  }
  void write(const std::string& relative, const std::string& text) { std::ofstream(dir.path() / relative) << text; }
  tk::Buffer frame() {
    tk::Buffer buffer(tk::Rect{0, 0, 120, 32});
    render_configurator_frame(buffer, state,
                              tui_theme::default_theme(tui_theme::ThemeVariant::Dark, tui_theme::ColorMode::TrueColor));
    return buffer;
  }
};

TEST_F(FacetsPane, InventoryGroupsSourcesColoursAndFailures) {
  const FacetSummary summary = facet_inventory(dir.path(), state.draft.validation, true, 0);
  ASSERT_EQ(summary.groups.size(), 2u);
  EXPECT_EQ(summary.groups[0].title, "Built-in Facets");
  EXPECT_EQ(summary.groups[1].title, "User Facets");
  std::vector<std::pair<std::string, std::string>> user;
  for (const FacetSummaryRow& row : summary.groups[1].rows)
    user.emplace_back(row.name, summary.facets[row.position].source);
  EXPECT_EQ(user, (std::vector<std::pair<std::string, std::string>>{{"plan", "user override"}, {"review", "user"}}));
  ASSERT_FALSE(summary.diagnostics.empty());
  EXPECT_NE(summary.diagnostics[0].first.find("broken.md"), std::string::npos);
  const FacetDetail& review = summary.facets[summary.groups[1].rows[1].position];
  const color::FacetColorPair accent = color::generate_accent("review");
  EXPECT_EQ(facet_color_text(review.color_light, accent.light), accent.light.to_hex() + " (auto)");
  EXPECT_EQ(facet_color_text(review.color_dark, accent.dark), accent.dark.to_hex() + " (auto)");
  const FacetDetail& plan = summary.facets[summary.groups[1].rows[0].position];
  EXPECT_EQ(facet_color_text(plan.color_light, accent.light), "#112233");
  // Selections past the end land on the last facet; no selection, none.
  EXPECT_EQ(facet_inventory(dir.path(), state.draft.validation, true, 99).selected, summary.facets.size() - 1);
  EXPECT_FALSE(facet_inventory(dir.path(), state.draft.validation, false, 0).selected);
}

TEST_F(FacetsPane, GoldenScreens) {
  const std::size_t count = facet_inventory(dir.path(), state.draft.validation, false, 0).facets.size();
  EXPECT_TRUE(tk::testing::matches_snapshot(frame(), kFacetSnapshots / "facets_built_in.snap"));
  const tk::KeyEvent down{tk::KeyCodeKind::Down, tk::KeyModifiers::kNone, tk::KeyEventKind::Press, tk::KeyEventState::kNone};
  for (std::size_t i = 0; i + 1 < count; ++i) handle_terminal_event(state, tk::Event{down}, context);
  EXPECT_EQ(state.facets_selection, count - 1);
  EXPECT_TRUE(tk::testing::matches_snapshot(frame(), kFacetSnapshots / "facets_user.snap"));
}

}  // namespace
}  // namespace ow::cli::configurator
