// The prompt's two per-keystroke parses against the 16 ms keystroke-to-screen budget, on a
// first line of 100,000 characters: `parse_active_typeahead` with the cursor at the line's end
// (the walk covers the whole line) and `parse_slash_submit` on the whole text. Rows report p50
// and p99 per call as counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "cli/tui/prompt_typeahead/parse/parse.hpp"

namespace {

using namespace ow::cli::tui::prompt_typeahead::parse;

constexpr std::size_t kChars = 100'000;

// `head` followed by characters up to kChars in all: words of `word` separated by blanks, or
// one unbroken word when `word` is empty.
std::string line_of(std::string_view head, std::string_view word) {
  std::string out(head);
  std::size_t chars = head.size();
  while (chars < kChars) {
    if (word.empty()) {
      out += 'x';
      ++chars;
    } else {
      out += word;
      out += ' ';
      chars += 6;  // the words below are five characters long
    }
  }
  return out;
}

template <class F>
void timed(benchmark::State& bench, F&& call) {
  std::vector<double> us;
  for (auto _ : bench) {
    const auto start = std::chrono::steady_clock::now();
    call();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  if (us.empty()) return;
  bench.counters["p50_us"] = us[us.size() / 2];
  bench.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void typeahead(benchmark::State& bench, std::string line, std::size_t columns) {
  const std::vector<std::string> lines{std::move(line)};
  timed(bench, [&] { benchmark::DoNotOptimize(parse_active_typeahead(lines, 1, 0, columns)); });
}

void submit(benchmark::State& bench, std::string text) {
  timed(bench, [&] { benchmark::DoNotOptimize(parse_slash_submit(text)); });
}

void BM_typeahead_prose(benchmark::State& s) { typeahead(s, line_of("", "words"), kChars); }
void BM_typeahead_slash_argument(benchmark::State& s) { typeahead(s, line_of("/model ", ""), kChars); }
void BM_typeahead_open_quoted_reference(benchmark::State& s) { typeahead(s, line_of("see @\"", "words"), kChars); }
void BM_typeahead_multibyte(benchmark::State& s) {
  std::string line = "/model ";
  for (std::size_t i = 7; i < kChars; ++i) line += "\u00e9";
  typeahead(s, std::move(line), kChars);
}
void BM_submit_single_argument(benchmark::State& s) { submit(s, line_of("/model ", "")); }
void BM_submit_title(benchmark::State& s) { submit(s, line_of("/title ", "words")); }
void BM_submit_model_option_words(benchmark::State& s) { submit(s, line_of("/model-option ", "words")); }
void BM_submit_unknown_command(benchmark::State& s) { submit(s, line_of("/frobnicate ", "words")); }

BENCHMARK(BM_typeahead_prose);
BENCHMARK(BM_typeahead_slash_argument);
BENCHMARK(BM_typeahead_open_quoted_reference);
BENCHMARK(BM_typeahead_multibyte);
BENCHMARK(BM_submit_single_argument);
BENCHMARK(BM_submit_title);
BENCHMARK(BM_submit_model_option_words);
BENCHMARK(BM_submit_unknown_command);

}  // namespace
