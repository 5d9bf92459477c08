// When a human last handed the session a prompt, so tools can ask whether that was recent
// (the question tool does not block on a question nobody will answer). Kept in memory only.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "core/tool/tool_context.hpp"
#include "rt/clock.hpp"
#include "rt/locked.hpp"

namespace ow::daemon::state {

class HumanPresence final : public core::HumanPresenceStore {
 public:
  explicit HumanPresence(std::shared_ptr<rt::Clock> clock) : clock_(std::move(clock)) {}
  // On the operating system's monotonic clock, with no admission yet.
  static std::shared_ptr<HumanPresence> production();

  // Replaces any earlier admission with now.
  void record_human_admission();
  // False before any admission; otherwise whether the time since it (0 when the clock reads
  // earlier) is strictly less than the window.
  bool human_admitted_within(std::chrono::milliseconds window) const override;

 private:
  std::shared_ptr<rt::Clock> clock_;
  rt::Locked<std::optional<rt::Instant>> last_admission_;
};

}  // namespace ow::daemon::state
