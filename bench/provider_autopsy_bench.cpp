// The provider failure autopsy on a turn's path, for a provider-bound history of 2,000 messages
// (user prompts, assistant answers with a tool call, tool results of 2 KiB each):
//   Metadata          the request's shape, built before each attempt while autopsies are on;
//   ArtifactAndWrite  after a failure: the artifact built from it and written (pretty JSON,
//                     atomically, the directory pruned), which the failed attempt waits for;
//   Total             both, what one failed attempt costs.
// Run: build/bench/ow_provider_autopsy_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "daemon/autopsy/provider_autopsy.hpp"

namespace {

using namespace ow;
namespace ap = daemon::autopsy;
using core::ContentBlock;
using core::Message;

std::vector<Message> history() {
  std::vector<Message> out;
  out.reserve(2000);
  for (int i = 0; out.size() < 2000; ++i) {
    const std::string id = "call_" + std::to_string(i);
    out.push_back(Message{Message::User{"Please look at file " + std::to_string(i) + " and fix it.", core::PromptId(), {}, {}}});
    std::vector<ContentBlock> blocks;
    blocks.push_back(ContentBlock{ContentBlock::Text{std::string(400, 'a'), std::nullopt}});
    blocks.push_back(ContentBlock{ContentBlock::ToolUse{id, "file_read", rl::Json("src/file.cpp"), std::nullopt}});
    out.push_back(Message{Message::Assistant{std::move(blocks), core::PromptId(), {}, std::nullopt, false}});
    core::ToolResult result;
    result.tool_use_id = id;
    result.content = core::ToolResultContent::text(std::string(2048, 'r'));
    out.push_back(Message{Message::ToolResult{{std::move(result)}, core::PromptId(), {}}});
  }
  out.resize(2000);
  return out;
}

struct Setup {
  std::vector<Message> messages = history();
  std::string system_prompt = std::string(30000, 's');
  std::filesystem::path root;
  core::SessionId session = core::SessionId::random();
  Setup() {
    char dir[] = "/tmp/ow-autopsy-bench-XXXXXX";
    root = ::mkdtemp(dir);
  }
  ~Setup() { std::filesystem::remove_all(root); }
  ap::RequestMetadata metadata() const {
    return ap::build_request_metadata(messages, system_prompt, std::nullopt, std::nullopt, std::nullopt);
  }
  void artifact_and_write(ap::RequestMetadata metadata) const {
    ap::ProviderAutopsyInput input;
    input.request_metadata = std::move(metadata);
    input.error = core::ProviderError{core::ProviderError::Other{"http_500", "upstream exploded"}};
    input.session_id = session;
    input.model = {"m", "openai", "m-1"};
    auto written = ap::write_autopsy(root, session, ap::build_artifact(std::move(input)));
    if (!written) throw std::runtime_error(written.error().display());
    benchmark::DoNotOptimize(written);
  }
};

void Metadata(benchmark::State& state) {
  Setup s;
  for (auto _ : state) benchmark::DoNotOptimize(s.metadata());
}

void ArtifactAndWrite(benchmark::State& state) {
  Setup s;
  const ap::RequestMetadata metadata = s.metadata();
  for (auto _ : state) s.artifact_and_write(metadata);
}

void Total(benchmark::State& state) {
  Setup s;
  for (auto _ : state) s.artifact_and_write(s.metadata());
}

BENCHMARK(Metadata)->Unit(benchmark::kMillisecond);
BENCHMARK(ArtifactAndWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(Total)->Unit(benchmark::kMillisecond);

}  // namespace
