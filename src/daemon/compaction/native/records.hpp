// Turning one native compaction into durable, self-checking records, and reading them back:
// the source span and its digest, the carrier manifest, the boundary message, the messages its
// carriers project to, and how full the provider's context is after the latest boundary.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/record/decl.hpp"
#include "core/content/native_compaction.hpp"
#include "core/message/message.hpp"
#include "daemon/compaction/native/source.hpp"
#include "providers/provider.hpp"

namespace ow::daemon::compaction::native {

inline constexpr std::string_view kResponsesTriggerProtocol = "responses_trigger_v1";
inline constexpr std::string_view kTextProtocol = "text_v1";
inline constexpr std::string_view kDaemonContextCarrierKind = "provider_visible_daemon_context";

using OrdinalMessage = std::pair<std::uint64_t, core::Message>;

// Where the active boundary's measurement stands.
struct NativeOccupancy {
  enum class Kind : std::uint8_t { unmeasured, needs_portable_conversion, measured };
  Kind kind = Kind::unmeasured;
  core::CompactionId boundary_id;
  std::uint32_t input_tokens = 0;            // measured only
  std::uint32_t suffix_baseline_tokens = 0;  // measured only
  friend bool operator==(const NativeOccupancy&, const NativeOccupancy&) = default;
};

// The kinds that end the provider-visible conversation.
bool is_barrier(const core::Message& message);
// notification, tool_exposure_reminder, system_reminder and local_command.
bool is_provider_visible_daemon_context(const core::Message& message);

// Digest of {model, system_prompt, exposure_plan, compatibility, source}, behind "protocol";
// neither the history nor the tool definitions count.
std::expected<std::string, std::string> native_request_fingerprint(const providers::TurnRequest& request,
                                                                    const core::NativeCompatibilityV1& compatibility,
                                                                    const core::NativeSourceSpanV1& source);
// Digest of {model, system_prompt, exposure_plan, boundary_id}.
std::expected<std::string, std::string> turn_request_fingerprint(const providers::TurnRequest& request,
                                                                  const core::CompactionId& boundary_id);

// An empty list spans the clear barrier alone; the digest covers the messages, not the ordinals.
std::expected<core::NativeSourceSpanV1, std::string> source_span(std::span<const OrdinalMessage> messages,
                                                                  std::uint64_t clear_barrier_ordinal);
// The daemon context messages of the span, then the snapshots, numbered from 0.
std::expected<core::NativeCarrierManifestV1, core::NativeValidationError> carrier_manifest_with_snapshots(
    const core::CompactionId& compaction_id, std::span<const OrdinalMessage> messages,
    std::span<const std::pair<std::string, rl::Json>> snapshots);
// A validated native_compaction_boundary_v1 message, stamped with the current time.
std::expected<core::Message, core::NativeValidationError> build_boundary(
    const core::CompactionId& compaction_id, const providers::NativeCompactionResult& result,
    const core::NativeCompatibilityV1& compatibility, const core::NativeSourceSpanV1& source,
    const core::NativeCarrierManifestV1& carriers, std::string request_fingerprint);

// (label "{compaction_id}:{ordinal}", message) for each entry, in stored order.
std::expected<std::vector<std::pair<std::string, core::Message>>, NativeSourceError> project_manifest(
    const core::NativeCarrierManifestV1& manifest);
// BoundaryInvalid at ordinal 0 for a boundary that does not validate.
std::expected<std::vector<std::pair<std::string, core::Message>>, NativeSourceError> project_carriers(
    const core::NativeCompactionBoundaryV1& boundary);

// The boundary when the last barrier of the history is a native one.
std::optional<core::NativeCompactionBoundaryV1> active_native_boundary(std::span<const core::Message> messages);
// Absent without an active boundary; the latest observation for it wins over markers.
std::optional<NativeOccupancy> native_occupancy(std::span<const core::Message> messages);

}  // namespace ow::daemon::compaction::native
