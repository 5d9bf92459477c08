// The three catalog parsers on recorded documents (src/providers/testdata/catalog_*.json) and on
// the small documents of their edge rows: the models sorted, the warnings in order, a document
// that does not decode failing as a whole, and a cached document rebuilt the same way.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/record/api.hpp"
#include "providers/dynamic_catalog/catalog.hpp"
#include "providers/testing/harness.hpp"

namespace ow::providers::dynamic_catalog {
namespace {

std::string opt(const std::optional<std::string>& text) { return text ? *text : "-"; }
std::string opt(const std::optional<std::uint32_t>& n) { return n ? std::to_string(*n) : "-"; }

// One line per model: identifier, classes, max_tokens/context_window, vision, forced tool
// choice, variant, reasoning, then the display details.
std::string catalog_line(const config::DiscoveredModel& m) {
  std::string classes;
  for (auto c : m.default_classes) classes += (classes.empty() ? "" : ",") + std::string(config::as_str(c));
  const auto& d = m.details;
  std::string deprecation = "-";
  if (d.deprecation) deprecation = opt(d.deprecation->sunset_date) + "/" + opt(d.deprecation->note);
  EXPECT_EQ(m.config.name, m.config.provider_name);
  EXPECT_EQ(m.config.max_tool_batch_size, 8u);
  EXPECT_EQ(m.config.tool_loading, core::ToolLoading::Eager);
  EXPECT_EQ(m.config.max_output_tokens_per_turn, std::nullopt);
  return m.config.provider_name + " " + classes + " " + opt(m.config.max_tokens) + "/" + opt(m.config.context_window) +
         (m.config.supports_vision ? " vision" : " -") + (m.config.forced_tool_choice_supported ? " forced " : " - ") +
         std::string(config::as_str(m.config.variant)) + " " + rl::to_json(*m.config.reasoning) + " | " +
         opt(d.display_name) + " | " + opt(d.description) + " | " + opt(d.vision_note) + " | " + deprecation;
}

struct Shown {
  std::vector<std::string> models;
  std::vector<std::string> warnings;
  std::string error;
};

Shown show(const CatalogResult& result, std::string_view provider) {
  Shown out;
  if (!result) {
    out.error = result.error().display();
    return out;
  }
  EXPECT_EQ(result->provider, provider);
  EXPECT_FALSE(result->from_cache);
  for (const auto& m : result->models) {
    EXPECT_EQ(m.config.provider, provider);
    out.models.push_back(catalog_line(m));
  }
  out.warnings = result->warnings;
  return out;
}

const std::string kNoReasoning = R"({"type":"no_reasoning"})";

TEST(DynamicCatalog, RecordedOpenRouterDocument) {
  const auto document = boost::json::parse(providers::testing::read_capture("catalog_openrouter.json"));
  const Shown got = show(parse_openrouter_catalog("router", document), "router");
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.models,
            (std::vector<std::string>{
                "anthropic/claude-fable-5 full,mini 64000/1000000 vision forced claude "
                R"({"type":"effort","effort_set":"custom","can_disable":true,"levels":["low","medium","high"]})"
                " | Anthropic: Claude Fable 5 | The fable model. | - | -",
                R"(deepseek/deepseek-v5 full,mini -/- - - other {"type":"thinking","can_disable":true} | - | - | - | -)",
                // "gemini" holds "mini": a small model by the name rule.
                R"(google/gemini-4-pro mini,nano -/- - - gemini {"type":"thinking","can_disable":false})"
                " | Google: Gemini 4 Pro | - | - | 2027-06-01/-",
                "openai/gpt-6-mini mini,nano -/- - - openai "
                R"({"type":"effort","effort_set":"custom","can_disable":true,"levels":["low","medium","high"],"default_level":"HIGH"})"
                " | OpenAI: GPT-6 Mini | - | - | -",
                "qwen/qwen-4-coder full,mini -/262144 - - other "
                R"({"type":"effort","effort_set":"custom","can_disable":true,"levels":["low","high"]})"
                " | Qwen 4 Coder | - | - | -",
            }));
  EXPECT_EQ(got.warnings, (std::vector<std::string>{
                              "OpenRouter excluded 1 catalog models that do not meet the tools and reasoning filter",
                              "OpenRouter excluded 1 internal openrouter/* routing models",
                              "OpenRouter excluded 2 models from blocked vendors or names containing \"grok\"",
                          }));
}

TEST(DynamicCatalog, RecordedUmansDocument) {
  const auto document = boost::json::parse(providers::testing::read_capture("catalog_umans.json"));
  const Shown got = show(parse_umans_catalog("umans", document), "umans");
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.models,
            (std::vector<std::string>{
                "alpha full,mini 8000/200000 vision forced other "
                R"({"type":"effort","effort_set":"custom","can_disable":true,"levels":["low"],"default_level":"medium"})"
                " | Alpha | - | - | 2027-03-01/beta",
                R"(beta mini,nano -/- vision forced other {"type":"thinking","can_disable":false})"
                " | - | A Flash-class model for quick edits | via-handoff | -",
                "gamma full,mini 16000/- - forced other " + kNoReasoning + " | - | - | sometimes | -",
                "zeta-flash mini,nano -/- - forced other " + kNoReasoning + " | - | - | - | -",
            }));
  EXPECT_TRUE(got.warnings.empty());
}

TEST(DynamicCatalog, RecordedNeuralwattDocument) {
  const auto document = boost::json::parse(providers::testing::read_capture("catalog_neuralwatt.json"));
  const Shown got = show(parse_neuralwatt_catalog("nw", document), "nw");
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.models,
            (std::vector<std::string>{
                "alpha full,mini -/8192 - forced other " + kNoReasoning + " | - | - | - | -",
                R"(fast-chat full,mini -/65536 - forced other {"type":"thinking","can_disable":false})"
                " | - | An older chat model | - | -/use nw/chat-FAST",
                "nw/chat-FAST mini,nano 32000/128000 vision forced other "
                R"({"type":"effort","effort_set":"custom","can_disable":true,"levels":["low","medium","high","xhigh","max"],"default_level":"medium"})"
                " | Chat Fast | - | - | -",
            }));
  EXPECT_EQ(got.warnings, (std::vector<std::string>{"Neuralwatt model \"nw/Decider \\\"v2\\\"\" is a decision model and does "
                                                    "not serve chat completions; it was excluded"}));
}

TEST(DynamicCatalog, EdgeRows) {
  using Parse = CatalogResult (*)(std::string_view, rl::JsonNode);
  const Parse umans = &parse_umans_catalog;
  const Parse neuralwatt = &parse_neuralwatt_catalog;
  const Parse openrouter = &parse_openrouter_catalog;
  struct Row {
    Parse parse;
    std::string document;
    std::vector<std::string> models;   // the identifiers
    std::vector<std::string> warnings;
    std::string error;                 // a prefix of the failure
  };
  const std::vector<Row> rows = {
      {umans, "{}", {}, {"Umans catalog returned no models"}, ""},
      {umans, R"({"m":{"capabilities":{"supports_vision":5}}})", {}, {},
       "provider error umans_catalog_parse: failed to parse Umans /v1/models/info response: invalid type: integer `5`, "
       "expected a boolean or a string"},
      {umans, R"({"m":{"capabilities":{"supports_vision":null,"reasoning":{"levels":null}}}})", {}, {},
       "provider error umans_catalog_parse: failed to parse Umans /v1/models/info response: invalid type: null"},
      {umans, R"({"m":{"display_name":"a","display_name":"b"}})", {}, {},
       "provider error umans_catalog_parse: failed to parse Umans /v1/models/info response: duplicate field `display_name`"},
      {umans, "[]", {}, {}, "provider error umans_catalog_parse: failed to parse Umans /v1/models/info response: "},
      {neuralwatt, R"({"data":[{"max_model_len":1}]})", {}, {},
       "provider error neuralwatt_catalog_parse: failed to parse Neuralwatt /v1/models response: missing field `id`"},
      {neuralwatt, R"({"data":[{"id":"d","metadata":{"capabilities":{"task":"decision"}}}]})", {},
       {"Neuralwatt model \"d\" is a decision model and does not serve chat completions; it was excluded",
        "Neuralwatt catalog returned no models"},
       ""},
      {neuralwatt, R"({"data":null})", {}, {}, "provider error neuralwatt_catalog_parse: "},
      {neuralwatt, R"({"object":"list"})", {}, {"Neuralwatt catalog returned no models"}, ""},
      {openrouter, R"({"data":[]})", {}, {"OpenRouter catalog returned no usable models"}, ""},
      {openrouter, R"({"data":[{"id":"a/b","supported_parameters":null}]})", {}, {},
       "provider error openrouter_catalog_parse: failed to parse OpenRouter /api/v1/models response: invalid type: null"},
      {openrouter, R"({"data":[{"id":"a/b","context_length":5000000000}]})", {}, {},
       "provider error openrouter_catalog_parse: failed to parse OpenRouter /api/v1/models response: "},
      {openrouter, R"({"data":[{"id":"a/b","reasoning":{"mandatory":null}}]})", {}, {},
       "provider error openrouter_catalog_parse: failed to parse OpenRouter /api/v1/models response: invalid type: null"},
      {openrouter,
       R"({"data":[{"id":"z/m","name":"second","supported_parameters":["tools","reasoning"]},)"
       R"({"id":"SPACEX/m","supported_parameters":["tools","reasoning"]},)"
       R"({"id":"a/m","description":null,"supported_parameters":["tools","reasoning"]},)"
       R"({"id":"z/m","name":"third","supported_parameters":["tools","reasoning"]},)"
       R"({"id":"OpenRouter/Fusion","supported_parameters":["tools","reasoning"]},)"
       R"({"id":"b/m","supported_parameters":["tools"]}]})",
       {"a/m", "z/m second", "z/m third"},
       {"OpenRouter excluded 1 catalog models that do not meet the tools and reasoning filter",
        "OpenRouter excluded 1 internal openrouter/* routing models",
        "OpenRouter excluded 1 models from blocked vendors or names containing \"grok\""},
       ""},
  };
  for (const Row& row : rows) {
    auto tree = rl::parse_json_text(row.document);
    ASSERT_TRUE(tree) << row.document;
    auto result = row.parse("p", tree->root());
    if (!row.error.empty()) {
      ASSERT_FALSE(result) << row.document;
      EXPECT_TRUE(result.error().display().starts_with(row.error)) << row.document << "\n" << result.error().display();
      EXPECT_TRUE(std::holds_alternative<ProviderError::Other>(result.error().v));
      continue;
    }
    ASSERT_TRUE(result) << row.document << ": " << result.error().display();
    std::vector<std::string> ids;
    for (const auto& m : result->models)
      ids.push_back(m.config.provider_name + (m.details.display_name ? " " + *m.details.display_name : ""));
    EXPECT_EQ(ids, row.models) << row.document;
    EXPECT_EQ(result->warnings, row.warnings) << row.document;
  }
}

TEST(DynamicCatalog, CachedDocumentsRebuildOrGiveNothing) {
  const auto openrouter = boost::json::parse(providers::testing::read_capture("catalog_openrouter.json"));
  const auto umans = boost::json::parse(providers::testing::read_capture("catalog_umans.json"));
  const auto neuralwatt = boost::json::parse(providers::testing::read_capture("catalog_neuralwatt.json"));
  auto rebuilt = normalize_cached_openrouter_catalog("router", openrouter);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->models, parse_openrouter_catalog("router", openrouter)->models);
  EXPECT_EQ(rebuilt->warnings.size(), 3u);
  EXPECT_EQ(normalize_cached_umans_catalog("u", umans)->models.size(), 4u);
  EXPECT_EQ(normalize_cached_neuralwatt_catalog("nw", neuralwatt)->models.size(), 3u);
  // Each parser refuses the others' documents (or their shape), and the cache then gives nothing.
  const auto broken = boost::json::parse(R"({"data":[{"id":7}]})");
  EXPECT_EQ(normalize_cached_openrouter_catalog("router", broken), std::nullopt);
  EXPECT_EQ(normalize_cached_neuralwatt_catalog("nw", broken), std::nullopt);
  EXPECT_EQ(normalize_cached_umans_catalog("u", boost::json::parse(R"({"m":{"capabilities":"x"}})")), std::nullopt);
}

}  // namespace
}  // namespace ow::providers::dynamic_catalog
