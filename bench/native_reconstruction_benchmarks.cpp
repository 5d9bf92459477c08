// Reconstruction of the logical source behind native boundaries: a 100,000-record log with three
// nested boundaries (each spanning everything before it), timed over several runs; prints the
// best and median milliseconds and the process's peak resident set (VmHWM), once with the log
// alone and once after the reconstructions.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "daemon/compaction/native/records.hpp"
#include "daemon/compaction/native/source.hpp"

namespace {

using namespace ow;
using M = core::Message;
namespace native = daemon::compaction::native;

M user(std::size_t i) {
  M::User u;
  u.content = "message " + std::to_string(i) + " with some ordinary words to make it a realistic length";
  return M{std::move(u)};
}

M boundary_over(const std::vector<native::OrdinalMessage>& span) {
  const core::CompactionId id = core::CompactionId::new_v7();
  boost::json::object opaque{{"type", "compaction"}, {"id", "cmp"}, {"encrypted_content", "enc"}};
  providers::NativeCompactionResult result;
  result.continuation = *core::NativeContinuationV1::make({}, *core::NativeOpaqueItemV1::make(opaque));
  core::NativeCompatibilityV1 compat;
  compat.protocol = "responses_trigger_v1";
  return *native::build_boundary(id, result, compat, *native::source_span(span, 0),
                                 *native::carrier_manifest_with_snapshots(id, span, {}), std::string(64, 'a'));
}

std::string peak_rss() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return line.substr(6);
  return "?";
}

}  // namespace

int main() {
  constexpr std::size_t kRecords = 100000;
  const std::vector<std::size_t> boundaries = {30000, 60000, 90000};
  std::vector<daemon::history::DurableHistoryEntry> records;
  std::vector<native::OrdinalMessage> logical;
  records.reserve(kRecords);
  for (std::size_t i = 0; i < kRecords; ++i) {
    daemon::history::DurableHistoryEntry e;
    e.ordinal = i;
    if (std::find(boundaries.begin(), boundaries.end(), i) != boundaries.end()) {
      e.message = boundary_over(logical);
    } else {
      e.message = user(i);
      logical.emplace_back(i, *e.message);
    }
    records.push_back(std::move(e));
  }
  // The log itself, before any reconstruction: what the peak adds beyond it is the reconstruction's.
  const std::string log_rss = peak_rss();
  std::vector<double> ms;
  std::size_t emitted = 0;
  for (int run = 0; run < 7; ++run) {
    const auto start = std::chrono::steady_clock::now();
    auto source = native::reconstruct_logical_source(records);
    const auto end = std::chrono::steady_clock::now();
    if (!source) {
      std::fprintf(stderr, "reconstruction failed: %s\n", source.error().display().c_str());
      return 1;
    }
    emitted = source->messages.size();
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("records=%zu boundaries=3 (nested) emitted=%zu best_ms=%.1f median_ms=%.1f peak_rss_log_only=%s "
              "peak_rss=%s\n",
              kRecords, emitted, ms.front(), ms[ms.size() / 2], log_rss.c_str(), peak_rss().c_str());
  return 0;
}
