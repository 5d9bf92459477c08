#include "cli/tui/layout/completion_popup.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "cli/tui/layout/tui_layout.hpp"
#include "cli/tui/state/app_state.hpp"
#include "tui_kit/testing/buffer_text.hpp"
#include "tui_kit/testing/test_backend.hpp"
#include "tui_theme/default_theme.hpp"

namespace ow::cli::tui {
namespace {

namespace tk = ::ow::tui;
using prompt_typeahead::active::ActivePromptTypeahead;
using prompt_typeahead::parse::PromptTypeaheadKind;
using prompt_typeahead::types::PromptTypeaheadCandidate;
using tui_theme::ThemeToken;

const std::filesystem::path kSnapshots = std::filesystem::path(OW_SOURCE_DIR) / "src/cli/tui/layout/testdata";

std::string row_text(const tk::Buffer& b, std::uint16_t y) {
  std::string out;
  for (std::uint16_t x = b.area().x; x < b.area().right(); ++x) out += b.at(x, y).symbol.view();
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

struct Popup {
  AppState state;
  config::TuiKeyboardConfig keyboard;
  tk::Buffer buffer, shown;

  Popup() { state.theme = tui_theme::default_theme(tui_theme::ThemeVariant::Dark, tui_theme::ColorMode::TrueColor); }

  ActivePromptTypeahead& open(PromptTypeaheadKind kind, std::vector<PromptTypeaheadCandidate> items, std::string query,
                              std::string_view empty = "Nothing") {
    state.prompt_typeahead = kind;
    state.typeahead_picker_state =
        ActivePromptTypeahead::make(kind, {}, query, query, std::move(items), empty);
    state.typeahead_picker_state->palette.refilter();
    return *state.typeahead_picker_state;
  }

  // Drawn the way a frame reaches the terminal: through the diff onto a test backend.
  const tk::Buffer& draw(std::uint16_t width, std::uint16_t height) {
    buffer = tk::Buffer(tk::Rect{0, 0, width, height});
    state.viewport.hit_map.clear();
    render_completion_popup(state, buffer.area(), buffer, state.theme, keyboard);
    tk::testing::TestBackend backend(width, height);
    EXPECT_TRUE(backend.draw(tk::Buffer(buffer.area()).diff(buffer)));
    EXPECT_EQ(backend.buffer(), buffer);
    shown = backend.buffer();
    return shown;
  }
};

std::vector<PromptTypeaheadCandidate> values(std::size_t n) {
  std::vector<PromptTypeaheadCandidate> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(PromptTypeaheadCandidate::value(fmt::format("value-{:02}", i)));
  return out;
}

TEST(CompletionPopup, SixRowsKeepTheSelectionInTheMiddle) {
  Popup p;
  auto& t = p.open(PromptTypeaheadKind::Facet, values(20), "");
  t.palette.select_row(14);
  const tk::Buffer& b = p.draw(64, 6);
  EXPECT_TRUE(tk::testing::matches_snapshot(b, kSnapshots / "completion_popup_window.snap"));
  std::string rule;
  for (int i = 0; i < 64; ++i) rule += "\u2500";
  EXPECT_EQ(row_text(b, 0), rule);
  EXPECT_EQ(row_text(b, 2), "  value-12");
  EXPECT_EQ(row_text(b, 4), "> value-14");
  EXPECT_EQ(row_text(b, 5), "  value-15");
  // One region for the menu below the rule, and one per row naming the candidate.
  EXPECT_EQ(p.state.viewport.hit_map.hit_test(3, 1), HitTarget::completion_menu(PromptTypeaheadKind::Facet));
  EXPECT_EQ(p.state.viewport.hit_map.hit_test(30, 4), HitTarget::completion_item(PromptTypeaheadKind::Facet, 14));
  EXPECT_EQ(p.state.viewport.hit_map.hit_test(3, 0), HitTarget{});

  struct Row {
    std::optional<std::size_t> selected;
    std::size_t first;
  };
  // Near the ends the window stops at the list's edges; without a selection it starts at 0.
  for (const Row r : {Row{0, 0}, Row{1, 0}, Row{2, 0}, Row{3, 1}, Row{19, 16}, Row{std::nullopt, 0}}) {
    t.palette.select_row(r.selected);
    const tk::Buffer& w = p.draw(64, 6);
    EXPECT_EQ(row_text(w, 2).substr(2), fmt::format("value-{:02}", r.first)) << (r.selected ? *r.selected : 99);
  }
}

TEST(CompletionPopup, ReferencesHeaderWithIgnoredFilesShown) {
  Popup p;
  p.open(PromptTypeaheadKind::Reference, {PromptTypeaheadCandidate::file("src/main.cpp")}, "");
  p.state.show_ignored_files_in_picker = true;
  p.state.catalog_flag = true;
  const tk::Buffer& b = p.draw(140, 4);
  EXPECT_TRUE(tk::testing::matches_snapshot(b, kSnapshots / "completion_popup_references.snap"));
  EXPECT_EQ(row_text(b, 1),
            "References  [Up]/[Down] Move  [Tab]/[Enter] Accept  [Shift+Tab] Ignores: off    List truncated \u2014 keep "
            "typing to narrow[Esc] Dismiss");
  p.state.show_ignored_files_in_picker = false;
  p.state.catalog_flag = false;
  EXPECT_EQ(row_text(p.draw(140, 4), 1),
            "References  [Up]/[Down] Move  [Tab]/[Enter] Accept  [Shift+Tab] Ignores: on  [Esc] Dismiss");
}

TEST(CompletionPopup, MatchedCharactersAreBoldAccent) {
  Popup p;
  std::vector<PromptTypeaheadCandidate> items = {PromptTypeaheadCandidate::value("model"),
                                                 PromptTypeaheadCandidate::value("xylophone")};
  p.open(PromptTypeaheadKind::Facet, std::move(items), "mo");
  const tk::Buffer& b = p.draw(40, 4);
  EXPECT_TRUE(tk::testing::matches_snapshot(b, kSnapshots / "completion_popup_matched.snap"));
  ASSERT_EQ(row_text(b, 2), "> model");
  const tk::Style accent = p.state.theme.to_style(ThemeToken::accent);
  for (std::uint16_t x = 2; x < 7; ++x) {
    const tk::Cell& c = b.at(x, 2);
    const bool matched = x < 4;
    EXPECT_EQ(c.modifier.contains(tk::Modifier::kBold), matched) << x;
    EXPECT_EQ(c.fg == accent.fg.value_or(tk::Color{}), matched) << x;
  }
}

TEST(CompletionPopup, RowsOfEveryKind) {
  Popup p;
  std::vector<PromptTypeaheadCandidate> items = {
      PromptTypeaheadCandidate::info("! openai discovery failed: timeout"),
      PromptTypeaheadCandidate::value("evil\x1b[2Jname\u202e.txt"),
      PromptTypeaheadCandidate{prompt_typeahead::types::ThemeCandidate{"dusk", true}},
  };
  p.open(PromptTypeaheadKind::Model, std::move(items), "");
  const tk::Buffer& b = p.draw(60, 5);
  // The informational row sits at the selected position but is not highlighted.
  EXPECT_EQ(row_text(b, 2), "  ! openai discovery failed: timeout");
  EXPECT_EQ(b.at(2, 2).fg, p.state.theme.to_style(ThemeToken::muted).fg.value_or(tk::Color{}));
  // ESC shows as U+FFFD and the override draws nothing.
  EXPECT_EQ(row_text(b, 3), "  evil\uFFFD[2Jname.txt");
  for (std::uint16_t y = 0; y < b.area().height; ++y) {
    for (std::uint16_t x = 0; x < b.area().width; ++x) {
      const std::string_view s = b.at(x, y).symbol.view();
      EXPECT_EQ(s.find('\x1b'), std::string_view::npos);
      EXPECT_EQ(s.find("\u202e"), std::string_view::npos);
    }
  }
  EXPECT_EQ(row_text(b, 4), "  dusk  from user directory");

  p.open(PromptTypeaheadKind::Theme, {}, "", "No themes");
  const tk::Buffer& empty = p.draw(60, 4);
  EXPECT_EQ(row_text(empty, 1).substr(0, 12), "Select Theme");
  EXPECT_EQ(row_text(empty, 2), "No themes");
  EXPECT_EQ(empty.at(0, 2).fg, p.state.theme.to_style(ThemeToken::warning).fg.value_or(tk::Color{}));

  // No typeahead, or no room: nothing drawn, no region.
  p.state.prompt_typeahead = TypeaheadKind::None;
  const tk::Buffer& none = p.draw(60, 4);
  EXPECT_EQ(none, tk::Buffer(none.area()));
  EXPECT_TRUE(p.state.viewport.hit_map.regions().empty());
}

TEST(CompletionPopup, SlashRowsShowDescriptionAndAliases) {
  Popup p;
  const auto table = slash_commands::slash_command_table();
  const auto perms = std::ranges::find(table, std::string_view("/permissions"), &slash_commands::SlashCommandSpec::name);
  ASSERT_NE(perms, table.end());
  p.open(PromptTypeaheadKind::SlashCommand, {PromptTypeaheadCandidate::slash(*perms)}, "perm");
  const tk::Buffer& b = p.draw(80, 3);
  EXPECT_EQ(row_text(b, 2), fmt::format("> /permissions  {}  also /permission", perms->description));
}

TEST(CompletionPopup, ModelRowsShowReasoningAndAutonomy) {
  Popup p;
  core::AvailableModelEntry tiny;
  tiny.name = "tiny";
  tiny.recommend_autonomous_mode = true;
  p.state.available_models.push_back(tiny);
  p.state.model_effort_choices["tiny"] = "high";
  p.open(PromptTypeaheadKind::Model, {PromptTypeaheadCandidate::value("tiny")}, "");
  const tk::Buffer& b = p.draw(120, 3);
  EXPECT_NE(row_text(b, 1).find("] Adjust reasoning  [Tab]/[Enter]"), std::string::npos) << row_text(b, 1);
  EXPECT_EQ(row_text(b, 2), "> tiny  reasoning: high (autonomous permissions recommended)");
}

// Through the whole screen: the popup fills the completion rows above the prompt rule.
TEST(CompletionPopup, DrawnByTheScreenAbovePrompt) {
  Popup p;
  p.state.project_cwd = "/home/dev/project";
  p.open(PromptTypeaheadKind::SlashCommand,
         {PromptTypeaheadCandidate::value("/model"), PromptTypeaheadCandidate::value("/model-option")}, "mo");
  TuiLayout layout = TuiLayout::create(config::TuiConfig{});
  CompletionPopupDrawer drawer(p.keyboard);
  OverlayDrawers drawers;
  drawers.completion = &drawer;
  tk::Buffer b(tk::Rect{0, 0, 80, 24});
  layout.render(b.area(), b, p.state, p.state.theme, drawers);
  const tk::Rect menu = layout.last_areas().completion_menu;
  ASSERT_EQ(menu.height, 6);
  EXPECT_EQ(row_text(b, menu.y + 1).substr(0, 14), "Slash Commands");
  EXPECT_EQ(row_text(b, menu.y + 2), "> /model");
  EXPECT_EQ(row_text(b, menu.y + 3), "  /model-option");
  EXPECT_EQ(p.state.viewport.hit_map.hit_test(5, menu.y + 3), HitTarget::completion_item(PromptTypeaheadKind::SlashCommand, 1));
}

}  // namespace
}  // namespace ow::cli::tui
