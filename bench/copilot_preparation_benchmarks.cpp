// Preparing a Copilot turn from a long retained history: the request checks, the translation of
// 10,000 messages (user prompts, assistant replies with tool calls, tool results) into import
// events, the tool specifications and the context-window estimate over the whole request. The
// whole history is translated on every turn that seeds a session; the goal is under 50 ms.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include "providers/copilot/preparation.hpp"

namespace {

namespace core = ow::core;
using M = core::Message;

std::vector<M> long_history(std::size_t count) {
  std::vector<M> history;
  history.reserve(count);
  const std::string prose(160, 'x');
  for (std::size_t i = 0; history.size() < count; ++i) {
    const std::string id = "call-" + std::to_string(i);
    history.push_back(M{M::User{"please look at file " + std::to_string(i) + " " + prose, {}, {}, {}}});
    M::Assistant reply;
    reply.blocks.push_back(core::ContentBlock{core::ContentBlock::Text{"reading it now " + prose, std::nullopt}});
    reply.blocks.push_back(core::ContentBlock{
        core::ContentBlock::ToolUse{id, "read", boost::json::parse(R"({"path":"src/file.cpp","limit":200})"), std::nullopt}});
    history.push_back(M{std::move(reply)});
    core::ToolResult result;
    result.tool_use_id = id;
    result.content = core::ToolResultContent::text("line one\nline two\n" + prose);
    history.push_back(M{M::ToolResult{{std::move(result)}, {}, {}}});
    M::Assistant summary;
    summary.blocks.push_back(core::ContentBlock{core::ContentBlock::Text{"the file holds two lines " + prose, std::nullopt}});
    history.push_back(M{std::move(summary)});
  }
  history.resize(count - 1);
  history.push_back(M{M::User{"and now the next step", {}, {}, {}}});
  return history;
}

void BM_CopilotPrepareTurn10000Messages(benchmark::State& state) {
  ow::config::ModelConfig model;
  model.name = "copilot/gpt-5";
  model.provider_name = "gpt-5";
  model.context_window = 4'000'000;
  auto request = ow::providers::TurnRequest::make(long_history(10'000), model, std::nullopt);
  request.selection_route = core::CopilotModelBindingV1{*core::CopilotUpstreamModelIdV1::make("gpt-5")}.with_account(
      *core::CopilotAccountLoginV1::make("octo"));
  request.instructions = "You are a careful coding agent.";
  core::ToolExposurePlan plan;
  for (int i = 0; i < 30; ++i)
    plan.full_schema.push_back(core::ToolDefinition{"tool_" + std::to_string(i), "does thing " + std::to_string(i),
                                                    boost::json::parse(R"({"type":"object","properties":{"path":{"type":"string"}}})"),
                                                    std::nullopt, {}});
  request.tools = plan;
  for (auto _ : state) {
    auto prepared = ow::providers::copilot::prepare_turn(request);
    if (!prepared) {
      state.SkipWithError(prepared.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(prepared->import_events.size());
  }
}
BENCHMARK(BM_CopilotPrepareTurn10000Messages)->Unit(benchmark::kMillisecond);

}  // namespace
