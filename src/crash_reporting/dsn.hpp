// A Sentry-protocol DSN: "{scheme}://{public key}@{host}[:{port}]/[{path}/]{project id}", and
// the envelope endpoint and auth header it gives.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ow::crash_reporting {

struct Dsn {
  std::string scheme;       // "https" or "http"
  std::string public_key;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;         // "" or "/prefix" before the project id
  std::string project_id;
  std::string text;         // as parsed

  // "{scheme}://{host}[:{port}]{path}/api/{project}/envelope/".
  std::string envelope_url() const;
  // The X-Sentry-Auth value.
  std::string auth_header(std::string_view client) const;
  friend bool operator==(const Dsn&, const Dsn&) = default;
};

struct DsnParseError {
  std::string message;
  const std::string& display() const { return message; }
};

std::expected<Dsn, DsnParseError> parse_dsn(std::string_view text);

}  // namespace ow::crash_reporting
