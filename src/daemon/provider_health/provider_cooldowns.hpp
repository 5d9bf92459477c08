// Per-provider retry cooldowns: after a provider asked for a retry delay, turns leave it alone
// until the deadline. The clock is the one the cooldown wait sleeps on, so a test clock moves
// both the deadline and the wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "rt/clock.hpp"
#include "rt/locked.hpp"

namespace ow::daemon::provider_health {

inline constexpr std::int64_t kMaxCooldownSecs = 86'400;

class ProviderCooldowns {
 public:
  explicit ProviderCooldowns(std::shared_ptr<rt::Clock> clock) : clock_(std::move(clock)) {}
  // An empty table on the system clock.
  static std::shared_ptr<ProviderCooldowns> production();

  // Seconds are clamped to 0..one day; a later stored deadline is kept.
  void record(const std::string& provider, std::int64_t seconds);
  std::optional<rt::Duration> remaining(const std::string& provider) const;
  bool is_cooling(const std::string& provider) const { return remaining(provider).has_value(); }
  const std::shared_ptr<rt::Clock>& clock() const { return clock_; }

 private:
  std::shared_ptr<rt::Clock> clock_;
  rt::Locked<std::map<std::string, rt::Instant>> deadlines_;
};

// The cooldown a waiting turn publishes: provider name and the instant the cooldown ends.
struct ActiveCooldown {
  std::string provider;
  rt::Instant deadline;
};
using ActiveCooldownSlot = std::shared_ptr<rt::Locked<std::optional<ActiveCooldown>>>;

// Publishes into the slot for as long as it lives; dropping it empties the slot.
class ActiveCooldownGuard {
 public:
  static ActiveCooldownGuard publish(ActiveCooldownSlot slot, std::string provider, rt::Instant deadline);
  ActiveCooldownGuard(ActiveCooldownGuard&& other) noexcept : slot_(std::move(other.slot_)) {}
  ActiveCooldownGuard& operator=(ActiveCooldownGuard&&) = delete;
  ActiveCooldownGuard(const ActiveCooldownGuard&) = delete;
  ~ActiveCooldownGuard();

 private:
  explicit ActiveCooldownGuard(ActiveCooldownSlot slot) : slot_(std::move(slot)) {}
  ActiveCooldownSlot slot_;
};

// The state route's view: provider and whole milliseconds left while the deadline lies ahead.
std::optional<std::pair<std::string, std::uint64_t>> active_cooldown_remaining(const ActiveCooldownSlot& slot,
                                                                               rt::Instant now);

}  // namespace ow::daemon::provider_health
