// Where an encrypted native continuation may be replayed: the compatibility identity of a target
// model (native when certified, else portable text) and whether a boundary must be made portable
// before the session goes on there. Credentials enter an identity only as one-way fingerprints.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/model.hpp"
#include "config/preset.hpp"
#include "config/provider.hpp"
#include "core/content/native_compaction.hpp"
#include "core/message/message.hpp"

namespace ow::daemon::compaction::native {

struct CertifiedNativeModel {
  std::string_view catalog_name;
  std::string_view entry_name;
  std::string_view wire_model;
  std::uint64_t context_window = 0;
  std::string_view certified_on;
};
std::span<const CertifiedNativeModel> certified_native_models();

// The account identifier the token store holds for a Codex profile, if any.
using AccountLookup = std::function<std::optional<std::string>(std::string_view profile)>;
using CatalogLookup = std::function<const config::CatalogProvider*(std::string_view name)>;

// The production lookups: the preset catalog, and the account each Codex profile's token file
// names as the process's Codex refresh manager last saw it.
struct IdentitySources {
  CatalogLookup catalog;
  AccountLookup account;
  // When set, the endpoint a provider must have in place of its preset's (a test build's seam;
  // empty in the product).
  std::string preset_url;
  static IdentitySources process();
};

// The providers' credential scope of the entry, with a Codex profile's account taken from the
// account lookup.
std::optional<std::string> provider_credential_scope(const config::ProviderConfig& provider,
                                                     const IdentitySources& sources = IdentitySources::process());
std::optional<core::NativeCompatibilityV1> native_eligibility(const config::ModelConfig& model,
                                                              const config::ProviderConfig& provider,
                                                              const std::optional<std::string>& scope,
                                                              const IdentitySources& sources = IdentitySources::process());
std::optional<core::NativeCompatibilityV1> text_target_identity(const config::ModelConfig& model,
                                                                const config::ProviderConfig& provider,
                                                                const std::optional<std::string>& scope);
std::optional<core::NativeCompatibilityV1> target_identity(const config::ModelConfig& model,
                                                           const config::ProviderConfig& provider,
                                                           const IdentitySources& sources = IdentitySources::process());
// True unless the target identity equals the boundary's compatibility field by field.
bool portability_required(const core::NativeCompactionBoundaryV1& boundary,
                          const std::optional<core::NativeCompatibilityV1>& target);

// With an active native boundary, whether it cannot be replayed to the target; measurements
// are not consulted.
bool conversion_required_for_history(std::span<const core::Message> messages,
                                     const std::optional<core::NativeCompatibilityV1>& target);
// Also true when a marker awaits its observation.
bool portable_need_for_history(std::span<const core::Message> messages, const config::ModelConfig& model,
                               const config::ProviderConfig& provider,
                               const IdentitySources& sources = IdentitySources::process());

}  // namespace ow::daemon::compaction::native
