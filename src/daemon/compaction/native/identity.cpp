#include "daemon/compaction/native/identity.hpp"

#include <algorithm>
#include <array>

#include "build_settings/build_settings.hpp"
#include "codex_auth/refresh.hpp"
#include "daemon/compaction/native/records.hpp"
#include "providers/credential_scope.hpp"
#include "providers/factory.hpp"

namespace ow::daemon::compaction::native {
namespace {

constexpr std::string_view kRevision = "a9896da3febcaf30e1c5d7b452fb6334b1a0bc51";

constexpr std::array<CertifiedNativeModel, 8> kCertified = {{
    {"codex", "gpt-5.6-sol", "gpt-5.6-sol", 372000, "2026-09-08"},
    {"codex", "gpt-5.6-terra", "gpt-5.6-terra", 372000, "2026-09-08"},
    {"codex", "gpt-5.6-luna", "gpt-5.6-luna", 372000, "2026-09-06"},
    {"codex", "gpt-6-astra", "gpt-6-astra", 372000, "2026-09-08"},
    {"codex", "gpt-5.6-luna-1m", "gpt-5.6-luna", 1000000, "2026-09-10"},
    {"codex", "gpt-5.6-sol-1m", "gpt-5.6-sol", 1000000, "2026-09-10"},
    {"codex", "gpt-5.6-terra-1m", "gpt-5.6-terra", 1000000, "2026-09-10"},
    {"codex", "gpt-6-astra-1m", "gpt-6-astra", 1000000, "2026-09-10"},
}};
// Every row was certified at source revision kRevision against the Codex client's remote
// compaction attempt.
static_assert(kRevision.size() == 40);

std::string_view strip_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

}  // namespace

std::span<const CertifiedNativeModel> certified_native_models() { return kCertified; }

IdentitySources IdentitySources::process() {
  IdentitySources sources;
  sources.catalog = [](std::string_view name) { return config::catalog_by_name(name); };
  // Never blocks (callers hold a conversation lock on runtime threads): the process's Codex
  // manager answers what its locked reads, writes and refreshes last saw, and provider wiring
  // primes it with one read per configured profile.
  sources.account = [](std::string_view profile) { return providers::shared_codex_refresh_manager()->known_account(profile); };
  sources.preset_url = std::string(build_settings::native_preset_url());
  return sources;
}

std::optional<std::string> provider_credential_scope(const config::ProviderConfig& provider,
                                                     const IdentitySources& sources) {
  std::optional<std::string> account;
  if (provider.auth) {
    if (const auto* codex = std::get_if<config::RuntimeProviderAuthConfig::CodexDevice>(&provider.auth->v)) {
      if (!sources.account) return std::nullopt;
      account = sources.account(codex->profile.as_str());
    }
  }
  return providers::provider_credential_scope(provider, account);
}

std::optional<core::NativeCompatibilityV1> native_eligibility(const config::ModelConfig& model,
                                                              const config::ProviderConfig& provider,
                                                              const std::optional<std::string>& scope,
                                                              const IdentitySources& sources) {
  if (model.compaction_strategy != config::CompactionStrategy::native) return std::nullopt;
  if (!provider.catalog_name) return std::nullopt;
  const std::string& catalog = *provider.catalog_name;
  if (!model.context_window) return std::nullopt;
  const bool certified = std::any_of(kCertified.begin(), kCertified.end(), [&](const CertifiedNativeModel& row) {
    return row.catalog_name == catalog && row.wire_model == model.provider_name &&
           row.context_window == *model.context_window;
  });
  if (!certified) return std::nullopt;
  if (provider.api_type != config::ApiType::CodexResponses) return std::nullopt;
  if (model.provider != provider.name) return std::nullopt;
  const config::CatalogProvider* preset = sources.catalog ? sources.catalog(catalog) : nullptr;
  if (preset == nullptr) return std::nullopt;
  const std::string_view endpoint = strip_trailing_slashes(provider.url);
  const std::string_view preset_url = sources.preset_url.empty() ? std::string_view(preset->default_base_url)
                                                                  : std::string_view(sources.preset_url);
  if (endpoint != strip_trailing_slashes(preset_url)) return std::nullopt;
  if (!scope) return std::nullopt;
  core::NativeCompatibilityV1 out;
  out.catalog_name = catalog;
  out.endpoint = std::string(endpoint);
  out.wire_model = model.provider_name;
  out.context_window = *model.context_window;
  out.protocol = std::string(kResponsesTriggerProtocol);
  out.credential_scope_fingerprint = providers::native_scope_fingerprint(catalog, out.endpoint, out.wire_model, *scope);
  return out;
}

std::optional<core::NativeCompatibilityV1> text_target_identity(const config::ModelConfig& model,
                                                                const config::ProviderConfig& provider,
                                                                const std::optional<std::string>& scope) {
  if (!model.context_window || *model.context_window == 0 || model.provider != provider.name) return std::nullopt;
  core::NativeCompatibilityV1 out;
  out.catalog_name = provider.catalog_name ? *provider.catalog_name : "custom:" + provider.name;
  out.endpoint = std::string(strip_trailing_slashes(provider.url));
  out.wire_model = model.provider_name;
  out.context_window = *model.context_window;
  out.protocol = std::string(kTextProtocol);
  const std::string scope_text = scope ? *scope : std::string("unscoped");
  out.credential_scope_fingerprint = core::credential_scope_fingerprint(
      "portable_text_target",
      out.endpoint + "|" + out.wire_model + "|" + std::to_string(out.context_window) + "|" + scope_text);
  return out;
}

std::optional<core::NativeCompatibilityV1> target_identity(const config::ModelConfig& model,
                                                           const config::ProviderConfig& provider,
                                                           const IdentitySources& sources) {
  const std::optional<std::string> scope = provider_credential_scope(provider, sources);
  if (auto native = native_eligibility(model, provider, scope, sources)) return native;
  return text_target_identity(model, provider, scope);
}

bool portability_required(const core::NativeCompactionBoundaryV1& boundary,
                          const std::optional<core::NativeCompatibilityV1>& target) {
  return !target || !(*target == boundary.compatibility);
}

bool conversion_required_for_history(std::span<const core::Message> messages,
                                     const std::optional<core::NativeCompatibilityV1>& target) {
  const std::optional<core::NativeCompactionBoundaryV1> boundary = active_native_boundary(messages);
  return boundary && portability_required(*boundary, target);
}

bool portable_need_for_history(std::span<const core::Message> messages, const config::ModelConfig& model,
                               const config::ProviderConfig& provider, const IdentitySources& sources) {
  const std::optional<NativeOccupancy> occupancy = native_occupancy(messages);
  if (!occupancy) return false;
  if (occupancy->kind == NativeOccupancy::Kind::needs_portable_conversion) return true;
  const std::optional<core::NativeCompactionBoundaryV1> boundary = active_native_boundary(messages);
  return boundary && portability_required(*boundary, target_identity(model, provider, sources));
}

}  // namespace ow::daemon::compaction::native
