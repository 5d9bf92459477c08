#include "cli/configurator/decisions_pane.hpp"

#include <gtest/gtest.h>

#include "build_settings/build_settings.hpp"
#include "cli/configurator/runner.hpp"
#include "cli/configurator/window.hpp"
#include "config/loader/effective/minimize.hpp"
#include "tui_kit/testing/buffer_text.hpp"
#include "tui_theme/default_theme.hpp"

namespace ow::cli::configurator {
namespace {

namespace tk = ::ow::tui;

tk::KeyEvent decision_key(tk::KeyCode code) {
  return tk::KeyEvent{code, tk::KeyModifiers::kNone, tk::KeyEventKind::Press, tk::KeyEventState::kNone};
}

config::DecisionBackendConfig backend(std::string type, std::optional<std::string> key, std::optional<std::string> model,
                                      std::optional<std::string> base_url = std::nullopt) {
  config::DecisionBackendConfig b;
  b.type = std::move(type);
  b.key = std::move(key);
  b.model = std::move(model);
  b.base_url = std::move(base_url);
  return b;
}

std::vector<std::string> labels_of(const std::vector<std::size_t>& matches) {
  std::vector<std::string> out;
  for (std::size_t i : matches) out.push_back(decision_presets()[i].label);
  return out;
}

TEST(DecisionPresets, PickerFilterAndWindow) {
  EXPECT_EQ(labels_of(preset_picker_matches("")),
            (std::vector<std::string>{"Custom System One host", "Neuralwatt", "TypeSafe"}));
  EXPECT_EQ(labels_of(preset_picker_matches("type")), std::vector<std::string>{"TypeSafe"});
  EXPECT_EQ(labels_of(preset_picker_matches("SYSTEM")), std::vector<std::string>{"Custom System One host"});
  EXPECT_TRUE(preset_picker_matches("zzz").empty());
  const std::pair<std::pair<std::size_t, std::size_t>, std::size_t> windows[] = {
      {{3, 2}, 0}, {{12, 7}, 0}, {{12, 8}, 1}, {{12, 11}, 4}};
  for (const auto& [input, offset] : windows) EXPECT_EQ(preset_picker_offset(input.first, input.second), offset);
}

TEST(DecisionRows, TextsAndActiveMarker) {
  config::AuthoredConfig layer;
  auto& block = layer.integrations.emplace().decisions.emplace();
  block.active = "  tsafe ";
  block.backends.emplace("tsafe", backend("typesafe", "${TYPESAFE_API_KEY}", std::nullopt));
  block.backends.emplace("host", backend("systemone", "sk-literal", std::nullopt));
  block.backends.emplace("nw", backend("systemone", std::nullopt, "clef-flash", "https://api.example.com"));
  const auto rows = decision_backend_groups(layer, 0).front().rows;
  std::vector<std::pair<std::string, std::string>> seen;
  for (const SettingsRow& row : rows) seen.emplace_back(row.label, row.value);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"host", "systemone, <redacted>, <unset>, <unset>"},
                      {"nw", "systemone, <unset>, clef-flash, https://api.example.com"},
                      {"\u25cf tsafe", "typesafe, ${TYPESAFE_API_KEY}, jev-latest"}}));
  EXPECT_EQ(trimmed_active_backend(std::string("   ")), std::nullopt);
  EXPECT_TRUE(decision_backend_groups(config::AuthoredConfig{}, 0).empty());
}

TEST(DecisionRows, CreationNamesAndDeletion) {
  config::AuthoredConfig layer;
  const DecisionPreset& typesafe = decision_presets()[2];
  EXPECT_EQ(create_decision_backend(layer, typesafe, "  "), "decision backend name cannot be empty");
  EXPECT_EQ(create_decision_backend(layer, typesafe, default_backend_name(layer, typesafe)), std::nullopt);
  EXPECT_EQ(create_decision_backend(layer, typesafe, "typesafe"), "a decision backend named typesafe already exists");
  EXPECT_EQ(default_backend_name(layer, typesafe), "typesafe-2");
  EXPECT_EQ(create_decision_backend(layer, typesafe, "typesafe-2"), std::nullopt);
  EXPECT_EQ(default_backend_name(layer, typesafe), "typesafe-3");
  EXPECT_EQ(layer.integrations->decisions->active, "typesafe");  // the first one only
  layer.integrations->search.emplace();

  struct Row {
    std::string name;
    std::string status;
  };
  ASSERT_EQ(create_decision_backend(layer, typesafe, "alpha"), std::nullopt);
  const Row rows[] = {
      {"typesafe", "Deleted decision backend typesafe; Active Backend is now alpha."},
      {"typesafe-2", "Deleted decision backend typesafe-2."},
      {"alpha", "Deleted decision backend alpha."},
  };
  for (const Row& row : rows) EXPECT_EQ(delete_decision_backend(layer, row.name), row.status);
  // The last one removes the decisions block; the search block keeps `integrations`.
  ASSERT_TRUE(layer.integrations);
  EXPECT_FALSE(layer.integrations->decisions);
  ASSERT_EQ(create_decision_backend(layer, typesafe, "x"), std::nullopt);
  layer.integrations->search.reset();
  delete_decision_backend(layer, "x");
  EXPECT_FALSE(layer.integrations);
}

TEST(DecisionRows, SystemOneChecksInOrder) {
  const std::string origin(build_settings::decision_neuralwatt_url());
  EXPECT_EQ(validate_systemone_backend("b", "", "", ""),
            "decision backend \"b\" has an empty `key`; set it to an environment reference such as ${NEURALWATT_API_KEY}");
  EXPECT_NE(validate_systemone_backend("b", "k", "", "")->find("has an empty `model`"), std::string::npos);
  const auto missing = validate_systemone_backend("b", "k", "m", "");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->ends_with("for example `" + origin + "`")) << *missing;
  EXPECT_NE(validate_systemone_backend("b", "k", "m", "https://x.example.com/v1")->find("has an invalid `base_url`: "),
            std::string::npos);
  EXPECT_EQ(validate_systemone_backend("b", "k", "m", "https://x.example.com"), std::nullopt);
}

struct DecisionsPane : ::testing::Test {
  ConfiguratorState state{ConfiguratorDraft::make(config::AuthoredConfig{}), "/x/config.yaml", "/x"};
  EventContext context;
  void SetUp() override {
    state.selected = static_cast<std::size_t>(PaneKind::decisions);
    state.pane_focus = true;
  }
  void send(const tk::KeyEvent& k) { handle_terminal_event(state, tk::Event{k}, context); }
  void type(std::string_view text) {
    for (char c : text) send(decision_key(tk::KeyCode::character(static_cast<char32_t>(c))));
  }
  std::string status() const { return state.status ? state.status->text : std::string(); }
  void focus_field(std::uint8_t focus) {
    while (state.decision_form->focus > focus) send(decision_key(tk::KeyCodeKind::Up));
    while (state.decision_form->focus < focus) send(decision_key(tk::KeyCodeKind::Down));
  }
  const config::DecisionIntegrationConfig& block() const { return *state.draft.authored.integrations->decisions; }
};

TEST_F(DecisionsPane, CreateEditActivateAndDelete) {
  send(decision_key(tk::KeyCode::character(U'n')));
  ASSERT_TRUE(state.decision_picker);
  type("type");
  send(decision_key(tk::KeyCodeKind::Enter));
  ASSERT_TRUE(state.decision_name_input);
  EXPECT_EQ(state.decision_name_input->input.text(), "typesafe");
  send(decision_key(tk::KeyCodeKind::Enter));
  EXPECT_EQ(block().active, "typesafe");
  ASSERT_TRUE(state.decision_form);
  focus_field(4);  // Save of a typesafe form (no base URL row): an empty model stays unset
  send(decision_key(tk::KeyCodeKind::Enter));
  EXPECT_EQ(status(), "Updated decision backend typesafe.");
  EXPECT_EQ(block().backends.at("typesafe").model, std::nullopt);

  // A Neuralwatt backend without edits, twice: the second is neuralwatt-2, neither active.
  for (int i = 0; i < 2; ++i) {
    send(decision_key(tk::KeyCode::character(U'n')));
    send(decision_key(tk::KeyCodeKind::Enter));
    send(decision_key(tk::KeyCodeKind::Enter));
    send(decision_key(tk::KeyCodeKind::Esc));
    EXPECT_EQ(status(), "Rolled back decision backend edits.");
  }
  EXPECT_TRUE(block().backends.contains("neuralwatt-2"));
  EXPECT_EQ(block().active, "typesafe");
  EXPECT_EQ(block().backends.at("neuralwatt").base_url, std::string(build_settings::decision_neuralwatt_url()));

  // A custom systemone host saved without a key: the empty-key message first.
  send(decision_key(tk::KeyCode::character(U'n')));
  send(decision_key(tk::KeyCodeKind::Up));
  send(decision_key(tk::KeyCodeKind::Enter));
  send(decision_key(tk::KeyCodeKind::Enter));
  ASSERT_TRUE(state.decision_form);
  EXPECT_EQ(state.decision_form->type, "systemone");
  focus_field(5);
  send(decision_key(tk::KeyCodeKind::Enter));
  EXPECT_NE(status().find("has an empty `key`"), std::string::npos) << status();
  ASSERT_TRUE(state.decision_form);
  // Type to typesafe and back clears the base URL input.
  state.decision_form->base_url.insert_text("https://h.example.com");
  focus_field(1);
  send(decision_key(tk::KeyCodeKind::Enter));
  send(decision_key(tk::KeyCodeKind::Enter));
  EXPECT_EQ(state.decision_form->base_url.text(), "");
  send(decision_key(tk::KeyCodeKind::Esc));

  // Renaming the active backend keeps it active.
  state.decisions_cursor = 3;  // neuralwatt, neuralwatt-2, systemone, typesafe
  send(decision_key(tk::KeyCodeKind::Enter));
  ASSERT_EQ(state.decision_form->initial_name, "typesafe");
  send(decision_key(tk::KeyCodeKind::End));
  type("-main");
  focus_field(4);
  send(decision_key(tk::KeyCodeKind::Enter));
  EXPECT_EQ(block().active, "typesafe-main");
  send(decision_key(tk::KeyCode::character(U'd')));
  EXPECT_EQ(status(), "typesafe-main is already the Active Backend.");

  // Deleting the active backend names the first remaining one.
  send(decision_key(tk::KeyCode::character(U'x')));
  ASSERT_TRUE(state.decision_delete);
  send(decision_key(tk::KeyCodeKind::Enter));  // Cancel has the focus
  EXPECT_TRUE(block().backends.contains("typesafe-main"));
  send(decision_key(tk::KeyCode::character(U'x')));
  send(decision_key(tk::KeyCodeKind::Left));
  send(decision_key(tk::KeyCodeKind::Enter));
  EXPECT_EQ(status(), "Deleted decision backend typesafe-main; Active Backend is now neuralwatt.");
  auto yaml = config::authored_config_to_minimal_yaml(state.draft.authored);
  ASSERT_TRUE(yaml);
  EXPECT_NE(yaml->find("active: neuralwatt"), std::string::npos) << *yaml;
}

}  // namespace
}  // namespace ow::cli::configurator
