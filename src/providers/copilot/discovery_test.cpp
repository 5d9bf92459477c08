#include "providers/copilot/discovery.hpp"

#include "providers/copilot/provider_testing.hpp"

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ow::providers::copilot {
namespace {

using testing::describe;

namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const core::CopilotAccountLoginV1 kOcto = *core::CopilotAccountLoginV1::make("octo");

std::vector<json::value> objects(std::string_view array) {
  const json::value parsed = json::parse(array);
  return {parsed.as_array().begin(), parsed.as_array().end()};
}

std::vector<std::string> names(const config::DiscoveredProviderCatalog& catalog) {
  std::vector<std::string> out;
  for (const auto& model : catalog.models) out.push_back(model.config.name);
  return out;
}


constexpr std::string_view kWindow = R"("capabilities": {"limits": {"max_context_window_tokens": 64000}})";

TEST(CopilotDiscovery, ObjectsOfAnotherProviderKindOrThatDoNotDecodeLeaveWithTheirWarning) {
  const std::string long_name(700, 'n');
  auto catalog = copilot_catalog_from_listing("copilot", kOcto, objects(std::string(R"([
    {"id": "azure-m", "provider": {"kind": "azure"}},
    {"id": "bare-m", "provider": {}},
    {"id": "null-m", "provider": null, )") + std::string(kWindow) + R"(},
    {"id": "own-m", "provider": {"kind": "copilot"}, )" + std::string(kWindow) + R"(},
    {"id": "kindless", "provider": {"kind": 7}},
    {"name": ")" + long_name + R"("},
    {"id": "", "utility": "no"}])"));
  ASSERT_TRUE(catalog.has_value()) << catalog.error().display();
  EXPECT_THAT(names(*catalog), ElementsAre("copilot/null-m", "copilot/own-m"));
  const std::string label = "`{\"name\":\"" + std::string(600 - 9, 'n') + "`";
  EXPECT_THAT(catalog->warnings,
              ElementsAre("skipped Copilot catalog entry `azure-m`: its model provider kind is `azure`, and Ostrawind serves GitHub Copilot models only",
                          "skipped Copilot catalog entry `bare-m`: its model provider kind is `unspecified`, and Ostrawind serves GitHub Copilot models only",
                          "skipped Copilot catalog entry `kindless`: its model provider kind is `unspecified`, and Ostrawind serves GitHub Copilot models only",
                          "skipped a malformed Copilot catalog entry " + label + ": missing field `id`",
                          // An empty id is no label: the object's text is.
                          R"(skipped a malformed Copilot catalog entry `{"id":"","utility":"no"}`: invalid type: string "no", expected a boolean)"));
  for (const auto& model : catalog->models) {
    ASSERT_TRUE(model.config.copilot.has_value());
    EXPECT_EQ(model.config.copilot->account_login, kOcto);
  }
}

TEST(CopilotDiscovery, ACatalogWithoutAUsableModelIsEmptyWithItsWarnings) {
  auto utility_only = copilot_catalog_from_listing("copilot", kOcto, objects(R"([{"id": "helper", "utility": true}])"));
  ASSERT_FALSE(utility_only.has_value());
  EXPECT_EQ(describe(utility_only.error()),
            "copilot_catalog_empty | GitHub Copilot signed in as octo published no model this account can use, so Ostrawind has no "
            "Copilot model to offer");
  auto warned = copilot_catalog_from_listing("copilot", kOcto, objects(R"([{"id": " "}, {"id": "x", "provider": {"kind": "azure"}}])"));
  ASSERT_FALSE(warned.has_value());
  EXPECT_EQ(describe(warned.error()),
            "copilot_catalog_empty | GitHub Copilot signed in as octo published no model this account can use, so Ostrawind has no "
            "Copilot model to offer: skipped Copilot catalog entry `x`: its model provider kind is `azure`, and Ostrawind serves GitHub "
            "Copilot models only; skipped a Copilot catalog entry with an empty model id");
}

// The cache rebuilds a Copilot catalog only through these two functions: these rows pin what
// they give for each kind of record it may hold.
TEST(CopilotCachedCatalog, WhatARawRecordGivesBack) {
  const std::string models = std::string(R"([{"id": "m", )") + std::string(kWindow) + "}]";
  struct Row {
    std::string record;
    std::optional<std::string> account;
    bool rebuilds;
  } rows[] = {
      {R"({"account_login": "octo", "models": )" + models + "}", "octo", true},
      {R"({"account_login": "", "models": )" + models + "}", "", false},
      {R"({"models": )" + models + "}", std::nullopt, false},
      {R"({"account_login": 7, "models": )" + models + "}", std::nullopt, false},
      {R"({"account_login": "octo", "models": {"m": {}}})", "octo", false},
      {R"({"account_login": "octo"})", "octo", false},
      {R"({"account_login": "octo", "models": [{"id": "helper", "utility": true}]})", "octo", false},
      {R"({"account_login": "octo", "models": []})", "octo", false},
      {R"(["octo"])", std::nullopt, false},
  };
  for (const Row& row : rows) {
    const json::value record = json::parse(row.record);
    auto account = copilot_raw_record_account(record);
    EXPECT_EQ(account ? std::optional<std::string>(*account) : std::nullopt, row.account) << row.record;
    auto catalog = normalize_cached_copilot_catalog("gh", record);
    EXPECT_EQ(catalog.has_value(), row.rebuilds) << row.record;
  }
}

TEST(CopilotCachedCatalog, ARebuiltCatalogIsBoundToTheRecordedAccountAndMatchesTheLiveOne) {
  const auto raw = objects(std::string(R"([{"id": "m", "billing": {"tokenPrices": {"longContext": {"maxPromptTokens": 900000}}},
    "capabilities": {"limits": {"max_output_tokens": 1000, "max_context_window_tokens": 64000}}}, {"id": ""}])"));
  const auto other = *core::CopilotAccountLoginV1::make("other");
  const json::value record = copilot_raw_record(other, raw);
  EXPECT_EQ(json::serialize(record), R"({"account_login":"other","models":[{"id":"m","billing":{"tokenPrices":{"longContext":{"maxPromptTokens":900000}}},"capabilities":{"limits":{"max_output_tokens":1000,"max_context_window_tokens":64000}}},{"id":""}]})");
  auto rebuilt = normalize_cached_copilot_catalog("gh", record);
  auto live = copilot_catalog_from_listing("gh", other, raw);
  ASSERT_TRUE(rebuilt.has_value());
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(rebuilt->models, live->models);
  EXPECT_EQ(rebuilt->warnings, live->warnings);
  EXPECT_THAT(names(*rebuilt), ElementsAre("copilot/m", "copilot/m-long"));
  for (const auto& model : rebuilt->models) EXPECT_EQ(model.config.copilot->account_login.as_str(), "other");
  EXPECT_THAT(rebuilt->warnings, ElementsAre("skipped a Copilot catalog entry with an empty model id"));
  EXPECT_EQ(rebuilt->models[1].config.context_window, 901000u);
}

}  // namespace
}  // namespace ow::providers::copilot
