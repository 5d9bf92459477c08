// The wrapper and its content cache at a 100-column card: 10,000 rendered lines (prose, list
// items, links with their marks) wrapped cold; a 1 MiB line of words and a 1 MiB word; a line of
// 100,000 text-default emoji with presentation selectors (how many re-wraps it takes); and the
// content cache's hit and its insert into a full cache.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tui_kit/unicode/width.hpp"
#include "tui_text/wrap/cached_body.hpp"
#include "tui_text/wrap/content_cache.hpp"
#include "tui_text/wrap/wrap.hpp"

namespace {

namespace tt = ow::tui_text;
namespace tui = ow::tui;

const tui::Style kText{.fg = tui::NamedColor::White};
const tui::Style kLink{.fg = tui::NamedColor::Cyan, .add_modifier = tui::Modifier::kUnderlined};
const tui::Style kBold{.add_modifier = tui::Modifier::kBold};

const char* const kWords[] = {"the",  "wrapper", "keeps",  "every", "character's", "style", "across", "breaks,",
                              "and",  "list",    "items",  "hang",  "under",       "their", "text",   "well-known",
                              "rows", "fit",     "widths", "中文",  "👍🏽",          "of",    "a",      "terminal"};

std::string words(std::size_t count, std::size_t seed) {
  std::string out;
  for (std::size_t k = 0; k < count; ++k) {
    if (k > 0) out += ' ';
    out += kWords[(seed * 7 + k * 13) % std::size(kWords)];
  }
  return out;
}

tt::MarkdownOutput rendered_lines(std::size_t count) {
  tt::MarkdownOutput out;
  for (std::size_t i = 0; i < count; ++i) {
    tui::Line line;
    std::vector<tt::LinkMark> marks;
    switch (i % 5) {
      case 0:  // a paragraph line of some 300 columns with a bold phrase
        line.spans = {{words(20, i), kText}, {" " + words(4, i + 1) + " ", kBold}, {words(20, i + 2), kText}};
        break;
      case 1:  // a list item that wraps
        line.spans = {{"- ", kText}, {words(30, i), kText}};
        break;
      case 2: {  // prose with a link
        const std::string before = words(8, i) + " ";
        const std::string link = "the docs at example.com";
        line.spans = {{before, kText}, {link, kLink}, {" " + words(12, i + 3), kText}};
        const std::size_t start = tui::Span{before, {}}.char_count();
        marks.push_back({start, start + link.size(), out.links.size()});
        out.links.push_back({link, "https://example.com/docs"});
        break;
      }
      case 3:  // a short line: the fast path
        line.spans = {{words(6, i), kText}};
        break;
      default:  // a numbered item
        line.spans = {{"12. ", kText}, {words(25, i), kText}};
        break;
    }
    out.text.lines.push_back(std::move(line));
    out.marks.push_back(std::move(marks));
  }
  return out;
}

void BM_WrapRenderedLinesCold(benchmark::State& state) {
  const tt::MarkdownOutput output = rendered_lines(10000);
  std::size_t rows = 0;
  for (auto _ : state) {
    const std::vector<tt::WrappedRow> wrapped = tt::wrap_text_with_marks(output.text, output.marks, 100);
    rows = wrapped.size();
    benchmark::DoNotOptimize(wrapped.data());
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_WrapRenderedLinesCold)->Unit(benchmark::kMillisecond);

void wrap_one_line(benchmark::State& state, const std::string& text) {
  tui::Text t;
  t.lines.push_back(tui::Line{{{text, kText}}});
  std::size_t rows = 0;
  for (auto _ : state) {
    const std::vector<tt::WrappedRow> wrapped = tt::wrap_text(t, 100);
    rows = wrapped.size();
    benchmark::DoNotOptimize(wrapped.data());
  }
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_WrapMebibyteLine(benchmark::State& state) {
  std::string text;
  for (std::size_t seed = 0; text.size() < (1u << 20); ++seed) text += words(50, seed) + " ";
  text.resize(1u << 20);
  wrap_one_line(state, text);
}
BENCHMARK(BM_WrapMebibyteLine)->Unit(benchmark::kMillisecond);

void BM_WrapMebibyteWord(benchmark::State& state) { wrap_one_line(state, std::string(1u << 20, 'x')); }
BENCHMARK(BM_WrapMebibyteWord)->Unit(benchmark::kMillisecond);

void BM_WrapEmojiPresentationLine(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "\u263a\ufe0f";
  wrap_one_line(state, text);
  // The re-wraps the correction took, replayed with the same steps.
  std::vector<std::string> rows = tt::wrap_plain(text, "", 100);
  std::size_t rounds = 0;
  for (std::uint16_t current = 100; current >= 2;) {
    std::size_t overflow = 0;
    for (const std::string& row : rows) {
      const std::size_t drawn = tui::str_width(row);
      if (drawn > 100) overflow = std::max(overflow, drawn - 100);
    }
    if (overflow == 0) break;
    current = static_cast<std::uint16_t>(overflow >= current ? 1 : current - overflow);
    rows = tt::wrap_plain(text, "", current);
    ++rounds;
  }
  state.counters["rounds"] = static_cast<double>(rounds);
}
BENCHMARK(BM_WrapEmojiPresentationLine)->Unit(benchmark::kMillisecond);

using Cache = tt::ContentWrapCache<std::uint64_t>;

std::shared_ptr<const tt::CachedBody> body_of(std::size_t rows) {
  tt::CachedBody b;
  b.rows.resize(rows);
  return std::make_shared<const tt::CachedBody>(std::move(b));
}

void BM_ContentCacheHit(benchmark::State& state) {
  Cache cache;
  const auto body = body_of(20);
  for (std::uint64_t k = 0; k < 20000; ++k) cache.insert(k, body);
  std::uint64_t key = 0;
  for (auto _ : state) {
    auto hit = cache.get(key);
    benchmark::DoNotOptimize(hit);
    key = (key + 7919) % 20000;
  }
}
BENCHMARK(BM_ContentCacheHit);

void BM_ContentCacheInsertEvicting(benchmark::State& state) {
  Cache cache;
  const auto body = body_of(20);
  std::uint64_t key = 0;
  for (; key < 20000; ++key) cache.insert(key, body);
  for (auto _ : state) cache.insert(key++, body);
  state.counters["entries"] = static_cast<double>(cache.size());
}
BENCHMARK(BM_ContentCacheInsertEvicting);

}  // namespace
