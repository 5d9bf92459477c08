#include <gtest/gtest.h>

#include "config/loader/effective/validate.hpp"
#include "daemon/model_options/admission.hpp"
#include "daemon/model_options/model_request_options.hpp"
#include "daemon/model_options/provider_types.hpp"

namespace ow::daemon::model_options {
namespace {

core::RequestOptionKey key(std::string text) { return *core::RequestOptionKey::make(std::move(text)); }
core::RequestOptionValue text(std::string value) {
  return core::RequestOptionValue::open(*core::BoundedRequestOptionString::make(std::move(value)));
}

core::RequestOptionDeclaration enum_declaration(std::string name, std::vector<std::string> values,
                                                std::vector<std::string> incompatible = {}) {
  auto d = core::RequestOptionDeclaration::make(key(std::move(name)), core::RequestOptionValueKind::Enum);
  for (auto& v : values) d.add_accepted_value(*core::BoundedRequestOptionString::make(std::move(v)));
  for (auto& k : incompatible) d.incompatible_with.push_back(key(std::move(k)));
  return d;
}

config::RequestOptionCapabilitySet capabilities() {
  return *config::RequestOptionCapabilitySet::make({
      enum_declaration("alpha", {"on", "off"}, {"beta"}),
      enum_declaration("beta", {"on", "off"}),
      enum_declaration("tier", {"flex", "default"}),
  });
}

core::RequestOptionAssignmentMap map(std::vector<std::pair<std::string, std::string>> entries) {
  core::RequestOptionAssignmentMap out;
  for (auto& [k, v] : entries) out.insert(key(k), text(v));
  return out;
}

TEST(ModelRequestOptions, ResolvesDefaultsAndAssignmentsAgainstTheDeclarations) {
  struct Row {
    const char* name;
    core::RequestOptionAssignmentMap defaults;
    core::RequestOptionAssignmentMap assignments;
    std::vector<std::pair<std::string, std::string>> effective;
    std::vector<std::pair<std::string, std::string>> nondefault;
    std::vector<std::string> diagnostics;
    std::vector<std::string> quarantined;
  };
  const std::vector<Row> rows = {
      {"assignment equal to the default", map({{"tier", "flex"}}), map({{"tier", "flex"}}), {{"tier", "flex"}}, {}, {}, {}},
      {"assignment overrides the default", map({{"tier", "flex"}}), map({{"tier", "default"}}), {{"tier", "default"}},
       {{"tier", "default"}}, {}, {}},
      {"assignment conflicting with an accepted default", map({{"beta", "on"}}), map({{"alpha", "on"}}), {{"beta", "on"}},
       {}, {"assignment alpha is incompatible with alpha and beta"}, {"alpha"}},
      {"two defaults that exclude each other: the first key wins", map({{"alpha", "on"}, {"beta", "off"}}), {},
       {{"alpha", "on"}}, {}, {"default beta is incompatible with alpha and beta"}, {"beta"}},
      {"unknown keys and bad values", map({{"gamma", "x"}}), map({{"tier", "fast"}}), {}, {},
       {"assignment tier: invalid request option value: invalid value BoundedRequestOptionString(\"fast\") for request "
        "option tier", "default gamma: unknown request option key: gamma"},
       {"gamma", "tier"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto out = resolve_request_options_with(capabilities(), row.defaults, row.assignments);
    std::vector<std::pair<std::string, std::string>> effective, nondefault;
    for (const auto& [k, v] : out.effective.map) effective.emplace_back(k.as_str(), std::get<core::RequestOptionValue::Enum>(v.v).value.as_str());
    for (const auto& [k, v] : out.nondefault_explicit.map) nondefault.emplace_back(k.as_str(), std::get<core::RequestOptionValue::Enum>(v.v).value.as_str());
    EXPECT_EQ(effective, row.effective);
    EXPECT_EQ(nondefault, row.nondefault);
    EXPECT_EQ(out.diagnostics, row.diagnostics);
    EXPECT_EQ(out.quarantined, row.quarantined);
    EXPECT_EQ(out.declarations.size(), 3u);
  }
}

TEST(ModelRequestOptions, CapsDiagnosticsAtSixtyFour) {
  core::RequestOptionAssignmentMap defaults;
  for (int i = 0; i < 70; ++i) defaults.insert(key("unknown_" + std::to_string(100 + i)), text("x"));
  auto out = resolve_request_options_with(capabilities(), defaults, {});
  ASSERT_EQ(out.diagnostics.size(), 65u);
  EXPECT_EQ(out.diagnostics.back(), "\u2026 and 6 more diagnostics");
  EXPECT_EQ(out.quarantined.size(), 70u);
}

config::Config config_with(config::ApiType type, std::string model_id, core::ToolLoading loading) {
  config::Config config;
  config::ProviderConfig provider;
  provider.name = "p";
  provider.api_type = type;
  config.providers.push_back(provider);
  config::ModelConfig model;
  model.name = "m";
  model.provider = "p";
  model.provider_name = std::move(model_id);
  model.tool_loading = loading;
  config.models.insert_or_assign("m", model);
  return config;
}

TEST(ModelRequestOptions, AnUnconfiguredProviderQuarantinesEverything) {
  config::Config config;
  config::ModelConfig model;
  model.name = "m";
  model.provider = "gone";
  auto out = resolve_model_request_options_from_config(config, model, map({{"b", "1"}, {"a", "2"}}));
  EXPECT_EQ(out.diagnostics,
            std::vector<std::string>{"provider 'gone' for model 'm' is not configured; request options are unavailable"});
  EXPECT_EQ(out.quarantined, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(out.effective.map.is_empty());
  auto without = resolve_model_request_options_from_config(config, model, {});
  EXPECT_EQ(without.diagnostics.size(), 1u);
}

TEST(ProviderTypes, NanoDowngradeOnlyOnTheThreeNamedTypes) {
  using A = config::ApiType;
  struct Row {
    A type;
    const char* id;
    bool supported;
  };
  const std::vector<Row> rows = {
      {A::OpenAi, "gpt-5-NANO", false},         {A::OpenAi, "gpt-5-Nano", false},
      {A::OpenAiChatCompletions, "x-nano", false}, {A::GoogleAiChatCompletions, "x-nano", false},
      {A::CodexResponses, "gpt-5-nano", true},  {A::DeepInfraChatCompletions, "x-nano", true},
      {A::OpenAi, "gpt-5-nanos", true},         {A::OpenAi, "nano", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    auto config = config_with(row.type, row.id, core::ToolLoading::NativeDeferred);
    EXPECT_EQ(supports_native_deferred(config, config.models.begin()->second), row.supported);
  }
  config::ModelConfig orphan;
  orphan.provider = "none";
  orphan.provider_name = "x-nano";
  EXPECT_TRUE(supports_native_deferred(config::Config{}, orphan));
  EXPECT_EQ(tool_loading_class_for_model(config::Config{}, orphan), ToolLoadingClass::unknown);
  EXPECT_EQ(accounting_family_for_model(config::Config{}, orphan), AccountingFamily::InputIncludesCache);
}

TEST(ProviderTypes, TheTableAgreesWithTheConfigurationsEagerOnlyRule) {
  for (std::size_t i = 0; i < config::kApiTypeCount; ++i) {
    const auto type = static_cast<config::ApiType>(i);
    const ProviderTypeRow& row = provider_type_row(type);
    SCOPED_TRACE(std::string(row.provider_type));
    if (type == config::ApiType::Test) {
      EXPECT_EQ(row.tool_loading, ToolLoadingClass::unknown);
      continue;
    }
    EXPECT_EQ(row.tool_loading == ToolLoadingClass::not_supported, config::is_eager_only(config::to_protocol(type)));
  }
}

TEST(ProviderTypes, OnlyMessagesProvidersReportCacheBesideTheInput) {
  using A = config::ApiType;
  for (A type : {A::Anthropic, A::MinimaxMessages, A::ZaiMessages, A::OpenRouterMessages, A::OllamaMessages}) {
    EXPECT_EQ(accounting_family_of(type), AccountingFamily::InputExcludesCache);
  }
  for (A type : {A::OpenAi, A::CodexResponses, A::OpenAiChatCompletions, A::Copilot, A::Test}) {
    EXPECT_EQ(accounting_family_of(type), AccountingFamily::InputIncludesCache);
  }
}

TEST(Admission, RefusesNativeDeferredOnEagerOnlyOrMissingProviders) {
  auto eager_only = config_with(config::ApiType::OpenAiChatCompletions, "m", core::ToolLoading::NativeDeferred);
  EXPECT_FALSE(admit_model_selection(eager_only.models.begin()->second, eager_only.providers));
  auto messages = config_with(config::ApiType::Anthropic, "m", core::ToolLoading::NativeDeferred);
  EXPECT_TRUE(admit_model_selection(messages.models.begin()->second, messages.providers));
  EXPECT_FALSE(admit_model_selection(messages.models.begin()->second, {}));
}

}  // namespace
}  // namespace ow::daemon::model_options
