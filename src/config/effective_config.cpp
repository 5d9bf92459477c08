#include "config/effective_config.hpp"

namespace ow::config {

Config::Config(const Config&) = default;
Config::Config(Config&&) noexcept = default;
Config& Config::operator=(const Config&) = default;
Config& Config::operator=(Config&&) noexcept = default;
Config::~Config() = default;
bool operator==(const Config&, const Config&) = default;

EffectiveConfig::EffectiveConfig(const EffectiveConfig&) = default;
EffectiveConfig::EffectiveConfig(EffectiveConfig&&) noexcept = default;
EffectiveConfig& EffectiveConfig::operator=(const EffectiveConfig&) = default;
EffectiveConfig& EffectiveConfig::operator=(EffectiveConfig&&) noexcept = default;
EffectiveConfig::~EffectiveConfig() = default;

const ProviderConfig* Config::provider(std::string_view name) const {
  for (const auto& p : providers)
    if (p.name == name) return &p;
  return nullptr;
}

std::optional<std::uint32_t> EffectiveConfig::cache_warming_interval_for(std::string_view model) const {
  auto it = cache_warming.find(std::string(model));
  if (it == cache_warming.end()) return std::nullopt;
  return it->second.interval_secs();
}

bool EffectiveConfig::provider_is_dynamic(std::string_view name) const {
  const ProviderConfig* p = config.provider(name);
  return p && p->dynamic;
}

}  // namespace ow::config
