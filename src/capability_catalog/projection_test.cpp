// Model entries of the client catalog, from a small configuration built in place.
#include "capability_catalog/projection.hpp"

#include <gtest/gtest.h>

#include "base/record/api.hpp"

namespace ow::capability_catalog {
namespace {

config::ModelConfig model(std::string name, std::string provider) {
  config::ModelConfig m;
  m.name = std::move(name);
  m.provider = std::move(provider);
  m.provider_name = m.name + "-wire";
  return m;
}

core::RequestOptionAssignmentMap one_default(std::string key, bool value) {
  core::RequestOptionAssignmentMap map;
  map.insert(*core::RequestOptionKey::make(std::move(key)),
             core::RequestOptionValue{core::RequestOptionValue::Boolean{value}});
  return map;
}

config::Config two_providers() {
  config::Config c;
  config::ProviderConfig anthropic;
  anthropic.name = "anth";
  anthropic.api_type = config::ApiType::Anthropic;
  config::ProviderConfig chat;
  chat.name = "chat";
  chat.api_type = config::ApiType::OpenAiChatCompletions;
  c.providers = {anthropic, chat};
  return c;
}

TEST(ModelProjection, EntriesAreSortedByNameAndCarryTheirProvidersKind) {
  config::Config c = two_providers();
  config::ModelConfig zeta = model("zeta", "chat");
  zeta.tool_loading = core::ToolLoading::NativeDeferred;
  zeta.reasoning = config::ModelReasoningCapability{config::ModelReasoningCapability::Thinking{true}};
  config::ModelConfig alpha = model("alpha", "anth");
  alpha.context_window = 200000;
  alpha.max_tokens = 64000;
  alpha.supports_vision = true;
  alpha.edit_format = "hashline";
  alpha.reasoning = config::ModelReasoningCapability{
      config::ModelReasoningCapability::Effort{"standard", false, {"low", "high"}, "high"}};
  c.models.insert_or_assign("zeta", zeta);
  c.models.insert_or_assign("alpha", alpha);

  const std::vector<core::DaemonCatalogModelV1> entries = project_models(c);
  ASSERT_EQ(entries.size(), 2u);
  const core::DaemonCatalogModelV1& a = entries[0];
  EXPECT_EQ(a.name, "alpha");
  EXPECT_EQ(a.label, "alpha");
  EXPECT_EQ(a.provider, "anth");
  EXPECT_EQ(a.api_type.as_str(), "anthropic");
  EXPECT_EQ(a.reasoning, core::CatalogCapabilityId("effort"));
  EXPECT_EQ(a.reasoning_capability, config::to_wire(*alpha.reasoning));
  EXPECT_EQ(a.context_window, 200000u);
  EXPECT_EQ(a.max_output_tokens, 64000u);
  EXPECT_EQ(a.supports_vision, true);
  EXPECT_EQ(a.edit_format, "hashline");
  EXPECT_EQ(a.tool_loading, "eager");
  ASSERT_TRUE(a.request_options);
  ASSERT_EQ(a.request_options->declarations.size(), 1u);
  EXPECT_EQ(a.request_options->declarations[0].key.as_str(), "speed");

  const core::DaemonCatalogModelV1& z = entries[1];
  EXPECT_EQ(z.api_type.as_str(), "openai_chat_completions");
  EXPECT_EQ(z.reasoning, core::CatalogCapabilityId("thinking"));
  EXPECT_EQ(z.tool_loading, "nativedeferred") << "the display name lower-cased, no underscore";
  EXPECT_EQ(z.context_window, std::nullopt);
  EXPECT_EQ(z.max_output_tokens, std::nullopt);
  EXPECT_EQ(z.supports_vision, false);
}

TEST(ModelProjection, AModelOfNoConfiguredProviderIsUnknownButKeepsItsDefaults) {
  config::Config c = two_providers();
  config::ModelConfig orphan = model("orphan", "gone");
  orphan.request_option_defaults = one_default("zdr", true);
  c.models.insert_or_assign("orphan", orphan);

  const core::DaemonCatalogModelV1 entry = project_models(c).at(0);
  EXPECT_EQ(entry.api_type.as_str(), "unknown");
  EXPECT_EQ(entry.reasoning, std::nullopt);
  EXPECT_EQ(entry.reasoning_capability, core::WireModelReasoningCapability{});
  ASSERT_TRUE(entry.request_options);
  EXPECT_TRUE(entry.request_options->declarations.empty());
  EXPECT_EQ(entry.request_options->defaults, orphan.request_option_defaults);
  EXPECT_TRUE(entry.request_options->assignments.is_empty());
}

TEST(ModelProjection, ReasoningLabels) {
  using R = config::ModelReasoningCapability;
  const struct {
    std::optional<R> reasoning;
    std::optional<std::string> label;
  } rows[] = {
      {std::nullopt, std::nullopt},
      {R{R::NoReasoning{}}, std::nullopt},
      {R{R::Effort{"standard", true, {"low"}, std::nullopt}}, "effort"},
      {R{R::Thinking{false}}, "thinking"},
  };
  for (const auto& row : rows) EXPECT_EQ(reasoning_label(row.reasoning), row.label);
}

TEST(FacetProjection, FacetsByNameWithSortedListsPermissionsOnlyAndScrubbedTexts) {
  core::CredentialInventory inventory;
  ASSERT_EQ(inventory.add_secret("sk-test-12345678"), core::AddSecretOutcome::added);
  const std::vector<std::string> tools = {"grep", "file_read", "bash", "file_read"};
  const std::vector<std::string> fallback = {"m2", "m1"};
  const std::vector<std::string> skills = {"tidy", "audit"};
  const std::vector<std::string> none;
  const color::FacetColorPair colors{color::FacetColor{1, 2, 3}, color::FacetColor{4, 5, 6}};

  FacetView review;
  review.name = "review";
  review.description = "Review with key sk-test-12345678";
  review.model = "m1";
  review.fallback_models = fallback;
  review.effective_tools = tools;
  review.undeferred_tools = tools;
  review.tools_deny = tools;
  review.skills_allow = skills;
  review.skills_deny = skills;
  review.transitions = {{"plan", true, "when the review is done"}, {"execute", false, std::nullopt}};
  review.autonomous_hint = "hint sk-test-12345678";
  review.compaction_hint = "keep sk-test-12345678 out";
  review.colors = colors;
  FacetView plain;
  plain.name = "execute";
  plain.effective_tools = none;

  config::Config c = two_providers();
  c.models.insert_or_assign("alpha", model("alpha", "anth"));
  const std::vector<FacetView> views = {review, plain};
  const FacetsAndModels projected = project_facets_and_models(c, views, inventory);
  ASSERT_EQ(projected.facets.size(), 2u);
  EXPECT_EQ(projected.facets[0].name, "execute");
  EXPECT_EQ(projected.facets[0].description, std::nullopt);
  EXPECT_EQ(projected.models, project_models(c));

  const core::DaemonCatalogFacetV1& r = projected.facets[1];
  const std::vector<std::string> sorted_tools = {"bash", "file_read", "file_read", "grep"};
  const std::vector<std::string> sorted_skills = {"audit", "tidy"};
  EXPECT_EQ(r.name, "review");
  EXPECT_EQ(r.model, "m1");
  EXPECT_EQ(r.fallback_models, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(r.tools, sorted_tools);
  EXPECT_EQ(r.undeferred_tools, sorted_tools);
  EXPECT_EQ(r.tools_deny, sorted_tools);
  EXPECT_EQ(r.skills_allow, sorted_skills);
  EXPECT_EQ(r.skills_deny, sorted_skills);
  EXPECT_EQ(r.transitions, (std::map<std::string, bool>{{"execute", false}, {"plan", true}}));
  EXPECT_EQ(r.colors, colors.to_wire());
  const std::string marker(core::kRedactionMarker);
  EXPECT_EQ(r.description, "Review with key " + marker);
  EXPECT_EQ(r.autonomous_hint, "hint " + marker);
  EXPECT_EQ(r.compaction_hint, "keep " + marker + " out");
}

}  // namespace
}  // namespace ow::capability_catalog
