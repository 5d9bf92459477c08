// The preflight trim of a native compaction request: a history ending in 500 text tool results
// of 8 KiB each, trimmed until the request fits a target that needs every one of them cut, so
// the whole request is measured again after each. Prints the best and median milliseconds.
//
//   scripts/build --target ow_native_trim_bench && build/bench/ow_native_trim_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "compaction_core/policy.hpp"

namespace {

using namespace ow;
using M = core::Message;

std::vector<M> history(std::size_t results) {
  std::vector<M> out;
  M::User prompt;
  prompt.content = "read every file";
  out.emplace_back(std::move(prompt));
  for (std::size_t i = 0; i < results; ++i) {
    std::string text;
    while (text.size() < 8192) text += "line " + std::to_string(i) + " of a file the tool read back, ordinary words\n";
    M::ToolResult r;
    r.results.push_back(core::ToolResult{"call_" + std::to_string(i), core::ToolResultContent{std::move(text)}, {}, {}, {}});
    out.emplace_back(std::move(r));
  }
  return out;
}

}  // namespace

int main() {
  constexpr auto kVariant = config::ModelVariant::openai;
  const std::vector<M> entries = history(500);
  const std::uint64_t estimate = *compaction_core::estimate_native_request_tokens("system prompt", entries, kVariant);
  std::vector<double> ms;
  std::uint64_t trimmed = 0;
  for (int run = 0; run < 5; ++run) {
    const auto start = std::chrono::steady_clock::now();
    compaction_core::NativeTrim out =
        compaction_core::trim_native_tool_results_to_target("system prompt", entries, kVariant, estimate, 0);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    trimmed = out.trimmed;
  }
  std::sort(ms.begin(), ms.end());
  std::printf("native trim of %llu trailing results (estimate %llu tokens): best %.1f ms, median %.1f ms\n",
              static_cast<unsigned long long>(trimmed), static_cast<unsigned long long>(estimate), ms.front(), ms[ms.size() / 2]);
  return 0;
}
