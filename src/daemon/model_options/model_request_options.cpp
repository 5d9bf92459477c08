#include "daemon/model_options/model_request_options.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "config/request_options.hpp"

namespace ow::daemon::model_options {
namespace {

struct Candidate {
  core::RequestOptionKey key;
  core::RequestOptionValue value;
};

void sort_unique(std::vector<std::string>& texts) {
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
}

// The first key in force that excludes `key` (or that `key` excludes), in key order.
const core::RequestOptionKey* first_conflict(const config::RequestOptionCapabilitySet& capabilities,
                                             const core::RequestOptionKey& key,
                                             const core::RequestOptionAssignmentMap& effective) {
  const core::RequestOptionDeclaration* declaration = capabilities.get(key.as_str());
  auto lists = [&](const core::RequestOptionDeclaration* d, const core::RequestOptionKey& other) {
    if (d == nullptr) return false;
    return std::any_of(d->incompatible_with.begin(), d->incompatible_with.end(), [&](const core::RequestOptionKey& k) {
      auto canonical = capabilities.canonical_key(k.as_str());
      return (canonical ? *canonical : k) == other;
    });
  };
  for (const auto& [existing, value] : effective) {
    if (existing == key) continue;
    if (lists(declaration, existing) || lists(capabilities.get(existing.as_str()), key)) return &existing;
  }
  return nullptr;
}

std::pair<std::string, std::string> ordered(const core::RequestOptionKey& a, const core::RequestOptionKey& b) {
  if (b.as_str() < a.as_str()) return {b.as_str(), a.as_str()};
  return {a.as_str(), b.as_str()};
}

}  // namespace

std::optional<ProviderIdentity> provider_identity_for_model(const config::Config& config,
                                                            const config::ModelConfig& model) {
  const config::ProviderConfig* provider = config.provider(model.provider);
  if (provider == nullptr) return std::nullopt;
  return ProviderIdentity{provider->api_type, provider->catalog_name};
}

std::optional<std::string> provider_catalog_name_for_model(const config::Config& config,
                                                           const config::ModelConfig& model) {
  auto identity = provider_identity_for_model(config, model);
  if (!identity) return std::nullopt;
  return identity->catalog_name;
}

ResolvedModelRequestOptions resolve_model_request_options(const config::ModelConfig& model, config::ApiType api_type,
                                                          const std::optional<std::string>& catalog_name,
                                                          const core::RequestOptionAssignmentMap& assignments) {
  std::optional<std::string_view> catalog;
  if (catalog_name) catalog = *catalog_name;
  return resolve_request_options_with(config::request_option_capabilities_for(api_type, catalog, model.provider_name),
                                      model.request_option_defaults, assignments);
}

ResolvedModelRequestOptions resolve_request_options_with(const config::RequestOptionCapabilitySet& capabilities,
                                                         const core::RequestOptionAssignmentMap& defaults,
                                                         const core::RequestOptionAssignmentMap& assignments) {
  ResolvedModelRequestOptions out;
  for (const auto& [key, declaration] : capabilities.declarations()) out.declarations.push_back(declaration);
  out.defaults = defaults;
  out.assignments = assignments;

  core::RequestOptionAssignmentMap accepted_defaults;
  auto admit = [&](const core::RequestOptionKey& key, const core::RequestOptionValue& value,
                   std::string_view source) -> std::optional<Candidate> {
    auto canonical = capabilities.canonicalize_assignment(key.as_str(), value);
    if (!canonical) {
      out.diagnostics.push_back(fmt::format("{} {}: {}", source, key.as_str(), canonical.error().display()));
      out.quarantined.push_back(key.as_str());
      return std::nullopt;
    }
    const core::RequestOptionKey& canonical_key = canonical->first;
    if (const core::RequestOptionKey* other = first_conflict(capabilities, canonical_key, out.effective.map)) {
      auto [first, second] = ordered(canonical_key, *other);
      out.diagnostics.push_back(
          fmt::format("{} {} is incompatible with {} and {}", source, canonical_key.as_str(), first, second));
      out.quarantined.push_back(canonical_key.as_str());
      return std::nullopt;
    }
    return Candidate{canonical->first, canonical->second};
  };

  for (const auto& [key, value] : defaults) {
    if (auto accepted = admit(key, value, "default")) {
      out.effective.map.insert(accepted->key, accepted->value);
      accepted_defaults.insert(accepted->key, accepted->value);
    }
  }
  for (const auto& [key, value] : assignments) {
    if (auto accepted = admit(key, value, "assignment")) {
      const core::RequestOptionValue* default_value = accepted_defaults.get(accepted->key);
      if (default_value == nullptr || !(*default_value == accepted->value)) {
        out.nondefault_explicit.map.insert(accepted->key, accepted->value);
      }
      out.effective.map.insert(accepted->key, accepted->value);
    }
  }

  sort_unique(out.diagnostics);
  sort_unique(out.quarantined);
  if (out.diagnostics.size() > kMaxOptionDiagnostics) {
    const std::size_t dropped = out.diagnostics.size() - kMaxOptionDiagnostics;
    out.diagnostics.resize(kMaxOptionDiagnostics);
    out.diagnostics.push_back(fmt::format("\u2026 and {} more diagnostics", dropped));
  }
  return out;
}

ResolvedModelRequestOptions resolve_model_request_options_from_config(
    const config::Config& config, const config::ModelConfig& model,
    const core::RequestOptionAssignmentMap& assignments) {
  auto identity = provider_identity_for_model(config, model);
  if (!identity) {
    ResolvedModelRequestOptions out;
    out.defaults = model.request_option_defaults;
    out.assignments = assignments;
    out.diagnostics.push_back(fmt::format(
        "provider '{}' for model '{}' is not configured; request options are unavailable", model.provider, model.name));
    for (const auto& [key, value] : model.request_option_defaults) out.quarantined.push_back(key.as_str());
    for (const auto& [key, value] : assignments) out.quarantined.push_back(key.as_str());
    sort_unique(out.quarantined);
    return out;
  }
  return resolve_model_request_options(model, identity->api_type, identity->catalog_name, assignments);
}

}  // namespace ow::daemon::model_options
