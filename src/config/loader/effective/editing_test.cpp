// The configuration editor's operations: renames of models and providers with their
// references, and the minimal authored configuration with its YAML form.
#include <gtest/gtest.h>

#include "base/record/api.hpp"
#include "config/loader/effective/expand.hpp"
#include "config/loader/effective/minimize.hpp"
#include "config/loader/effective/rewrite.hpp"
#include "config/test_support.hpp"

namespace ow::config {
namespace {

AuthoredConfig authored(std::string_view yaml) {
  auto a = read_yaml<AuthoredConfig>(yaml);
  EXPECT_TRUE(a) << (a ? "" : a.error());
  return a ? *a : AuthoredConfig{};
}

std::vector<std::string> model_keys(const AuthoredConfig& c) {
  std::vector<std::string> out;
  for (const auto& [k, m] : c.models) out.push_back(k);
  return out;
}

std::vector<std::string> members(const AuthoredConfig& c, std::string_view group) {
  std::vector<std::string> out;
  for (auto m : c.modelgroups.find(*core::ModelGroupName::make(group))->second.members()) out.emplace_back(m);
  return out;
}

constexpr std::string_view kModels = R"(
providers:
  p: {kind: {type: custom_open_ai_compatible}, url: 'http://127.0.0.1:9', auth: {type: no_auth}}
  other: {kind: {type: custom_open_ai_compatible}, url: 'http://127.0.0.1:9', auth: {type: no_auth}}
models:
  a: {provider: p, provider_name: a-1}
  c: {provider: p, provider_name: c-1, inherits: a}
  p/x: {provider: p, provider_name: x}
  p/y: {provider: other, provider_name: y}
defaults: {full: 'a (high)', mini: ' a ', nano: 'p/x(low)'}
modelgroups:
  g: ['a(high)[k=v]', '@mg:a', 'mg:x', a, ab, ' a [k=v]', 'p/x']
  single: 'a[k=v]'
autonomous_permission_matcher: {classifier_model: a}
)";

TEST(AuthoredRewrite, ModelRenameFollowsEveryReference) {
  AuthoredConfig c = authored(kModels);
  ASSERT_TRUE(rewrite_authored_model_name(c, "a", "b"));
  EXPECT_EQ(model_keys(c), (std::vector<std::string>{"c", "p/x", "p/y", "b"}));
  EXPECT_EQ(c.defaults.full, "b(high)");
  EXPECT_EQ(c.defaults.mini, "b");
  EXPECT_EQ(c.defaults.nano, "p/x(low)");
  EXPECT_EQ(members(c, "g"), (std::vector<std::string>{"b(high)[k=v]", "@mg:a", "mg:x", "b", "ab", "b[k=v]", "p/x"}));
  EXPECT_EQ(members(c, "single"), std::vector<std::string>{"b[k=v]"});
  EXPECT_EQ(c.models.find("c")->second.inherits->as_str(), "b");
  EXPECT_EQ(c.autonomous_permission_matcher->classifier_model, "b");
}

TEST(AuthoredRewrite, ProviderRenameMovesItsModelKeys) {
  AuthoredConfig c = authored(kModels);
  ASSERT_TRUE(rewrite_authored_provider_name(c, "p", "q"));
  std::vector<std::string> providers;
  for (const auto& [k, v] : c.providers) providers.push_back(k);
  EXPECT_EQ(providers, (std::vector<std::string>{"other", "q"}));
  EXPECT_EQ(model_keys(c), (std::vector<std::string>{"a", "c", "q/x", "q/y"}));
  EXPECT_EQ(c.models.find("a")->second.provider, "q");
  EXPECT_EQ(c.models.find("q/y")->second.provider, "other");
  EXPECT_EQ(c.defaults.nano, "q/x(low)");
  EXPECT_EQ(c.defaults.full, "a (high)");
  // Group leaves naming the provider's model keys are left as they are.
  EXPECT_EQ(members(c, "g").back(), "p/x");
}

TEST(AuthoredRewrite, FailuresLeaveTheConfigurationAsItWas) {
  struct Row {
    bool provider;
    std::string from;
    std::string to;
    std::string extra;   // YAML appended to the fixture
    std::string error;
  };
  const std::vector<Row> rows = {
      {false, "nope", "nope", "", "invalid authored model rename from \"nope\" to \"nope\": source and destination are identical"},
      {false, "nope", "a", "", "invalid authored model rename from \"nope\" to \"a\": source does not exist"},
      {false, "a", "c", "", "invalid authored model rename from \"a\" to \"c\": destination already exists"},
      {false, "a", "", "", "invalid authored model rename from \"a\" to \"\": model inheritance target must not be empty"},
      {true, "p", "p", "", "invalid authored provider rename from \"p\" to \"p\": source and destination are identical"},
      {true, "p", "other", "", "invalid authored provider rename from \"p\" to \"other\": destination already exists"},
      {true, "p", "q", "  q/x: {provider: other, provider_name: z}\n",
       "invalid authored provider rename from \"p\" to \"q\": model key destination \"q/x\" already exists"},
  };
  for (const Row& row : rows) {
    std::string yaml(kModels);
    if (!row.extra.empty()) yaml.insert(yaml.find("defaults:"), row.extra);
    AuthoredConfig c = authored(yaml);
    const AuthoredConfig before = c;
    auto r = row.provider ? rewrite_authored_provider_name(c, row.from, row.to)
                          : rewrite_authored_model_name(c, row.from, row.to);
    ASSERT_FALSE(r) << row.error;
    EXPECT_EQ(r.error().display(), row.error);
    EXPECT_EQ(c, before) << row.error;
  }
}

constexpr std::string_view kCatalogProvider = R"(
providers:
  anth:
    kind: {type: catalog, name: anthropic}
    url: https://api.anthropic.com
    protocol: anthropic_messages
    auth: {type: static_key, key: k, format: anthropic_x_api_key}
)";

TEST(MinimalConfig, LeavesOutWhatTheCatalogAndParentsSay) {
  const AuthoredConfig c = authored(std::string(kCatalogProvider) + R"(
models:
  anth/claude-sonnet-4-6: {context_window: 1000000, max_tokens: 64000}
  anth/claude-sonnet-5: {context_window: 1000000, class: mini}
  mine: {inherits: anth/claude-sonnet-4-6, supports_vision: true, cache_warming_interval_secs: 0}
  strategy: {compaction_strategy: native}
  flaky: {flaky_model_containment: true}
  on: {enabled: true}
  off: {enabled: false, provider: anth, provider_name: claude-sonnet-4-6, max_tokens: 64000}
plugin_trust: {}
)");
  const AuthoredConfig m = minimize_authored_config(c);
  const auto& anth = m.providers.find("anth")->second;
  EXPECT_FALSE(anth.url);
  EXPECT_FALSE(anth.protocol);
  EXPECT_FALSE(std::get<AuthoredProviderAuthConfig::StaticKey>(anth.auth->v).format);
  EXPECT_EQ(model_keys(m), (std::vector<std::string>{"anth/claude-sonnet-5", "mine", "strategy", "flaky", "on", "off"}));
  EXPECT_EQ(rl::to_json(m.models.find("anth/claude-sonnet-5")->second), R"({"class":"mini"})");
  EXPECT_EQ(rl::to_json(m.models.find("mine")->second), R"({"inherits":"anth/claude-sonnet-4-6"})");
  EXPECT_EQ(m.models.find("off")->second, c.models.find("off")->second);
  EXPECT_FALSE(m.plugin_trust);

  // The minimal YAML reads back to a configuration that expands to the same models.
  auto yaml = authored_config_to_minimal_yaml(c);
  ASSERT_TRUE(yaml) << yaml.error().display();
  const AuthoredConfig again = authored(*yaml);
  EXPECT_EQ(again, m) << *yaml;
  EXPECT_TRUE(expand_authored_config(again).config.models == expand_authored_config(c).config.models);
}

// The user's consent to unsigned local plugins is a setting of its own, not an empty block.
TEST(MinimalConfig, KeepsAPluginTrustBlockThatAllowsUnsignedLocalPlugins) {
  const AuthoredConfig c = authored("plugin_trust: {allow_unsigned_local: true}\n");
  const AuthoredConfig m = minimize_authored_config(c);
  ASSERT_TRUE(m.plugin_trust);
  EXPECT_TRUE(m.plugin_trust->allow_unsigned_local);
  auto yaml = authored_config_to_minimal_yaml(c);
  ASSERT_TRUE(yaml) << yaml.error().display();
  EXPECT_EQ(authored(*yaml), m) << *yaml;
}

TEST(MinimalConfig, AnEmptyConfigurationWritesOnlyItsVersion) {
  EXPECT_EQ(*authored_config_to_minimal_yaml(AuthoredConfig{}), "version: 4\n");
  AuthoredConfig unwritable;
  unwritable.facets.emplace("bad", PromptDefinitionConfig{"\xff"});
  auto failed = authored_config_to_minimal_yaml(unwritable);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "failed to parse config after merge: string contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace ow::config
