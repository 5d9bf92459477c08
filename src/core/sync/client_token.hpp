// Signed client tokens: sync cursors, history pages and operation windows handed to clients
// as "<base64url claims>.<base64url HMAC-SHA256 tag>" and accepted back without server state.
// Each owner holds its own codec, whose key lives only in memory for one daemon run.
#pragma once

#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/record/decl.hpp"
#include "base/timestamp.hpp"
#include "core/ids/session_id.hpp"
#include "core/sync/protocol_error.hpp"
#include "core/sync/sync_ids.hpp"

namespace ow::core {

enum class KnownClientTokenScope : std::uint8_t {
  sync_cursor,
  history_page,
  operation_window,
  fleet_cursor,    // recognised and carried, never minted or checked here
  fleet_snapshot,  // likewise
};
OW_RL_DECLARE(KnownClientTokenScope);

std::string_view wire_name(KnownClientTokenScope scope);

// A known scope, or any other text kept verbatim (it reads, then fails validation).
using ClientTokenScope = rl::Open<KnownClientTokenScope>;
std::string_view as_str(const ClientTokenScope& scope);
const rl::TypeOps& ow_rl_ops(rl::tag_t<ClientTokenScope>);

struct ClientTokenClaimsV1 {
  std::uint16_t version = 1;
  ClientTokenScope scope;
  std::optional<SessionId> session_id;
  std::optional<SyncEpochId> epoch_id;
  std::int64_t expires_at_unix = 0;  // whole seconds since 1970-01-01T00:00:00Z
  std::optional<rl::Json> payload;    // scope-specific; object key order kept
  friend bool operator==(const ClientTokenClaimsV1&, const ClientTokenClaimsV1&) = default;
};
OW_RL_DECLARE(ClientTokenClaimsV1);

struct OpaqueClientTokenError {
  struct TooLong {
    std::size_t len = 0;
    std::size_t max = 0;
    friend bool operator==(const TooLong&, const TooLong&) = default;
  };
  struct Malformed {
    friend bool operator==(const Malformed&, const Malformed&) = default;
  };
  std::variant<TooLong, Malformed> error;
  std::string display() const;
  friend bool operator==(const OpaqueClientTokenError&, const OpaqueClientTokenError&) = default;
};

// Token text of at most 2048 bytes: two non-empty strict base64url parts joined by one '.',
// the second decoding to a 32-byte tag. Clients treat it as opaque.
class OpaqueClientToken {
 public:
  static constexpr std::size_t kMaxLen = 2048;

  OpaqueClientToken() = default;  // empty placeholder for record fields; never a parse result
  static std::expected<OpaqueClientToken, OpaqueClientTokenError> parse(std::string_view text);
  const std::string& as_str() const { return text_; }
  friend bool operator==(const OpaqueClientToken&, const OpaqueClientToken&) = default;

 private:
  explicit OpaqueClientToken(std::string text) : text_(std::move(text)) {}
  std::string text_;
};
OW_RL_DECLARE(OpaqueClientToken);

// Mints and checks tokens under one secret key. Immutable after construction, so it may be
// shared across threads without locking. The key is never exposed, persisted or logged.
class ClientTokenCodec {
 public:
  static constexpr std::size_t kKeyLen = 32;

  static ClientTokenCodec generate_key();
  // A codec over a caller-chosen key, for tests that sign hand-made claims.
  static ClientTokenCodec from_key(const std::array<std::uint8_t, kKeyLen>& key) { return ClientTokenCodec(key); }
  ClientTokenCodec(const ClientTokenCodec&) = delete;
  ClientTokenCodec& operator=(const ClientTokenCodec&) = delete;
  ClientTokenCodec(ClientTokenCodec&&) noexcept;
  ClientTokenCodec& operator=(ClientTokenCodec&&) noexcept;
  ~ClientTokenCodec();

  // Does not check the claims' content; callers fill version, scope and expiry.
  std::expected<OpaqueClientToken, ClientProtocolError> mint(const ClientTokenClaimsV1& claims) const;
  // Verifies the tag in constant time, then reads the claims; every failure is invalid_cursor.
  std::expected<ClientTokenClaimsV1, ClientProtocolError> decode(const OpaqueClientToken& token) const;
  // decode, then scope, session (when expected), epoch (when expected) and expiry against
  // `now` (whole seconds; valid only while expires_at_unix is greater).
  std::expected<ClientTokenClaimsV1, ClientProtocolError> validate(const OpaqueClientToken& token,
                                                                   KnownClientTokenScope scope,
                                                                   const std::optional<SessionId>& session,
                                                                   const std::optional<SyncEpochId>& epoch,
                                                                   base::Timestamp now) const;

 private:
  explicit ClientTokenCodec(const std::array<std::uint8_t, kKeyLen>& key) : key_(key) {}
  std::array<std::uint8_t, 32> tag(std::string_view claims) const;

  std::array<std::uint8_t, kKeyLen> key_{};
};

}  // namespace ow::core
