// Request preparation: the provider-bound copy of a long history, the incremental history
// estimate per appended message, and shaping a request with forty tools.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include "daemon/agent_loop/history/history_estimates.hpp"
#include "daemon/agent_loop/history/provider_history.hpp"
#include "daemon/agent_loop/request/request_shaping.hpp"

namespace {

using namespace ow;
using core::ContentBlock;
using core::Message;

Message user(std::string text) { return Message{Message::User{std::move(text), {}, {}, {}}}; }
Message assistant_calling(std::string id) {
  std::vector<ContentBlock> blocks;
  blocks.push_back(ContentBlock{ContentBlock::Text{"Looking at the sources now.", std::nullopt}});
  blocks.push_back(ContentBlock{ContentBlock::ToolUse{std::move(id), "grep", boost::json::object{{"pattern", "TODO"}}, std::nullopt}});
  return Message{Message::Assistant{std::move(blocks), {}, {}, std::nullopt, false}};
}
Message result_for(std::string id) {
  std::vector<core::ToolResult> results;
  results.push_back(core::ToolResult{std::move(id), core::ToolResultContent::text(std::string(400, 'r')), false,
                                     std::nullopt, std::nullopt});
  return Message{Message::ToolResult{std::move(results), {}, {}}};
}
Message reminder() {
  core::SystemReminder r;
  r.slug = "note";
  r.display_name = "Note";
  r.body = "Remember the plan.";
  return Message{Message::SystemReminder{std::move(r)}};
}

// User prompts, tool batches (one in twenty left unanswered), reminders inside open batches.
std::vector<Message> long_history(std::size_t entries) {
  std::vector<Message> history;
  history.reserve(entries);
  for (std::size_t i = 0; history.size() < entries; ++i) {
    const std::string id = "toolu_" + std::to_string(i);
    if (i % 10 == 0) history.push_back(user("Please continue with step " + std::to_string(i)));
    history.push_back(assistant_calling(id));
    if (i % 7 == 0) history.push_back(reminder());
    if (i % 20 != 0) history.push_back(result_for(id));
  }
  history.resize(entries);
  return history;
}

void BM_FilterHistoryForProvider10k(benchmark::State& state) {
  const std::vector<Message> history = long_history(10000);
  const base::Timestamp now{1'700'000'000, 0};
  for (auto _ : state) {
    auto filtered = daemon::agent_loop::provider_history::filter_history_for_provider(history, now);
    benchmark::DoNotOptimize(filtered);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * history.size()));
}
BENCHMARK(BM_FilterHistoryForProvider10k)->Unit(benchmark::kMillisecond);

void BM_CachedEstimatePerAppendedMessage(benchmark::State& state) {
  daemon::turn_runner::TurnRunner runner;
  runner.emitter.conversation->set(long_history(2000));
  (void)daemon::agent_loop::provider_history::cached_estimate_history_tokens(runner);
  const Message next = result_for("toolu_next");
  for (auto _ : state) {
    runner.emitter.conversation->with([&](daemon::history::HistoryLog& c) { c.push_back(next); });
    benchmark::DoNotOptimize(daemon::agent_loop::provider_history::cached_estimate_history_tokens(runner));
  }
}
BENCHMARK(BM_CachedEstimatePerAppendedMessage)->Unit(benchmark::kMicrosecond);

void BM_ShapeRequest40Tools(benchmark::State& state) {
  daemon::agent_loop::request::ShapeRequestInput input;
  input.request.messages = long_history(40);
  input.request.model.name = "m1";
  input.request.model.context_window = 200000;
  input.facet.name = "execute";
  for (int i = 0; i < 40; ++i) {
    const std::string name = "tool_" + std::to_string(i);
    boost::json::object schema{{"type", "object"},
                               {"properties", boost::json::object{{"path", boost::json::object{{"type", "string"}}},
                                                                  {"limit", boost::json::object{{"type", "integer"}}}}}};
    input.definitions.emplace(name, core::ToolDefinition{name, "Does thing number " + std::to_string(i) + ".",
                                                         std::move(schema), std::nullopt, {}});
    input.facet.effective_tools.push_back(name);
  }
  input.template_inputs.facet_name = "execute";
  input.template_inputs.project_path = "/nonexistent/project";
  input.template_inputs.facet_prompt_template =
      "You are working in {{ project_path }} as {{ facet_name }}.\n"
      "{% for tool in available_tools %}- {{ tool }}\n{% endfor %}";
  const base::Timestamp now{1'700'000'000, 0};
  for (auto _ : state) {
    auto shaped = daemon::agent_loop::request::shape_request(input, now);
    if (!shaped) state.SkipWithError(shaped.error().message.c_str());
    benchmark::DoNotOptimize(shaped);
  }
}
BENCHMARK(BM_ShapeRequest40Tools)->Unit(benchmark::kMillisecond);

}  // namespace
