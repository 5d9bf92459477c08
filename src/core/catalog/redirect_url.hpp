// A redirect URL pasted into the terminal after a browser sign-in, completed with the scheme
// the developer left out (http for loopback hosts, https otherwise) and parsed.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ow::core {

// A parsed absolute URL in its serialised form and parts (scheme and host in lower case; the
// default port of a special scheme dropped; an empty special path written as "/").
struct ParsedUrl {
  std::string href;
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  friend bool operator==(const ParsedUrl&, const ParsedUrl&) = default;
};

struct UrlParseError {
  std::string message;   // e.g. "empty host", "invalid port number", "relative URL without a base"
  const std::string& display() const { return message; }
  friend bool operator==(const UrlParseError&, const UrlParseError&) = default;
};

std::expected<ParsedUrl, UrlParseError> parse_url(std::string_view text);
std::expected<ParsedUrl, UrlParseError> normalize_pasted_redirect_url(std::string_view pasted);

}  // namespace ow::core
