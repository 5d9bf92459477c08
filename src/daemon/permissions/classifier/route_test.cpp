#include "daemon/permissions/classifier/route.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/model_groups.hpp"

namespace ow::daemon::permissions::classifier {
namespace {

using Kind = ClassifierError::Kind;

config::ProviderConfig provider(std::string name, config::ApiType api, std::optional<std::string> prefix = std::nullopt) {
  config::ProviderConfig p;
  p.name = std::move(name);
  p.url = "http://127.0.0.1:1/";
  p.api_type = api;
  p.tool_name_prefix = std::move(prefix);
  return p;
}

config::ModelConfig model(std::string name, std::string provider, std::string provider_name) {
  config::ModelConfig m;
  m.name = std::move(name);
  m.provider = std::move(provider);
  m.provider_name = std::move(provider_name);
  return m;
}

void add_group(config::EffectiveConfig& c, std::string name, std::vector<std::string> members) {
  auto group = *core::ModelGroupName::make(name);
  auto route = core::ResolvedRouteV1::make(core::SelectionTargetV1{core::SelectionTargetV1::Group{group}}, members, 0);
  c.model_group_routes.insert_or_assign(group, *route);
}

// Providers acme (chat completions, prefix wrap_) and beta; models m-a, m-b (with a Copilot
// selection), m-c; group "judges" routes m-a then m-b(high); group "ghosts" names no model
// after its first member.
std::shared_ptr<config::EffectiveConfig> fixture() {
  auto c = std::make_shared<config::EffectiveConfig>();
  c->config.providers = {provider("acme", config::ApiType::OpenAiChatCompletions, "wrap_"),
                         provider("beta", config::ApiType::Anthropic)};
  c->config.models.insert_or_assign("m-a", model("m-a", "acme", "alpha"));
  auto b = model("m-b", "beta", "bravo");
  b.copilot = core::CopilotSelectionV1{};
  c->config.models.insert_or_assign("m-b", b);
  c->config.models.insert_or_assign("m-c", model("m-c", "acme", "charlie"));
  add_group(*c, "judges", {"m-a", "m-b(high)"});
  add_group(*c, "ghosts", {"m-c", "nobody"});
  return c;
}

model_routing::ModelRoutingCatalog catalog_of(const config::EffectiveConfig& config) {
  return model_routing::ModelRoutingCatalog::from_config(config, 1);
}

core::ClassifierModelSelection locator(std::string provider, std::string name) {
  return core::ClassifierModelSelection{core::ModelLocator{std::move(provider), std::move(name)}};
}
core::ClassifierModelSelection group(std::string name) {
  return core::ClassifierModelSelection{core::ClassifierGroupRef{*core::ModelGroupName::make(name)}};
}

TEST(ClassifierRouteResolve, Table) {
  auto config = fixture();
  const auto catalog = catalog_of(*config);
  struct Row {
    std::string name;
    std::optional<core::ClassifierModelSelection> selection;
    std::string candidate;   // the current candidate's name; empty when an error is expected
    std::string error;   // the whole text; for model routing's own messages a part of it
    bool direct = false;
  };
  const std::vector<Row> rows = {
      {"group", group("judges"), "m-a", "", false},
      {"group without a route", group("absent"), "", R"(("absent") is not present in the published route catalog)"},
      {"locator of an unconfigured provider", locator("zeta", "m1"), "",
       R"(classifier model unavailable: classifier_model.provider "zeta" is not a configured provider; cannot synthesize classifier)"},
      {"locator without a model entry", locator("acme", "m1"), "<classifier-locator:acme/m1>", "", true},
      {"unknown shape", core::ClassifierModelSelection{core::UnknownClassifierRef{"route"}}, "",
       R"(classifier model unavailable: classifier_model selection is an unknown shape (unrecognized key "route"); this build cannot dispatch through it)"},
      {"no selection and no mini default", std::nullopt, "", "model 'default_model:mini' is not configured"},
  };
  for (const auto& row : rows) {
    auto route = ClassifierRoute::resolve(row.selection, config->config, catalog);
    if (row.candidate.empty()) {
      ASSERT_FALSE(route) << row.name;
      EXPECT_EQ(route.error().kind, Kind::ModelUnavailable) << row.name;
      const std::string shown = route.error().display();
      EXPECT_TRUE(shown.starts_with("classifier model unavailable: ")) << row.name << ": " << shown;
      EXPECT_NE(shown.find(row.error), std::string::npos) << row.name << ": " << shown;
      continue;
    }
    ASSERT_TRUE(route) << row.name << ": " << route.error().display();
    EXPECT_EQ(route->current().name, row.candidate) << row.name;
    EXPECT_EQ(route->is_direct_locator(), row.direct) << row.name;
  }
}

TEST(ClassifierRouteResolve, MiniTierDefault) {
  auto config = fixture();
  config->config.default_small_model = "m-c";
  auto route = ClassifierRoute::resolve(std::nullopt, config->config, catalog_of(*config));
  ASSERT_TRUE(route) << route.error().display();
  EXPECT_EQ(route->current().name, "m-c");
  EXPECT_FALSE(route->is_direct_locator());
  // The shipped mini group, when published, is the route.
  add_group(*config, std::string(config::kTierRootMini), {"m-b", "m-a"});
  auto grouped = ClassifierRoute::resolve(std::nullopt, config->config, catalog_of(*config));
  ASSERT_TRUE(grouped);
  EXPECT_EQ(grouped->current().name, "m-b");
}

TEST(ClassifierRouteResolve, SynthesizedLocatorCandidate) {
  auto config = fixture();
  const auto catalog = catalog_of(*config);
  auto unlisted = ClassifierRoute::resolve(locator("acme", "m1"), config->config, catalog);
  ASSERT_TRUE(unlisted);
  const auto& m = unlisted->current();
  EXPECT_EQ(m.provider, "acme");
  EXPECT_EQ(m.provider_name, "m1");
  EXPECT_EQ(m.tool_name_prefix, "wrap_");
  EXPECT_TRUE(m.forced_tool_choice_supported);
  EXPECT_FALSE(m.supports_vision);
  EXPECT_TRUE(m.stop_sequences.empty());
  EXPECT_FALSE(m.copilot);
  EXPECT_EQ(m.variant, config::ModelVariant::claude);
  // The Copilot selection comes from the model entry with the same provider and name.
  auto listed = ClassifierRoute::resolve(locator("beta", "bravo"), config->config, catalog);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->current().copilot);
  EXPECT_FALSE(listed->current().tool_name_prefix);

  struct Row {
    config::ApiType api;
    config::ModelVariant variant;
  };
  const std::vector<Row> rows = {
      {config::ApiType::Anthropic, config::ModelVariant::claude},
      {config::ApiType::OpenAiChatCompletions, config::ModelVariant::claude},
      {config::ApiType::Test, config::ModelVariant::claude},
      {config::ApiType::OpenAi, config::ModelVariant::openai},
      {config::ApiType::CodexResponses, config::ModelVariant::openai},
      {config::ApiType::GoogleAiChatCompletions, config::ModelVariant::gemini},
      {config::ApiType::OllamaMessages, config::ModelVariant::other},
      {config::ApiType::DeepseekMessages, config::ModelVariant::other},
  };
  for (const auto& row : rows) {
    const auto entry = provider("p", row.api);
    EXPECT_EQ(synthesize_locator_candidate(core::ModelLocator{"p", "x"}, entry, config->config).variant, row.variant)
        << config::as_str(row.api);
  }
}

ClassifierError provider_failure() {
  return ClassifierError::provider_failed(core::ProviderError{core::ProviderError::Other{"http_error", "HTTP 500"}});
}

TEST(ClassifierRouteAdvance, OnlyProviderFailuresOfRoutedSelectionsAdvance) {
  auto config = fixture();
  const auto catalog = catalog_of(*config);
  auto direct = ClassifierRoute::resolve(locator("acme", "m1"), config->config, catalog);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->advance_after_provider_failure(catalog, config->config, provider_failure()), false);
  EXPECT_EQ(direct->current().name, "<classifier-locator:acme/m1>");

  auto routed = ClassifierRoute::resolve(group("judges"), config->config, catalog);
  ASSERT_TRUE(routed);
  const auto before = routed->route_state();
  for (auto kind : {Kind::ModelUnavailable, Kind::ProviderUnavailable, Kind::MalformedJson, Kind::InvalidSchema,
                    Kind::UnsupportedDecision, Kind::UnsupportedStreamOutput}) {
    EXPECT_EQ(routed->advance_after_provider_failure(catalog, config->config, ClassifierError::make(kind, "x")), false);
  }
  EXPECT_EQ(routed->route_state(), before);
  EXPECT_EQ(routed->current().name, "m-a");

  const ClassifierError missing = ClassifierError::provider_failed(
      core::ProviderError{core::ProviderError::ModelNotFound{core::ModelNotFoundDetail::create("alpha")}});
  auto first = routed->advance_after_provider_failure(catalog, config->config, missing);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  EXPECT_EQ(routed->current().name, "m-b");
  // The failure is recorded with model routing's reason text.
  ASSERT_EQ(routed->route_state()->failures().size(), 1u);
  EXPECT_EQ(routed->route_state()->failures()[0].reason, "model not found (alpha)");
  EXPECT_EQ(routed->route_state()->snapshot_ref().transition_reason, "model not found (alpha)");
  auto second = routed->advance_after_provider_failure(catalog, config->config, provider_failure());
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);   // exhausted
  EXPECT_EQ(routed->current().name, "m-b");
}

TEST(ClassifierRouteAdvance, UnpreparableNextCandidateIsModelUnavailable) {
  auto config = fixture();
  const auto catalog = catalog_of(*config);
  auto routed = ClassifierRoute::resolve(group("ghosts"), config->config, catalog);
  ASSERT_TRUE(routed);
  auto advanced = routed->advance_after_provider_failure(catalog, config->config, provider_failure());
  ASSERT_FALSE(advanced);
  EXPECT_EQ(advanced.error().kind, Kind::ModelUnavailable);
  EXPECT_NE(advanced.error().display().find("'nobody' is not configured"), std::string::npos) << advanced.error().display();
  // The route stays on the failed-over position; the current candidate is not replaced.
  EXPECT_EQ(routed->current().name, "m-c");
}

}  // namespace
}  // namespace ow::daemon::permissions::classifier
