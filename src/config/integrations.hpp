// The `integrations` block: the hosted web-search services behind `web_search` and the
// decision-model backends behind `decision_agent`. Decision records keep unknown keys so that
// validation can report them.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/record/decl.hpp"
#include "config/error.hpp"

namespace ow::config {

enum class SearchStrategy : std::uint8_t { round_robin, random };
OW_RL_DECLARE(SearchStrategy);

struct SearchApiKeyProviderConfig {
  bool enabled = false;
  std::string key;   // a secret
  friend bool operator==(const SearchApiKeyProviderConfig&, const SearchApiKeyProviderConfig&) = default;
};
OW_RL_DECLARE(SearchApiKeyProviderConfig);

struct SearchProvidersConfig {
  std::optional<SearchApiKeyProviderConfig> brave;
  std::optional<SearchApiKeyProviderConfig> tavily;
  std::optional<SearchApiKeyProviderConfig> exa;
  std::optional<SearchApiKeyProviderConfig> kagi;
  std::optional<SearchApiKeyProviderConfig> parallel;
  std::optional<SearchApiKeyProviderConfig> you;
  bool is_empty() const;
  friend bool operator==(const SearchProvidersConfig&, const SearchProvidersConfig&) = default;
};
OW_RL_DECLARE(SearchProvidersConfig);

struct SearchIntegrationConfig {
  SearchStrategy strategy = SearchStrategy::round_robin;
  SearchProvidersConfig providers;
  friend bool operator==(const SearchIntegrationConfig&, const SearchIntegrationConfig&) = default;
};
OW_RL_DECLARE(SearchIntegrationConfig);

struct DecisionBackendConfig {
  std::string type;
  std::optional<std::string> key;   // a secret
  std::optional<std::string> model;
  std::optional<std::string> base_url;
  std::map<std::string, boost::json::value> unknown_keys;   // not written
  friend bool operator==(const DecisionBackendConfig&, const DecisionBackendConfig&) = default;
};
OW_RL_DECLARE(DecisionBackendConfig);

struct DecisionIntegrationConfig {
  std::optional<std::string> active;
  std::map<std::string, DecisionBackendConfig> backends;
  std::map<std::string, boost::json::value> unknown_keys;   // not written
  friend bool operator==(const DecisionIntegrationConfig&, const DecisionIntegrationConfig&) = default;
};
OW_RL_DECLARE(DecisionIntegrationConfig);

struct IntegrationsConfig {
  std::optional<SearchIntegrationConfig> search;
  std::optional<DecisionIntegrationConfig> decisions;
  friend bool operator==(const IntegrationsConfig&, const IntegrationsConfig&) = default;
};
OW_RL_DECLARE(IntegrationsConfig);

// The codec of the resolved configuration's block (a std::optional<IntegrationsConfig>): search
// and decision-backend keys are written as "<redacted>". It cannot be read back.
const rl::TypeOps& redacted_integrations_ops();

// The reason a systemone `base_url` is unusable.
std::expected<void, std::string> validate_systemone_base_url(std::string_view base_url);
// The effective checks of the block, at "integrations." paths, in their order.
void validate_integrations_config(const IntegrationsConfig& integrations, std::vector<ConfigDiagnostic>& out);

}  // namespace ow::config
