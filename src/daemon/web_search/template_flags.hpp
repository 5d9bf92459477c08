// The template switches as the configuration snapshot answers them: web search is available
// when a search service is enabled, decision_agent when a decision backend is selected (even an
// unusable one, whose calls then fail), the spice level is `daemon.spice_level`.
#pragma once

#include <cstdint>

#include "config/effective_config.hpp"
#include "daemon/services/template_flag_sources.hpp"

namespace ow::daemon::web_search {

class ConfigTemplateFlagSources final : public services::TemplateFlagSources {
 public:
  explicit ConfigTemplateFlagSources(const config::Config& config) : config_(config) {}
  bool web_search_provider_enabled() const override;
  bool decision_backend_configured() const override;
  std::uint8_t daemon_spice_level() const override;

 private:
  const config::Config& config_;
};

}  // namespace ow::daemon::web_search
