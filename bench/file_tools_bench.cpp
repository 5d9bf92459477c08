// The file tools on real files: file_read of a 32 KiB file, map mode on a 9 MB source file
// (outlined) and on a 30 MB file (refused before it is read), a one-line and an every-line
// search-and-replace edit, and anchor diagnostics over 100 000 lines.
// peak_rss_mib is the process's peak: run one benchmark per process to read it.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/test_temp_dir.hpp"
#include "daemon/allowed_paths/session_file_access.hpp"
#include "daemon/tools/edit_anchor_diagnostics.hpp"
#include "daemon/tools/file_edit.hpp"
#include "daemon/tools/file_read.hpp"

namespace {

namespace fs = std::filesystem;
namespace tools = ow::daemon::tools;
namespace allowed = ow::daemon::allowed_paths;

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::shared_ptr<ow::core::FileAccess> access_for(const fs::path& root) {
  return std::make_shared<allowed::SessionFileAccess>(root, root, allowed::NoCallGrants{},
                                                      allowed::make_shared_allowed_paths(root),
                                                      std::make_shared<allowed::CwdExternalCache>());
}

// Written block by block, so that the benchmark's own peak memory stays small.
void write_generated_cpp(const fs::path& path, std::size_t min_bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  std::size_t written = 0;
  std::string out;
  for (std::size_t block = 0; written < min_bytes; ++block) {
    out.clear();
    fmt::format_to(std::back_inserter(out),
                   "namespace ns{0} {{\nclass Widget{0} {{\n public:\n  int size() const {{ return size_; }}\n"
                   "  void resize(int size);\n\n private:\n  int size_ = 0;\n}};\n\n"
                   "void Widget{0}::resize(int size) {{\n  size_ = size < 0 ? 0 : size;\n}}\n}}  // namespace ns{0}\n\n",
                   block);
    file << out;
    written += out.size();
  }
}

std::string numbered_lines(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) fmt::format_to(std::back_inserter(out), "line {} of the file\n", i);
  return out;
}

void read_once(benchmark::State& state, const fs::path& root, tools::FileReadInput input) {
  const tools::FileReadRequest request{std::move(input), root, "", access_for(root), nullptr, {}, {}};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = tools::read_file_blocking(request);
    if (out.is_error) state.SkipWithError("read failed");
    bytes = std::get<0>(out.content.value).size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  state.counters["peak_rss_mib"] = peak_rss_mib();
}

void BM_FileRead32KiB(benchmark::State& state) {
  ow::base::TempDir dir;
  std::string text;
  while (text.size() + 32 <= 32768) text += "a line of thirty-one characters\n";
  text.resize(32768, 'x');
  write_file(dir / "small.txt", text);
  read_once(state, dir.path(), {"small.txt", {}, {}, {}, {}});
}
BENCHMARK(BM_FileRead32KiB)->Unit(benchmark::kMicrosecond);

void BM_FileReadMap9MB(benchmark::State& state) {
  ow::base::TempDir dir;
  write_generated_cpp(dir / "big.cpp", 9000000);
  read_once(state, dir.path(), {"big.cpp", {}, {}, {}, std::string("map")});
}
BENCHMARK(BM_FileReadMap9MB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FileReadMap30MBRefused(benchmark::State& state) {
  ow::base::TempDir dir;
  write_generated_cpp(dir / "huge.cpp", 30000000);
  read_once(state, dir.path(), {"huge.cpp", {}, {}, {}, std::string("map")});
}
BENCHMARK(BM_FileReadMap30MBRefused)->Unit(benchmark::kMillisecond);

void edit(benchmark::State& state, std::size_t lines, const std::string& old_string, const std::string& new_string,
          bool replace_all) {
  ow::base::TempDir dir;
  const std::string original = numbered_lines(lines);
  const tools::EditRequest request{{replace_all ? tools::ReplaceMode::Kind::all : tools::ReplaceMode::Kind::unique, 0},
                                   dir.path(), "", "f.txt", old_string, new_string, access_for(dir.path()), nullptr,
                                   false, {}};
  for (auto _ : state) {
    state.PauseTiming();
    write_file(dir / "f.txt", original);
    state.ResumeTiming();
    auto out = tools::apply_search_replace(request);
    if (out.is_error) state.SkipWithError("edit failed");
    benchmark::DoNotOptimize(out);
  }
}

void BM_EditOneLine(benchmark::State& state) {
  const auto lines = static_cast<std::size_t>(state.range(0));
  edit(state, lines, fmt::format("line {} of the file\n", lines / 2), "a changed line\n", false);
}
BENCHMARK(BM_EditOneLine)->Arg(50000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Every line changes: the worst case of the line diff behind the excerpt.
void BM_EditAllLines(benchmark::State& state) {
  edit(state, static_cast<std::size_t>(state.range(0)), " of the file", " of the edited file", true);
}
BENCHMARK(BM_EditAllLines)->Arg(50000)->Unit(benchmark::kMillisecond);

// A 10-line anchor near no region: every window of the 100 000 lines is compared.
void BM_AnchorDiagnostics100k(benchmark::State& state) {
  const std::string content = numbered_lines(100000);
  std::string search;
  for (int i = 0; i < 10; ++i) search += fmt::format("line {} of another file\n", i * 7);
  search += "line 12 of the file";
  for (auto _ : state) {
    auto text = tools::anchor_diagnostics("f.txt", search, content);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_AnchorDiagnostics100k)->Unit(benchmark::kMillisecond);

}  // namespace
