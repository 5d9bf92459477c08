#include "providers/credential_scope.hpp"

#include "base/ascii.hpp"
#include "core/content/native_compaction.hpp"

namespace ow::providers {

std::optional<std::string> provider_credential_scope(const config::ProviderConfig& provider,
                                                     const std::optional<std::string>& account) {
  if (!provider.auth) return std::nullopt;
  std::string scope;
  using Auth = config::RuntimeProviderAuthConfig;
  if (const auto* key = std::get_if<Auth::StaticKey>(&provider.auth->v)) {
    scope = "key:" + core::credential_scope_fingerprint("static_key", key->key);
  } else if (const auto* codex = std::get_if<Auth::CodexDevice>(&provider.auth->v)) {
    if (!account) return std::nullopt;
    scope = "codex:" + codex->profile.as_str() + ":" + *account;
  } else {
    return std::nullopt;
  }
  for (const auto& [name, value] : provider.headers) {
    const std::string lowered = base::ascii_lowercase(name);
    if (lowered != "openai-organization" && lowered != "openai-project") continue;
    scope += "|" + lowered + ":" + core::credential_scope_fingerprint("routing_header", value);
  }
  return scope;
}

std::string native_scope_fingerprint(std::string_view catalog_name, std::string_view endpoint, std::string_view wire_model,
                                     std::string_view scope) {
  std::string material;
  material.reserve(endpoint.size() + wire_model.size() + scope.size() + 2);
  material.append(endpoint).append("|").append(wire_model).append("|").append(scope);
  return core::credential_scope_fingerprint(catalog_name, material);
}

}  // namespace ow::providers
