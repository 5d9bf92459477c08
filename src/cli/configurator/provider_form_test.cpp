#include "cli/configurator/provider_form.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/test_temp_dir.hpp"
#include "cli/configurator/test_layer.hpp"
#include "cli/configurator/runner.hpp"
#include "config/loader/layered.hpp"

namespace ow::cli::configurator {
namespace {

namespace tk = ::ow::tui;
using F = ProviderField;

tk::KeyEvent press(tk::KeyCode code, std::uint8_t modifiers = tk::KeyModifiers::kNone) {
  return tk::KeyEvent{code, modifiers, tk::KeyEventKind::Press, tk::KeyEventState::kNone};
}

std::vector<F> field_ids(const ProviderForm& form) {
  std::vector<F> out;
  for (const ProviderFormField& field : form.fields) out.push_back(field.field);
  return out;
}

std::vector<std::string> values(const std::vector<OptionEntry>& options) {
  std::vector<std::string> out;
  for (const OptionEntry& option : options) out.push_back(option.value);
  return out;
}

struct ProviderFormTest : ::testing::Test {
  base::TempDir dir;
  ConfiguratorState state{ConfiguratorDraft::make(config::AuthoredConfig{}), dir.path() / "config.yaml", dir.path()};
  EventContext context;
  void load(std::string_view yaml) {
    state.draft = ConfiguratorDraft::make(testing::layer_from_yaml(yaml));
    state.pane_focus = true;
  }
  void send(const tk::KeyEvent& key) { handle_terminal_event(state, tk::Event{key}, context); }
  void key(tk::KeyCodeKind kind) { send(press(kind)); }
  void type(std::string_view text) {
    for (char c : text) send(press(tk::KeyCode::character(static_cast<char32_t>(c))));
  }
  void open() {
    type("E");
    ASSERT_TRUE(state.provider_form);
  }
  ProviderForm& form() { return *state.provider_form; }
  const std::string& text(F id) { return provider_form_field(form(), id)->text(); }
  void focus(F id) {
    std::size_t at = 0;
    while (form().fields[at].field != id) ++at;
    while (form().focus > at) key(tk::KeyCodeKind::Up);
    while (form().focus < at) key(tk::KeyCodeKind::Down);
  }
  // Opens the field's picker and takes the option with that value.
  void choose(F id, std::string_view value) {
    focus(id);
    key(tk::KeyCodeKind::Enter);
    ASSERT_TRUE(state.provider_option_picker);
    const auto& options = state.provider_option_picker->options;
    std::size_t at = 0;
    while (at < options.size() && options[at].value != value) ++at;
    ASSERT_LT(at, options.size()) << value;
    while (state.provider_option_picker->cursor > at) key(tk::KeyCodeKind::Up);
    while (state.provider_option_picker->cursor < at) key(tk::KeyCodeKind::Down);
    key(tk::KeyCodeKind::Enter);
  }
  void keep() { send(press(tk::KeyCode::character(U's'), tk::KeyModifiers::kCtrl)); }
  std::string status() const { return state.status ? state.status->text : ""; }
  const config::AuthoredProviderInstance& entry(std::string_view name) {
    return state.draft.authored.providers.find(name)->second;
  }
};

TEST(ProviderVocabulary, ProtocolAndAuthChoices) {
  EXPECT_EQ(values(protocol_choices(true)),
            (std::vector<std::string>{"anthropic_messages", "openai_responses", "openai_chat_completions"}));
  const auto preset = protocol_choices(false);
  ASSERT_EQ(preset.size(), 19u);
  EXPECT_EQ(preset[0].label, "Default / unset");
  // The schema's spelling, so a chosen OpenRouter protocol is one the loader reads back.
  EXPECT_EQ(preset[2].label, "OpenRouter Messages");
  EXPECT_EQ(preset[2].value, "open_router_messages");
  EXPECT_EQ(preset[8].label, "Z.ai Messages");
  for (const OptionEntry& option : preset) EXPECT_TRUE(parse_protocol(option.value)) << option.value;

  const struct {
    std::string_view protocol;
    std::vector<std::string> auth;
  } cases[] = {
      {"anthropic_messages", {"", "anthropic_x_api_key", "bearer_token"}},
      {"open_router_messages", {"", "bearer_token"}},
      {"openai_responses", {"", "no_auth", "bearer_token", "azure_api_key"}},
      {"kimi_code_messages", {"", "kimi_code_device", "bearer_token"}},
      {"codex_responses", {"", "codex_device"}},
      {"copilot", {"", "copilot_cli_login"}},
      {"umans_messages", {""}},
      {"no-such-protocol", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(values(auth_choices(c.protocol)), c.auth) << c.protocol;

  EXPECT_EQ(parse_protocol("  ").value(), std::nullopt);
  EXPECT_EQ(parse_protocol("openrouter_messages").error(), "unknown provider protocol openrouter_messages");
  EXPECT_EQ(parse_auth_format("copilot_cli_login").error(), "unknown auth format copilot_cli_login");
  EXPECT_EQ(protocol_url_help("ollama_messages"), "Base URL without `/v1`; Ostrawind appends `/v1/messages`.");
}

TEST_F(ProviderFormTest, FieldsFollowTheProtocolAndTheKeyComesBack) {
  load("providers:\n"
       "  ant: {kind: {type: catalog, name: anthropic}, auth: {type: static_key, key: \"${A_KEY}\", format: bearer_token},"
       " cache_control_strategy: provider_managed}\n");
  open();
  EXPECT_EQ(field_ids(form()), (std::vector<F>{F::name, F::url, F::key, F::protocol, F::auth, F::cache_strategy, F::enabled}));
  EXPECT_EQ(form().focus, 1u);
  EXPECT_EQ(text(F::url), "https://api.anthropic.com");  // the preset's URL as shown in the pane

  choose(F::protocol, "openai_responses");
  EXPECT_EQ(field_ids(form()), (std::vector<F>{F::name, F::url, F::key, F::protocol, F::auth, F::prompt_cache_key, F::enabled}));
  EXPECT_EQ(text(F::prompt_cache_key), "enabled");
  choose(F::protocol, "anthropic_messages");
  EXPECT_EQ(text(F::cache_strategy), "provider_managed");  // the stored strategy again
  choose(F::protocol, "");
  EXPECT_EQ(field_ids(form()), (std::vector<F>{F::name, F::url, F::key, F::protocol, F::auth, F::enabled}));

  focus(F::key);
  for (int i = 0; i < 8; ++i) key(tk::KeyCodeKind::Backspace);
  type("typed key");  // a key holds no blanks
  EXPECT_EQ(text(F::key), "typedkey");
  choose(F::protocol, "openai_responses");
  choose(F::auth, "no_auth");
  EXPECT_FALSE(provider_form_field(form(), F::key));
  choose(F::auth, "bearer_token");
  EXPECT_EQ(field_ids(form())[2], F::key);
  EXPECT_EQ(text(F::key), "typedkey");
}

TEST_F(ProviderFormTest, PickersPreselectTheCurrentValue) {
  load("providers:\n"
       "  own: {kind: {type: custom_anthropic_compatible}, protocol: anthropic_messages, url: \"https://a.test\","
       " auth: {type: static_key, key: k}}\n"
       "  fw: {kind: {type: catalog, name: fireworks}}\n");
  open();
  focus(F::protocol);
  key(tk::KeyCodeKind::Enter);
  EXPECT_EQ(state.provider_option_picker->title, "Select Protocol");
  EXPECT_EQ(state.provider_option_picker->options.size(), 3u);
  EXPECT_EQ(state.provider_option_picker->cursor, 0u);
  key(tk::KeyCodeKind::Esc);
  EXPECT_FALSE(state.provider_option_picker);
  key(tk::KeyCodeKind::Esc);
  EXPECT_EQ(status(), "Rolled back provider edits.");

  key(tk::KeyCodeKind::Down);
  open();
  focus(F::protocol);
  key(tk::KeyCodeKind::Enter);
  // The preset's own protocol is not one of the nineteen: it is offered as the current one.
  const auto& options = state.provider_option_picker->options;
  ASSERT_EQ(options.size(), 20u);
  EXPECT_EQ(options[state.provider_option_picker->cursor].value, "fireworks_messages");
}

TEST_F(ProviderFormTest, KeepWritesTheChangedFields) {
  load("providers:\n"
       "  ant: {kind: {type: catalog, name: anthropic}, url: \"https://proxy.test\","
       " auth: {type: static_key, key: \"${OLD}\", format: bearer_token}}\n");
  open();
  keep();
  EXPECT_EQ(status(), "No provider changes to keep.");
  EXPECT_FALSE(state.provider_form);
  EXPECT_FALSE(state.draft.edited);

  open();
  focus(F::url);
  send(press(tk::KeyCode{tk::KeyCodeKind::End}));
  for (int i = 0; i < 20; ++i) key(tk::KeyCodeKind::Backspace);
  type("   ");
  focus(F::key);
  for (int i = 0; i < 6; ++i) key(tk::KeyCodeKind::Backspace);
  type("${NEW}");
  choose(F::auth, "anthropic_x_api_key");
  choose(F::protocol, "open_router_messages");
  keep();
  EXPECT_EQ(status(), "Kept provider changes.");
  const auto& written = entry("ant");
  EXPECT_FALSE(written.url);  // a blank URL unsets it: the preset's applies again
  EXPECT_EQ(written.protocol, config::ProviderProtocol::OpenRouterMessages);
  EXPECT_EQ(written.auth, (config::AuthoredProviderAuthConfig{config::AuthoredProviderAuthConfig::StaticKey{
                              "${NEW}", config::AuthFormat::anthropic_x_api_key}}));
}

TEST_F(ProviderFormTest, ANewKeyOnAPresetLoginKeepsThePresetHeader) {
  load("providers:\n  ant: {kind: {type: catalog, name: anthropic}}\n");
  open();
  EXPECT_EQ(text(F::auth), "anthropic_x_api_key");
  focus(F::key);
  type("${MY_KEY}");
  keep();
  EXPECT_EQ(entry("ant").auth, (config::AuthoredProviderAuthConfig{config::AuthoredProviderAuthConfig::StaticKey{
                                   "${MY_KEY}", config::AuthFormat::anthropic_x_api_key}}));
}

TEST_F(ProviderFormTest, AnAuthTheParserRefusesPutsTheFormBack) {
  load("providers:\n  pilot: {kind: {type: catalog, name: copilot}, protocol: copilot, auth: {type: no_auth}}\n");
  open();
  EXPECT_EQ(field_ids(form())[1], F::sign_in);
  EXPECT_EQ(form().focus, 1u);
  choose(F::auth, "copilot_cli_login");
  const std::size_t focus_before = form().focus;
  keep();
  EXPECT_EQ(status(), "Provider edit has invalid protocol or auth.");
  ASSERT_TRUE(state.provider_form);
  EXPECT_EQ(text(F::auth), "copilot_cli_login");
  EXPECT_EQ(form().focus, focus_before);
  EXPECT_FALSE(state.draft.edited);
}

TEST_F(ProviderFormTest, SwitchingOffCleansUpAndOffersThePrune) {
  load("providers:\n"
       "  a: {kind: {type: custom_open_ai_compatible}, protocol: openai_chat_completions, url: \"https://a.test/v1\","
       " auth: {type: no_auth}}\n"
       "models:\n"
       "  a/m: {provider: a, provider_name: m, class: full, context_window: 100000}\n"
       "modelgroups:\n"
       "  solo: [a/m]\n"
       "  ostrawind:default_model_full: a/m\n");
  open();
  focus(F::enabled);
  key(tk::KeyCodeKind::Enter);
  keep();
  EXPECT_EQ(entry("a").enabled, false);
  const auto& groups = state.draft.authored.modelgroups;
  EXPECT_TRUE(groups.find(*core::ModelGroupName::make(config::kTierRootFull)) == groups.end());
  EXPECT_TRUE(state.draft.authored.models.find("a/m") != state.draft.authored.models.end());  // overrides stay
  ASSERT_TRUE(state.prune_dialog);
  EXPECT_EQ(state.prune_dialog->entries, (std::vector<PruneEntry>{{"solo", {"a/m"}, true}}));
  key(tk::KeyCodeKind::Esc);

  // Back on: `enabled` goes rather than turning true.
  open();
  focus(F::enabled);
  key(tk::KeyCodeKind::Enter);
  keep();
  EXPECT_FALSE(entry("a").enabled);
  EXPECT_FALSE(state.prune_dialog);
}

TEST_F(ProviderFormTest, HeadersAreKeptWithTheForm) {
  load("providers:\n  ds: {kind: {type: catalog, name: deepseek}, headers: {X-One: \"1\"}}\n");
  open();
  form().focus = form().fields.size();  // the Headers row
  key(tk::KeyCodeKind::Enter);
  ASSERT_TRUE(state.provider_headers_editor);
  EXPECT_EQ(state.provider_headers_editor->rows.size(), 1u);
  state.provider_headers_editor->rows.emplace_back("X-Two", "2");
  state.provider_headers_editor->focus = MapEditorFocus::keep;
  key(tk::KeyCodeKind::Enter);
  EXPECT_EQ(status(), "Kept Headers changes.");
  EXPECT_FALSE(state.provider_headers_editor);
  EXPECT_TRUE(state.draft.authored.providers.find("ds")->second.headers.size() == 1u);  // not yet written
  keep();
  EXPECT_EQ(entry("ds").headers.size(), 2u);
}

}  // namespace
}  // namespace ow::cli::configurator
