// JSON text throughput: our strict parser and serde_json-style writer against Boost.JSON,
// over about 10 MB of JSON lines shaped like session log records.
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "base/record/json_tree.hpp"
#include "base/record/json_writer.hpp"

namespace {

struct Corpus {
  std::string text;                    // all lines, '\n'-separated
  std::vector<std::string_view> lines;
};

const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus c;
    std::uint64_t seed = 0x9E3779B97F4A7C15u;
    auto next = [&seed] {
      seed ^= seed << 13;
      seed ^= seed >> 7;
      seed ^= seed << 17;
      return seed;
    };
    const char* words[] = {"read", "the", "file", "src/main.cpp", "and", "fix", "bug", "élan", "naïve", "🚀",
                           "tab\\there", "quote \\\"x\\\"", "line\\nbreak", "C:\\\\path", "\\u00e9t\\u00e9"};
    const char* kinds[] = {"user", "assistant", "tool_result", "state_update"};
    std::vector<std::size_t> starts;
    while (c.text.size() < 10 * 1024 * 1024) {
      starts.push_back(c.text.size());
      std::uint64_t r = next();
      std::string& t = c.text;
      t += "{\"id\":" + std::to_string(r % 1000000000);
      t += ",\"kind\":\"" + std::string(kinds[r % 4]) + "\"";
      t += ",\"session_id\":\"ses_" + std::to_string(next() % 100000000) + "\"";
      t += ",\"emitted_at\":\"2025-01-02T03:04:05.120Z\",\"text\":\"";
      int nwords = 5 + static_cast<int>(next() % 40);
      for (int i = 0; i < nwords; ++i) {
        if (i) t += ' ';
        t += words[next() % std::size(words)];
      }
      t += "\",\"usage\":{\"input_tokens\":" + std::to_string(next() % 200000) +
           ",\"output_tokens\":" + std::to_string(next() % 8000) + ",\"cache\":{\"read\":" +
           std::to_string(next() % 50000) + ",\"write\":0}}";
      t += ",\"ratio\":0." + std::to_string(next() % 1000000) + ",\"delta\":-" + std::to_string(next() % 1000) +
           ".5e-3";
      t += ",\"tags\":[";
      int ntags = static_cast<int>(next() % 5);
      for (int i = 0; i < ntags; ++i) t += (i ? ",\"" : "\"") + std::string(words[next() % 7]) + "\"";
      t += "],\"items\":[";
      int nitems = static_cast<int>(next() % 4);
      for (int i = 0; i < nitems; ++i) {
        if (i) t += ',';
        t += "{\"path\":\"src/f" + std::to_string(next() % 100) + ".cpp\",\"line\":" +
             std::to_string(next() % 5000) + ",\"ok\":" + (next() % 2 ? "true" : "false") + ",\"note\":null}";
      }
      t += "]}\n";
    }
    starts.push_back(c.text.size());
    for (std::size_t i = 0; i + 1 < starts.size(); ++i)
      c.lines.emplace_back(c.text.data() + starts[i], starts[i + 1] - starts[i] - 1);
    return c;
  }();
  return c;
}

void BM_ParseJsonText(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    for (std::string_view line : c.lines) {
      auto tree = ow::rl::parse_json_text(line);
      if (!tree) state.SkipWithError(tree.error().display().c_str());
      benchmark::DoNotOptimize(tree);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.text.size()));
}
BENCHMARK(BM_ParseJsonText)->Unit(benchmark::kMillisecond);

void BM_BoostJsonParse(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    for (std::string_view line : c.lines) {
      boost::json::value v = boost::json::parse(boost::json::string_view(line.data(), line.size()));
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.text.size()));
}
BENCHMARK(BM_BoostJsonParse)->Unit(benchmark::kMillisecond);

void BM_JsonWriterFromTree(benchmark::State& state) {
  const Corpus& c = corpus();
  std::vector<ow::rl::JsonTree> trees;
  for (std::string_view line : c.lines) trees.push_back(*ow::rl::parse_json_text(line));
  std::string out;
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const auto& t : trees) {
      out.clear();
      ow::rl::JsonWriter w(out);
      ow::rl::serialize_node(t.root(), w);
      bytes += out.size() + 1;
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_JsonWriterFromTree)->Unit(benchmark::kMillisecond);

std::vector<boost::json::value> corpus_doms() {
  std::vector<boost::json::value> doms;
  for (std::string_view line : corpus().lines) doms.push_back(ow::rl::dom_from_node(ow::rl::parse_json_text(line)->root()));
  return doms;
}

void BM_JsonWriterFromDom(benchmark::State& state) {
  const auto doms = corpus_doms();
  std::string out;
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const auto& v : doms) {
      out.clear();
      ow::rl::JsonWriter w(out);
      ow::rl::serialize_dom(v, w);
      bytes += out.size() + 1;
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_JsonWriterFromDom)->Unit(benchmark::kMillisecond);

void BM_BoostJsonSerialize(benchmark::State& state) {
  const auto doms = corpus_doms();
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const auto& v : doms) {
      std::string out = boost::json::serialize(v);
      bytes += out.size() + 1;
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_BoostJsonSerialize)->Unit(benchmark::kMillisecond);

}  // namespace
