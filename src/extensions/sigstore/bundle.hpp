// A Sigstore bundle (versions 0.1, 0.2 and 0.3 of its JSON form) as the verifier and the
// package writer read it, and the structural rules of each version. Byte fields arrive in
// base64 and are decoded on reading; 64-bit integers may be JSON strings or numbers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extensions/sigstore/trusted_root.hpp"

namespace ow::extensions::sigstore {

enum class BundleVersion : std::uint8_t { unknown, v0_1, v0_2, v0_3 };
// The version a media type names; `unknown` for any other text.
BundleVersion bundle_version(std::string_view media_type);

struct InclusionProof {
  std::int64_t log_index = 0;
  Blob root_hash;
  std::int64_t tree_size = 0;
  std::vector<Blob> hashes;
  std::optional<std::string> checkpoint;  // the signed note's text
};

struct TransparencyLogEntry {
  std::int64_t log_index = 0;
  std::optional<Blob> log_id;  // logId.keyId
  bool has_kind_version = false;
  std::string kind;
  std::string version;
  std::int64_t integrated_time = 0;
  std::optional<Blob> signed_entry_timestamp;  // the inclusion promise
  std::optional<InclusionProof> inclusion_proof;
  Blob canonicalized_body;
};

struct SigstoreBundle {
  std::string media_type;
  BundleVersion version = BundleVersion::unknown;

  enum class Material : std::uint8_t { none, public_key, certificate_chain, certificate };
  Material material = Material::none;
  std::vector<Blob> certificates;  // the chain (leaf first) or the single certificate
  std::vector<TransparencyLogEntry> tlog_entries;
  std::vector<Blob> rfc3161_timestamps;

  enum class Content : std::uint8_t { none, message_signature, dsse_envelope };
  Content content = Content::none;
  bool has_message_digest = false;
  std::string digest_algorithm;
  Blob digest;
  Blob signature;
  // A DSSE envelope's shape, for the structural rules only.
  bool dsse_payload_empty = true;
  std::size_t dsse_signature_count = 0;
};

enum class BundleReadError : std::uint8_t { not_utf8, malformed };
std::expected<SigstoreBundle, BundleReadError> read_bundle(std::string_view bytes);

// The rules of the bundle's version, with an inclusion proof required: a 0.1 entry carries an
// inclusion promise, a 0.2 or 0.3 entry an inclusion proof with a checkpoint, a 0.3 bundle a
// single certificate rather than a chain, and every bundle at least one log entry or timestamp.
bool structurally_valid(const SigstoreBundle& bundle);

}  // namespace ow::extensions::sigstore
