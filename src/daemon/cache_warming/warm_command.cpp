#include "daemon/cache_warming/warm_command.hpp"

#include "config/effective_config.hpp"

namespace ow::daemon::cache_warming {

std::strong_ordering operator<=>(const WarmScope& a, const WarmScope& b) {
  if (a.is_main() || b.is_main()) return !a.is_main() <=> !b.is_main();
  const int c = a.handle_->compare(*b.handle_);
  return c <=> 0;
}

std::string WarmScope::debug() const {
  if (is_main()) return "Main";
  std::string out = "Subagent(\"";
  for (char c : *handle_) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

WarmSupervisorHandle WarmSupervisorHandle::create() {
  auto [sender, receiver] = rt::mpsc::unbounded_channel<WarmCommand>();
  auto slot = std::make_shared<ReceiverSlot>();
  slot->receiver.emplace(std::move(receiver));
  return WarmSupervisorHandle(std::move(sender), std::move(slot));
}

WarmSupervisorHandle WarmSupervisorHandle::disabled() {
  // The receiver dies here, so every later send finds the channel closed.
  auto channel = rt::mpsc::unbounded_channel<WarmCommand>();
  return WarmSupervisorHandle(std::move(channel.first), std::make_shared<ReceiverSlot>());
}

void WarmSupervisorHandle::send(WarmCommand command) const { (void)sender_.send(std::move(command)); }

std::optional<rt::mpsc::Receiver<WarmCommand>> WarmSupervisorHandle::take_receiver() const {
  std::lock_guard lock(slot_->mutex);
  return std::exchange(slot_->receiver, std::nullopt);
}

CacheWarmingRuntimeConfig CacheWarmingRuntimeConfig::from_parts(config::CacheWarmingPolicy policy, IntervalMap intervals,
                                                                const config::EffectiveConfig& effective) {
  CacheWarmingRuntimeConfig out;
  out.policy = policy;
  out.intervals = std::make_shared<const IntervalMap>(std::move(intervals));
  std::set<std::string, std::less<>> capable;
  for (const config::ProviderConfig& provider : effective.config.providers) {
    if (provider.api_type == config::ApiType::OpenAi || provider.api_type == config::ApiType::CodexResponses ||
        provider.api_type == config::ApiType::Test)
      capable.insert(provider.name);
  }
  out.warm_capable_providers = std::make_shared<const std::set<std::string, std::less<>>>(std::move(capable));
  if (const auto& daemon = effective.config.daemon) {
    out.max_refreshes = daemon->cache_warming_max_refreshes;
    out.max_refreshes_subagent = daemon->cache_warming_max_refreshes_subagent;
    out.refresh_limit_enabled = daemon->cache_warming_refresh_limit_enabled;
  }
  return out;
}

CacheWarmingRuntimeConfig CacheWarmingRuntimeConfig::from_effective(const config::EffectiveConfig& effective) {
  const config::CacheWarmingPolicy policy =
      effective.config.daemon ? effective.config.daemon->cache_warming : config::CacheWarmingPolicy::when_waiting;
  IntervalMap intervals(effective.cache_warming.begin(), effective.cache_warming.end());
  return from_parts(policy, std::move(intervals), effective);
}

std::optional<config::CacheWarmingInterval> CacheWarmingRuntimeConfig::eligibility(std::string_view model,
                                                                                   std::string_view provider) const {
  if (policy == config::CacheWarmingPolicy::never) return std::nullopt;
  if (!warm_capable_providers->contains(provider)) return std::nullopt;
  auto it = intervals->find(model);
  if (it == intervals->end() || !it->second.is_enabled()) return std::nullopt;
  return it->second;
}

WarmCommand CacheWarmingRuntimeConfig::config_changed() const {
  return WarmCommand{warm_command::ConfigChanged{intervals, max_refreshes, max_refreshes_subagent, refresh_limit_enabled,
                                                 policy}};
}

WarmSupervisorHandle WarmingSlots::handle() const {
  std::lock_guard lock(mutex_);
  return handle_;
}

void WarmingSlots::install(WarmSupervisorHandle handle) {
  std::lock_guard lock(mutex_);
  std::swap(handle_, handle);
}

std::shared_ptr<const CacheWarmingRuntimeConfig> WarmingSlots::config() const {
  std::lock_guard lock(mutex_);
  return config_;
}

void WarmingSlots::publish(CacheWarmingRuntimeConfig config) {
  auto next = std::make_shared<const CacheWarmingRuntimeConfig>(std::move(config));
  std::lock_guard lock(mutex_);
  config_.swap(next);
}

}  // namespace ow::daemon::cache_warming
