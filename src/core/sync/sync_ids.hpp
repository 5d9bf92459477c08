// Small value types of the client sync protocol: opaque random 128-bit identifiers (22
// characters of unpadded base64url), decimal counter revisions carried as strings, and the
// feature identifiers the daemon advertises.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/record/decl.hpp"
#include "base/try.hpp"
#include "core/ids/uuid_ids.hpp"

namespace ow::core {

struct OpaqueIdError {
  std::size_t len = 0;  // byte length of the rejected text; the text itself is never echoed
  std::string display() const;
  friend bool operator==(const OpaqueIdError&, const OpaqueIdError&) = default;
};

using OpaqueIdBytes = std::array<std::uint8_t, 16>;

// Unpadded base64url of the 16 bytes (always 22 characters).
std::string opaque_id_text(const OpaqueIdBytes& bytes);
// Strict: only the text opaque_id_text produces for some 16 bytes is accepted.
std::expected<OpaqueIdBytes, OpaqueIdError> parse_opaque_id(std::string_view text);
// 16 bytes from the calling thread's cryptographically secure generator.
OpaqueIdBytes random_opaque_id_bytes();

// One member of the identifier family; Tag supplies the type name and schema description.
// Values of different families with equal bytes have equal text but are distinct types.
template <class Tag>
class OpaqueId {
 public:
  OpaqueId() = default;
  explicit OpaqueId(const OpaqueIdBytes& bytes) : bytes_(bytes) {}

  template <std::uniform_random_bit_generator G>
  static OpaqueId generate(G& rng) {
    std::uniform_int_distribution<unsigned> byte(0, 255);
    OpaqueIdBytes bytes;
    for (auto& b : bytes) b = static_cast<std::uint8_t>(byte(rng));
    return OpaqueId(bytes);
  }
  static OpaqueId random() { return OpaqueId(random_opaque_id_bytes()); }
  static std::expected<OpaqueId, OpaqueIdError> parse(std::string_view text) {
    auto bytes = OW_TRY(parse_opaque_id(text));
    return OpaqueId(bytes);
  }

  std::string as_str() const { return opaque_id_text(bytes_); }
  const OpaqueIdBytes& bytes() const { return bytes_; }

  friend bool operator==(const OpaqueId&, const OpaqueId&) = default;
  friend auto operator<=>(const OpaqueId&, const OpaqueId&) = default;

 private:
  OpaqueIdBytes bytes_{};
};

struct SyncEpochTag {
  static constexpr const char* kName = "SyncEpochId";
  static constexpr const char* kDescription = "SyncEpochId: opaque random 128-bit identifier (base64url, 22 chars).";
};
struct SyncLineageTag {
  static constexpr const char* kName = "SyncLineageId";
  static constexpr const char* kDescription =
      "SyncLineageId: opaque random 128-bit identifier (base64url, 22 chars).";
};
struct SyncCheckpointTag {
  static constexpr const char* kName = "SyncCheckpointId";
  static constexpr const char* kDescription =
      "SyncCheckpointId: opaque random 128-bit identifier (base64url, 22 chars).";
};
struct PublicArtifactTag {
  static constexpr const char* kName = "PublicArtifactId";
  static constexpr const char* kDescription =
      "PublicArtifactId: opaque random 128-bit identifier (base64url, 22 chars).";
};
struct OperationWindowTag {
  static constexpr const char* kName = "OperationWindowId";
  static constexpr const char* kDescription =
      "OperationWindowId: opaque random 128-bit identifier (base64url, 22 chars).";
};

// Defined for the five families below.
template <class Tag>
const rl::TypeOps& ow_rl_ops(rl::tag_t<OpaqueId<Tag>>);

using SyncEpochId = OpaqueId<SyncEpochTag>;
using SyncLineageId = OpaqueId<SyncLineageTag>;
using SyncCheckpointId = OpaqueId<SyncCheckpointTag>;
using PublicArtifactId = OpaqueId<PublicArtifactTag>;
using OperationWindowId = OpaqueId<OperationWindowTag>;

struct RevisionStringError {
  std::size_t len = 0;
  std::string display() const;
  friend bool operator==(const RevisionStringError&, const RevisionStringError&) = default;
};

// Unsigned decimal with one optional leading '+', leading zeros allowed; nothing on overflow
// or any other character.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

// 1 to 64 bytes of [A-Za-z0-9._-]; clients store it and compare it for equality only.
class RevisionString {
 public:
  static constexpr std::size_t kMaxLen = 64;
  static constexpr const char* kDescription =
      "An opaque counter revision, serialized as a string so clients never\nhandle JS-unsafe bare integers.";

  RevisionString() : text_("0") {}
  static RevisionString from_counter(std::uint64_t counter);
  static std::expected<RevisionString, RevisionStringError> parse(std::string_view text);

  // The decimal counter the text denotes (parse_decimal_u64).
  std::optional<std::uint64_t> as_counter() const { return parse_decimal_u64(text_); }
  const std::string& as_str() const { return text_; }

  friend bool operator==(const RevisionString&, const RevisionString&) = default;

 private:
  explicit RevisionString(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

struct ClientOperationTag {
  static constexpr bool kIsPrompt = false;
  static constexpr const char* kName = "ClientOperationId";
  static constexpr const char* kDescription =
      "Client-chosen operation UUID. The immutable operation key is the\n"
      "`(window, UUID)` pair; retries of one operation reuse the same pair.";
};
// Chosen by the client for one mutating operation; unique within one operation window.
using ClientOperationId = UuidId<ClientOperationTag>;

// A feature identifier built from a fixed constant, e.g. "session.sync.v1"; only ever written.
class ClientFeatureId {
 public:
  static constexpr const char* kDescription =
      "Validated client feature id: lowercase dot/hyphen segments ending in `.vN`.";

  ClientFeatureId() = default;
  static constexpr ClientFeatureId from_const(std::string_view text) { return ClientFeatureId(text); }
  std::string_view as_str() const { return text_; }
  friend bool operator==(const ClientFeatureId& a, const ClientFeatureId& b) { return a.text_ == b.text_; }

 private:
  constexpr explicit ClientFeatureId(std::string_view text) : text_(text) {}
  std::string_view text_;
};

// What this daemon supports, in the order it is advertised.
std::vector<ClientFeatureId> client_protocol_features();

OW_RL_DECLARE(RevisionString);
OW_RL_DECLARE(ClientFeatureId);

}  // namespace ow::core
