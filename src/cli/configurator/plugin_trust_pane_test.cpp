#include "cli/configurator/plugin_trust_pane.hpp"

#include <gtest/gtest.h>

#include "cli/configurator/runner.hpp"
#include "cli/configurator/window.hpp"
#include "tui_kit/testing/buffer_text.hpp"
#include "tui_theme/default_theme.hpp"

namespace ow::cli::configurator {
namespace {

namespace tk = ::ow::tui;

tk::KeyEvent trust_key(tk::KeyCode code) {
  return tk::KeyEvent{code, tk::KeyModifiers::kNone, tk::KeyEventKind::Press, tk::KeyEventState::kNone};
}

TEST(PluginTrust, PublisherIndexFromPath) {
  const std::pair<std::string_view, std::optional<std::size_t>> rows[] = {
      {"plugin_trust.trusted_publishers[0]", 0},
      {"plugin_trust.trusted_publishers[12]", 12},
      {"plugin_trust.trusted_publishers[]", std::nullopt},
      {"plugin_trust.trusted_publishers[x]", std::nullopt},
      {"plugin_trust.trusted_publishers[-1]", std::nullopt},
      {"plugin_trust.trusted_publishers[3", std::nullopt},
      {"plugin_trust.allow_unsigned_local", std::nullopt},
  };
  for (const auto& [path, index] : rows) EXPECT_EQ(publisher_index_from_path(path), index) << path;
}

struct PluginTrustPane : ::testing::Test {
  ConfiguratorState state{ConfiguratorDraft::make(config::AuthoredConfig{}), "/x/config.yaml", "/x"};
  EventContext context;
  void SetUp() override {
    state.selected = static_cast<std::size_t>(PaneKind::plugin_trust);
    state.pane_focus = true;
  }
  void send(const tk::KeyEvent& k) { handle_terminal_event(state, tk::Event{k}, context); }
  void type(std::string_view text) {
    for (char c : text) send(trust_key(tk::KeyCode::character(static_cast<char32_t>(c))));
  }
  std::string status() const { return state.status ? state.status->text : std::string(); }
  void add(std::string_view name, std::string_view issuer, std::string_view identity) {
    send(trust_key(tk::KeyCode::character(U'n')));
    type(name);
    send(trust_key(tk::KeyCodeKind::Enter));
    type(issuer);
    send(trust_key(tk::KeyCodeKind::Enter));
    type(identity);
    send(trust_key(tk::KeyCodeKind::Enter));
  }
  std::string screen() {
    tk::Buffer buffer(tk::Rect{0, 0, 120, 30});
    render_configurator_frame(buffer, state,
                              tui_theme::default_theme(tui_theme::ThemeVariant::Dark, tui_theme::ColorMode::TrueColor));
    return tk::testing::to_snapshot(buffer);
  }
};

TEST_F(PluginTrustPane, UnsignedPackagesSwitch) {
  EXPECT_EQ(plugin_trust_settings_groups(state.draft.authored, 0)[0].rows[0].value, "off (default)");
  send(trust_key(tk::KeyCodeKind::Enter));
  ASSERT_TRUE(state.draft.authored.plugin_trust);
  EXPECT_TRUE(state.draft.authored.plugin_trust->allow_unsigned_local);
  send(trust_key(tk::KeyCodeKind::Enter));
  EXPECT_FALSE(state.draft.authored.plugin_trust->allow_unsigned_local);
  EXPECT_EQ(plugin_trust_settings_groups(state.draft.authored, 0)[0].rows[0].value, "off");
}

TEST_F(PluginTrustPane, AddRefuseDuplicateEditAndRemove) {
  add("demo", "https://token.actions.example.com", "release@example.com");
  EXPECT_EQ(status(), "Saved trusted publisher demo");
  const auto rows = plugin_trust_settings_groups(state.draft.authored, 1)[0].rows;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].label, "demo");
  EXPECT_EQ(rows[1].value, "release@example.com @ https://token.actions.example.com");

  // The same triple again (the issuer written another way) is refused and the form stays.
  add("demo", "https://TOKEN.actions.example.com/", "release@example.com");
  ASSERT_TRUE(state.publisher_form);
  EXPECT_EQ(state.publisher_form->error, "an entry with this plugin name, issuer, and identity already exists");
  EXPECT_EQ(status(), "Trusted publisher entry is invalid");
  EXPECT_NE(screen().find("! an entry with this plugin name"), std::string::npos);
  // Tab on the identity goes back to the plugin name; typing reaches only the focused input.
  EXPECT_EQ(state.publisher_form->focus, 2);
  send(trust_key(tk::KeyCodeKind::Tab));
  EXPECT_EQ(state.publisher_form->focus, 0);
  send(trust_key(tk::KeyCodeKind::Esc));
  EXPECT_FALSE(state.publisher_form);

  // Each check in its order.
  struct Case {
    std::string_view name, issuer, identity, error;
  };
  const Case cases[] = {
      {"Demo", "https://x.example.com", "a@b", "plugin name must be lowercase letters, digits, and hyphens, starting with a letter"},
      {"demo", "http://x.example.com", "a@b", ""},
      {"demo", "https://x.example.com", "", "identity must be a nonempty string of at most 1024 bytes without control characters"},
  };
  for (const Case& c : cases) {
    auto checked = validate_trusted_publisher(state.draft.authored, std::nullopt, c.name, c.issuer, c.identity);
    ASSERT_FALSE(checked) << c.name << " " << c.issuer;
    if (!c.error.empty()) {
      EXPECT_EQ(checked.error(), c.error);
    }
  }

  // Editing the entry and saving it unchanged is accepted.
  state.plugin_trust_cursor = 1;
  send(trust_key(tk::KeyCode::character(U'e')));
  ASSERT_TRUE(state.publisher_form);
  EXPECT_EQ(state.publisher_form->editing, 0u);
  for (int i = 0; i < 3; ++i) send(trust_key(tk::KeyCodeKind::Enter));
  EXPECT_FALSE(state.publisher_form);
  EXPECT_EQ(status(), "Saved trusted publisher demo");

  send(trust_key(tk::KeyCode::character(U'x')));
  EXPECT_EQ(status(), "Removed trusted publisher demo");
  EXPECT_TRUE(state.draft.authored.plugin_trust->trusted_publishers.empty());
}

}  // namespace
}  // namespace ow::cli::configurator
