// The `daemon` block of a configuration layer: the per-session daemon's settings and its
// nested blocks. Every key has a default, so a partial block reads as a complete value.
#pragma once

#include <filesystem>
#include <optional>

#include "base/record/decl.hpp"

namespace ow::config {

// Extra trusted certificate authorities for the daemon's outbound HTTPS. Only the path is
// carried here; reading the PEM file belongs to the transport.
struct TlsConfig {
  std::optional<std::filesystem::path> trust_store;
  friend bool operator==(const TlsConfig&, const TlsConfig&) = default;
};
OW_RL_DECLARE(TlsConfig);

struct DaemonConfig {
  std::optional<TlsConfig> tls;
  friend bool operator==(const DaemonConfig&, const DaemonConfig&) = default;
};
OW_RL_DECLARE(DaemonConfig);

}  // namespace ow::config
