// Record layer throughput: reading JSON lines into declared records and writing them back,
// side by side with boost::json::parse / serialize over the same bytes (about 10 MB).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/define.hpp"

namespace bench_records {

enum class Kind { user, assistant, tool_result, state_update };
OW_RL_DECLARE(Kind);

struct Cache {
  std::uint32_t read = 0;
  std::uint32_t write = 0;
  friend bool operator==(const Cache&, const Cache&) = default;
};
OW_RL_DECLARE(Cache);

struct Usage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::optional<Cache> cache;
  friend bool operator==(const Usage&, const Usage&) = default;
};
OW_RL_DECLARE(Usage);

struct Item {
  std::string path;
  std::uint32_t line = 0;
  bool ok = false;
  std::optional<std::string> note;
  friend bool operator==(const Item&, const Item&) = default;
};
OW_RL_DECLARE(Item);

struct LogEntry {
  std::uint64_t id = 0;
  Kind kind = Kind::user;
  std::string session_id;
  ow::rl::Timestamp emitted_at;
  std::string text;
  Usage usage;
  double ratio = 0;
  std::vector<std::string> tags;
  std::vector<Item> items;
  bool harness_generated = false;
  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};
OW_RL_DECLARE(LogEntry);

OW_RL_DEFINE(Kind, string_enum<Kind>("Kind", value(Kind::user, "user"), value(Kind::assistant, "assistant"),
                                     value(Kind::tool_result, "tool_result"), value(Kind::state_update, "state_update")))
OW_RL_DEFINE(Cache, record<Cache>("Cache", field<&Cache::read>("read"), field<&Cache::write>("write")))
OW_RL_DEFINE(Usage, record<Usage>("Usage", field<&Usage::input_tokens>("input_tokens"),
                                  field<&Usage::output_tokens>("output_tokens"), field<&Usage::cache>("cache")))
OW_RL_DEFINE(Item, record<Item>("Item", field<&Item::path>("path"), field<&Item::line>("line"),
                                field<&Item::ok>("ok"), field<&Item::note>("note", null_when_absent)))
OW_RL_DEFINE(LogEntry,
  record<LogEntry>("LogEntry",
    field<&LogEntry::id>("id"),
    field<&LogEntry::kind>("kind"),
    field<&LogEntry::session_id>("session_id"),
    field<&LogEntry::emitted_at>("emitted_at", default_on_read),
    field<&LogEntry::text>("text"),
    field<&LogEntry::usage>("usage"),
    field<&LogEntry::ratio>("ratio"),
    field<&LogEntry::tags>("tags", skip_if_empty),
    field<&LogEntry::items>("items"),
    field<&LogEntry::harness_generated>("harness_generated", skip_if_false)))

}  // namespace bench_records

namespace {

using bench_records::LogEntry;

struct Corpus {
  std::string text;   // all lines, '\n'-separated
  std::vector<std::string_view> lines;
  std::vector<LogEntry> records;
  std::vector<boost::json::value> values;
};

const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus c;
    std::uint64_t seed = 0x2545F4914F6CDD1Du;
    auto next = [&seed] {
      seed ^= seed << 13;
      seed ^= seed >> 7;
      seed ^= seed << 17;
      return seed;
    };
    const char* words[] = {"read", "the", "file", "src/main.cpp", "and", "fix", "bug", "élan", "naïve", "🚀",
                           "tab\there", "quote \"x\"", "line\nbreak", "C:\\path", "\x01"};
    std::vector<std::size_t> starts;
    while (c.text.size() < 10 * 1024 * 1024) {
      LogEntry e;
      e.id = next() % 1000000000;
      e.kind = static_cast<bench_records::Kind>(next() % 4);
      e.session_id = "ses_" + std::to_string(next() % 100000000);
      e.emitted_at = ow::rl::Timestamp{1735787045 + static_cast<std::int64_t>(next() % 100000),
                                       static_cast<std::uint32_t>(next() % 1000) * 1000000};
      const int nwords = 5 + static_cast<int>(next() % 40);
      for (int i = 0; i < nwords; ++i) {
        if (i) e.text += ' ';
        e.text += words[next() % std::size(words)];
      }
      e.usage.input_tokens = static_cast<std::uint32_t>(next() % 200000);
      e.usage.output_tokens = static_cast<std::uint32_t>(next() % 8000);
      if (next() % 2) e.usage.cache = bench_records::Cache{static_cast<std::uint32_t>(next() % 50000), 0};
      e.ratio = static_cast<double>(next() % 1000000) / 1e6;
      for (int i = static_cast<int>(next() % 5); i > 0; --i) e.tags.emplace_back(words[next() % 7]);
      for (int i = static_cast<int>(next() % 4); i > 0; --i)
        e.items.push_back({"src/f" + std::to_string(next() % 100) + ".cpp", static_cast<std::uint32_t>(next() % 5000),
                           next() % 2 == 0, std::nullopt});
      e.harness_generated = next() % 8 == 0;
      starts.push_back(c.text.size());
      c.text += ow::rl::to_json(e);
      c.text += '\n';
    }
    starts.push_back(c.text.size());
    for (std::size_t i = 0; i + 1 < starts.size(); ++i)
      c.lines.emplace_back(c.text.data() + starts[i], starts[i + 1] - starts[i] - 1);
    for (auto line : c.lines) {
      c.records.push_back(ow::rl::from_json<LogEntry>(line));
      c.values.push_back(boost::json::parse(line));
    }
    return c;
  }();
  return c;
}

void BM_RecordRead(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    for (std::string_view line : c.lines) {
      auto r = ow::rl::try_from_json<LogEntry>(line);
      if (!r) state.SkipWithError(r.error().display().c_str());
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.text.size()));
}
BENCHMARK(BM_RecordRead)->Unit(benchmark::kMillisecond);

void BM_BoostParse(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    for (std::string_view line : c.lines) {
      auto v = boost::json::parse(line);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.text.size()));
}
BENCHMARK(BM_BoostParse)->Unit(benchmark::kMillisecond);

void BM_RecordWrite(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    for (const LogEntry& e : c.records) {
      std::string s = ow::rl::to_json(e);
      benchmark::DoNotOptimize(s);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.text.size()));
}
BENCHMARK(BM_RecordWrite)->Unit(benchmark::kMillisecond);

void BM_BoostSerialize(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    for (const auto& v : c.values) {
      std::string s = boost::json::serialize(v);
      benchmark::DoNotOptimize(s);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.text.size()));
}
BENCHMARK(BM_BoostSerialize)->Unit(benchmark::kMillisecond);

}  // namespace
