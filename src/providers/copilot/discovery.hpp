// The Copilot catalog as the dynamic model catalog keeps it: the CLI's raw model objects turned
// into a catalog bound to one GitHub account, and the raw record ({"account_login", "models"})
// the catalog cache stores and reads back. All pure.
#pragma once

#include "config/dynamic_catalog.hpp"
#include "core/options/copilot_selection.hpp"
#include "providers/provider.hpp"

#include <boost/json/value.hpp>

#include <optional>
#include <string_view>
#include <vector>

namespace ow::providers::copilot {

// "copilot_catalog_empty" when no model survives; every model carries `account`'s selection.
std::expected<config::DiscoveredProviderCatalog, ProviderError> copilot_catalog_from_listing(std::string_view provider,
                                                                                           const core::CopilotAccountLoginV1& account,
                                                                                           const std::vector<boost::json::value>& raw_models);
boost::json::value copilot_raw_record(const core::CopilotAccountLoginV1& account, const std::vector<boost::json::value>& raw_models);
// The record's "account_login" when it is a string, the empty string included.
std::optional<std::string_view> copilot_raw_record_account(const boost::json::value& record);
// The catalog of a cached record, bound to the record's account; nothing for a record without a
// (non-empty) account, without a "models" array, or whose models all drop out.
std::optional<config::DiscoveredProviderCatalog> normalize_cached_copilot_catalog(std::string_view provider,
                                                                                  const boost::json::value& record);

}  // namespace ow::providers::copilot
