#include "updater/url_policy.hpp"

#include <optional>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "base/ascii.hpp"

namespace ow::updater {

namespace {

using Kind = UpdaterError::Kind;

std::unexpected<UpdaterError> policy_fail(std::string message) {
  return std::unexpected(UpdaterError::make(Kind::UrlPolicy, std::move(message)));
}

struct Parts {
  std::string scheme;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::string path;
  bool query_or_fragment = false;
};

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// A parse close to a browser's: scheme and host in lower case, the default port dropped, dot
// segments resolved (so "/feed/../x" is compared as "/x"), and "/" for an empty path of a
// hierarchical URL.
std::expected<Parts, std::string> parse(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("empty URL"));
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::unexpected(parsed.error().message());
  boost::urls::url u(*parsed);
  u.normalize_path();
  Parts p;
  p.scheme = base::ascii_lowercase(u.scheme());
  if (u.has_authority()) p.host = base::ascii_lowercase(u.encoded_host());
  if (u.has_port()) {
    if (u.port().empty()) {
      // "host:" with no digits means no explicit port.
    } else if (u.port_number() == 0 && u.port() != "0") {
      return std::unexpected(std::string("invalid port number"));
    } else if (u.port_number() != default_port(p.scheme)) {
      p.port = u.port_number();
    }
  }
  p.path = std::string(u.encoded_path());
  if (p.path.empty() && u.has_authority()) p.path = "/";
  p.query_or_fragment = u.has_query() || u.has_fragment();
  return p;
}

std::string port_text(const std::optional<std::uint16_t>& port) {
  return port ? fmt::format("Some({})", *port) : std::string("None");
}

}  // namespace

std::expected<std::string, UpdaterError> policy_path(std::string_view url, std::string_view label) {
  auto p = parse(url);
  if (!p) return policy_fail(fmt::format("invalid {}: {}", label, p.error()));
  return p->path;
}

std::expected<void, UpdaterError> check_url_policy(std::string_view url, std::string_view base) {
  auto b = parse(base);
  if (!b) return policy_fail("invalid base URL: " + b.error());
  auto u = parse(url);
  if (!u) return policy_fail("invalid URL: " + u.error());
  if (b->scheme != u->scheme) return policy_fail(fmt::format("scheme mismatch: expected '{}', got '{}'", b->scheme, u->scheme));
  if (b->host != u->host)
    return policy_fail(fmt::format("host mismatch: expected '{}', got '{}'", b->host.value_or(""), u->host.value_or("")));
  if (b->port != u->port)
    return policy_fail(fmt::format("port mismatch: expected {}, got {}", port_text(b->port), port_text(u->port)));
  if (u->query_or_fragment) return policy_fail(fmt::format("query or fragment not allowed: '{}'", url));
  if (!b->path.empty() && b->path != "/") {
    std::string prefix = b->path;
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    if (u->path != prefix && !u->path.starts_with(prefix + "/"))
      return policy_fail(fmt::format("path prefix mismatch: expected '{}/', got '{}'", prefix, u->path));
  }
  return {};
}

}  // namespace ow::updater
