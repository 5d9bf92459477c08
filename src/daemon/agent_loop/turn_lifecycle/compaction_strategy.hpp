// How a turn decides on threshold compaction. Daemon turns use SessionCompaction (admitted
// when the threshold test fires); the in-process exec uses FailClosedCompaction, which never
// compacts and refuses with the local context-too-large error instead. Both are stateless.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "daemon/agent_loop/types.hpp"
#include "daemon/turn_runner/turn_runner.hpp"
#include "daemon/usage/usage.hpp"
#include "rt/task.hpp"

namespace ow::daemon::agent_loop {

struct CompactionAdmissionContext {
  std::shared_ptr<turn_runner::TurnRunner> runner;
  std::uint64_t iteration = 0;              // for the log events only
  std::uint64_t overhead_calibration = 0;   // fixed overhead tokens the history estimate adds
};

// Taken (left empty) only when the runner has no usage of its own; may be null.
using FallbackUsage = std::optional<usage::UsageSnapshot>;

struct ThresholdAdmission {
  bool provider_fired = false;
  bool estimate_fired = false;
  friend bool operator==(const ThresholdAdmission&, const ThresholdAdmission&) = default;
};

class CompactionStrategy {
 public:
  virtual ~CompactionStrategy() = default;
  // Whether the turn may go on with its context as it is.
  virtual rt::Task<std::expected<void, TurnError>> check(CompactionAdmissionContext context,
                                                         FallbackUsage* fallback) const = 0;
  virtual rt::Task<std::expected<std::optional<ThresholdAdmission>, TurnError>> admission(
      CompactionAdmissionContext context, FallbackUsage* fallback) const;
  // False for a strategy that never compacts at the threshold: the threshold step before a
  // request that follows a tool batch asks its `check` instead, which refuses the context as
  // it is.
  virtual bool compacts_at_threshold() const { return true; }
};

class SessionCompaction final : public CompactionStrategy {
 public:
  rt::Task<std::expected<void, TurnError>> check(CompactionAdmissionContext context,
                                                 FallbackUsage* fallback) const override;
  rt::Task<std::expected<std::optional<ThresholdAdmission>, TurnError>> admission(
      CompactionAdmissionContext context, FallbackUsage* fallback) const override;
};

class FailClosedCompaction final : public CompactionStrategy {
 public:
  // Over the threshold: one model_error with the local context-too-large error, which is also
  // returned.
  rt::Task<std::expected<void, TurnError>> check(CompactionAdmissionContext context,
                                                 FallbackUsage* fallback) const override;
  bool compacts_at_threshold() const override { return false; }
};

// The measured occupancy (input alone, or input plus both cache counts, saturating) at least
// window × threshold (0.9 when the threshold is 0 or below); false without usage or window.
bool threshold_triggered(const std::optional<usage::UsageSnapshot>& usage, std::optional<std::uint32_t> context_window,
                         bool input_includes_cache, float threshold);
// Overhead plus the cached history estimate at least window × min(threshold + 0.05, 0.98), or
// window × 0.85 without a configured threshold, truncated; false when the window is unknown or 0.
bool estimate_over_threshold(const turn_runner::TurnRunner& runner, std::uint64_t overhead_calibration);

}  // namespace ow::daemon::agent_loop
