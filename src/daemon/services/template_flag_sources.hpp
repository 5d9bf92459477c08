// What the configuration says about the template switches: whether any web search provider is
// enabled, whether a decision backend is configured, and the daemon's spice level. The
// configuration and outside-service subsystems implement this.
#pragma once

#include <cstdint>

namespace ow::daemon::services {

class TemplateFlagSources {
 public:
  virtual ~TemplateFlagSources() = default;
  virtual bool web_search_provider_enabled() const = 0;
  // False only when decision backend resolution reports "not configured".
  virtual bool decision_backend_configured() const = 0;
  // `daemon.spice_level`, 1 when the daemon block is absent.
  virtual std::uint8_t daemon_spice_level() const = 0;
};

struct InMemoryTemplateFlagSources final : TemplateFlagSources {
  bool web_search = false;
  bool decision_backend = false;
  std::uint8_t spice_level = 1;
  bool web_search_provider_enabled() const override { return web_search; }
  bool decision_backend_configured() const override { return decision_backend; }
  std::uint8_t daemon_spice_level() const override { return spice_level; }
};

}  // namespace ow::daemon::services
