// The vendor providers' start-up and per-turn costs, alone:
//   OpenRouterCatalog/UmansCatalog  a 400-model OpenRouter and a 100-model Umans document
//       rebuilt into catalogs, as the daemon does from its cache at start (normalize_cached_*).
//   GenericChatBody/VendorChatBody/OpencodeGoChatBody  a 2,000-message history built into a Chat
//       Completions body by the generic profile and by two vendor profiles of the same builder.
// Run: build-release/bench/ow_provider_vendors_bench (a Release tree, see docs/HACKING.md).
#include <benchmark/benchmark.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string>

#include "providers/dynamic_catalog/catalog.hpp"
#include "providers/openai_chat/request.hpp"
#include "providers/openai_chat/vendor.hpp"
#include "providers/testing/harness.hpp"

namespace {

using namespace ow;
namespace json = boost::json;

json::value openrouter_document(int count) {
  static const char* vendors[] = {"anthropic", "openai", "google", "qwen", "deepseek", "meta-llama", "mistralai", "x-ai"};
  json::array data;
  for (int i = 0; i < count; ++i) {
    const std::string vendor = vendors[i % 8];
    json::object model;
    model["id"] = vendor + "/model-" + std::to_string(count - i) + (i % 5 == 0 ? "-mini" : "");
    model["name"] = vendor + ": Model " + std::to_string(i);
    model["description"] = std::string(400, 'd');
    model["context_length"] = 200000;
    model["architecture"] = json::object{{"input_modalities", json::array{"text", "image"}}, {"output_modalities", json::array{"text"}}};
    model["top_provider"] = json::object{{"max_completion_tokens", 64000}, {"is_moderated", false}};
    json::array params{"tools", "tool_choice", "temperature", "top_p", "max_tokens", "reasoning"};
    if (i % 2 == 0) params.emplace_back("reasoning_effort");
    if (i % 7 == 0) params = json::array{"temperature"};
    model["supported_parameters"] = std::move(params);
    model["reasoning"] = json::object{{"supported_efforts", json::array{"none", "low", "medium", "high"}}, {"default_effort", "medium"}};
    model["pricing"] = json::object{{"prompt", "0.000003"}, {"completion", "0.000015"}};
    data.push_back(std::move(model));
  }
  return json::object{{"data", std::move(data)}};
}

json::value umans_document(int count) {
  json::object doc;
  for (int i = 0; i < count; ++i) {
    json::object caps{{"max_completion_tokens", 32000}, {"context_window", 256000}, {"supports_vision", i % 3 == 0 ? json::value("via-handoff") : json::value(true)},
                      {"supports_tools", true},
                      {"reasoning", json::object{{"supported", true}, {"can_disable", true}, {"levels", json::array{"none", "low", "high"}}, {"default_level", "high"}}}};
    doc["umans-model-" + std::to_string(count - i)] =
        json::object{{"display_name", "Umans Model " + std::to_string(i)}, {"description", std::string(300, 'd')}, {"capabilities", std::move(caps)}};
  }
  return doc;
}

void OpenRouterCatalog(benchmark::State& state) {
  const json::value document = openrouter_document(400);
  for (auto _ : state) {
    auto catalog = providers::dynamic_catalog::normalize_cached_openrouter_catalog("openrouter", document);
    benchmark::DoNotOptimize(catalog);
  }
}
BENCHMARK(OpenRouterCatalog)->Unit(benchmark::kMillisecond);

void UmansCatalog(benchmark::State& state) {
  const json::value document = umans_document(100);
  for (auto _ : state) {
    auto catalog = providers::dynamic_catalog::normalize_cached_umans_catalog("umans", document);
    benchmark::DoNotOptimize(catalog);
  }
}
BENCHMARK(UmansCatalog)->Unit(benchmark::kMillisecond);

providers::TurnRequest long_history() {
  std::vector<std::string> texts;
  for (int i = 0; i < 1000; ++i) texts.push_back("question " + std::to_string(i) + " " + std::string(200, 'q'));
  providers::TurnRequest request = providers::testing::user_turn(std::move(texts), "kimi-k3");
  std::vector<core::Message> history;
  for (auto& m : request.messages) {
    history.push_back(std::move(m));
    history.push_back(providers::testing::assistant_message({providers::testing::text_content(std::string(300, 'a'))}));
  }
  request.messages = std::move(history);
  request.instructions = std::string(4000, 's');
  request.reasoning_effort = core::ReasoningEffort::from_wire("medium");
  request.model.max_tokens = 32000;
  return request;
}

void GenericChatBody(benchmark::State& state) {
  const providers::TurnRequest request = long_history();
  for (auto _ : state) {
    auto body = providers::openai_chat::build_chat_request(request, config::ApiType::OpenAiChatCompletions);
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(GenericChatBody)->Unit(benchmark::kMillisecond);

void VendorChatBody(benchmark::State& state) {
  const providers::TurnRequest request = long_history();
  const auto& profile = providers::openai_chat::vendor_profile(providers::openai_chat::ChatVendor::moonshot);
  for (auto _ : state) {
    auto body = providers::openai_chat::build_profiled_chat_request(profile, request);
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(VendorChatBody)->Unit(benchmark::kMillisecond);

void OpencodeGoChatBody(benchmark::State& state) {
  const providers::TurnRequest request = long_history();
  const auto& profile = providers::openai_chat::vendor_profile(providers::openai_chat::ChatVendor::opencode_go);
  for (auto _ : state) {
    auto body = providers::openai_chat::build_profiled_chat_request(profile, request);
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(OpencodeGoChatBody)->Unit(benchmark::kMillisecond);

}  // namespace
