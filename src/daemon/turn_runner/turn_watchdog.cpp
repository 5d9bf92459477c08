#include "daemon/turn_runner/turn_watchdog.hpp"

#include <algorithm>
#include <map>

#include "base/log/log.hpp"
#include "core/options/text_quote.hpp"

namespace ow::daemon::turn_runner {

namespace {

constexpr std::string_view kTurnWatchdogTarget = "ostrawind_daemon::agent_loop::watchdog";
constexpr std::string_view kCorruptionEvent = "watchdog.persistent_history_corruption";

std::string id_list(const std::vector<std::string>& ids) { return core::debug_quote_list(ids); }

bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

struct ConsecutiveRun {
  std::uint32_t length = 0;
  std::vector<std::string> recurring;
};

// Walks back from the newest report over pairs of neighbours that synthesized a shared id.
ConsecutiveRun scan_consecutive(const std::deque<RepairReport>& window) {
  ConsecutiveRun run;
  bool started = false;
  std::size_t newer = window.size();
  if (newer == 0) return run;
  --newer;
  while (newer > 0) {
    const RepairReport& n = window[newer];
    const RepairReport& o = window[newer - 1];
    if (n.empty()) {   // only before the first shared pair: skip empty newest reports
      --newer;
      continue;
    }
    if (o.empty()) break;
    std::vector<std::string> shared;
    for (const auto& id : o.synthesized_ids) {
      if (contains(n.synthesized_ids, id)) shared.push_back(id);
    }
    if (shared.empty()) break;
    run.length = run.length == 0 ? 2 : run.length + 1;
    if (!started) {
      run.recurring = std::move(shared);
      started = true;
    } else {
      std::erase_if(run.recurring, [&](const std::string& id) { return !contains(shared, id); });
    }
    --newer;
  }
  return run;
}

}  // namespace

std::optional<std::vector<std::string>> TurnWatchdog::observe_repair(std::uint32_t iteration,
                                                                     const RepairReport& report) {
  if (!report.empty()) {
    base::log::emit(base::log::Level::error, kTurnWatchdogTarget,
                    "tool batch completeness violation: tool results synthesized or dropped during history repair",
                    {{"event", "watchdog.batch_completeness_violation"},
                     {"iteration", iteration},
                     {"synthesized_count", report.synthesized_ids.size()},
                     {"dropped_count", report.dropped_ids.size()},
                     {"synthesized_ids", id_list(report.synthesized_ids)},
                     {"dropped_ids", id_list(report.dropped_ids)}});
  }
  window_.push_back(report);
  while (window_.size() > kWindowLimit) window_.pop_front();

  const ConsecutiveRun run = scan_consecutive(window_);
  if (run.length >= 2 && !run.recurring.empty()) {
    base::log::emit(base::log::Level::error, kTurnWatchdogTarget,
                    "the same tool_use IDs are being synthesized across consecutive iterations; durable history is "
                    "persistently corrupted and the model is running blind to those results",
                    {{"event", kCorruptionEvent},
                     {"iteration", iteration},
                     {"recurring_ids", id_list(run.recurring)},
                     {"consecutive_iterations", run.length}});
  }
  if (run.length >= 3 && !run.recurring.empty()) return run.recurring;

  std::size_t non_empty = 0;
  std::map<std::string, std::size_t> counts;
  for (const auto& observation : window_) {
    if (observation.empty()) continue;
    ++non_empty;
    for (const auto& id : observation.synthesized_ids) ++counts[id];
    for (const auto& id : observation.dropped_ids) ++counts[id];
  }
  if (non_empty < 3) return std::nullopt;
  std::vector<std::string> recurring;
  for (const auto& [id, count] : counts) {
    if (count >= 3) recurring.push_back(id);
  }
  if (recurring.empty()) return std::nullopt;
  base::log::emit(base::log::Level::error, kTurnWatchdogTarget,
                  "the same tool_use IDs are recurring across non-contiguous iterations; durable history is "
                  "persistently corrupted and the model is running blind to those results",
                  {{"event", kCorruptionEvent},
                   {"iteration", iteration},
                   {"recurring_ids", id_list(recurring)},
                   {"trigger", "window-wide"}});
  return recurring;
}

}  // namespace ow::daemon::turn_runner
