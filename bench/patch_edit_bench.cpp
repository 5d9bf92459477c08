// patch_edit's body (parse, pre-flight of every hunk, atomic writes) applying a 50-file V4A
// patch to a copy of this checkout's src/ tree in the temporary directory: 40 updates of one
// line each, 5 added and 5 deleted files. Iterations alternate the patch and its reverse, so
// every one applies 50 files to the same tree. Arg 1: through the session file access; 0:
// confined without it. p50_ms is the median of the iterations.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/test_temp_dir.hpp"
#include "daemon/allowed_paths/session_file_access.hpp"
#include "daemon/project_fs/test_tree.hpp"
#include "daemon/tools/patch_edit.hpp"
#include "v4a/parser.hpp"

namespace {

namespace fs = std::filesystem;
namespace tools = ow::daemon::tools;
namespace allowed = ow::daemon::allowed_paths;

constexpr std::size_t kUpdates = 40;
constexpr std::size_t kAdds = 5;
constexpr std::size_t kDeletes = 5;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

struct Patches {
  std::string forward;
  std::string reverse;
};

// One chunk of three context lines on each side of a changed middle line, when those lines
// first occur exactly there (the applier takes the first match).
bool add_update(const fs::path& root, const std::string& relative, Patches& out) {
  const std::string text = ow::daemon::project_fs::read_whole_file(root / relative);
  if (text.empty() || text.back() != '\n') return false;
  const auto lines = lines_of(text);
  if (lines.size() < 12) return false;
  const std::size_t middle = lines.size() / 2;
  const std::vector<std::string> before(lines.begin() + static_cast<std::ptrdiff_t>(middle - 3),
                                        lines.begin() + static_cast<std::ptrdiff_t>(middle + 4));
  const auto found = std::search(lines.begin(), lines.end(), before.begin(), before.end());
  if (found - lines.begin() != static_cast<std::ptrdiff_t>(middle - 3)) return false;
  std::string context_before, context_after;
  for (std::size_t i = middle - 3; i < middle; ++i) context_before += " " + lines[i] + "\n";
  for (std::size_t i = middle + 1; i <= middle + 3; ++i) context_after += " " + lines[i] + "\n";
  const std::string old_line = lines[middle];
  const std::string new_line = old_line + " // patched";
  const std::string header = "*** Update File: " + relative + "\n@@\n";
  out.forward += header + context_before + "-" + old_line + "\n+" + new_line + "\n" + context_after;
  out.reverse += header + context_before + "-" + new_line + "\n+" + old_line + "\n" + context_after;
  return true;
}

std::string add_hunk(const std::string& relative, const std::string& text) {
  std::string out = "*** Add File: " + relative + "\n";
  for (const auto& line : lines_of(text)) out += "+" + line + "\n";
  return out;
}

Patches make_patches(const fs::path& root) {
  std::vector<std::string> sources;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file() && entry.path().extension() == ".cpp")
      sources.push_back(entry.path().lexically_relative(root).string());
  std::ranges::sort(sources);
  Patches out{"*** Begin Patch\n", "*** Begin Patch\n"};
  std::size_t updates = 0, deletes = 0;
  const std::size_t step = std::max<std::size_t>(1, sources.size() / (kUpdates + kDeletes + 10));
  for (std::size_t i = 0; i < sources.size() && (updates < kUpdates || deletes < kDeletes); i += step) {
    const std::string text = ow::daemon::project_fs::read_whole_file(root / sources[i]);
    if (deletes < kDeletes && i % 2 == 1 && !text.empty() && text.back() == '\n') {
      out.forward += "*** Delete File: " + sources[i] + "\n";
      out.reverse += add_hunk(sources[i], text);
      ++deletes;
    } else if (updates < kUpdates && add_update(root, sources[i], out)) {
      ++updates;
    }
  }
  for (std::size_t i = 0; i < kAdds; ++i) {
    const std::string relative = "bench_added/file_" + std::to_string(i) + ".txt";
    std::string body(2000, static_cast<char>('a' + i));
    body += "\nsecond line\n";
    out.forward += add_hunk(relative, body);
    out.reverse += "*** Delete File: " + relative + "\n";
  }
  out.forward += "*** End Patch\n";
  out.reverse += "*** End Patch\n";
  return out;
}

void BM_PatchEdit50Files(benchmark::State& state) {
  const bool with_access = state.range(0) != 0;
  ow::base::TempDir dir;
  const fs::path root = dir.path() / "src";
  fs::copy(fs::path(OW_SOURCE_DIR) / "src", root, fs::copy_options::recursive);
  const Patches patches = make_patches(root);
  std::shared_ptr<ow::core::FileAccess> access;
  if (with_access)
    access = std::make_shared<allowed::SessionFileAccess>(root, root, allowed::NoCallGrants{},
                                                          allowed::make_shared_allowed_paths(root),
                                                          std::make_shared<allowed::CwdExternalCache>());
  std::vector<double> seconds;
  bool forward = true;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto hunks = ow::v4a::parse_patch(forward ? patches.forward : patches.reverse);
    if (!hunks || hunks->size() != kUpdates + kAdds + kDeletes) {
      state.SkipWithError("the patch did not parse into 50 hunks");
      break;
    }
    auto out = tools::apply_patch_blocking(tools::PatchEditRequest{root, root, std::move(*hunks), access, {}});
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (out.is_error) {
      state.SkipWithError("patch_edit failed");
      break;
    }
    forward = !forward;
  }
  if (seconds.empty()) return;
  std::ranges::sort(seconds);
  state.counters["p50_ms"] = seconds[seconds.size() / 2] * 1000.0;
}

BENCHMARK(BM_PatchEdit50Files)->Arg(1)->Arg(0)->Iterations(40)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
