// The Providers pane's rows: one per provider of the edited layer that a person configures (the
// scripted test provider is left out), with its kind label, the URL, key, protocol and
// authentication as shown (falling back to the resolved provider or the preset when the entry
// sets none), its notice, and the kind vocabulary the pane and the new-provider picker share.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/authored_config.hpp"
#include "config/effective_config.hpp"

namespace ow::cli::configurator {

// One of the kinds a new provider may take: the twenty presets, then the three custom kinds.
struct ProviderKindSpec {
  std::string_view id;
  std::string_view label;
};
inline constexpr std::size_t kProviderKindCount = 23;
std::span<const ProviderKindSpec> provider_kinds();
std::string_view provider_kind_label(const config::AuthoredProviderKind& kind);

// What a GitHub Copilot provider shows where others show their URL.
inline constexpr std::string_view kCopilotSignIn =
    "Install GitHub Copilot CLI on the machine where Ostrawind runs inference. As the same OS user, run copilot, then "
    "/login.";

struct ProviderValue {
  std::string text;
  bool from_default = false;  // not set on the provider itself
  friend bool operator==(const ProviderValue&, const ProviderValue&) = default;
};

struct ProviderRow {
  std::string name;
  std::string group;
  ProviderValue url;
  ProviderValue key;
  ProviderValue protocol;
  ProviderValue auth;
  std::optional<std::string> notice;
  bool custom = false;
  bool disabled = false;
};

// The layer's providers in order, the test provider left out.
std::vector<ProviderRow> provider_rows(const config::AuthoredConfig& layer, const config::EffectiveConfig& effective);

// The resolved URL or key ("url" or "key") of the provider, else the preset's URL, else "<unset>";
// a key never falls back to the preset.
std::string provider_field_display_value(std::string_view name, std::string_view field,
                                         const config::AuthoredProviderInstance& entry,
                                         const config::EffectiveConfig& effective);
// The resolved protocol's authored name, else the preset's, else "unknown".
std::string provider_protocol_name(std::string_view name, const config::AuthoredProviderInstance& entry,
                                   const config::EffectiveConfig& effective);
// The entry's own authentication label; none when it sets none.
std::optional<std::string> provider_auth_label(const config::AuthoredProviderInstance& entry);
// The resolved provider's authentication label, else the preset's, else "unknown".
std::string preset_auth_label(std::string_view name, const config::AuthoredProviderInstance& entry,
                              const config::EffectiveConfig& effective);
bool auth_mode_takes_key(std::string_view label);
std::optional<std::string> provider_notice(std::string_view protocol, std::string_view auth);
// Whether the configurator may probe the provider: switched on, not the scripted test provider,
// not a Codex provider, and with its protocol unset either custom or a preset without a dynamic
// model catalog.
bool provider_probe_eligible(const config::AuthoredProviderInstance& entry);

}  // namespace ow::cli::configurator
