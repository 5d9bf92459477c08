#include "daemon/web_search/template_flags.hpp"

#include "daemon/decision/runtime.hpp"
#include "daemon/web_search/search.hpp"

namespace ow::daemon::web_search {

bool ConfigTemplateFlagSources::web_search_provider_enabled() const { return has_enabled_providers(config_); }

bool ConfigTemplateFlagSources::decision_backend_configured() const {
  return decision::decision_backend_configured(config_);
}

std::uint8_t ConfigTemplateFlagSources::daemon_spice_level() const {
  return config_.daemon ? static_cast<std::uint8_t>(config_.daemon->spice_level) : 1;
}

}  // namespace ow::daemon::web_search
