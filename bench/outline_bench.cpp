// File outlines: a 10 000-line C++ file, a 10 MB generated C++ file (about 100 000
// definitions) and a small file, each with the query compiled afresh and with the cached one.
// peak_rss_mib is the process's peak: run one size per process to read it.
#include "file_outline/outline.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <string>

namespace {

using ow::file_outline::QueryCompilation;

// Namespaces of classes with inline and out-of-line methods, free functions and enums.
std::string generated_cpp(std::size_t min_bytes) {
  std::string out;
  for (std::size_t block = 0; out.size() < min_bytes; ++block) {
    fmt::format_to(std::back_inserter(out),
                   "namespace ns{0} {{\n"
                   "// Block {0}: a class, its methods and a helper.\n"
                   "class Widget{0} {{\n"
                   " public:\n"
                   "  explicit Widget{0}(int size) : size_(size) {{}}\n"
                   "  int size() const {{ return size_; }}\n"
                   "  void resize(int size);\n"
                   "\n"
                   " private:\n"
                   "  int size_ = 0;\n"
                   "}};\n"
                   "\n"
                   "void Widget{0}::resize(int size) {{\n"
                   "  if (size < 0) size = 0;\n"
                   "  size_ = size;\n"
                   "}}\n"
                   "\n"
                   "enum class Mode{0} {{ off, on }};\n"
                   "\n"
                   "int helper{0}(const Widget{0}& w) {{\n"
                   "  return w.size() * 2;\n"
                   "}}\n"
                   "}}  // namespace ns{0}\n"
                   "\n",
                   block);
  }
  return out;
}

std::string lines_of_cpp(std::size_t lines) {
  auto text = generated_cpp(lines * 30);
  std::size_t at = 0;
  for (std::size_t i = 0; i < lines && at != std::string::npos; ++i) at = text.find('\n', at + 1);
  text.resize(at + 1);
  return text;
}

void run(benchmark::State& state, const std::string& source, QueryCompilation compilation) {
  std::size_t entries = 0;
  for (auto _ : state) {
    auto result = ow::file_outline::outline("bench.cpp", source, compilation);
    entries = result ? result->size() : 0;
    benchmark::DoNotOptimize(result);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}

void BM_OutlineCpp10kLines(benchmark::State& state) {
  static const auto source = lines_of_cpp(10'000);
  run(state, source, static_cast<QueryCompilation>(state.range(0)));
}
BENCHMARK(BM_OutlineCpp10kLines)->ArgName("fresh")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_OutlineCpp10MB(benchmark::State& state) {
  static const auto source = generated_cpp(10 << 20);
  run(state, source, static_cast<QueryCompilation>(state.range(0)));
}
BENCHMARK(BM_OutlineCpp10MB)->ArgName("fresh")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// A file of a few definitions, where compiling the query weighs most.
void BM_OutlineCpp50Lines(benchmark::State& state) {
  static const auto source = lines_of_cpp(50);
  run(state, source, static_cast<QueryCompilation>(state.range(0)));
}
BENCHMARK(BM_OutlineCpp50Lines)->ArgName("fresh")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
