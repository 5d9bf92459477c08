#include "core/sync/client_token.hpp"

#include <fmt/format.h>
#include <string.h>

#include <algorithm>

#include "base/base64.hpp"
#include "base/record/api.hpp"
#include "base/digest.hpp"
#include "base/random.hpp"

namespace ow::core {
namespace {

using Tag = std::array<std::uint8_t, 32>;

constexpr std::string_view kScopeNames[] = {"sync_cursor", "history_page", "operation_window", "fleet_cursor",
                                            "fleet_snapshot"};

struct Parts {
  std::string_view claims;
  std::string_view tag;
};

// Exactly two non-empty parts around a single '.'.
std::optional<Parts> split(std::string_view text) {
  const auto dot = text.find('.');
  if (dot == std::string_view::npos || text.find('.', dot + 1) != std::string_view::npos) return std::nullopt;
  Parts p{text.substr(0, dot), text.substr(dot + 1)};
  if (p.claims.empty() || p.tag.empty()) return std::nullopt;
  return p;
}

}  // namespace

std::string_view wire_name(KnownClientTokenScope scope) { return kScopeNames[static_cast<std::size_t>(scope)]; }

std::string_view as_str(const ClientTokenScope& scope) {
  if (auto known = scope.known()) return wire_name(*known);
  return scope.unknown_text();
}

std::string OpaqueClientTokenError::display() const {
  if (const auto* too_long = std::get_if<TooLong>(&error)) {
    return fmt::format("opaque client token too long ({} > {})", too_long->len, too_long->max);
  }
  return "malformed opaque client token";
}

std::expected<OpaqueClientToken, OpaqueClientTokenError> OpaqueClientToken::parse(std::string_view text) {
  using E = OpaqueClientTokenError;
  if (text.size() > kMaxLen) return std::unexpected(E{E::TooLong{text.size(), kMaxLen}});
  const auto parts = split(text);
  if (!parts) return std::unexpected(E{E::Malformed{}});
  if (!base::base64url_decode(parts->claims)) return std::unexpected(E{E::Malformed{}});
  const auto tag = base::base64url_decode(parts->tag);
  if (!tag || tag->size() != 32) return std::unexpected(E{E::Malformed{}});
  return OpaqueClientToken(std::string(text));
}

// Keys are wiped with glibc's explicit_bzero, which the compiler may not drop either: every
// daemon and exec run makes a key, and OPENSSL_cleanse would open libcrypto (3.5 MiB resident,
// two milliseconds) in runs that never hash.
ClientTokenCodec ClientTokenCodec::generate_key() {
  std::array<std::uint8_t, kKeyLen> key;
  base::fill_random(key);
  ClientTokenCodec codec(key);
  explicit_bzero(key.data(), key.size());
  return codec;
}

ClientTokenCodec::ClientTokenCodec(ClientTokenCodec&& other) noexcept : key_(other.key_) {
  explicit_bzero(other.key_.data(), other.key_.size());
}

ClientTokenCodec& ClientTokenCodec::operator=(ClientTokenCodec&& other) noexcept {
  if (this != &other) {
    key_ = other.key_;
    explicit_bzero(other.key_.data(), other.key_.size());
  }
  return *this;
}

ClientTokenCodec::~ClientTokenCodec() { explicit_bzero(key_.data(), key_.size()); }

Tag ClientTokenCodec::tag(std::string_view claims) const {
  return base::hmac_sha256(key_, std::span(reinterpret_cast<const std::uint8_t*>(claims.data()), claims.size()));
}

std::expected<OpaqueClientToken, ClientProtocolError> ClientTokenCodec::mint(const ClientTokenClaimsV1& claims) const {
  auto written = rl::try_to_json(claims);
  if (!written) return std::unexpected(ClientProtocolError::internal("claims encode failed"));
  const std::string& json = *written;
  const Tag mac = tag(json);
  std::string text;
  text.reserve(json.size() * 2);
  text += base::base64url_encode(json);
  text += '.';
  text += base::base64url_encode(std::span<const std::uint8_t>(mac));
  auto token = OpaqueClientToken::parse(text);
  if (!token) return std::unexpected(ClientProtocolError::internal("minted token invalid"));
  return *std::move(token);
}

std::expected<ClientTokenClaimsV1, ClientProtocolError> ClientTokenCodec::decode(const OpaqueClientToken& token) const {
  const ClientProtocolError invalid(ClientProtocolError::Kind::InvalidCursor);
  const auto parts = split(token.as_str());
  if (!parts) return std::unexpected(invalid);
  const auto claims_bytes = base::base64url_decode(parts->claims);
  const auto received = base::base64url_decode(parts->tag);
  if (!claims_bytes || !received) return std::unexpected(invalid);
  const std::string_view claims_text(reinterpret_cast<const char*>(claims_bytes->data()), claims_bytes->size());
  if (!base::constant_time_equal(tag(claims_text), *received)) return std::unexpected(invalid);
  auto claims = rl::try_from_json<ClientTokenClaimsV1>(claims_text);
  if (!claims || claims->version != 1) return std::unexpected(invalid);
  return *std::move(claims);
}

std::expected<ClientTokenClaimsV1, ClientProtocolError> ClientTokenCodec::validate(
    const OpaqueClientToken& token, KnownClientTokenScope scope, const std::optional<SessionId>& session,
    const std::optional<SyncEpochId>& epoch, base::Timestamp now) const {
  using K = ClientProtocolError::Kind;
  auto claims = decode(token);
  if (!claims) return claims;
  if (claims->scope != scope) return std::unexpected(ClientProtocolError(K::InvalidCursor));
  if (session && (!claims->session_id || claims->session_id->as_str() != session->as_str())) {
    return std::unexpected(ClientProtocolError(K::CursorWrongSession));
  }
  if (epoch && (!claims->epoch_id || claims->epoch_id->bytes() != epoch->bytes())) {
    return std::unexpected(ClientProtocolError(K::EpochMismatch));
  }
  // Timestamp keeps whole seconds apart from the fraction, so this drops sub-second digits.
  if (claims->expires_at_unix <= now.seconds) return std::unexpected(ClientProtocolError(K::CheckpointExpired));
  return claims;
}

}  // namespace ow::core
