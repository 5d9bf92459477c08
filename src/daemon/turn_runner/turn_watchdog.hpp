// A circuit breaker over the history repair of each iteration: the same tool-use identifiers
// needing a synthesized or dropped result again and again means the durable history is
// persistently corrupted and the model never sees those results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace ow::daemon::turn_runner {

// What one iteration's history repair did.
struct RepairReport {
  std::vector<std::string> synthesized_ids;
  std::vector<std::string> dropped_ids;
  bool empty() const { return synthesized_ids.empty() && dropped_ids.empty(); }
  friend bool operator==(const RepairReport&, const RepairReport&) = default;
};

class TurnWatchdog {
 public:
  static constexpr std::size_t kWindowLimit = 5;

  // Called once per iteration after the repair; the recurring identifiers when the breaker
  // trips (the same id synthesized in 3 consecutive iterations, or seen 3 times over the
  // window's non-empty reports), else nothing.
  std::optional<std::vector<std::string>> observe_repair(std::uint32_t iteration, const RepairReport& report);

  const std::deque<RepairReport>& window() const { return window_; }

 private:
  std::deque<RepairReport> window_;
};

}  // namespace ow::daemon::turn_runner
