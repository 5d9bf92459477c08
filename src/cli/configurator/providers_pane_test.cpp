#include "cli/configurator/providers_pane.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "account_files/testing/account_fixtures.hpp"
#include "base/test_temp_dir.hpp"
#include "cli/configurator/test_layer.hpp"
#include "cli/configurator/runner.hpp"
#include "cli/configurator/window.hpp"
#include "config/loader/layered.hpp"
#include "config/model_groups.hpp"
#include "tui_kit/testing/buffer_text.hpp"
#include "tui_theme/default_theme.hpp"

namespace ow::cli::configurator {
namespace {

namespace tk = ::ow::tui;

tk::KeyEvent provider_key_press(tk::KeyCode code) {
  return tk::KeyEvent{code, tk::KeyModifiers::kNone, tk::KeyEventKind::Press, tk::KeyEventState::kNone};
}

std::size_t kind_index(std::string_view id) {
  const auto kinds = provider_kinds();
  for (std::size_t i = 0; i < kinds.size(); ++i)
    if (kinds[i].id == id) return i;
  ADD_FAILURE() << "no kind " << id;
  return 0;
}

std::vector<std::string> ids(const std::vector<std::size_t>& kinds) {
  std::vector<std::string> out;
  for (std::size_t k : kinds) out.emplace_back(provider_kinds()[k].id);
  return out;
}

struct ProvidersPane : ::testing::Test {
  // The login lines read token files: these tests' own, never the machine's.
  account_testing::ScopedDataRoot data_root;
  base::TempDir dir;
  ConfiguratorState state{ConfiguratorDraft::make(config::AuthoredConfig{}), dir.path() / "config.yaml", dir.path()};
  EventContext context;
  void SetUp() override { state.pane_focus = true; }
  void load(std::string_view yaml) {
    state.draft = ConfiguratorDraft::make(testing::layer_from_yaml(yaml));
  }
  ConfiguratorAction send(const tk::KeyEvent& k) { return handle_terminal_event(state, tk::Event{k}, context); }
  void key(tk::KeyCodeKind kind) { send(provider_key_press(kind)); }
  void type(std::string_view text) {
    for (char c : text) send(provider_key_press(tk::KeyCode::character(static_cast<char32_t>(c))));
  }
  std::string status() const { return state.status ? state.status->text : ""; }
};

TEST(ProviderKinds, PickerOrderAndMatching) {
  EXPECT_EQ(ids(matching_provider_kinds("")),
            (std::vector<std::string>{"anthropic", "custom-openai", "custom-anthropic", "custom-openai-responses",
                                      "deepinfra", "deepseek", "fireworks", "copilot", "google-ai", "kimicode", "minimax",
                                      "mistral", "moonshot", "neuralwatt", "ollama-cloud", "openai", "codex", "ocgo-c",
                                      "openrouter", "qwencloud", "umans", "xiaomi", "zai"}));
  const struct {
    std::string_view query;
    std::vector<std::string> ids;
  } cases[] = {
      {"OPENR", {"openrouter"}},     // label, any case
      {"ocgo", {"ocgo-c"}},          // identifier only
      {"coding plan", {"minimax", "xiaomi", "zai"}},
      {"nothing-like-this", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(matching_provider_kinds(c.query)), c.ids) << c.query;
  EXPECT_EQ(provider_kinds()[kind_index("zai")].label, "Z.ai Coding Plan");
}

TEST(ProviderKinds, TemplatesFollowThePresetTable) {
  using Auth = config::AuthoredProviderAuthConfig;
  const auto [name, openrouter] = new_provider_template(kind_index("openrouter"));
  EXPECT_EQ(name, "openrouter");
  ASSERT_TRUE(openrouter.kind.catalog());
  EXPECT_EQ(openrouter.kind.catalog()->name, "openrouter");
  ASSERT_TRUE(openrouter.auth);
  EXPECT_EQ(std::get<Auth::StaticKey>(openrouter.auth->v).key, "${OPENROUTER_API_KEY}");
  EXPECT_FALSE(openrouter.protocol);
  EXPECT_FALSE(openrouter.url);

  const auto anthropic = new_provider_template(kind_index("anthropic")).second;
  EXPECT_EQ(std::get<Auth::StaticKey>(anthropic.auth->v).format, config::AuthFormat::anthropic_x_api_key);
  const auto codex = new_provider_template(kind_index("codex")).second;
  EXPECT_EQ(std::get<Auth::CodexDevice>(codex.auth->v).profile.as_str(), "codex");
  const auto kimi = new_provider_template(kind_index("kimicode")).second;
  EXPECT_EQ(std::get<Auth::KimiCodeDevice>(kimi.auth->v).profile.as_str(), "kimi-code");
  EXPECT_TRUE(std::holds_alternative<Auth::CopilotCliLogin>(new_provider_template(kind_index("copilot")).second.auth->v));

  const struct {
    std::string_view id;
    config::ProviderProtocol protocol;
  } customs[] = {{"custom-openai", config::ProviderProtocol::OpenAiChatCompletions},
                 {"custom-anthropic", config::ProviderProtocol::Anthropic},
                 {"custom-openai-responses", config::ProviderProtocol::OpenAi}};
  for (const auto& c : customs) {
    const auto entry = new_provider_template(kind_index(c.id)).second;
    EXPECT_FALSE(entry.kind.catalog()) << c.id;
    EXPECT_EQ(entry.protocol, c.protocol) << c.id;
    EXPECT_FALSE(entry.auth) << c.id;
  }
}

TEST(ProviderKinds, NamesAreMadeUniqueAndChecked) {
  config::AuthoredConfig layer;
  const std::size_t anthropic = kind_index("anthropic");
  EXPECT_EQ(default_provider_name(layer, anthropic), "anthropic");
  EXPECT_EQ(add_provider(layer, anthropic, "  anthropic "), std::nullopt);
  EXPECT_EQ(default_provider_name(layer, anthropic), "anthropic-2");
  EXPECT_EQ(add_provider(layer, anthropic, "anthropic-2"), std::nullopt);
  EXPECT_EQ(default_provider_name(layer, anthropic), "anthropic-3");
  EXPECT_EQ(add_provider(layer, anthropic, "   "), "provider name cannot be empty");
  EXPECT_EQ(add_provider(layer, anthropic, "anthropic"), "a provider named `anthropic` already exists");
  EXPECT_EQ(layer.providers.size(), 2u);
}

TEST(ProviderRowsTest, DisplayValuesAndFallbacks) {
  const config::AuthoredConfig layer = testing::layer_from_yaml(
      "providers:\n"
      "  scripted: {kind: {type: custom_open_ai_compatible}, protocol: test}\n"
      "  ant: {kind: {type: catalog, name: anthropic}, auth: {type: static_key, key: sk-literal}, enabled: false}\n"
      "  own:\n"
      "    kind: {type: custom_open_ai_compatible}\n"
      "    protocol: openai_chat_completions\n"
      "  go: {kind: {type: catalog, name: ocgo-c}}\n"
      "  cx: {kind: {type: catalog, name: codex}}\n");
  const auto draft = ConfiguratorDraft::make(layer);
  const std::vector<ProviderRow> rows = provider_rows(draft.authored, draft.validation);
  ASSERT_EQ(rows.size(), 4u);  // the scripted test provider has no row
  EXPECT_EQ(rows[0].name, "ant");
  EXPECT_TRUE(rows[0].disabled);
  EXPECT_EQ(rows[0].url, (ProviderValue{"https://api.anthropic.com", true}));
  EXPECT_EQ(rows[0].key, (ProviderValue{"sk-literal", false}));
  EXPECT_EQ(rows[0].auth.text, "bearer_token");
  EXPECT_EQ(rows[1].group, "Custom Chat Completions (OpenAI-compatible)");
  EXPECT_TRUE(rows[1].custom);
  EXPECT_EQ(rows[1].key, (ProviderValue{"<unset>", true}));
  EXPECT_EQ(rows[1].protocol, (ProviderValue{"openai_chat_completions", false}));
  EXPECT_EQ(rows[2].protocol.text, "opencode_go_chat_completions");
  ASSERT_TRUE(rows[2].notice);
  EXPECT_TRUE(rows[2].notice->starts_with("5 Aug 2026:"));
  EXPECT_EQ(rows[3].auth, (ProviderValue{"codex_device", true}));
  ASSERT_TRUE(rows[3].notice);
  EXPECT_TRUE(rows[3].notice->starts_with("Please note:"));
  // The Codex notice follows the login even under another protocol.
  EXPECT_EQ(provider_notice("anthropic_messages", "codex_device"), provider_notice("codex_responses", ""));
  EXPECT_EQ(provider_notice("anthropic_messages", "bearer_token"), std::nullopt);
}

TEST(ProviderRemoval, LeavingNamesAndCleanUp) {
  config::AuthoredConfig layer = testing::layer_from_yaml(
      "providers:\n"
      "  a: {kind: {type: custom_open_ai_compatible}, protocol: openai_chat_completions, url: \"https://a.test/v1\",\n"
      "      auth: {type: no_auth}}\n"
      "  b: {kind: {type: custom_open_ai_compatible}, protocol: openai_chat_completions, url: \"https://b.test/v1\",\n"
      "      auth: {type: no_auth}}\n"
      "models:\n"
      "  x: {provider: a, provider_name: y, class: full, context_window: 100000}\n"
      "  y: {provider: b, provider_name: y, class: full, context_window: 100000}\n"
      "  z: {provider: a, provider_name: z-wire, class: mini, context_window: 100000}\n"
      "  a/solo: {enabled: false}\n"
      "  kept: {provider: b, provider_name: kept, class: nano, context_window: 100000}\n");
  layer.defaults = {"x", "kept", std::nullopt};
  const auto group = [](std::string_view name) { return *core::ModelGroupName::make(name); };
  layer.modelgroups.insert_or_assign(group(config::kTierRootFull), config::ModelGroupValue{std::vector<std::string>{"x"}});
  layer.modelgroups.insert_or_assign(group(config::kTierRootNano), config::ModelGroupValue{std::vector<std::string>{"kept"}});
  layer.autonomous_permission_matcher.emplace().classifier_model = "z";
  const auto draft = ConfiguratorDraft::make(layer);
  for (const auto& d : draft.validation.diagnostics) ADD_FAILURE() << d.path << ": " << d.message;
  const std::set<std::string> leaving = provider_leaving_names(layer, draft.validation, "a");
  // "y" is the wire name of "x", but a model named "y" of another provider stays.
  EXPECT_EQ(leaving, (std::set<std::string>{"a/solo", "x", "z", "z-wire"}));

  ASSERT_TRUE(delete_provider(layer, draft.validation, "a"));
  EXPECT_FALSE(delete_provider(layer, draft.validation, "a"));
  EXPECT_EQ(layer.providers.size(), 1u);
  std::vector<std::string> models;
  for (const auto& [name, model] : layer.models) models.push_back(name);
  EXPECT_EQ(models, (std::vector<std::string>{"y", "kept"}));
  EXPECT_EQ(layer.defaults.full, std::nullopt);
  EXPECT_EQ(layer.defaults.mini, std::optional<std::string>("kept"));
  EXPECT_EQ(layer.modelgroups.size(), 1u);
  EXPECT_EQ(layer.modelgroups.begin()->first.as_str(), "ostrawind:default_model_nano");
  EXPECT_EQ(layer.autonomous_permission_matcher->classifier_model, std::nullopt);
}

TEST(ProviderRemoval, APresetsCatalogModelsLeaveWithIt) {
  config::AuthoredConfig layer = testing::layer_from_yaml(
      "providers:\n"
      "  ant: {kind: {type: catalog, name: anthropic}, auth: {type: static_key, key: \"${ANTHROPIC_API_KEY}\","
      " format: anthropic_x_api_key}}\n"
      "  b: {kind: {type: custom_open_ai_compatible}, protocol: openai_chat_completions, url: \"https://b.test/v1\","
      " auth: {type: no_auth}}\n"
      "models:\n"
      "  b/n: {provider: b, provider_name: n, class: full, context_window: 100000}\n"
      "modelgroups:\n"
      "  fast: [ant/claude-sonnet-5, b/n]\n"
      "  ostrawind:default_model_full: ant/claude-sonnet-5(high)\n");
  const auto draft = ConfiguratorDraft::make(layer);
  // Models the layer never names but the preset brings still leave with the provider.
  EXPECT_TRUE(provider_leaving_names(layer, draft.validation, "ant").contains("ant/claude-sonnet-5"));
  EXPECT_EQ(provider_prune_offer(layer, draft.validation, "ant"),
            (std::vector<PruneEntry>{{"fast", {"ant/claude-sonnet-5"}, false}}));
  ASSERT_TRUE(delete_provider(layer, draft.validation, "ant"));
  EXPECT_EQ(layer.modelgroups.size(), 1u);
  EXPECT_EQ(layer.modelgroups.begin()->first.as_str(), "fast");
}

TEST_F(ProvidersPane, AddingAProviderFromThePicker) {
  send(provider_key_press(tk::KeyCode::character(U'N')));
  ASSERT_TRUE(state.provider_picker);
  EXPECT_EQ(provider_kinds()[matching_provider_kinds("")[state.provider_picker->selected]].label,
            "Custom Responses (OpenAI-compatible)");
  send(provider_key_press(tk::KeyCode::character(U'\x7f')));  // DEL and C1 controls change nothing
  send(provider_key_press(tk::KeyCode::character(U'\u0085')));
  EXPECT_EQ(state.provider_picker->query, "");
  type("open");
  const auto matches = matching_provider_kinds("open");
  while (provider_kinds()[matches[state.provider_picker->selected]].id != "openrouter") key(tk::KeyCodeKind::Down);
  key(tk::KeyCodeKind::Enter);
  ASSERT_TRUE(state.provider_name_dialog);
  EXPECT_EQ(state.provider_name_dialog->input.text(), "openrouter");
  key(tk::KeyCodeKind::Enter);
  EXPECT_FALSE(state.provider_name_dialog);
  EXPECT_EQ(status(), "Added provider openrouter.");
  ASSERT_EQ(state.draft.authored.providers.size(), 1u);
  EXPECT_TRUE(state.draft.edited);
  EXPECT_EQ(selected_provider_name(state), std::optional<std::string>("openrouter"));
  // The new provider's form opens at once; keeping it unchanged writes nothing more.
  ASSERT_TRUE(state.provider_form);
  EXPECT_EQ(state.provider_form->name, "openrouter");
  send(tk::KeyEvent{tk::KeyCode::character(U's'), tk::KeyModifiers::kCtrl, tk::KeyEventKind::Press, tk::KeyEventState::kNone});
  EXPECT_FALSE(state.provider_form);
  EXPECT_EQ(status(), "No provider changes to keep.");

  // A taken name keeps the dialog open with the refusal.
  send(provider_key_press(tk::KeyCode::character(U'N')));
  type("openr");
  key(tk::KeyCodeKind::Enter);
  EXPECT_EQ(state.provider_name_dialog->input.text(), "openrouter-2");
  for (int i = 0; i < 2; ++i) key(tk::KeyCodeKind::Backspace);
  key(tk::KeyCodeKind::Enter);
  EXPECT_EQ(status(), "a provider named `openrouter` already exists");
  EXPECT_TRUE(state.provider_name_dialog);
  key(tk::KeyCodeKind::Esc);
  EXPECT_FALSE(state.provider_name_dialog);
  EXPECT_EQ(state.draft.authored.providers.size(), 1u);
}

TEST_F(ProvidersPane, TheSelectionCountsOnlyTheShownRows) {
  load("providers:\n"
       "  scripted: {kind: {type: custom_open_ai_compatible}, protocol: test}\n"
       "  first: {kind: {type: catalog, name: deepseek}}\n"
       "  second: {kind: {type: catalog, name: deepseek}}\n");
  key(tk::KeyCodeKind::Down);
  EXPECT_EQ(selected_provider_name(state), std::optional<std::string>("second"));
  send(provider_key_press(tk::KeyCode::character(U'X')));
  ASSERT_TRUE(state.provider_delete);
  EXPECT_EQ(state.provider_delete->name, "second");
  key(tk::KeyCodeKind::Enter);  // Cancel has the focus
  EXPECT_EQ(state.draft.authored.providers.size(), 3u);
  send(provider_key_press(tk::KeyCode::character(U'X')));
  key(tk::KeyCodeKind::Left);
  key(tk::KeyCodeKind::Enter);
  EXPECT_EQ(status(), "Deleted provider second.");
  EXPECT_TRUE(state.draft.authored.providers.find("scripted") != state.draft.authored.providers.end());
  EXPECT_TRUE(state.draft.authored.providers.find("first") != state.draft.authored.providers.end());
  EXPECT_EQ(selected_provider_name(state), std::optional<std::string>("first"));
}

TEST_F(ProvidersPane, DeletingOffersToPruneTheGroupsItLeavesEmpty) {
  const std::string yaml =
      "providers:\n"
      "  a: {kind: {type: custom_open_ai_compatible}, protocol: openai_chat_completions, url: \"https://a.test/v1\", auth: {type: no_auth}}\n"
      "  b: {kind: {type: custom_open_ai_compatible}, protocol: openai_chat_completions, url: \"https://b.test/v1\", auth: {type: no_auth}}\n"
      "models:\n"
      "  a/m: {provider: a, provider_name: m, class: full, context_window: 100000}\n"
      "  b/n: {provider: b, provider_name: n, class: full, context_window: 100000}\n"
      "modelgroups:\n"
      "  solo: [a/m]\n"
      "  mixed: [\"a/m(high)\", b/n]\n"
      "  ostrawind:default_model_full: a/m\n";
  for (const bool prune : {false, true}) {
    load(yaml);
    send(provider_key_press(tk::KeyCode::character(U'X')));
    key(tk::KeyCodeKind::Left);
    key(tk::KeyCodeKind::Enter);
    ASSERT_TRUE(state.prune_dialog) << prune;
    EXPECT_EQ(state.prune_dialog->entries,
              (std::vector<PruneEntry>{{"solo", {"a/m"}, true}, {"mixed", {"a/m(high)"}, false}}));
    if (prune) key(tk::KeyCodeKind::Tab);
    key(tk::KeyCodeKind::Enter);
    EXPECT_FALSE(state.prune_dialog);
    const auto& groups = state.draft.authored.modelgroups;
    EXPECT_EQ(groups.size(), prune ? 1u : 2u);  // the reserved tier group went with the deletion
    EXPECT_TRUE(groups.find(*core::ModelGroupName::make(config::kTierRootFull)) == groups.end());
    // Skipping leaves the dangling members, and the save refuses them.
    EXPECT_EQ(state.draft.error_texts().empty(), prune) << prune;
  }
}

TEST_F(ProvidersPane, PressesAndTheWheelSelectProviders) {
  load("providers:\n"
       "  first: {kind: {type: catalog, name: deepseek}}\n"
       "  own: {kind: {type: custom_open_ai_compatible}, protocol: openai_chat_completions}\n"
       "  second: {kind: {type: catalog, name: deepseek}}\n");
  const auto theme = tui_theme::default_theme(tui_theme::ThemeVariant::Dark, tui_theme::ColorMode::TrueColor);
  context.frame = tk::Rect{0, 0, 140, 44};
  tk::Buffer buffer(context.frame);
  render_configurator_frame(buffer, state, theme);
  // Where the frame drew a text: its first cell.
  const auto find = [&](std::string_view text) {
    for (std::uint16_t y = 0; y < buffer.area().height; ++y) {
      std::string row;
      std::vector<std::uint16_t> columns;
      for (std::uint16_t x = 0; x < buffer.area().width; ++x) {
        columns.resize(row.size() + 1, x);
        row += buffer.at(x, y).symbol.view();
      }
      if (const auto at = row.find(text); at != std::string::npos) return tk::Position{columns[at], y};
    }
    ADD_FAILURE() << "no " << text;
    return tk::Position{};
  };
  const auto press = [&](tk::Position at) {
    return handle_terminal_event(state, tk::Event{tk::MouseEvent{tk::MouseEventKind::Down, tk::MouseButton::Left, at.x, at.y,
                                                                 tk::KeyModifiers::kNone}},
                                 context);
  };
  // DeepSeek holds first and second; the custom provider's group comes after.
  EXPECT_EQ(press(find("  second")), ConfiguratorAction::redraw);
  EXPECT_EQ(selected_provider_name(state), std::optional<std::string>("second"));
  EXPECT_EQ(press(find("Custom Chat")), ConfiguratorAction::ignored);  // a group title
  EXPECT_EQ(selected_provider_name(state), std::optional<std::string>("second"));
  EXPECT_EQ(press(find("  own")), ConfiguratorAction::redraw);
  EXPECT_EQ(selected_provider_name(state), std::optional<std::string>("own"));

  const auto wheel = [&](tk::MouseEventKind kind) {
    handle_terminal_event(state, tk::Event{tk::MouseEvent{kind, tk::MouseButton::Left, 0, 0, tk::KeyModifiers::kNone}}, context);
  };
  wheel(tk::MouseEventKind::ScrollUp);  // the selection runs in the layer's order
  EXPECT_EQ(selected_provider_name(state), std::optional<std::string>("first"));
  // With the form open the wheel moves its focus, and presses leave the list alone.
  send(provider_key_press(tk::KeyCode::character(U'E')));
  ASSERT_TRUE(state.provider_form);
  wheel(tk::MouseEventKind::ScrollDown);
  EXPECT_EQ(state.provider_form->focus, 2u);
  EXPECT_EQ(press(find("  second")), ConfiguratorAction::ignored);
  EXPECT_EQ(selected_provider_name(state), std::optional<std::string>("first"));
}

TEST(ProviderRows, ProbeEligibility) {
  const config::AuthoredConfig layer = testing::layer_from_yaml(
      "providers:\n"
      "  custom: {kind: {type: custom_open_ai_compatible}, protocol: openai_chat_completions}\n"
      "  bare-custom: {kind: {type: custom_anthropic_compatible}}\n"
      "  preset: {kind: {type: catalog, name: deepseek}}\n"
      "  off: {kind: {type: catalog, name: deepseek}, enabled: false}\n"
      "  scripted: {kind: {type: custom_open_ai_compatible}, protocol: test}\n"
      "  codex: {kind: {type: catalog, name: codex}}\n"
      "  codex-protocol: {kind: {type: catalog, name: openai}, protocol: codex_responses}\n"
      "  dynamic: {kind: {type: catalog, name: openrouter}}\n"
      "  dynamic-with-protocol: {kind: {type: catalog, name: openrouter}, protocol: open_router_messages}\n");
  const std::pair<std::string_view, bool> cases[] = {
      {"custom", true},  {"bare-custom", true}, {"preset", true},          {"off", false},
      {"scripted", false}, {"codex", false},    {"codex-protocol", false}, {"dynamic", false},
      {"dynamic-with-protocol", true},
  };
  for (const auto& [name, eligible] : cases)
    EXPECT_EQ(provider_probe_eligible(layer.providers.find(name)->second), eligible) << name;
}

TEST_F(ProvidersPane, RenameMovesModelsOrShowsTheRefusal) {
  load("providers:\n"
       "  a: {kind: {type: custom_open_ai_compatible}, protocol: openai_chat_completions, url: \"https://a.test/v1\"}\n"
       "  b: {kind: {type: catalog, name: deepseek}}\n"
       "models:\n"
       "  a/m: {provider: a, provider_name: m, class: full, context_window: 100000}\n");
  send(provider_key_press(tk::KeyCode::character(U'R')));
  ASSERT_TRUE(state.provider_name_dialog);
  key(tk::KeyCodeKind::Enter);  // the same name closes without a change
  EXPECT_FALSE(state.provider_name_dialog);
  EXPECT_FALSE(state.draft.edited);

  send(provider_key_press(tk::KeyCode::character(U'R')));
  key(tk::KeyCodeKind::Backspace);
  type("b");
  key(tk::KeyCodeKind::Enter);
  EXPECT_TRUE(state.provider_name_dialog);
  EXPECT_NE(status(), "");
  EXPECT_FALSE(state.draft.edited);
  EXPECT_TRUE(state.draft.authored.providers.find("a") != state.draft.authored.providers.end());

  key(tk::KeyCodeKind::Backspace);
  type("renamed");
  key(tk::KeyCodeKind::Enter);
  EXPECT_EQ(status(), "Renamed provider to renamed.");
  EXPECT_TRUE(state.draft.authored.providers.find("renamed") != state.draft.authored.providers.end());
  EXPECT_TRUE(state.draft.authored.models.find("renamed/m") != state.draft.authored.models.end());
  EXPECT_EQ(selected_provider_name(state), std::optional<std::string>("renamed"));
}

TEST_F(ProvidersPane, Frames) {
  const auto theme = tui_theme::default_theme(tui_theme::ThemeVariant::Dark, tui_theme::ColorMode::TrueColor);
  const std::filesystem::path snapshots = OW_SOURCE_DIR "/src/cli/configurator/testdata";
  const auto frame = [&](std::string_view name) {
    tk::Buffer buffer(tk::Rect{0, 0, 140, 44});
    render_configurator_frame(buffer, state, theme);
    EXPECT_TRUE(tk::testing::matches_snapshot(buffer, snapshots / (std::string(name) + ".snap"))) << name;
  };
  frame("providers_empty");
  send(provider_key_press(tk::KeyCode::character(U'N')));
  frame("providers_picker");
  key(tk::KeyCodeKind::Esc);

  load("providers:\n"
       "  ant: {kind: {type: catalog, name: anthropic}, auth: {type: static_key, key: sk-literal}, enabled: false}\n"
       "  own: {kind: {type: custom_open_ai_compatible}, protocol: openai_chat_completions}\n"
       "  pilot: {kind: {type: catalog, name: copilot}}\n"
       "  go: {kind: {type: catalog, name: ocgo-c}}\n"
       "  cx: {kind: {type: catalog, name: codex}}\n"
       "  env: {kind: {type: catalog, name: deepseek}}\n");
  frame("providers_disabled_redacted");
  key(tk::KeyCodeKind::Down);
  frame("providers_custom_diagnostics");
  key(tk::KeyCodeKind::Down);
  frame("providers_copilot");
  key(tk::KeyCodeKind::Down);
  frame("providers_opencode_go");
  key(tk::KeyCodeKind::Down);
  frame("providers_codex");
  key(tk::KeyCodeKind::Down);
  frame("providers_env_key");
  send(provider_key_press(tk::KeyCode::character(U'X')));
  frame("providers_delete");
  key(tk::KeyCodeKind::Esc);
  open_prune_dialog(state, {{"fast", {"x(high)", "y"}, false}, {"solo", {"x"}, true}});
  frame("providers_prune_review");
  state.prune_dialog.reset();

  load("providers:\n"
       "  ant: {kind: {type: catalog, name: anthropic}, auth: {type: static_key, key: sk-literal, format: anthropic_x_api_key}}\n");
  send(provider_key_press(tk::KeyCode::character(U'E')));
  key(tk::KeyCodeKind::Down);  // the Key input, masked
  frame("providers_form");
  key(tk::KeyCodeKind::Down);
  key(tk::KeyCodeKind::Enter);
  frame("providers_protocol_picker");
  key(tk::KeyCodeKind::Esc);
  key(tk::KeyCodeKind::Esc);

  std::string many = "providers:\n";
  for (int i = 0; i < 40; ++i) many += "  p" + std::to_string(i) + ": {kind: {type: catalog, name: deepseek}}\n";
  load(many);
  state.providers_cursor = 39;
  frame("providers_long_list");
}

}  // namespace
}  // namespace ow::cli::configurator
