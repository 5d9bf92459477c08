// The credential inventory: every secret value found in the local credential files (the
// credentials directory and its MCP sub-directories), in credential-like environment variables
// and in the configuration's literal provider keys, so that text leaving the daemon can replace
// them with the redaction marker. Collection never fails: what cannot be read is passed over.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "config/effective_config.hpp"
#include "core/state/secret_scrub.hpp"

namespace ow::capability_catalog {

// Shorter values are never added: they would redact ordinary words.
inline constexpr std::size_t kMinSecretBytes = 8;

// With a base directory: its credential files, those of its `mcp` sub-directory and of the
// fallback MCP directory. Without one: the credentials directory, then the MCP directory and
// its fallback. Then the process environment.
core::CredentialInventory collect_credential_inventory_from(const std::optional<std::filesystem::path>& base_dir);

// What the daemon scrubs with: the inventory without a base directory, plus the literal static
// keys the configuration gives its providers (a key written in the configuration is a secret
// as much as one in a credential file).
core::CredentialInventory collect_credential_inventory(const config::Config& config);

}  // namespace ow::capability_catalog
