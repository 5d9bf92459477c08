// The credential scope of a provider entry: what a native context's compatibility identity binds
// it to, and what an account-bound provider re-checks before it replays or records one. One text
// for both sides, so the identity and the provider's check cannot drift apart. Keys, tokens and
// routing header values enter only as one-way fingerprints.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/provider.hpp"

namespace ow::providers {

// "key:{fingerprint}" for a static key, "codex:{profile}:{account}" for a Codex login (nothing
// without an account), then "|{header}:{fingerprint}" per "openai-organization" or
// "openai-project" header in configuration order. Other auth kinds have no scope.
std::optional<std::string> provider_credential_scope(const config::ProviderConfig& provider,
                                                     const std::optional<std::string>& account);

// The fingerprint a native identity stores: kind the catalog name, material
// "{endpoint}|{wire model}|{scope}".
std::string native_scope_fingerprint(std::string_view catalog_name, std::string_view endpoint, std::string_view wire_model,
                                     std::string_view scope);

}  // namespace ow::providers
