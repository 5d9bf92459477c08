#include "copilot/catalog.hpp"

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ow::copilot {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<CopilotModelRecord> records(std::string_view json_array) {
  std::vector<CopilotModelRecord> out;
  const boost::json::value parsed = boost::json::parse(json_array);
  for (const boost::json::value& entry : parsed.as_array()) {
    auto record = decode_model_record(entry);
    EXPECT_TRUE(record.has_value()) << record.error();
    if (record) out.push_back(std::move(*record));
  }
  return out;
}

std::vector<std::string> names(const NormalizedCatalog& catalog) {
  std::vector<std::string> out;
  for (const auto& model : catalog.models) out.push_back(model.config.name);
  return out;
}

std::optional<std::uint32_t> window_of(const NormalizedCatalog& catalog, std::string_view name) {
  for (const auto& model : catalog.models)
    if (model.config.name == name) return model.config.context_window;
  return std::nullopt;
}

std::string no_window(std::string_view id) {
  return "Copilot model `" + std::string(id) + "` publishes no context window; using an estimated 128000 tokens";
}

TEST(CopilotCatalog, ModelsTheCatalogCannotUseLeaveSilentlyOrWithTheEmptyIdWarning) {
  const NormalizedCatalog catalog = normalize_catalog("copilot", records(R"([
    {"id": "helper", "utility": true}, {"id": "Grok-3"}, {"id": "xai-beta"},
    {"id": ""}, {"id": "   "},
    {"id": "m", "capabilities": {"limits": {"max_context_window_tokens": 64000}}}])"));
  EXPECT_THAT(names(catalog), ElementsAre("copilot/m"));
  EXPECT_THAT(catalog.warnings, ElementsAre("skipped a Copilot catalog entry with an empty model id",
                                            "skipped a Copilot catalog entry with an empty model id"));
}

TEST(CopilotCatalog, TheContextWindowAddsPromptAndOutputLimitsElseTakesThePublishedWindowElseEstimates) {
  struct Row {
    const char* record;
    std::uint32_t window;
    bool warns;
  } rows[] = {
      {R"({"id":"m","billing":{"tokenPrices":{"maxPromptTokens":100000}},"capabilities":{"limits":{"max_output_tokens":16000}}})", 116000, false},
      {R"({"id":"m","billing":{"tokenPrices":{"maxPromptTokens":100000}},"capabilities":{"limits":{"max_output_tokens":0,"max_context_window_tokens":200000}}})",
       200000, false},
      {R"({"id":"m","billing":{"tokenPrices":{"maxPromptTokens":100000}},"capabilities":{"limits":{"max_context_window_tokens":200000}}})", 200000,
       false},
      // The sum saturates at the largest token count.
      {R"({"id":"m","billing":{"tokenPrices":{"maxPromptTokens":4294967295}},"capabilities":{"limits":{"max_output_tokens":1000}}})", 4294967295u,
       false},
      // A count outside 1..4294967295 counts as absent.
      {R"({"id":"m","capabilities":{"limits":{"max_context_window_tokens":4294967296}}})", 128000, true},
      {R"({"id":"m"})", 128000, true},
  };
  for (const Row& row : rows) {
    const NormalizedCatalog catalog = normalize_catalog("copilot", records(std::string("[") + row.record + "]"));
    EXPECT_EQ(window_of(catalog, "copilot/m"), row.window) << row.record;
    if (row.warns)
      EXPECT_THAT(catalog.warnings, ElementsAre(no_window("m"))) << row.record;
    else
      EXPECT_THAT(catalog.warnings, IsEmpty()) << row.record;
  }
}

TEST(CopilotCatalog, TheAutoModelTakesTheMostFrequentWindowOfTheOthersTiesToTheSmaller) {
  const NormalizedCatalog tied = normalize_catalog("copilot", records(R"([
    {"id": "auto"},
    {"id": "a", "capabilities": {"limits": {"max_context_window_tokens": 200000}}},
    {"id": "b", "capabilities": {"limits": {"max_context_window_tokens": 128000}}},
    {"id": "c", "capabilities": {"limits": {"max_context_window_tokens": 200000}}},
    {"id": "d", "capabilities": {"limits": {"max_context_window_tokens": 128000}}}])"));
  EXPECT_EQ(window_of(tied, "copilot/auto"), 128000u);
  EXPECT_THAT(tied.warnings, IsEmpty());

  const NormalizedCatalog most = normalize_catalog("copilot", records(R"([
    {"id": "a", "capabilities": {"limits": {"max_context_window_tokens": 200000}}},
    {"id": "b", "capabilities": {"limits": {"max_context_window_tokens": 64000}}},
    {"id": "c", "capabilities": {"limits": {"max_context_window_tokens": 200000}}},
    {"id": "auto"}])"));
  EXPECT_EQ(window_of(most, "copilot/auto"), 200000u);

  const NormalizedCatalog alone = normalize_catalog("copilot", records(R"([{"id": "auto"}, {"id": "x", "utility": true,
    "capabilities": {"limits": {"max_context_window_tokens": 200000}}}])"));
  EXPECT_EQ(window_of(alone, "copilot/auto"), 128000u);
  EXPECT_THAT(alone.warnings, ElementsAre(no_window("auto")));
}

TEST(CopilotCatalog, ALongContextPriceAddsAnAliasBoundToTheSameUpstreamModelUnlessThatIdIsListed) {
  const NormalizedCatalog catalog = normalize_catalog("copilot", records(R"([
    {"id": "m", "billing": {"tokenPrices": {"maxPromptTokens": 100000, "longContext": {"maxPromptTokens": 900000}}},
     "capabilities": {"limits": {"max_output_tokens": 10000}}},
    {"id": "t", "supportedContextTiers": ["long_context"], "capabilities": {"limits": {"max_context_window_tokens": 64000}}}])"));
  EXPECT_THAT(names(catalog), ElementsAre("copilot/m", "copilot/m-long", "copilot/t", "copilot/t-long"));
  EXPECT_EQ(window_of(catalog, "copilot/m"), 110000u);
  EXPECT_EQ(window_of(catalog, "copilot/m-long"), 910000u);
  ASSERT_EQ(catalog.bindings.size(), 4u);
  EXPECT_EQ(catalog.bindings[1].provider_name, "m-long");
  EXPECT_EQ(catalog.bindings[1].binding.upstream_model_id.as_str(), "m");
  EXPECT_EQ(catalog.bindings[1].binding.tier, core::CopilotContextTier::LongContext);
  EXPECT_EQ(catalog.bindings[0].binding.tier, core::CopilotContextTier::Default);

  const NormalizedCatalog listed = normalize_catalog("copilot", records(R"([
    {"id": "m", "billing": {"tokenPrices": {"longContext": {}}}, "capabilities": {"limits": {"max_context_window_tokens": 64000}}},
    {"id": "m-long", "capabilities": {"limits": {"max_context_window_tokens": 64000}}}])"));
  EXPECT_THAT(names(listed), ElementsAre("copilot/m", "copilot/m-long"));
  EXPECT_EQ(listed.bindings[1].binding.upstream_model_id.as_str(), "m-long");
  EXPECT_THAT(listed.warnings, ElementsAre("Copilot model `m` has no long-context alias: upstream id `m-long` already exists"));
}

TEST(CopilotCatalog, ReasoningLevelsComeFromTheEnabledVisibleAutoTiersElseFromTheEfforts) {
  using R = config::ModelReasoningCapability;
  auto effort = [](std::vector<std::string> levels, bool can_disable) {
    return R{R::Effort{"custom", can_disable, std::move(levels), std::nullopt}};
  };
  struct Row {
    const char* record;
    R reasoning;
  } rows[] = {
      {R"({"id":"m","supportedReasoningEfforts":["none","low","high"]})", effort({"low", "high"}, true)},
      {R"({"id":"m","supportedReasoningEfforts":["none"]})", R{R::NoReasoning{}}},
      {R"({"id":"m","supportedReasoningEfforts":[]})", R{R::NoReasoning{}}},
      {R"({"id":"m"})", R{R::NoReasoning{}}},
      {R"({"id":"m","supportedReasoningEfforts":["low"],"autoTiers":{"tiers":[
          {"id":"a","fusionTier":"standard","status":{"enabled":true}},
          {"id":"b","fusionTier":"high","status":{"enabled":true,"pickerVisible":true}},
          {"id":"c","fusionTier":"max","status":{"enabled":true,"pickerVisible":false}},
          {"id":"d","fusionTier":"max","status":{"enabled":false}},
          {"id":"e","status":{"enabled":true}},
          {"id":"f","fusionTier":"standard","status":{"enabled":true}}]}})",
       effort({"standard", "high"}, false)},
      // The tiers outrank the efforts even when none of them counts.
      {R"({"id":"m","supportedReasoningEfforts":["low"],"autoTiers":{}})", R{R::NoReasoning{}}},
  };
  for (const Row& row : rows) {
    const NormalizedCatalog catalog = normalize_catalog("copilot", records(std::string("[") + row.record + "]"));
    ASSERT_EQ(catalog.models.size(), 1u) << row.record;
    EXPECT_EQ(catalog.models[0].config.reasoning, row.reasoning) << row.record;
  }
}

TEST(CopilotCatalog, AModelEntryCarriesTheCatalogDefaults) {
  const NormalizedCatalog catalog = normalize_catalog("gh", records(R"([{"id": "m", "name": "Model M", "vendor": "Acme",
    "capabilities": {"supports": {"vision": true}, "limits": {"max_output_tokens": 8000, "max_context_window_tokens": 64000}}},
    {"id": "n", "name": ""}])"));
  ASSERT_EQ(catalog.models.size(), 2u);
  const config::DiscoveredModel& m = catalog.models[0];
  EXPECT_EQ(m.config.provider_name, "m");
  EXPECT_EQ(m.config.provider, "gh");
  EXPECT_EQ(m.config.max_tokens, 8000u);
  EXPECT_TRUE(m.config.supports_vision);
  EXPECT_EQ(m.config.max_tool_batch_size, 8u);
  EXPECT_FALSE(m.config.copilot.has_value());
  EXPECT_THAT(m.default_classes, ElementsAre(config::ModelClass::full));
  EXPECT_EQ(m.details.display_name, "Model M");
  EXPECT_EQ(m.details.vendor, "Acme");
  EXPECT_FALSE(catalog.models[1].details.display_name.has_value());
  EXPECT_FALSE(catalog.models[1].config.supports_vision);
}

TEST(CopilotCatalog, AccountModelsCarryTheSelectionOfTheirBindingOrNoneWithoutOne) {
  NormalizedCatalog catalog = normalize_catalog("copilot", records(R"([{"id": "m", "supportedContextTiers": ["long_context"]}])"));
  catalog.models.push_back(catalog.models[0]);
  catalog.models.back().config.provider_name = "unbound";
  const auto account = *core::CopilotAccountLoginV1::make("octo");
  const auto models = catalog.discovered_models_for_account(account);
  ASSERT_EQ(models.size(), 3u);
  ASSERT_TRUE(models[1].config.copilot.has_value());
  EXPECT_EQ(models[1].config.copilot->account_login.as_str(), "octo");
  EXPECT_EQ(models[1].config.copilot->binding.upstream_model_id.as_str(), "m");
  EXPECT_EQ(models[1].config.copilot->binding.tier, core::CopilotContextTier::LongContext);
  EXPECT_FALSE(models[2].config.copilot.has_value());
}

TEST(CopilotCatalog, RecordsDecodeWithTheReadersTexts) {
  struct Row {
    const char* json;
    const char* error;
  } rows[] = {
      {R"({"name": "x"})", "missing field `id`"},
      {R"("gpt")", "invalid type: string \"gpt\", expected struct CopilotModelRecord"},
      {R"({"id": "m", "capabilities": {"limits": {"max_output_tokens": 1.5}}})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"id": "m", "utility": "yes"})", "invalid type: string \"yes\", expected a boolean"},
  };
  for (const Row& row : rows) {
    auto decoded = decode_model_record(boost::json::parse(row.json));
    ASSERT_FALSE(decoded.has_value()) << row.json;
    EXPECT_EQ(decoded.error(), row.error) << row.json;
  }
  // Optional members may be null; unknown members are ignored.
  auto decoded = decode_model_record(boost::json::parse(R"({"id": "m", "billing": null, "vendor": null, "extra": [1]})"));
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_FALSE(decoded->billing.has_value());
}

}  // namespace
}  // namespace ow::copilot
