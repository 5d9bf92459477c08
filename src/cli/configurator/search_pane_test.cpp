#include "cli/configurator/search_pane.hpp"

#include <gtest/gtest.h>

#include "cli/configurator/runner.hpp"
#include "cli/configurator/window.hpp"
#include "config/loader/effective/minimize.hpp"
#include "tui_kit/testing/buffer_text.hpp"
#include "tui_theme/default_theme.hpp"

namespace ow::cli::configurator {
namespace {

namespace tk = ::ow::tui;

tk::KeyEvent search_key(tk::KeyCode code) {
  return tk::KeyEvent{code, tk::KeyModifiers::kNone, tk::KeyEventKind::Press, tk::KeyEventState::kNone};
}

struct SearchPane : ::testing::Test {
  config::MapEnvironment vars;
  ConfiguratorState state{ConfiguratorDraft::make(config::AuthoredConfig{}, config::LoadEffects{&vars, nullptr}),
                          "/x/config.yaml", "/x"};
  EventContext context;
  void SetUp() override {
    state.selected = static_cast<std::size_t>(PaneKind::web_search);
    state.pane_focus = true;
  }
  void send(const tk::KeyEvent& k) { handle_terminal_event(state, tk::Event{k}, context); }
  std::string status() const { return state.status ? state.status->text : std::string(); }
  std::string screen() {
    tk::Buffer buffer(tk::Rect{0, 0, 120, 30});
    render_configurator_frame(buffer, state,
                              tui_theme::default_theme(tui_theme::ThemeVariant::Dark, tui_theme::ColorMode::TrueColor));
    return tk::testing::to_snapshot(buffer);
  }
};

TEST_F(SearchPane, RowsInTheirOrderWithTheDefaultReferences) {
  state.draft.authored.integrations.emplace().search.emplace().providers.exa =
      config::SearchApiKeyProviderConfig{true, "literal-key"};
  const auto rows = search_settings_groups(state.draft.authored, 0).front().rows;
  std::vector<std::pair<std::string, std::string>> seen;
  for (const SettingsRow& row : rows) seen.emplace_back(row.label, row.value);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"Brave", "off, ${BRAVE_SEARCH_API_KEY}"},
                                                                   {"Tavily", "off, ${TAVILY_API_KEY}"},
                                                                   {"Exa", "on, <redacted>"},
                                                                   {"Kagi", "off, ${KAGI_API_KEY}"},
                                                                   {"Parallel", "off, ${PARALLEL_API_KEY}"},
                                                                   {"You.com", "off, ${YOU_API_KEY}"}}));
  EXPECT_EQ(rows.front().path, "integrations.search.providers.brave");
}

TEST_F(SearchPane, EnablingBraveWritesItsEntryAndTheUnsetReferenceBlocksTheSave) {
  send(search_key(tk::KeyCodeKind::Enter));
  ASSERT_TRUE(state.search_form);
  EXPECT_NE(screen().find("Edit Search Provider: Brave"), std::string::npos);
  EXPECT_FALSE(state.search_form->changed());
  send(search_key(tk::KeyCode::character(U' ')));  // the switch
  EXPECT_TRUE(state.search_form->enabled);
  send(search_key(tk::KeyCodeKind::Down));
  send(search_key(tk::KeyCodeKind::Down));
  send(search_key(tk::KeyCodeKind::Enter));
  EXPECT_FALSE(state.search_form);
  EXPECT_EQ(status(), "Updated Brave search integration.");
  const auto& brave = state.draft.authored.integrations->search->providers.brave;
  ASSERT_TRUE(brave);
  EXPECT_EQ(*brave, (config::SearchApiKeyProviderConfig{true, "${BRAVE_SEARCH_API_KEY}"}));
  auto yaml = config::authored_config_to_minimal_yaml(state.draft.authored);
  ASSERT_TRUE(yaml);
  EXPECT_NE(yaml->find("brave:"), std::string::npos) << *yaml;
  ASSERT_EQ(state.draft.substitution_problems.size(), 1u);
  EXPECT_EQ(state.draft.substitution_problems[0].path, "integrations.search.providers.brave.key");
  EXPECT_NE(state.draft.substitution_problems[0].message.find("BRAVE_SEARCH_API_KEY"), std::string::npos);
}

TEST_F(SearchPane, TheKeyInputTrimsPastesAndEscRollsBack) {
  send(search_key(tk::KeyCodeKind::Down));
  send(search_key(tk::KeyCodeKind::Enter));
  ASSERT_TRUE(state.search_form);
  EXPECT_EQ(state.search_form->label, "Tavily");
  // Typing reaches the key only while it has the focus.
  send(search_key(tk::KeyCode::character(U'x')));
  EXPECT_EQ(state.search_form->key.text(), "${TAVILY_API_KEY}");
  send(search_key(tk::KeyCodeKind::Down));
  for (int i = 0; i < 17; ++i) send(search_key(tk::KeyCodeKind::Backspace));
  handle_terminal_event(state, tk::Event{tk::Paste{"  tvly-123 \n"}}, context);
  EXPECT_EQ(state.search_form->key.text(), "tvly-123");
  EXPECT_TRUE(state.search_form->changed());
  send(search_key(tk::KeyCodeKind::Esc));
  EXPECT_EQ(status(), "Rolled back integration edits.");
  EXPECT_FALSE(state.draft.authored.integrations);
}

}  // namespace
}  // namespace ow::cli::configurator
