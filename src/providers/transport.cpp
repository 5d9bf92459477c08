#include "providers/transport.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "base/ascii.hpp"
#include "base/base64.hpp"
#include "base/digest.hpp"
#include "base/errno_text.hpp"
#include "base/hex.hpp"
#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "core/options/text_quote.hpp"
#include "httpc/trust_store.hpp"
#include "providers/bounds.hpp"

#ifndef OW_VERSION
#define OW_VERSION "0.0.0"
#endif

namespace ow::providers::transport {

namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

std::size_t count(std::string_view text, std::string_view word) {
  std::size_t n = 0;
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + word.size())) ++n;
  return n;
}

TrustStoreError trust_error(const std::filesystem::path& path, std::string message) {
  return TrustStoreError{path, std::move(message)};
}

std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "invalid certificate";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

const std::string& ostrawind_user_agent() {
  static const std::string agent = std::string("Ostrawind v") + OW_VERSION;
  return agent;
}

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  }
  return true;
}

bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if (!((c >= 0x20 && c < 0x7f) || c == '\t')) return false;
  return true;
}

std::optional<httpc::TransportError> invalid_request_header(const httpc::Request& request) {
  for (const auto& [name, value] : request.headers) {
    if (!is_valid_header_name(name)) return httpc::TransportError{.message = "builder error: invalid HTTP header name"};
    if (!is_valid_header_value(value))
      return httpc::TransportError{.message = "builder error: failed to parse header value"};
  }
  return std::nullopt;
}

void set_header(httpc::Request& request, std::string_view name, std::string value) {
  for (auto& [n, v] : request.headers) {
    if (base::ascii_iequal(n, name)) {
      v = std::move(value);
      return;
    }
  }
  request.headers.emplace_back(std::string(name), std::move(value));
}

void apply_trust_store(httpc::ClientConfig& config, const ExtraTrustRoots& extra_roots) {
  if (!extra_roots || extra_roots->empty()) return;
  httpc::TrustBundle bundle = httpc::build_trust_bundle(*extra_roots);
  if (!bundle.native_load_errors.empty()) {
    std::string errors;
    for (const auto& e : bundle.native_load_errors) {
      if (!errors.empty()) errors.append("; ");
      errors.append(e);
    }
    OW_LOG_WARN(kLogTarget, "some native trust-store certificates could not be loaded", {"errors", errors});
  }
  if (bundle.native_ignored > 0)
    OW_LOG_WARN(kLogTarget, "some native trust-store certificates were ignored", {"ignored", bundle.native_ignored});
  for (const auto& e : bundle.extra_errors)
    OW_LOG_WARN(kLogTarget, "some configured trust-store certificate was ignored", {"error", e});
  config.trust_pem = std::move(bundle.pem);
}

std::expected<httpc::Client, core::ProviderError> build_provider_client(
    const ExtraTrustRoots& extra_roots, const rl::ordered_map<std::string, std::string>& custom_headers) {
  httpc::ClientConfig config;
  config.connect_timeout = kConnectTimeout;
  apply_trust_store(config, extra_roots);
  if (!is_valid_header_value(ostrawind_user_agent()))
    return std::unexpected(
        other_error("invalid_custom_header", "invalid default User-Agent value: failed to parse header value"));
  config.default_headers.emplace_back("User-Agent", ostrawind_user_agent());
  for (const auto& [name, value] : custom_headers) {
    if (!is_valid_header_name(name))
      return std::unexpected(other_error(
          "invalid_custom_header", fmt::format("invalid custom header name {}: invalid HTTP header name", core::debug_quote(name))));
    if (!is_valid_header_value(value))
      return std::unexpected(other_error("invalid_custom_header",
                                         fmt::format("invalid custom header value for {}: failed to parse header value", name)));
    auto same = std::find_if(config.default_headers.begin(), config.default_headers.end(),
                             [&](const httpc::Header& h) { return base::ascii_iequal(h.first, name); });
    if (same != config.default_headers.end())
      same->second = value;
    else
      config.default_headers.emplace_back(name, value);
  }
  return httpc::Client(std::move(config));
}

std::expected<httpc::Client, core::ProviderError> build_provider_auth_client(const ExtraTrustRoots& extra_roots) {
  return build_provider_client(extra_roots, {});
}

std::string TrustStoreError::display() const {
  return fmt::format("trust store {}: {}", core::debug_quote(path.string()), message);
}

std::expected<std::vector<std::string>, TrustStoreError> load_trust_store(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(trust_error(path, "could not read file: " + base::os_error_text(errno)));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::unexpected(trust_error(path, "could not read file: " + base::os_error_text(errno)));
  const std::string text = buffer.str();
  if (!base::is_valid_utf8(text))
    return std::unexpected(trust_error(path, "could not read file: stream did not contain valid UTF-8"));

  const std::size_t begins = count(text, kBegin);
  const std::size_t ends = count(text, kEnd);
  if (begins != ends)
    return std::unexpected(trust_error(
        path, fmt::format("unmatched PEM boundaries: found {} BEGIN CERTIFICATE markers and {} END CERTIFICATE markers",
                          begins, ends)));
  if (begins == 0)
    return std::unexpected(
        trust_error(path, "no PEM certificates found (expected at least one -----BEGIN CERTIFICATE----- block)"));

  std::vector<std::string> certificates;
  for (std::size_t at = text.find(kBegin); at != std::string::npos; at = text.find(kBegin, at)) {
    const std::size_t body = at + kBegin.size();
    const std::size_t end = text.find(kEnd, body);
    if (end == std::string::npos)
      return std::unexpected(trust_error(path, "unmatched PEM boundary: BEGIN CERTIFICATE without END CERTIFICATE"));
    std::string base64;
    for (char c : std::string_view(text).substr(body, end - body))
      if (!std::isspace(static_cast<unsigned char>(c))) base64 += c;
    auto der = base::base64_decode(base64);
    if (!der)
      return std::unexpected(trust_error(path, "a certificate in this bundle could not be parsed: " + der.error().message));
    const unsigned char* p = der->data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der->size()));
    if (!cert || p != der->data() + der->size()) {
      X509_free(cert);
      return std::unexpected(trust_error(path, "a certificate in this bundle could not be parsed: " + openssl_error_text()));
    }
    X509_free(cert);
    certificates.emplace_back(der->begin(), der->end());
    at = end + kEnd.size();
  }
  if (certificates.empty()) return std::unexpected(trust_error(path, "no certificates could be parsed from the PEM file"));
  return certificates;
}

std::expected<std::string, core::ProviderError> provider_endpoint_url(std::string_view base, std::string_view path) {
  const std::string_view trimmed = base::trim_unicode_whitespace(base);
  if (trimmed.find("://") == std::string_view::npos)
    return std::unexpected(other_error(
        "invalid_provider_url",
        fmt::format("provider url {}: must be an absolute URL starting with http:// or https://", core::debug_quote(trimmed))));
  auto parsed = boost::urls::parse_absolute_uri(trimmed);
  if (!parsed)
    return std::unexpected(other_error("invalid_provider_url",
                                       fmt::format("provider url {} is not a valid absolute URL: {}",
                                                   core::debug_quote(trimmed), parsed.error().message())));
  const std::string scheme = base::ascii_lowercase(parsed->scheme());
  if (scheme != "http" && scheme != "https")
    return std::unexpected(other_error("invalid_provider_url_scheme",
                                       fmt::format("provider url {} must use http:// or https://, got {}",
                                                   core::debug_quote(trimmed), core::debug_quote(scheme))));
  // RFC 3986 allows an empty authority; an http(s) URL without a host cannot be reached.
  if (parsed->encoded_host().empty())
    return std::unexpected(other_error(
        "invalid_provider_url", fmt::format("provider url {} is not a valid absolute URL: empty host", core::debug_quote(trimmed))));
  std::string_view head = trimmed;
  while (head.ends_with('/')) head.remove_suffix(1);
  while (path.starts_with('/')) path.remove_prefix(1);
  std::string out(head);
  out += '/';
  out += path;
  return out;
}

std::string bound_header_value(std::string_view text) {
  if (char_count(text) <= kHeaderValueBound) return std::string(text);
  std::string out(first_chars(text, kHeaderValueBound - 65));
  out += '-';
  out += base::hex_encode(base::blake3(text));
  return out;
}

std::string compose_conversation_header_value(std::string_view conversation_id,
                                              const std::vector<std::string>& subagent_chain) {
  if (subagent_chain.empty()) return std::string(conversation_id);
  std::string joined(conversation_id);
  for (const auto& handle : subagent_chain) {
    joined += '.';
    joined += handle;
  }
  return bound_header_value(joined);
}

std::string compose_one_shot_conversation_header_value(std::string_view session_id, const EphemeralId& one_shot) {
  std::string joined(session_id);
  joined += '.';
  joined += one_shot.as_str();
  return bound_header_value(joined);
}

std::string compose_session_header_value(const ProviderTurnIdentity& identity) {
  std::string joined = identity.session_id;
  joined += '-';
  joined += identity.thread_id;
  return bound_header_value(joined);
}

void apply_identity_headers(httpc::Request& request, const TurnRequest& turn) {
  if (!turn.send_session_header || !turn.turn_identity) return;
  const ProviderTurnIdentity& identity = *turn.turn_identity;
  if (is_valid_header_value(identity.session_id))
    set_header(request, kSessionHeader, identity.session_id);
  else
    OW_LOG_WARN(kLogTarget, "could not apply Ostrawind session header", {"error", "failed to parse header value"});
  std::string conversation = identity.one_shot
                                 ? compose_one_shot_conversation_header_value(identity.session_id, *identity.one_shot)
                                 : compose_conversation_header_value(identity.conversation_id, identity.subagent_chain);
  if (is_valid_header_value(conversation))
    set_header(request, kConversationHeader, std::move(conversation));
  else
    OW_LOG_WARN(kLogTarget, "could not apply Ostrawind conversation header", {"error", "failed to parse header value"});
}

std::optional<std::int64_t> parse_retry_after_header(const std::vector<httpc::Header>& headers) {
  auto header = std::find_if(headers.begin(), headers.end(),
                             [](const httpc::Header& h) { return base::ascii_iequal(h.first, "Retry-After"); });
  if (header == headers.end()) return std::nullopt;
  const std::string& raw = header->second;
  for (unsigned char c : raw)
    if (c < 0x20 || c >= 0x7f) return std::nullopt;
  std::string_view digits = raw;
  const bool negative = digits.starts_with('-');
  if (negative || digits.starts_with('+')) digits.remove_prefix(1);
  bool integer = !digits.empty();
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9' || value > (INT64_MAX - (c - '0')) / 10) {
      integer = false;
      break;
    }
    value = value * 10 + (c - '0');
  }
  if (!integer) {
    OW_LOG_WARN(kLogTarget, "non-integer retry-after header; ignoring", {"retry_after_raw", raw});
    return std::nullopt;
  }
  if (negative) return 0;
  return std::min<std::int64_t>(value, 86400);
}

std::expected<std::string, std::string> compress_body_zstd(std::string_view body) { return httpc::compress_zstd(body); }

core::TransportKind classify_transport(bool is_timeout, bool is_connect, bool is_decode, bool is_body,
                                       std::string_view message, std::string_view chain) {
  using K = core::TransportKind;
  const std::string m = base::ascii_lowercase(message);
  const std::string c = base::ascii_lowercase(chain);
  if (is_timeout) return K::timeout;
  if (contains_any(m, {"badrecordmac", "bad_record_mac", "bad record mac"}) ||
      contains_any(c, {"badrecordmac", "bad_record_mac", "bad record mac"}))
    return K::other;
  if (contains_any(m, {"certificate", "tls", "handshake"})) return K::tls_error;
  if (is_connect && m.find("refused") != std::string::npos) return K::connection_refused;
  if ((is_decode || is_body) && contains_any(c, {"incomplete message", "unexpected eof", "connection reset",
                                                 "connection aborted", "end of file", "eos"}))
    return K::stream_interrupted;
  return K::other;
}

core::ProviderError from_http_client_error(const httpc::TransportError& error) {
  using K = core::TransportKind;
  const std::string chain = error.source_chain();
  const K kind = classify_transport(error.is_timeout, error.is_connect, error.is_decode, error.is_body, error.message, chain);
  std::optional<std::string> detail;
  if (kind != K::connection_refused && kind != K::tls_error) {
    std::string text;
    if (error.is_decode)
      text = "is_decode=true; ";
    else if (error.is_body)
      text = "is_body=true; ";
    if (!chain.empty()) text += "source_chain: " + chain;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    if (!text.empty()) detail = std::move(text);
  }
  return core::ProviderError{core::ProviderError::Transport{error.message, kind, std::move(detail)}};
}

Task<std::expected<std::vector<std::string>, core::ProviderError>> fetch_model_list(httpc::Client client,
                                                                                  httpc::Request request,
                                                                                  std::chrono::milliseconds timeout) {
  using Result = std::expected<std::vector<std::string>, core::ProviderError>;
  request.timeout = timeout;
  const std::string url = request.url;
  if (auto invalid = invalid_request_header(request)) co_return Result(std::unexpect, from_http_client_error(*invalid));
  auto response = co_await client.send(std::move(request));
  if (!response) co_return Result(std::unexpect, from_http_client_error(response.error()));
  const int status = response->status;
  auto body = co_await response->body.read_all();
  if (status >= 200 && status <= 299) {
    if (!body)
      co_return Result(std::unexpect, core::ProviderError{core::ProviderError::ProtocolMalformed{
                                          fmt::format("list_models response parse failed: {} for url ({})",
                                                      body.error().display(), url)}});
    auto parsed = rl::try_from_json<ModelsListResponse>(*body);
    if (!parsed)
      co_return Result(std::unexpect, core::ProviderError{core::ProviderError::ProtocolMalformed{fmt::format(
                                          "list_models response parse failed: error decoding response body for url ({})", url)}});
    std::vector<std::string> ids;
    ids.reserve(parsed->data.size());
    for (auto& entry : parsed->data) ids.push_back(std::move(entry.id));
    co_return ids;
  }
  if (status == 401 || status == 403) co_return Result(std::unexpect, core::ProviderError{core::ProviderError::AuthFailed{}});
  if (status == 404) co_return Result(std::unexpect, core::ProviderError{core::ProviderError::ModelNotFound{}});
  const std::string text = body ? base::utf8_lossy(*body) : std::string();
  co_return Result(std::unexpect, other_error(fmt::format("http_{}", status),
                                              fmt::format("list_models returned HTTP {}: {}", status, text)));
}

}  // namespace ow::providers::transport
