// Provider-native compaction records: the opaque compaction item and continuation the
// provider returns, the source span and provider identity they belong to, measurement and
// usage records, the authoritative boundary with its carrier manifest, and the transition to
// portable text. Reading checks only the opaque item and the continuation; everything else
// is checked by the explicit validate operations.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/record/api.hpp"
#include "base/record/decl.hpp"
#include "base/try.hpp"
#include "core/ids/uuid_ids.hpp"
#include "core/message/message_enums.hpp"
#include "core/options/resolved_selection.hpp"

namespace ow::core {

enum class NativeValidationError {
  opaque_item_not_object,
  opaque_item_wrong_type,
  opaque_item_missing_id,
  opaque_item_missing_encrypted_content,
  invalid_retained_item,
  invalid_source_span,
  invalid_carrier_manifest,
  invalid_boundary,
  invalid_portable_transition,
  digest_unavailable,
};
std::string_view display(NativeValidationError e);

// SHA-256 of the compact JSON text, as 64 lower-case hex digits.
std::string digest_json_text(std::string_view compact_json);
template <class T>
std::expected<std::string, rl::WriteError> digest_json(const T& value) {
  auto text = OW_TRY(rl::try_to_json(value));
  return digest_json_text(text);
}
// SHA-256 over the version label, a zero byte, `first`, a zero byte and `second`.
std::string credential_scope_fingerprint(std::string_view first, std::string_view second);

// The provider's compaction item, kept as the exact object it returned.
class NativeOpaqueItemV1 {
 public:
  NativeOpaqueItemV1() = default;
  static std::expected<NativeOpaqueItemV1, NativeValidationError> make(rl::Json value);
  const rl::Json& value() const { return value_; }   // always an object once built
  friend bool operator==(const NativeOpaqueItemV1&, const NativeOpaqueItemV1&) = default;

 private:
  explicit NativeOpaqueItemV1(rl::Json v) : value_(std::move(v)) {}
  rl::Json value_;
};
OW_RL_DECLARE(NativeOpaqueItemV1);

class NativeContinuationV1 {
 public:
  NativeContinuationV1() = default;
  // Every retained item must be a "message" of role "user", "system" or "developer".
  static std::expected<NativeContinuationV1, NativeValidationError> make(std::vector<rl::Json> retained_items,
                                                                         NativeOpaqueItemV1 opaque_item);
  std::expected<void, NativeValidationError> validate() const;
  // Copies of the retained items, then the opaque item last.
  std::vector<rl::Json> provider_items() const;
  const std::vector<rl::Json>& retained_items() const { return retained_items_; }
  const NativeOpaqueItemV1& opaque_item() const { return opaque_item_; }
  friend bool operator==(const NativeContinuationV1&, const NativeContinuationV1&) = default;

 private:
  friend struct NativeContinuationAccess;
  std::vector<rl::Json> retained_items_;
  NativeOpaqueItemV1 opaque_item_;
};
OW_RL_DECLARE(NativeContinuationV1);

struct NativeSourceSpanV1 {
  std::uint64_t start_ordinal = 0;
  std::uint64_t end_ordinal = 0;
  std::uint64_t clear_barrier_ordinal = 0;
  std::string digest;
  // clear barrier <= start <= end, and a digest of exactly 64 hex digits (either case).
  std::expected<void, NativeValidationError> validate() const;
  friend bool operator==(const NativeSourceSpanV1&, const NativeSourceSpanV1&) = default;
};
OW_RL_DECLARE(NativeSourceSpanV1);

struct NativeCompatibilityV1 {
  std::string catalog_name;
  std::string endpoint;
  std::string wire_model;
  std::uint64_t context_window = 0;
  std::string protocol;
  std::string credential_scope_fingerprint;
  // Names every field; the fingerprint always shows as "[redacted]".
  std::string debug_string() const;
  friend bool operator==(const NativeCompatibilityV1&, const NativeCompatibilityV1&) = default;
};
OW_RL_DECLARE(NativeCompatibilityV1);

struct NativeMeasurementMarkerV1 {
  CompactionId boundary_id;
  std::string request_fingerprint;
  friend bool operator==(const NativeMeasurementMarkerV1&, const NativeMeasurementMarkerV1&) = default;
};
OW_RL_DECLARE(NativeMeasurementMarkerV1);

struct NativeMeasurementObservationV1 {
  CompactionId boundary_id;
  std::string request_fingerprint;
  std::uint32_t input_tokens = 0;
  std::uint32_t suffix_baseline_tokens = 0;   // writers clamp larger estimates to u32 max
  friend bool operator==(const NativeMeasurementObservationV1&, const NativeMeasurementObservationV1&) = default;
};
OW_RL_DECLARE(NativeMeasurementObservationV1);

struct NativeCompactionUsageV1 {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::optional<std::uint32_t> cache_read_input_tokens;
  std::string debug_string() const;
  friend bool operator==(const NativeCompactionUsageV1&, const NativeCompactionUsageV1&) = default;
};
OW_RL_DECLARE(NativeCompactionUsageV1);

struct NativeCarrierManifestEntryV1 {
  CompactionId compaction_id;   // of the record holding the manifest
  std::uint32_t ordinal = 0;
  std::string kind;             // e.g. "provider_visible_daemon_context"
  rl::Json payload;             // a complete log entry
  friend bool operator==(const NativeCarrierManifestEntryV1&, const NativeCarrierManifestEntryV1&) = default;
};
OW_RL_DECLARE(NativeCarrierManifestEntryV1);

struct NativeCarrierManifestV1 {
  std::vector<NativeCarrierManifestEntryV1> entries;
  std::string digest;   // digest_json of the entries in ordinal order

  // Sorts the entries by ordinal and checks them; the digest is computed over the sorted list.
  static std::expected<NativeCarrierManifestV1, NativeValidationError> make(
      const CompactionId& owner, std::vector<NativeCarrierManifestEntryV1> entries);
  std::expected<void, NativeValidationError> validate() const;
  friend bool operator==(const NativeCarrierManifestV1&, const NativeCarrierManifestV1&) = default;
};
OW_RL_DECLARE(NativeCarrierManifestV1);

struct NativeCompactionHistoryProjectionV1 {
  CompactionId compaction_id;
  rl::Timestamp emitted_at;
  std::string protocol;
  std::uint32_t protocol_version = 0;
  NativeCompatibilityV1 compatibility;
  NativeSourceSpanV1 source;
  NativeCompactionUsageV1 usage;
  std::string request_fingerprint;
  friend bool operator==(const NativeCompactionHistoryProjectionV1&, const NativeCompactionHistoryProjectionV1&) = default;
};
OW_RL_DECLARE(NativeCompactionHistoryProjectionV1);

struct NativeCompactionBoundaryV1 {
  CompactionId compaction_id;
  rl::Timestamp emitted_at;
  std::string protocol;                 // "responses_trigger_v1"
  std::uint32_t protocol_version = 0;   // 1
  NativeContinuationV1 continuation;
  NativeCompatibilityV1 compatibility;
  NativeSourceSpanV1 source;
  NativeCarrierManifestV1 carriers;
  NativeCompactionUsageV1 usage;
  std::string request_fingerprint;

  std::expected<void, NativeValidationError> validate() const;
  NativeCompactionHistoryProjectionV1 history_projection() const;
  // Never shows the continuation, the request fingerprint or the credential fingerprint.
  std::string debug_string() const;
  friend bool operator==(const NativeCompactionBoundaryV1&, const NativeCompactionBoundaryV1&) = default;
};
OW_RL_DECLARE(NativeCompactionBoundaryV1);

struct PortableContextTransitionV1 {
  CompactionId transition_id;
  std::optional<CompactionId> source_boundary;   // written as null when none
  rl::Json portable_fence;                       // a "compaction_fencepost" log entry as JSON
  NativeCarrierManifestV1 carriers;
  ResolvedSelectionSnapshotV1 target_selection;
  ModelSwitchEditFormatSnapshotV1 edit_format_snapshot;
  NativeCompatibilityV1 target_compatibility;

  std::expected<void, NativeValidationError> validate() const;
  friend bool operator==(const PortableContextTransitionV1&, const PortableContextTransitionV1&) = default;
};
OW_RL_DECLARE(PortableContextTransitionV1);

}  // namespace ow::core
