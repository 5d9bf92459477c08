// Timing of contiguous reasoning runs while an answer streams. Callers pass instants of one
// monotonic clock; the tracker never reads a clock itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/json/value.hpp>

#include "base/record/decl.hpp"
#include "core/content/content_block.hpp"

namespace ow::core {

struct ThinkingRunDuration {
  std::uint32_t first_block_index = 0;   // diagnostic: consumers pair records with runs by order
  std::uint64_t duration_ms = 0;
  friend bool operator==(const ThinkingRunDuration&, const ThinkingRunDuration&) = default;
};
OW_RL_DECLARE(ThinkingRunDuration);

class ThinkingRunTracker {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // A text or tool-use block closes the open run; a reasoning block opens one unless a run
  // is already open.
  void on_block_start(std::uint32_t index, ContentBlockKind kind, Instant now);
  void close_open(Instant now);
  // Closes the open run and hands over the records, leaving the tracker empty.
  std::vector<ThinkingRunDuration> finish(Instant now);

 private:
  struct OpenRun {
    std::uint32_t first_block_index;
    Instant start;
  };
  std::vector<ThinkingRunDuration> finished_;
  std::optional<OpenRun> open_;
};

}  // namespace ow::core
