#include "cli/configurator/window.hpp"

#include <gtest/gtest.h>

#include "cli/configurator/lists.hpp"
#include "cli/configurator/test_layer.hpp"
#include "tui_kit/testing/buffer_text.hpp"
#include "tui_theme/default_theme.hpp"

namespace ow::cli::configurator {
namespace {

namespace tk = ::ow::tui;

const std::filesystem::path kSnapshots = OW_SOURCE_DIR "/src/cli/configurator/testdata";

tui_theme::Theme theme() { return tui_theme::default_theme(tui_theme::ThemeVariant::Dark, tui_theme::ColorMode::TrueColor); }

ConfiguratorState empty_state() {
  return ConfiguratorState(ConfiguratorDraft::make({}), "/home/dev/.config/ostrawind/config.yaml",
                           "/home/dev/.config/ostrawind");
}

tk::Buffer draw(ConfiguratorState& state, std::uint16_t width, std::uint16_t height) {
  tk::Buffer buffer(tk::Rect{0, 0, width, height});
  render_configurator_frame(buffer, state, theme());
  return buffer;
}

std::string row_text(const tk::Buffer& buffer, std::uint16_t y) {
  std::string out;
  for (std::uint16_t x = 0; x < buffer.area().width; ++x) out += buffer.at(x, y).symbol.view();
  return out;
}

TEST(WindowGeometry, EdgeSizes) {
  const struct {
    tk::Rect frame;
    tk::Rect window;
  } rows[] = {
      {{0, 0, 100, 30}, {0, 0, 100, 29}},
      {{0, 0, 200, 60}, {6, 2, 188, 55}},
      {{0, 0, 130, 45}, {4, 1, 122, 41}},
      {{0, 0, 0, 40}, {0, 0, 0, 0}},
  };
  for (const auto& r : rows) EXPECT_EQ(window_rect(r.frame), r.window) << r.frame.width << "x" << r.frame.height;

  const WindowGeometry narrow_pane = window_geometry({0, 0, 81, 30}, false);
  EXPECT_TRUE(narrow_pane.narrow);
  EXPECT_EQ(narrow_pane.categories.width, 1);
  const WindowGeometry narrow_list = window_geometry({0, 0, 81, 30}, true);
  EXPECT_EQ(narrow_list.categories.width, 22);
  const WindowGeometry wide = window_geometry({0, 0, 82, 30}, false);
  EXPECT_FALSE(wide.narrow);
  EXPECT_EQ(wide.categories.width, 22);
  EXPECT_EQ(wide.pane.x, wide.inner.x + 22);
}

TEST(WindowFrame, GoldenScreens) {
  struct Row {
    std::string_view name;
    std::uint16_t width, height;
    bool pane_focus;
    std::size_t pane;
    std::string status;
  };
  const Row rows[] = {
      {"frame_100x30", 100, 30, false, 0, ""},
      {"frame_200x60_validate", 200, 60, true, 13, ""},
      {"frame_81_pane_focus", 81, 24, true, 1, ""},
      {"frame_81_list_focus", 81, 24, false, 1, ""},
      {"frame_long_status", 60, 12, false, 0, std::string(200, 'x') + " end"},
      {"frame_19_columns", 19, 8, false, 0, "short"},
  };
  for (const Row& row : rows) {
    ConfiguratorState state = empty_state();
    state.pane_focus = row.pane_focus;
    state.selected = row.pane;
    if (!row.status.empty()) set_status_message(state, row.status, StatusKind::error);
    const tk::Buffer buffer = draw(state, row.width, row.height);
    EXPECT_TRUE(tk::testing::matches_snapshot(buffer, kSnapshots / (std::string(row.name) + ".snap"))) << row.name;
  }
}

TEST(WindowFrame, StatusRowIsBelowTheWindowAndCut) {
  ConfiguratorState state = empty_state();
  set_status_message(state, std::string(300, 'y'), StatusKind::info);
  const tk::Buffer buffer = draw(state, 200, 60);
  const std::string status = row_text(buffer, 57);
  EXPECT_EQ(status.substr(0, 8), std::string(8, ' '));
  EXPECT_EQ(status.substr(8, 184), std::string(184, 'y'));
  EXPECT_EQ(status.substr(192), std::string(8, ' '));
}

TEST(WindowFrame, SaveLabelPrecedence) {
  ConfiguratorState state(ConfiguratorDraft::make(testing::valid_layer()), "/x/config.yaml", "/x");
  EXPECT_NE(row_text(draw(state, 120, 40), 0).find(" Saved "), std::string::npos);
  state.draft.mark_edited();
  EXPECT_NE(row_text(draw(state, 120, 40), 0).find(" Unsaved Changes "), std::string::npos);
  state.draft.substitution_problems.push_back({"providers.a.auth.key", "missing"});
  const std::string top = row_text(draw(state, 120, 40), 0);
  EXPECT_NE(top.find(" Validation Errors "), std::string::npos) << top;
  EXPECT_EQ(top.find(" Unsaved Changes "), std::string::npos);
}

TEST(WindowFrame, HintsGoWhileADialogIsOpen) {
  ConfiguratorState state = empty_state();
  EXPECT_NE(row_text(draw(state, 120, 40), 38).find("Validate and Save"), std::string::npos);
  state.quit_confirmation = 0;
  const tk::Buffer buffer = draw(state, 120, 40);
  EXPECT_EQ(row_text(buffer, 38).find("Validate and Save"), std::string::npos);
  bool found = false;
  for (std::uint16_t y = 0; y < 40; ++y) found = found || row_text(buffer, y).find("Quit without saving") != std::string::npos;
  EXPECT_TRUE(found);
}

TEST(WindowFrame, WelcomeLinksAreRecordedAndHitTested) {
  ConfiguratorState state = empty_state();
  state.welcome = true;
  draw(state, 120, 40);
  ASSERT_EQ(state.welcome_links.size(), welcome_links().size());
  ASSERT_FALSE(state.welcome_links.empty());
  const LinkRegion& first = state.welcome_links.front();
  EXPECT_EQ(link_at(state.welcome_links, first.rect.x, first.rect.y), first.text);
  EXPECT_EQ(link_at(state.welcome_links, first.rect.x + first.rect.width, first.rect.y), std::nullopt);
  EXPECT_TRUE(is_welcome_link(first.text));
  EXPECT_FALSE(is_welcome_link("To get set up:"));
  dismiss_welcome(state);
  EXPECT_TRUE(state.welcome_links.empty());
}

TEST(WindowFrame, ProviderLinksOnlyOnTheProvidersPane) {
  ConfiguratorState state = empty_state();
  draw(state, 120, 40);
  EXPECT_EQ(state.provider_links.size(), provider_signup_links().size());
  state.selected = 1;
  draw(state, 120, 40);
  EXPECT_TRUE(state.provider_links.empty());
}

TEST(WindowFrame, TheCollapsedColumnShowsOnlyItsMarker) {
  ConfiguratorState state = empty_state();
  state.pane_focus = true;
  const tk::Buffer buffer = draw(state, 81, 30);
  const WindowGeometry g = window_geometry({0, 0, 81, 30}, false);
  ASSERT_EQ(g.categories.width, 1);
  for (std::uint16_t y = g.categories.y; y < g.categories.bottom(); ++y) {
    const std::string_view symbol = buffer.at(g.categories.x, y).symbol.view();
    EXPECT_EQ(symbol, y == g.categories.y + g.categories.height / 2 ? "\u00ab" : " ") << y;
  }
}

TEST(LinkRegions, UnderlinedRunsOnly) {
  tk::Buffer buffer(tk::Rect{0, 0, 12, 2});
  tk::Style underlined;
  underlined.add_modifier = tk::Modifier::kUnderlined;
  buffer.set_string(1, 0, "ab", underlined);
  buffer.set_string(5, 0, "  ", underlined);
  buffer.set_string(0, 1, "cd", underlined);
  const auto regions = collect_link_regions(buffer.area(), buffer);
  ASSERT_EQ(regions.size(), 2u);
  EXPECT_EQ(regions[0], (LinkRegion{"ab", {1, 0, 2, 1}}));
  EXPECT_EQ(regions[1], (LinkRegion{"cd", {0, 1, 2, 1}}));
}

TEST(WindowFrame, ProviderDetailsNeverShowALiteralKey) {
  config::AuthoredConfig layer;
  for (int i = 0; i < 10; ++i) {
    config::AuthoredProviderInstance provider;
    provider.kind.v = config::AuthoredProviderKind::CustomOpenAiCompatible{};
    provider.url = "https://h" + std::to_string(i) + ".example.test/v1";
    provider.auth = config::AuthoredProviderAuthConfig{config::AuthoredProviderAuthConfig::StaticKey{"sk-secret", {}}};
    layer.providers.insert_or_assign("p" + std::to_string(i), std::move(provider));
  }
  ConfiguratorState state(ConfiguratorDraft::make(layer), "/x/config.yaml", "/x");
  for (std::size_t i = 0; i < 10; ++i) {
    state.providers_cursor = i;
    const std::string screen = tk::testing::to_snapshot(draw(state, 140, 44));
    EXPECT_EQ(screen.find("sk-secret"), std::string::npos) << i;
    EXPECT_NE(screen.find("Key: <redacted>"), std::string::npos) << i;
  }
}

TEST(Lists, KeysAndWindow) {
  StringListState list{{"a", "b", "c"}, 0, {}};
  using Kind = ListKeyOutcome::Kind;
  EXPECT_EQ(handle_list_key(list, {ListKeyKind::up}).kind, Kind::unchanged);
  EXPECT_EQ(handle_list_key(list, {ListKeyKind::down}), (ListKeyOutcome{Kind::highlighted, "b", ""}));
  handle_list_key(list, {ListKeyKind::down});
  EXPECT_EQ(handle_list_key(list, {ListKeyKind::down}).kind, Kind::unchanged);
  EXPECT_EQ(handle_list_key(list, {ListKeyKind::space}), (ListKeyOutcome{Kind::activate, "c", "activate"}));
  EXPECT_EQ(handle_list_key(list, {ListKeyKind::character, U'x'}).kind, Kind::ignored);
  EXPECT_EQ(handle_list_key(list, {ListKeyKind::page_down}).kind, Kind::redraw);

  const struct {
    std::size_t index, offset, expected_offset;
  } windows[] = {{9, 2, 5}, {3, 5, 3}, {6, 2, 2}};
  for (const auto& w : windows) {
    ListWindow window{20, 0, w.offset};
    set_window_selection(window, w.index);
    EXPECT_EQ(window.offset, w.expected_offset) << w.index;
  }
  ListWindow empty;
  set_window_selection(empty, 3);
  EXPECT_EQ(empty, ListWindow{});
  EXPECT_EQ(initial_pane_list().items, std::vector<std::string>{"disabled-pane"});

  const struct {
    tk::KeyEvent key;
    ListKey expected;
  } keys[] = {
      {{tk::KeyCode(tk::KeyCodeKind::PageUp)}, {ListKeyKind::page_up}},
      {{tk::KeyCode::character(U' '), tk::KeyModifiers::kCtrl}, {ListKeyKind::space}},
      {{tk::KeyCode::character(U'q')}, {ListKeyKind::character, U'q'}},
      {{tk::KeyCode::character(U'q'), tk::KeyModifiers::kAlt}, {ListKeyKind::none}},
      {{tk::KeyCode(tk::KeyCodeKind::Tab)}, {ListKeyKind::none}},
  };
  for (const auto& k : keys) EXPECT_EQ(list_key(k.key), k.expected);
}

TEST(Lists, HangingIndentWrap) {
  const auto text_of = [](const std::vector<tk::Line>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) {
      std::string s;
      for (const auto& span : line.spans) s += span.content;
      out.push_back(s);
    }
    return out;
  };
  EXPECT_TRUE(wrap_with_hanging_indent("anything", 2, 0, {}).empty());
  EXPECT_EQ(text_of(wrap_with_hanging_indent("alpha beta gamma", 2, 11, {})),
            (std::vector<std::string>{"alpha beta", "  gamma"}));
  EXPECT_EQ(text_of(wrap_with_hanging_indent("alpha beta gamma", 11, 11, {})),
            (std::vector<std::string>{"alpha beta", "gamma"}));
  for (const tk::Line& line : wrap_with_hanging_indent("ok \u2764\uFE0F \u2764\uFE0F \u2764\uFE0F \u2764\uFE0F done", 0, 6, {}))
    EXPECT_LE(line.width(), 6u);
  EXPECT_LT(provider_sort_key("OpenAI"), provider_sort_key("openai codex"));
  EXPECT_LT(provider_sort_key("OpenAI Codex"), provider_sort_key("openrouter"));
}

}  // namespace
}  // namespace ow::cli::configurator
