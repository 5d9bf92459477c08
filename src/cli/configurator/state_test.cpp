#include "cli/configurator/state.hpp"

#include <gtest/gtest.h>

#include "cli/configurator/test_layer.hpp"

namespace ow::cli::configurator {
namespace {

using testing::valid_layer;

config::AuthoredConfig with_provider_key(std::string key) { return valid_layer(key); }

struct Env {
  config::MapEnvironment vars;
  config::LoadEffects effects() const { return config::LoadEffects{&vars, nullptr}; }
};

TEST(PaneForPath, RoutesEachPathToItsPane) {
  const std::pair<std::string_view, PaneKind> rows[] = {
      {"daemon.system_reminders.context_pressure", PaneKind::reminders},
      {"daemon.hooks", PaneKind::validate_and_save},
      {"daemon", PaneKind::validate_and_save},
      {"integrations.decisions.backends.x.key", PaneKind::decisions},
      {"integrations.search.providers.brave.key", PaneKind::web_search},
      {"providers.acme.auth.key", PaneKind::providers},
      {"models.gpt", PaneKind::models},
      {"modelgroups.solo", PaneKind::model_groups},
      {"defaults.full", PaneKind::models},
      {"default_model", PaneKind::models},
      {"default_small_model", PaneKind::models},
      {"mcp_servers.docs.url", PaneKind::mcp},
      {"tui.theme", PaneKind::tui},
      {"data.automatic_crash_reporting", PaneKind::data},
      {"telemetry.endpoint", PaneKind::data},
      {"plugin_trust.allow_unsigned_local", PaneKind::plugin_trust},
      {"updates.channel", PaneKind::updates},
      {"permissions.rules", PaneKind::daemon},
      {"autonomous_permission_matcher", PaneKind::daemon},
      {"plugins.x", PaneKind::daemon},
      {"", PaneKind::validate_and_save},
      {"save", PaneKind::validate_and_save},
      {"providersx", PaneKind::validate_and_save},
  };
  for (const auto& [path, pane] : rows) EXPECT_EQ(pane_for_path(path), pane) << path;
}

TEST(PaneTitles, TwoWordTitlesHoldANoBreakSpace) {
  EXPECT_EQ(pane_title(PaneKind::model_groups), "Model\u00a0Groups");
  EXPECT_EQ(pane_title(PaneKind::validate_and_save), "Validate\u00a0and\u00a0Save");
  EXPECT_EQ(pane_title(PaneKind::tui), "TUI");
}

TEST(Draft, AMissingKeyVariableIsAProblemUntilTheProviderGoes) {
  Env env;
  ConfiguratorDraft draft = ConfiguratorDraft::make(with_provider_key("${MISSING_KEY}"), env.effects());
  ASSERT_EQ(draft.substitution_problems.size(), 1u);
  EXPECT_EQ(draft.substitution_problems[0].path, "providers.acme.auth.key");
  EXPECT_FALSE(draft.blocking_texts().empty());
  EXPECT_FALSE(draft.edited);
  EXPECT_EQ(draft.save_state, SaveState::clean);

  draft.dynamic_catalogs.push_back(config::DiscoveredProviderCatalog{.provider = "acme"});
  draft.authored.providers.erase("acme");
  draft.mark_edited();
  EXPECT_TRUE(draft.substitution_problems.empty());
  EXPECT_TRUE(draft.dynamic_catalogs.empty());
  EXPECT_TRUE(draft.edited);
  EXPECT_EQ(draft.save_state, SaveState::dirty);
}

TEST(Draft, CommandSubstitutionIsAcceptedOnceTheDraftEnablesIt) {
  Env env;
  ConfiguratorDraft draft = ConfiguratorDraft::make(with_provider_key("$(echo key)"), env.effects());
  ASSERT_EQ(draft.substitution_problems.size(), 1u);
  draft.authored.config_command_substitution = true;
  draft.mark_edited();
  EXPECT_TRUE(draft.substitution_problems.empty());
}

TEST(Draft, SetVariablesAndLiteralsAreNoProblem) {
  Env env;
  env.vars.set("ACME_KEY", "secret");
  EXPECT_TRUE(ConfiguratorDraft::make(with_provider_key("${ACME_KEY}"), env.effects()).substitution_problems.empty());
  EXPECT_TRUE(ConfiguratorDraft::make(with_provider_key("sk-literal"), env.effects()).substitution_problems.empty());
}

TEST(Draft, SearchKeysAreCheckedInTheirFixedOrder) {
  Env env;
  config::AuthoredConfig layer;
  config::SearchIntegrationConfig search;
  search.providers.you = config::SearchApiKeyProviderConfig{true, "${NO_YOU}"};
  search.providers.brave = config::SearchApiKeyProviderConfig{true, "${NO_BRAVE}"};
  layer.integrations = config::IntegrationsConfig{search, std::nullopt};
  const ConfiguratorDraft draft = ConfiguratorDraft::make(layer, env.effects());
  ASSERT_EQ(draft.substitution_problems.size(), 2u);
  EXPECT_EQ(draft.substitution_problems[0].path, "integrations.search.providers.brave.key");
  EXPECT_EQ(draft.substitution_problems[1].path, "integrations.search.providers.you.key");
}

ConfiguratorState state_of(config::AuthoredConfig layer) {
  return ConfiguratorState(ConfiguratorDraft::make(std::move(layer)), "/home/dev/.config/ostrawind/config.yaml",
                           "/home/dev/.config/ostrawind");
}

TEST(SaveFlow, SaveStatesAndStatusTexts) {
  ConfiguratorState state = state_of(valid_layer());
  ASSERT_TRUE(request_save(state));
  EXPECT_EQ(state.status->text, "Saving config.");
  mark_saved(state);
  EXPECT_EQ(state.status->text, "Saved config.");
  EXPECT_EQ(state.status->kind, StatusKind::success);
  EXPECT_EQ(save_state_label(state.draft.save_state), "saved");
  state.draft.mark_edited();
  mark_save_failed(state, "disk full");
  EXPECT_EQ(state.status->text, "Save failed: disk full");
  EXPECT_EQ(save_state_label(state.draft.save_state), "save failed");
  EXPECT_TRUE(state.draft.edited);
  EXPECT_EQ(state.save_note, "Save failed: disk full");
}

TEST(SaveFlow, AnErrorDiagnosticBlocksTheSaveAndNamesItsPane) {
  config::AuthoredConfig layer = valid_layer();
  layer.models.clear();
  ConfiguratorState state = state_of(layer);
  ASSERT_FALSE(state.draft.error_texts().empty());
  EXPECT_FALSE(request_save(state));
  EXPECT_EQ(state.selected_pane(), PaneKind::validate_and_save);
  ASSERT_TRUE(state.status);
  EXPECT_EQ(state.status->kind, StatusKind::error);
  EXPECT_EQ(state.status->text, "Save blocked by Models.");
  ASSERT_TRUE(state.save_note);
  EXPECT_TRUE(state.save_note->find(state.draft.error_texts().front()) != std::string::npos) << *state.save_note;
}

TEST(Status, ExpiresOnlyWhenItsTimeHasCome) {
  ConfiguratorState state = state_of({});
  const Clock::time_point now = Clock::now();
  set_status_message(state, "hello", StatusKind::info, now);
  EXPECT_FALSE(expire_status_message(state, now + std::chrono::milliseconds(2999)));
  EXPECT_TRUE(expire_status_message(state, now + kStatusLifetime));
  EXPECT_FALSE(state.status);
  EXPECT_FALSE(expire_status_message(state, now + kStatusLifetime));
}

TEST(Review, AValidLayerIsReadyAndAnEmptyOneIsBlocked) {
  const SaveReview empty = save_review(state_of({}));
  EXPECT_TRUE(empty.blocked);
  EXPECT_EQ(empty.readiness, "blocked: resolve " + std::to_string(empty.blocking.size()) + " issue(s) before saving");
  const SaveReview review = save_review(state_of(valid_layer()));
  EXPECT_FALSE(review.blocked);
  EXPECT_EQ(review.readiness, "ready: press Ctrl+S to validate and write the user config");
  EXPECT_TRUE(review.yaml_summary.ends_with(" line(s) of minimal authored YAML will be written")) << review.yaml_summary;
  EXPECT_EQ(review.effective[0], "providers: 1");
  EXPECT_EQ(review.target, "/home/dev/.config/ostrawind/config.yaml");
  EXPECT_EQ(review.handoff, "advanced hooks/plugins: use `ostrawind config edit --user` at "
                            "/home/dev/.config/ostrawind/config.yaml");
}

TEST(Review, KeysAreCountedAsEnvLiteralsOrRedacted) {
  config::AuthoredConfig layer = with_provider_key("${ACME_KEY}");
  config::AuthoredConfig other = with_provider_key("sk-live-1234");
  layer.providers.insert_or_assign("other", other.providers["acme"]);
  const SaveReview review = save_review(state_of(layer));
  EXPECT_EQ(review.secret_notes[0], "provider env literals preserved verbatim: 1");
  EXPECT_EQ(review.secret_notes[1], "provider literal keys redacted in this review: 1");
  EXPECT_NE(review.yaml_preview.find("${ACME_KEY}"), std::string::npos) << review.yaml_preview;
  EXPECT_EQ(review.yaml_preview.find("sk-live-1234"), std::string::npos) << review.yaml_preview;
}

TEST(Review, RedactionOfThePreviewLineByLine) {
  const struct {
    std::string_view name;
    std::string_view in;
    std::string_view out;
  } rows[] = {
      {"literal key", "providers:\n  a:\n    key: sk-1\n", "providers:\n  a:\n    key: <redacted>\n"},
      {"env key kept", "  key: ${A_KEY}\n", "  key: ${A_KEY}\n"},
      {"already redacted", "    key: <redacted>\n", "    key: <redacted>\n"},
      {"mcp value", "mcp_servers:\n  d:\n    value: Bearer x\n", "mcp_servers:\n  d:\n    value: <redacted>\n"},
      {"value outside mcp", "models:\n  value: 3\n", "models:\n  value: 3\n"},
      {"headers block",
       "mcp_servers:\n  d:\n    headers:\n      X-Token: abc\n    url: https://x\n",
       "mcp_servers:\n  d:\n    headers: <redacted>\n      X-Token: <redacted>\n    url: https://x\n"},
      {"no colon in headers", "headers:\n  - x\n", "headers: <redacted>\n  - x: <redacted>\n"},
      {"no trailing newline", "key: a", "key: <redacted>"},
  };
  for (const auto& row : rows) EXPECT_EQ(redact_yaml_preview(row.in), row.out) << row.name;
}

TEST(Labels, SecretsEffortsAndDefaults) {
  const std::pair<std::string_view, std::string_view> secrets[] = {
      {"${OPENAI_API_KEY}", "${OPENAI_API_KEY}"}, {"${_A1}", "${_A1}"}, {"${1ABC}", "<redacted>"},
      {"${}", "<redacted>"},  {"sk-abc", "<redacted>"}, {"", "<unset>"}, {"${A-B}", "<redacted>"},
  };
  for (const auto& [in, out] : secrets) EXPECT_EQ(redacted_secret_display(in), out) << in;
  const std::pair<std::string_view, std::string_view> efforts[] = {
      {"gpt-5(high)", "gpt-5 (effort: high)"}, {"(high)", "(high)"}, {"gpt-5()", "gpt-5()"}, {"gpt-5", "gpt-5"},
      {"a(b)c", "a (effort: b)"},
  };
  for (const auto& [in, out] : efforts) EXPECT_EQ(model_with_effort_label(in), out) << in;
  EXPECT_EQ(model_reference_label(std::string("m(low)"), "x"), "m (effort: low) (authored)");
  EXPECT_EQ(model_reference_label(std::nullopt, ""), "unresolved");
  EXPECT_EQ(model_reference_label(std::nullopt, "m"), "m (inferred)");
  EXPECT_EQ(theme_name_or_default(std::nullopt), "<default>");
  EXPECT_EQ(theme_name_or_default(std::string()), "<default>");
  EXPECT_EQ(join_with_commas({"a", "b"}), "a, b");
  EXPECT_EQ(join_with_commas({}), "");
}

TEST(SharedRules, ListIndexAtPointer) {
  const struct {
    std::uint16_t row, top, height;
    std::size_t count, expected;
  } rows[] = {
      {5, 5, 10, 3, 0}, {14, 5, 10, 3, 2}, {9, 5, 10, 3, 0}, {10, 5, 10, 3, 1},
      {4, 5, 10, 3, 0}, {7, 5, 1, 3, 0},   {7, 5, 10, 0, 0}, {65535, 65530, 10, 4, 3},
  };
  for (const auto& r : rows)
    EXPECT_EQ(list_index_at_pointer(r.row, r.top, r.height, r.count), r.expected) << r.row << " " << r.top;
}

TEST(SharedRules, SplitsTrimsAndPicks) {
  EXPECT_EQ(split_comma_list(" , a,, b "), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(split_comma_list("").empty());
  EXPECT_EQ(editor_initial_text("<unset>"), "");
  EXPECT_EQ(editor_initial_text("<fallback>"), "");
  EXPECT_EQ(editor_initial_text("42"), "42");
  std::vector<OptionEntry> options = {{"Bearer", "bearer_token"}};
  append_current_option(options, "bearer_token");
  append_current_option(options, "");
  EXPECT_EQ(options.size(), 1u);
  append_current_option(options, "weird");
  EXPECT_EQ(options.back(), (OptionEntry{"Current (weird)", "weird"}));
}

TEST(SharedRules, WrapWords) {
  EXPECT_EQ(wrap_words("abcdefghij xy", 5), (std::vector<std::string>{"abcde", "fghij", "xy"}));
  EXPECT_EQ(wrap_words("one two three", 7), (std::vector<std::string>{"one two", "three"}));
  EXPECT_EQ(wrap_words("a  b", 0), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(wrap_words("\u00e9\u00e9\u00e9 x", 4), (std::vector<std::string>{"\u00e9\u00e9\u00e9", "x"}));
}

TEST(SharedRules, IntegerTextError) {
  const std::pair<std::string_view, std::optional<std::string>> rows[] = {
      {"", std::nullopt},
      {"-12", std::nullopt},
      {"+7", std::nullopt},
      {"+", "invalid digit found in string"},
      {"12a", "invalid digit found in string"},
      {" 1", "invalid digit found in string"},
      {"9223372036854775808", "number too large to fit in target type"},
      {"-9223372036854775809", "number too small to fit in target type"},
      {"-9223372036854775808", std::nullopt},
  };
  for (const auto& [text, error] : rows) EXPECT_EQ(integer_text_error(text), error) << text;
}

TEST(SharedRules, PastedTextDropsControls) {
  EXPECT_EQ(drop_control_characters("a\tb\x1b[31m\x7f\xc2\x9b" "c\u00e9"), "ab[31mc\u00e9");
}

}  // namespace
}  // namespace ow::cli::configurator
