#include "core/catalog/redirect_url.hpp"

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/ascii.hpp"
#include "core/options/text_quote.hpp"

namespace ow::core {

namespace {

bool valid_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s.front()))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool special(std::string_view scheme) {
  return default_port(scheme).has_value() || scheme == "file";
}

}  // namespace

std::expected<ParsedUrl, UrlParseError> parse_url(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || !valid_scheme(text.substr(0, colon)))
    return std::unexpected(UrlParseError{"relative URL without a base"});
  // The WHATWG port rule (digits only, possibly none) is checked on the raw authority, since
  // the RFC 3986 grammar reads some bad ports as part of a registered name.
  if (std::string_view rest = text.substr(colon + 1); rest.starts_with("//")) {
    std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::size_t host_end = authority.starts_with('[') ? authority.find(']') : 0;
    if (host_end != std::string_view::npos) {
      auto port_colon = authority.find(':', host_end);
      if (port_colon != std::string_view::npos) {
        std::string_view port = authority.substr(port_colon + 1);
        bool host_empty = port_colon == 0;
        if (host_empty) return std::unexpected(UrlParseError{"empty host"});
        if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
          return std::unexpected(UrlParseError{"invalid port number"});
      }
    }
  }
  auto parsed = boost::urls::parse_uri(text);
  ParsedUrl out;
  out.scheme = base::ascii_lowercase(text.substr(0, colon));
  if (!parsed) {
    // Tell apart the faults a pasted URL usually has.
    std::string_view rest = text.substr(colon + 1);
    if (rest.starts_with("//")) {
      std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
      if (authority.empty() || authority.front() == ':') return std::unexpected(UrlParseError{"empty host"});
      auto port_colon = authority.rfind(':');
      if (port_colon != std::string_view::npos && authority.find(']') == std::string_view::npos)
        return std::unexpected(UrlParseError{"invalid port number"});
    }
    return std::unexpected(UrlParseError{"invalid URL: " + parsed.error().message()});
  }
  const auto& u = *parsed;
  if (special(out.scheme) && out.scheme != "file" && (!u.has_authority() || u.encoded_host().empty()))
    return std::unexpected(UrlParseError{"empty host"});
  out.host = base::ascii_lowercase(std::string_view(u.encoded_host().data(), u.encoded_host().size()));
  if (u.has_port() && !u.port().empty()) {
    std::string_view p(u.port().data(), u.port().size());
    if (p.size() > 5) return std::unexpected(UrlParseError{"invalid port number"});
    unsigned long value = std::stoul(std::string(p));
    if (value > 65535) return std::unexpected(UrlParseError{"invalid port number"});
    if (default_port(out.scheme) != value) out.port = static_cast<std::uint16_t>(value);
  }
  out.path = std::string(u.encoded_path().data(), u.encoded_path().size());
  if (out.path.empty() && special(out.scheme)) out.path = "/";
  if (u.has_query()) out.query = std::string(u.encoded_query().data(), u.encoded_query().size());
  if (u.has_fragment()) out.fragment = std::string(u.encoded_fragment().data(), u.encoded_fragment().size());

  out.href = out.scheme + ":";
  if (u.has_authority()) {
    out.href += "//";
    if (u.has_userinfo()) out.href += std::string(u.encoded_userinfo().data(), u.encoded_userinfo().size()) + "@";
    out.href += out.host;
    if (out.port) out.href += ":" + std::to_string(*out.port);
  }
  out.href += out.path;
  if (out.query) out.href += "?" + *out.query;
  if (out.fragment) out.href += "#" + *out.fragment;
  return out;
}

std::expected<ParsedUrl, UrlParseError> normalize_pasted_redirect_url(std::string_view pasted) {
  std::string_view text = trim_unicode_whitespace(pasted);
  if (auto sep = text.find("://"); sep != std::string_view::npos && valid_scheme(text.substr(0, sep)))
    return parse_url(text);
  std::string_view authority = text.substr(0, std::min(text.find_first_of("/?#"), text.size()));
  std::string_view host = authority;
  const auto colons = std::count(authority.begin(), authority.end(), ':');
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    host = close == std::string_view::npos ? authority : authority.substr(0, close + 1);
  } else if (colons <= 1) {
    auto colon = authority.find(':');
    if (colon != std::string_view::npos) {
      std::string_view port = authority.substr(colon + 1);
      if (!port.empty() && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        host = authority.substr(0, colon);
    }
  }
  std::string h = base::ascii_lowercase(host);
  if (h == "localhost" || h == "127.0.0.1" || h == "[::1]") return parse_url("http://" + std::string(text));
  if (colons >= 2 && !authority.starts_with('[') && h == "::1")
    return parse_url("http://[" + std::string(authority) + "]" + std::string(text.substr(authority.size())));
  return parse_url("https://" + std::string(text));
}

}  // namespace ow::core
