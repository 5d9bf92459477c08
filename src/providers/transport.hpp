// The HTTPS transport every provider family shares: the client each provider owns (user agent,
// custom headers, connect time-out, extra trust roots), endpoint URLs, the identity headers of a
// turn, Retry-After, zstd bodies, the classification of a failed exchange, and the model-list
// fetch. Provider families never build a client of their own; they call these.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record/decl.hpp"
#include "core/error/provider_error.hpp"
#include "httpc/client.hpp"
#include "providers/provider.hpp"

namespace ow::providers::transport {

inline constexpr std::string_view kLogTarget = "ostrawind_providers::transport";
inline constexpr std::string_view kSessionHeader = "X-Ostrawind-Session";
inline constexpr std::string_view kConversationHeader = "X-Ostrawind-Conversation";
inline constexpr std::size_t kHeaderValueBound = 256;   // characters
inline constexpr std::chrono::seconds kConnectTimeout{30};
inline constexpr std::chrono::seconds kModelListTimeout{60};

// Extra trusted certificates (DER) from `daemon.tls.trust_store`, loaded once and shared by
// every client built afterwards; empty when none is configured.
using ExtraTrustRoots = std::shared_ptr<const std::vector<std::string>>;

// "Ostrawind v" and the program's version; computed once per process.
const std::string& ostrawind_user_agent();

// Header names are RFC 9110 tokens; values are visible ASCII and tabs (which also keeps a value
// from smuggling a line break into the request).
bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);
// The transport failure a request with an invalid header name or value gets instead of being sent.
std::optional<httpc::TransportError> invalid_request_header(const httpc::Request& request);

// Sets a request header, replacing one of the same name (any case).
void set_header(httpc::Request& request, std::string_view name, std::string value);

// The client of one provider: 30 s connect time-out, no overall or read time-out, the User-Agent
// (a custom "User-Agent" replaces it), the custom headers as defaults, and the trust store.
// Fails with "invalid_custom_header" for a header name or value that cannot be sent.
std::expected<httpc::Client, core::ProviderError> build_provider_client(
    const ExtraTrustRoots& extra_roots, const rl::ordered_map<std::string, std::string>& custom_headers);
// The same client without custom headers (account logins).
std::expected<httpc::Client, core::ProviderError> build_provider_auth_client(const ExtraTrustRoots& extra_roots);

// Without extra roots the configuration is left alone (the platform's default verification).
// With them, the roots are the system bundle, SSL_CERT_FILE and the extra roots: the configured
// roots add to the system's, never replace them. Unloadable system files, unparsable system
// certificates and refused extra roots only warn.
void apply_trust_store(httpc::ClientConfig& config, const ExtraTrustRoots& extra_roots);

// A trust store file that cannot be read or holds no usable certificate.
struct TrustStoreError {
  std::filesystem::path path;
  std::string message;
  // "trust store {path:?}: {message}"
  std::string display() const;
  friend bool operator==(const TrustStoreError&, const TrustStoreError&) = default;
};
// PEM certificates to DER. Text outside the BEGIN/END pairs is ignored; one undecodable
// certificate fails the whole load.
std::expected<std::vector<std::string>, TrustStoreError> load_trust_store(const std::filesystem::path& path);

// The trimmed base without trailing "/", one "/", the path without leading "/". Fails with
// "invalid_provider_url" (no "://", or not an absolute URL) or "invalid_provider_url_scheme".
std::expected<std::string, core::ProviderError> provider_endpoint_url(std::string_view base, std::string_view path);

// At most 256 characters: a longer text keeps its first 191 characters, "-", and the 64 hex
// digits of the BLAKE3 digest of the whole text.
std::string bound_header_value(std::string_view text);
// The conversation id alone, or the id and the sub-agent chain joined by "." (then bounded).
std::string compose_conversation_header_value(std::string_view conversation_id,
                                              const std::vector<std::string>& subagent_chain);
std::string compose_one_shot_conversation_header_value(std::string_view session_id, const EphemeralId& one_shot);
// The session id, "-" and the thread id, bounded.
std::string compose_session_header_value(const ProviderTurnIdentity& identity);
// With `send_session_header` and a turn identity: X-Ostrawind-Session and X-Ostrawind-Conversation,
// each skipped with a warning when its value cannot be sent. Otherwise nothing changes (configured
// headers of the same names stay in force).
void apply_identity_headers(httpc::Request& request, const TurnRequest& turn);

// Retry-After as whole seconds clamped to 0..=86400; nothing when absent, not visible ASCII or not
// an integer (the last warns "non-integer retry-after header; ignoring").
std::optional<std::int64_t> parse_retry_after_header(const std::vector<httpc::Header>& headers);

// zstd level 3 in one pass.
std::expected<std::string, std::string> compress_body_zstd(std::string_view body);

// First match wins, on lower-cased texts: a time-out; "bad record mac" (before the TLS words,
// so it is `other`); "certificate"/"tls"/"handshake" in the message; a refused connect; an
// interrupted decode or body read; otherwise `other`.
core::TransportKind classify_transport(bool is_timeout, bool is_connect, bool is_decode, bool is_body,
                                       std::string_view message, std::string_view chain);
// The `transport` error of a failed exchange. The client reports HTTP statuses as responses,
// never as failures, so every failure converts.
core::ProviderError from_http_client_error(const httpc::TransportError& error);

// The document a model-list endpoint answers with; read leniently.
struct ModelEntry {
  std::string id;
  friend bool operator==(const ModelEntry&, const ModelEntry&) = default;
};
OW_RL_DECLARE(ModelEntry);
struct ModelsListResponse {
  std::vector<ModelEntry> data;
  friend bool operator==(const ModelsListResponse&, const ModelsListResponse&) = default;
};
OW_RL_DECLARE(ModelsListResponse);

// Sends a prepared GET with a time-out for the whole exchange and returns the `id` of every
// entry of `data`: 401/403 auth_failed, 404 model_not_found, other failures "http_{status}",
// an unreadable document protocol_malformed. `timeout` is a parameter only for tests.
Task<std::expected<std::vector<std::string>, core::ProviderError>> fetch_model_list(
    httpc::Client client, httpc::Request request, std::chrono::milliseconds timeout = kModelListTimeout);

}  // namespace ow::providers::transport
