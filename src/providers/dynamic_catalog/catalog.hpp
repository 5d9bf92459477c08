// The model catalogs three services publish: Umans (/v1/models/info), Neuralwatt (/v1/models)
// and OpenRouter (/api/v1/models), turned into discovered models. Pure functions of the
// provider's configured name and the document, so a catalog rebuilt from a cached document is
// the one fetched (but for its time stamp). A document that does not decode fails as a whole;
// a model that cannot be used is left out, with a warning for Neuralwatt and OpenRouter.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/record/json_tree.hpp"
#include "config/dynamic_catalog.hpp"
#include "core/error/provider_error.hpp"
#include "providers/provider.hpp"

namespace ow::providers::dynamic_catalog {

using CatalogResult = std::expected<config::DiscoveredProviderCatalog, core::ProviderError>;

// The node forms read a document parsed from text, where a key given twice in one object is
// still visible and fails the parse; the value forms read an in-memory document.
CatalogResult parse_umans_catalog(std::string_view provider, rl::JsonNode document);
CatalogResult parse_umans_catalog(std::string_view provider, const boost::json::value& document);
CatalogResult parse_neuralwatt_catalog(std::string_view provider, rl::JsonNode document);
CatalogResult parse_neuralwatt_catalog(std::string_view provider, const boost::json::value& document);
CatalogResult parse_openrouter_catalog(std::string_view provider, rl::JsonNode document);
CatalogResult parse_openrouter_catalog(std::string_view provider, const boost::json::value& document);

// A catalog rebuilt from a cached document; nothing when the document no longer parses.
// A parsed catalog with the document it came from, as discovery hands both to the catalog cache.
std::expected<DiscoveredCatalogListing, core::ProviderError> listing_of(CatalogResult parsed, rl::JsonNode document);

std::optional<config::DiscoveredProviderCatalog> normalize_cached_umans_catalog(std::string_view provider,
                                                                                const boost::json::value& cached);
std::optional<config::DiscoveredProviderCatalog> normalize_cached_neuralwatt_catalog(std::string_view provider,
                                                                                     const boost::json::value& cached);
std::optional<config::DiscoveredProviderCatalog> normalize_cached_openrouter_catalog(std::string_view provider,
                                                                                     const boost::json::value& cached);

}  // namespace ow::providers::dynamic_catalog
