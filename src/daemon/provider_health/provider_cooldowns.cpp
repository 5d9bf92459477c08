#include "daemon/provider_health/provider_cooldowns.hpp"

#include <algorithm>

namespace ow::daemon::provider_health {

std::shared_ptr<ProviderCooldowns> ProviderCooldowns::production() {
  return std::make_shared<ProviderCooldowns>(rt::system_clock());
}

void ProviderCooldowns::record(const std::string& provider, std::int64_t seconds) {
  const std::int64_t clamped = std::clamp<std::int64_t>(seconds, 0, kMaxCooldownSecs);
  const rt::Instant deadline = clock_->now() + std::chrono::seconds(clamped);
  deadlines_.with([&](std::map<std::string, rt::Instant>& map) {
    auto [it, inserted] = map.try_emplace(provider, deadline);
    if (!inserted) it->second = std::max(it->second, deadline);
  });
}

std::optional<rt::Duration> ProviderCooldowns::remaining(const std::string& provider) const {
  const rt::Instant now = clock_->now();
  return deadlines_.with([&](const std::map<std::string, rt::Instant>& map) -> std::optional<rt::Duration> {
    auto it = map.find(provider);
    if (it == map.end() || it->second <= now) return std::nullopt;
    return it->second - now;
  });
}

ActiveCooldownGuard ActiveCooldownGuard::publish(ActiveCooldownSlot slot, std::string provider, rt::Instant deadline) {
  if (slot) slot->set(ActiveCooldown{std::move(provider), deadline});
  return ActiveCooldownGuard(std::move(slot));
}

ActiveCooldownGuard::~ActiveCooldownGuard() {
  if (slot_) slot_->set(std::nullopt);
}

std::optional<std::pair<std::string, std::uint64_t>> active_cooldown_remaining(const ActiveCooldownSlot& slot,
                                                                               rt::Instant now) {
  if (!slot) return std::nullopt;
  return slot->with([&](const std::optional<ActiveCooldown>& c) -> std::optional<std::pair<std::string, std::uint64_t>> {
    if (!c || c->deadline <= now) return std::nullopt;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(c->deadline - now).count();
    return std::pair{c->provider, static_cast<std::uint64_t>(ms)};
  });
}

}  // namespace ow::daemon::provider_health
