// The terminal input decoder: typed text (words, accented and CJK letters, now and then an
// arrow key or a Ctrl chord) and a 1 MiB bracketed paste, both fed in 4 KiB reads as the event
// reader does; the rate is in decoded bytes.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "tui_kit/input_decoder.hpp"

namespace {

using ow::tui::InputDecoder;

constexpr std::size_t kMebibyte = 1 << 20;
constexpr std::size_t kRead = 4096;

std::string typed_text() {
  std::string text;
  for (int i = 0; text.size() < kMebibyte; ++i) {
    text += "the quick brown fox jumps over the lazy dog é 中文 ";
    if (i % 8 == 0) text += "\x1b[A\x1b[1;5C\x01";
    if (i % 16 == 0) text += "\x1b[121;6u\r";
  }
  return text;
}

void decode_in_reads(benchmark::State& state, const std::string& bytes) {
  for (auto _ : state) {
    InputDecoder decoder;
    std::size_t events = 0;
    for (std::size_t at = 0; at < bytes.size(); at += kRead) {
      decoder.feed(std::string_view(bytes).substr(at, kRead), at + kRead < bytes.size());
      while (auto e = decoder.next()) {
        benchmark::DoNotOptimize(e);
        ++events;
      }
    }
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
}

void BM_DecodeTypedText(benchmark::State& state) { decode_in_reads(state, typed_text()); }
BENCHMARK(BM_DecodeTypedText);

void BM_DecodeMebibytePaste(benchmark::State& state) {
  std::string text;
  while (text.size() < kMebibyte) text += "pasted line with some text, é and 中文\n";
  decode_in_reads(state, "\x1b[200~" + text + "\x1b[201~");
}
BENCHMARK(BM_DecodeMebibytePaste);

}  // namespace
