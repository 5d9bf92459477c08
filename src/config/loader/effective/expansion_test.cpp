// Expansion of an authored configuration and the checks that follow it.
#include <gtest/gtest.h>

#include "config/document/readers.hpp"
#include "config/loader/convert.hpp"
#include "config/loader/effective/expand.hpp"
#include "config/loader/effective/load.hpp"
#include "config/loader/effective/validate.hpp"

namespace ow::config::expansion_test {
namespace {

AuthoredConfig authored(std::string_view yaml) {
  auto doc = parse_yaml(yaml);
  EXPECT_TRUE(doc) << yaml;
  auto a = authored_from_value(doc ? *doc : DocumentValue(), std::nullopt, {});
  EXPECT_TRUE(a) << (a ? "" : a.error());
  return a ? *a : AuthoredConfig{};
}

std::vector<std::string> shown(const EffectiveConfig& e) {
  std::vector<std::string> out;
  for (const auto& d : e.diagnostics) out.push_back(d.display());
  return out;
}

bool has(const EffectiveConfig& e, std::string_view text) {
  auto all = shown(e);
  return std::ranges::find(all, text) != all.end();
}

std::vector<std::string> keys(const EffectiveConfig& e) {
  std::vector<std::string> out;
  for (const auto& [k, m] : e.config.models) out.push_back(k);
  return out;
}

constexpr std::string_view kScripted =
    "providers:\n"
    "  p: {kind: {type: custom_open_ai_compatible}, protocol: test, url: 'http://127.0.0.1:9', test: {default: error}}\n";

TEST(Expansion, PresenceChecks) {
  auto none = expand_authored_config(authored("{}"));
  EXPECT_EQ(shown(none).at(0), "providers: at least one provider is required");
  EXPECT_EQ(shown(none).at(1), "models: at least one enabled model is required");
  auto off = expand_authored_config(authored("providers: {p: {kind: {type: custom_open_ai_compatible}, enabled: false}}"));
  EXPECT_EQ(shown(off).at(0), "providers: at least one enabled provider is required");
  EXPECT_FALSE(has(off, "models: at least one enabled model is required"));
}

TEST(Expansion, CatalogProviderModelsAndAliases) {
  auto one = expand_authored_config(authored("providers: {ant: {kind: {type: catalog, name: anthropic}, auth: {type: static_key, key: k}}}"));
  EXPECT_EQ(one.config.models.size(), 13u);
  EXPECT_EQ(keys(one).front(), "ant/claude-fable-5-2");
  EXPECT_EQ(one.config.provider("ant")->url, "https://api.anthropic.com");
  EXPECT_EQ(one.config.models.find("ant/claude-haiku-4-5")->second.provider_name, "claude-haiku-4-5");

  auto missing = expand_authored_config(authored("providers: {ant: {kind: {type: catalog, name: anthropic}}}"));
  EXPECT_TRUE(has(missing, "providers.ant.auth: catalog providers require an auth block such as auth: { type: static_key, key: "
                           "${ANTHROPIC_API_KEY} }"));
  auto unknown = expand_authored_config(authored("providers: {x: {kind: {type: catalog, name: nowhere}}}"));
  EXPECT_TRUE(has(unknown, "warning: providers.x.kind.name: unknown catalog provider \"nowhere\"; this provider and its models "
                           "will be skipped (this can happen when rolling back to an earlier version)"));

  // Both providers offer gpt-5.5: the bare name reaches neither and is a model of its own.
  auto both = expand_authored_config(authored(
      "providers:\n  o: {kind: {type: catalog, name: openai}, auth: {type: static_key, key: k}}\n"
      "  c: {kind: {type: catalog, name: codex}, auth: {type: codex_device, profile: codex}}\n"
      "models: {gpt-5.5: {enabled: false}, gpt-5.4: {enabled: false}}"));
  EXPECT_TRUE(both.config.models.contains("o/gpt-5.5"));
  EXPECT_TRUE(both.config.models.contains("c/gpt-5.5"));
  EXPECT_FALSE(both.config.models.contains("o/gpt-5.4"));
}

TEST(Expansion, OutputReservesAndThresholds) {
  auto e = expand_authored_config(authored(std::string(kScripted) +
                                           "models:\n"
                                           "  a: {provider: p, provider_name: a, class: full, context_window: 131072}\n"
                                           "  b: {provider: p, provider_name: b, class: mini, context_window: 50000}\n"
                                           "  c: {provider: p, provider_name: c, class: nano}\n"
                                           "  d: {provider: p, provider_name: d, class: nano, context_window: 400000, "
                                           "max_tokens: 1000, compaction_threshold: 0.5}\n"));
  const auto& m = e.config.models;
  EXPECT_EQ(m.find("a")->second.max_output_tokens_per_turn, 32768u);
  EXPECT_FLOAT_EQ(*m.find("a")->second.compaction_threshold, 0.54f);
  EXPECT_EQ(m.find("b")->second.max_output_tokens_per_turn, 25000u);
  EXPECT_FLOAT_EQ(*m.find("b")->second.compaction_threshold, 0.01f);
  EXPECT_TRUE(has(e, "warning: models.b: the automatic output reserve 32768 exceeds half the context window 50000; clamped "
                     "to 25000 (half the window) so the input share keeps room — set max_output_tokens_per_turn explicitly "
                     "to control the split"));
  EXPECT_EQ(m.find("c")->second.max_output_tokens_per_turn, std::nullopt);
  EXPECT_FLOAT_EQ(*m.find("c")->second.compaction_threshold, 0.8f);
  EXPECT_TRUE(has(e, "models.c.context_window: custom model has no usable context_window for compaction (context_window "
                     "must be greater than 0)"));
  EXPECT_EQ(m.find("d")->second.max_output_tokens_per_turn, 1000u);
  EXPECT_FLOAT_EQ(*m.find("d")->second.compaction_threshold, 0.5f);
}

TEST(Expansion, AuthoredEntries) {
  auto e = expand_authored_config(authored(
      "providers:\n  ant: {kind: {type: catalog, name: anthropic}, auth: {type: static_key, key: k}}\n"
      "  off: {kind: {type: catalog, name: openai}, enabled: false}\n"
      "models:\n"
      "  claude-opus-5: {enabled: false}\n"
      "  claude-fable-5: {provider: elsewhere, cache_warming_interval_secs: 60}\n"
      "  claude-sonnet-5: {compaction_strategy: native, cache_warming_interval_secs: 86401}\n"
      "  claude-haiku-5-5: {cache_warming_interval_secs: 86400, class: nano}\n"
      "  gpt-5.5: {max_tokens: 5}\n"
      "  own: {provider: ant, provider_name: x, class: full, context_window: 0}\n"
      "  orphan: {provider: ant}\n"
      "  lost: {provider: nowhere}\n"
      "defaults: {}\n"));
  EXPECT_FALSE(e.config.models.contains("ant/claude-opus-5"));
  EXPECT_EQ(e.config.models.find("ant/claude-fable-5")->second.provider, "ant");
  EXPECT_EQ(e.cache_warming_interval_for("ant/claude-fable-5"), 60u);
  EXPECT_TRUE(has(e, "warning: models.ant/claude-fable-5.provider: unknown provider \"elsewhere\"; provider override ignored, "
                     "model retains its original provider (this can happen when rolling back to an earlier version)"));
  EXPECT_EQ(e.config.models.find("ant/claude-sonnet-5")->second.compaction_strategy, CompactionStrategy::native);
  EXPECT_TRUE(has(e, "warning: models.ant/claude-sonnet-5.compaction_strategy: native requires a live-verified built-in "
                     "configuration; the daemon will use local compaction"));
  EXPECT_TRUE(has(e, "models.ant/claude-sonnet-5.cache_warming_interval_secs: cache warming interval must be 0 (disabled) or "
                     "between 1 and 86400 seconds; got 86401"));
  EXPECT_EQ(e.cache_warming_interval_for("ant/claude-haiku-5-5"), 86400u);
  EXPECT_EQ(e.model_classes.find("ant/claude-haiku-5-5")->second.class_, ModelClass::nano);
  EXPECT_TRUE(has(e, "warning: models.gpt-5.5: overlay for model gpt-5.5 has no effect because its provider off is disabled; it "
                     "will apply when the provider is re-enabled"));
  EXPECT_TRUE(e.config.models.contains("own"));
  EXPECT_TRUE(has(e, "models.orphan.provider_name: custom model overrides require a provider wire id"));
  EXPECT_TRUE(has(e, "warning: models.lost.provider: unknown provider \"nowhere\"; this model will be skipped (this can happen "
                     "when rolling back to an earlier version)"));
}

TEST(Expansion, Inheritance) {
  auto e = expand_authored_config(authored(
      "providers: {ant: {kind: {type: catalog, name: anthropic}, auth: {type: static_key, key: k}}}\n"
      "models:\n"
      "  self: {inherits: self}\n"
      "  a: {inherits: b}\n  b: {inherits: c}\n  c: {inherits: a}\n"
      "  alias: {inherits: claude-opus-5}\n"
      "  child: {inherits: ant/claude-opus-5, max_tokens: 1000}\n"
      "  grandchild: {inherits: child}\n"
      "  rebased: {inherits: ant/claude-opus-5, provider: ant}\n"
      "  ghost: {inherits: nobody}\n"
      "  ant/claude-opus-4-6: {enabled: false}\n"
      "  late: {inherits: ant/claude-opus-4-6}\n"
      "  quiet: {inherits: child, cache_warming_interval_secs: 0}\n"));
  EXPECT_TRUE(has(e, "models.self.inherits: inheritance cycle detected: self -> self"));
  for (std::string_view k : {"a", "b", "c"})
    EXPECT_EQ(std::ranges::count_if(shown(e), [&](const std::string& d) { return d.starts_with("models." + std::string(k) + ".inherits"); }), 2)
        << k;
  EXPECT_TRUE(has(e, "models.a.inherits: inheritance cycle detected: a -> b -> c -> a"));
  EXPECT_TRUE(has(e, "models.a.inherits: inherited parent b is invalid or unavailable"));
  EXPECT_TRUE(has(e, "models.alias.inherits: inheritance target claude-opus-5 must be an exact effective model key, not a catalog alias"));
  EXPECT_TRUE(has(e, "models.rebased.inherits: inheriting models cannot override provider identity or provider_name"));
  EXPECT_TRUE(has(e, "models.ghost.inherits: inherited parent nobody is unknown or unavailable"));
  EXPECT_TRUE(has(e, "models.late.inherits: inherited parent ant/claude-opus-4-6 is disabled"));
  for (std::string_view gone : {"self", "a", "b", "c", "alias", "rebased", "ghost", "late"}) EXPECT_FALSE(e.config.models.contains(gone)) << gone;
  const ModelConfig& child = e.config.models.find("child")->second;
  EXPECT_EQ(child.max_tokens, 1000u);
  EXPECT_EQ(child.provider, "ant");
  EXPECT_EQ(child.provider_name, "claude-opus-5");
  EXPECT_EQ(child.inherits, "ant/claude-opus-5");
  EXPECT_EQ(e.config.models.find("grandchild")->second.max_tokens, 1000u);
  EXPECT_EQ(e.cache_warming_interval_for("quiet"), std::nullopt);
}

TEST(Expansion, TierDefaults) {
  const std::string models = "models:\n  f1: {provider: p, provider_name: f1, class: full, context_window: 100000}\n";
  auto one = expand_authored_config(authored(std::string(kScripted) + models));
  EXPECT_EQ(one.config.default_model, "f1");
  EXPECT_EQ(one.full.source, TierSource::inferred);
  EXPECT_TRUE(has(one, "warning: defaults.mini: unable to infer mini default from 0 enabled models; default_model:mini will fall "
                       "back to the full default"));
  EXPECT_EQ(one.nano.source, TierSource::none);

  auto two = expand_authored_config(authored(std::string(kScripted) + models +
                                             "  f0: {provider: p, provider_name: f0, class: full, context_window: 100000}\n"));
  EXPECT_TRUE(has(two, "defaults.full: unable to infer full default from 2 eligible models (f0, f1); author the model group "
                       "`ostrawind:default_model_full` to choose one explicitly, or run `ostrawind config ui`"));

  struct Row {
    std::string full;
    std::string default_model;
    std::string diagnostic;
  };
  for (const Row& row : {Row{"f1(high)", "f1", "warning: defaults.full: model \"f1\" does not support reasoning; ignoring tier effort"},
                         Row{"f1(", "f1", "warning: defaults.full: references unknown model \"f1(\"; falling back to auto-detection "
                                          "(this can happen when rolling back to an earlier version)"},
                         Row{"f1()", "f1", "warning: defaults.full: malformed effort suffix in tier default \"f1()\""},
                         Row{"f1[test_tier=priority]", "f1", ""}}) {
    auto e = expand_authored_config(authored(std::string(kScripted) + models + "defaults: {full: '" + row.full + "'}\n"));
    EXPECT_EQ(e.config.default_model, row.default_model) << row.full;
    if (!row.diagnostic.empty()) {
      EXPECT_TRUE(has(e, row.diagnostic)) << row.full;
    }
  }
  auto options = expand_authored_config(authored(std::string(kScripted) + models +
                                                 "modelgroups: {'ostrawind:default_model_full': 'f1[test_tier=priority]'}\n"));
  EXPECT_EQ(options.full.source, TierSource::explicit_choice);
  EXPECT_EQ(options.full.options.len(), 1u);

  auto classifier = expand_authored_config(authored(std::string(kScripted) + models +
                                                    "autonomous_permission_matcher: {classifier_model: 'default_model:nano'}\n"));
  ASSERT_TRUE(classifier.config.autonomous_permission_matcher);
  EXPECT_EQ(classifier.config.autonomous_permission_matcher->classifier_model,
            (core::ClassifierModelSelection{core::ModelLocator{"p", "f1"}}));
}

TEST(Expansion, ModelGroupPublication) {
  const std::string base =
      "providers:\n"
      "  p: {kind: {type: custom_open_ai_compatible}, protocol: test, url: 'http://127.0.0.1:9', test: {default: error}}\n"
      "  router: {kind: {type: catalog, name: openrouter}, auth: {type: static_key, key: k}}\n"
      "models:\n"
      "  f1: {provider: p, provider_name: f1, class: full, context_window: 100000}\n"
      "  m1: {provider: p, provider_name: m1, class: mini, context_window: 100000}\n"
      "  gone: {provider: p, provider_name: g, class: mini, context_window: 100000}\n"
      "  gone: {enabled: false}\n";
  auto e = expand_authored_config(authored(base +
                                           "modelgroups:\n"
                                           "  'ostrawind:default_model_full': f1\n"
                                           "  pair: [gone, m1]\n"
                                           "  waiting: [router/some-model]\n"));
  auto route = [&](std::string_view name) -> std::vector<std::string> {
    auto it = e.model_group_routes.find(*core::ModelGroupName::make(name));
    if (it == e.model_group_routes.end()) return {};
    std::vector<std::string> out;
    for (const auto& c : it->second.candidates) out.push_back(c.selector);
    return out;
  };
  EXPECT_EQ(route("pair"), (std::vector<std::string>{"m1"}));
  EXPECT_TRUE(has(e, "warning: modelgroups.pair: model group `pair` skips selector `gone` because the referenced provider or "
                     "model is unavailable"));
  EXPECT_TRUE(route("waiting").empty());
  EXPECT_TRUE(has(e, "warning: modelgroups.waiting: model-group route `waiting` withheld pending dynamic catalog discovery"));
  EXPECT_FALSE(e.authored_model_group_unavailable);
  EXPECT_TRUE(route("ostrawind:default_model_mini").empty());
  EXPECT_EQ(route("ostrawind:researcher"), (std::vector<std::string>{"m1"}));

  auto discovered = expand_authored_config_with_dynamic_catalogs(
      authored(base + "modelgroups: {'ostrawind:default_model_full': f1, waiting: [router/some-model]}\n"),
      {DiscoveredProviderCatalog::live("router", {})});
  EXPECT_TRUE(has(discovered, "warning: modelgroups.waiting: model group `waiting` skips selector `router/some-model` because "
                              "provider `router`'s resolved catalog does not include this model"));
  EXPECT_TRUE(has(discovered, "modelgroups.waiting: authored model group `waiting` has no available model-group leaves: "
                              "router/some-model"));
  EXPECT_TRUE(discovered.authored_model_group_unavailable);
}

TEST(Validation, ProviderAndModelRules) {
  auto e = expand_authored_config(authored(
      "providers:\n"
      "  a: {kind: {type: custom_anthropic_compatible}, url: 'https://a/v1//', auth: {type: no_auth}}\n"
      "  b: {kind: {type: custom_anthropic_compatible}, url: 'https://b/v1beta', auth: {type: static_key, key: k}}\n"
      "  c: {kind: {type: catalog, name: codex}, url: 'https://c/responses', auth: {type: codex_device, profile: codex}}\n"
      "  t: {kind: {type: custom_open_ai_compatible}, protocol: test, url: 'http://t'}\n"
      "  x: {kind: {type: custom_open_ai_compatible}, url: 'http://x/v1', auth: {type: no_auth}, tool_name_prefix: 'a b'}\n"
      "models:\n"
      "  v: {provider: t, provider_name: v, class: full, context_window: 10, supports_vision: true}\n"
      "  r: {provider: x, provider_name: r, class: full, context_window: 100, compaction_threshold: 1.5,\n"
      "      reasoning: {type: effort, effort_set: custom, can_disable: false, levels: [low]}}\n"));
  for (const std::string& d : {
           std::string("providers.a.url: runtime adapter base URLs must not end in /v1"),
           std::string("providers.c.url: codex provider base URLs must not end in /responses"),
           std::string("providers.t.test: test providers require a test block"),
           std::string("providers.x.tool_name_prefix: tool-name prefix must be non-empty, contain only ASCII letters, digits, "
                       "'_' or '-', and be at most 64 bytes"),
           std::string("models.v.supports_vision: supports_vision: true is not valid for provider api_type Test; the adapter "
                       "cannot serialize image content"),
           std::string("models.r.compaction_threshold: compaction_threshold must be a finite number in (0.0, 1.0]; got 1.5"),
           std::string("models.r.reasoning: provider API OpenAiChatCompletions does not support effort reasoning"),
       })
    EXPECT_TRUE(has(e, d)) << d;
  EXPECT_FALSE(has(e, "providers.b.url: runtime adapter base URLs must not end in /v1"));
  auto loaded = expand_and_validate_authored_offline(authored("providers: {}"));
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().display().starts_with("effective config validation failed: <already-loaded-authored-config>: "
                                                   "providers: at least one provider is required"));
}

TEST(LoadChecks, DynamicDefaultsAndProviders) {
  const std::string yaml =
      "providers:\n"
      "  dyn: {kind: {type: catalog, name: openrouter}, auth: {type: static_key, key: k}}\n"
      "  gw: {kind: {type: custom_anthropic_compatible}, url: 'https://gw', auth: {type: static_key, key: k}}\n"
      "modelgroups: {'ostrawind:default_model_full': dyn/some-model}\n";
  const AuthoredConfig a = authored(yaml);
  auto offline = expand_and_validate_authored_offline(a);
  EXPECT_TRUE(offline) << offline.error().display();
  auto strict = load_effective_with_dynamic_catalogs(a, {});
  ASSERT_FALSE(strict);
  EXPECT_TRUE(strict.error().get_if<error::EffectiveConfigInvalid>());
  EXPECT_EQ(find_dangling_providers(*offline), (std::vector<std::string>{"gw"}));

  auto mismatch = expand_authored_config(authored(std::string(kScripted) +
                                                  "models: {m: {provider: p, provider_name: m, class: full, context_window: 10}}\n"));
  mismatch.config.providers.front().test.reset();
  mismatch.diagnostics.clear();
  EXPECT_EQ(check_loaded_effective_config(mismatch, "src", false).error().display(),
            "provider \"p\" api_type/test mismatch: api_type is \"test\" but no [test] block is present");
  mismatch.config.providers.front().api_type = ApiType::Anthropic;
  mismatch.config.providers.front().url = "https://gw/v1/";
  EXPECT_EQ(check_loaded_effective_config(mismatch, "src", false).error().display(),
            "provider \"p\" url \"https://gw/v1/\" must not end in `/v1` or `/v1/`; Anthropic-compatible Messages adapters "
            "append `/v1/messages` themselves");
}

// Two rules for MCP server names: validation's (which a load meets first) and the load check's own.
TEST(LoadChecks, McpServerNames) {
  struct Row {
    std::string name;
    std::optional<std::string> loader;       // the load check's reason
    std::optional<std::string> validation;   // validate_config_entry_name with "server name"
  };
  const std::vector<Row> rows = {
      {"", "name must not be empty", "server name must not be empty"},
      {"_x", "name must not start with '_'", "server name must not start with '_' or contain '__'"},
      {"a__b", "name must not contain '__' (reserved for mcp__ synthetic prefix)",
       "server name must not start with '_' or contain '__'"},
      {"a.b", "name must contain only ASCII alphanumeric, '_', or '-' characters",
       "server name must contain only ASCII alphanumeric, '_', or '-' characters"},
      {"_a.b", "name must not start with '_'", "server name must not start with '_' or contain '__'"},
      {"a_b-1", std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(mcp_server_name_problem(row.name), row.loader) << row.name;
    EXPECT_EQ(validate_config_entry_name(row.name, "server name"), row.validation) << row.name;
  }

  const AuthoredConfig a = authored(std::string(kScripted) +
                                    "models: {m: {provider: p, provider_name: m, class: full, context_window: 10}}\n"
                                    "mcp_servers: {_x: {transport: stdio, command: srv}}\n");
  auto loaded = expand_and_validate_authored_offline(a);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().display(),
            "effective config validation failed: <already-loaded-authored-config>: mcp_servers._x: server name must not "
            "start with '_' or contain '__'");
  EffectiveConfig unchecked = expand_authored_config(a);
  unchecked.diagnostics.clear();
  EXPECT_EQ(check_loaded_effective_config(unchecked, "src", false).error().display(),
            "mcp server name \"_x\" is invalid: name must not start with '_'");
}

}  // namespace
}  // namespace ow::config::expansion_test
