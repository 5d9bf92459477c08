#include "crash_reporting/dsn.hpp"

#include <cctype>
#include <charconv>

namespace ow::crash_reporting {
namespace {

std::unexpected<DsnParseError> bad(std::string message) { return std::unexpected(DsnParseError{std::move(message)}); }

}  // namespace

std::expected<Dsn, DsnParseError> parse_dsn(std::string_view text) {
  Dsn dsn;
  dsn.text = std::string(text);
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return bad("invalid url: missing scheme");
  dsn.scheme = std::string(text.substr(0, scheme_end));
  if (dsn.scheme != "https" && dsn.scheme != "http") return bad("unsupported scheme: " + dsn.scheme);
  std::string_view rest = text.substr(scheme_end + 3);
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return bad("missing project id");
  const std::string_view authority = rest.substr(0, slash);
  std::string_view path = rest.substr(slash);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos || at == 0) return bad("missing public key");
  std::string_view key = authority.substr(0, at);
  if (const std::size_t colon = key.find(':'); colon != std::string_view::npos) key = key.substr(0, colon);
  if (key.empty()) return bad("missing public key");
  dsn.public_key = std::string(key);
  std::string_view host = authority.substr(at + 1);
  if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
    const std::string_view port = host.substr(colon + 1);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
      return bad("invalid port");
    dsn.port = static_cast<std::uint16_t>(value);
    host = host.substr(0, colon);
  }
  if (host.empty()) return bad("invalid url: empty host");
  for (char c : host)
    if (c == ' ' || c == '?' || c == '#' || c == '@' || static_cast<unsigned char>(c) < 0x21)
      return bad("invalid url: invalid host");
  dsn.host = std::string(host);
  if (path.find_first_of("?#") != std::string_view::npos) path = path.substr(0, path.find_first_of("?#"));
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  const std::size_t last = path.rfind('/');
  const std::string_view project = path.substr(last + 1);
  if (project.empty()) return bad("missing project id");
  for (char c : project)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return bad("invalid project id");
  dsn.project_id = std::string(project);
  dsn.path = std::string(path.substr(0, last));
  return dsn;
}

std::string Dsn::envelope_url() const {
  std::string url = scheme + "://" + host;
  if (port) url += ":" + std::to_string(*port);
  return url + path + "/api/" + project_id + "/envelope/";
}

std::string Dsn::auth_header(std::string_view client) const {
  return "Sentry sentry_version=7, sentry_client=" + std::string(client) + ", sentry_key=" + public_key;
}

}  // namespace ow::crash_reporting
