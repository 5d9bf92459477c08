// The list-models probe: one authored provider entry, exactly as the editor holds it, turned
// into a working provider on a throw-away configuration and asked for its models. It never
// reads or changes the loaded configuration, and it logs nothing: every failure is returned.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "config/provider.hpp"
#include "rt/task.hpp"

namespace ow::providers::probe {

struct ProbeError {
  enum class Kind : std::uint8_t { unsupported, custom_without_url, preparation, listing };
  Kind kind = Kind::preparation;
  std::string message;   // preparation: the failure text; listing: the provider error's text
  std::string display() const;
};

// A test block, the `codex_responses` or `test` protocol, Kimi Code device auth, or the
// catalog kind "codex".
bool is_unprobeable(const config::AuthoredProviderInstance& instance);
// The URL, then a static key, through the gated substitution; every other field kept.
std::expected<config::AuthoredProviderInstance, std::string> substitute_instance(
    config::AuthoredProviderInstance instance, bool commands_allowed);
// The entry alone in a default configuration, expanded; the first diagnostic under the
// provider's path when it does not lower.
std::expected<config::ProviderConfig, std::string> lower_to_runtime(std::string_view provider,
                                                                    const config::AuthoredProviderInstance& instance);
// A Messages address ending in /v1 or a Codex address ending in /responses (trailing "/"
// ignored); the text quotes the address as configured.
std::expected<void, std::string> reject_versioned_base_url(const config::ProviderConfig& provider);

// Blocking steps (substitution may run commands) happen before the first suspension.
rt::Task<std::expected<std::vector<std::string>, ProbeError>> probe_list_models(
    std::string provider, config::AuthoredProviderInstance instance, bool commands_allowed);

}  // namespace ow::providers::probe
