#include "daemon/compaction/native/records.hpp"

#include <boost/json.hpp>
#include <limits>

#include "base/record/api.hpp"
#include "base/timestamp.hpp"
#include "base/try.hpp"

namespace ow::daemon::compaction::native {
namespace {

using M = core::Message;

std::expected<std::string, std::string> json_text(const auto& value) {
  auto text = rl::try_to_json(value);
  if (!text) return std::unexpected(std::string("request fingerprint could not be computed"));
  return std::move(*text);
}

// The members shared by both fingerprints, in order: model, system_prompt, exposure_plan.
std::expected<std::string, std::string> request_members(const providers::TurnRequest& request) {
  auto model = json_text(request.model.name);
  if (!model) return model;
  std::string prompt = "null";
  if (request.instructions) {
    auto text = json_text(*request.instructions);
    if (!text) return text;
    prompt = std::move(*text);
  }
  std::string plan = "null";
  if (request.tools) {
    auto text = json_text(*request.tools);
    if (!text) return text;
    plan = std::move(*text);
  }
  return "\"model\":" + *model + ",\"system_prompt\":" + prompt + ",\"exposure_plan\":" + plan;
}

}  // namespace

bool is_barrier(const core::Message& m) {
  return std::holds_alternative<M::ContextCleared>(m.value) || std::holds_alternative<M::CompactionFencepost>(m.value) ||
         std::holds_alternative<M::NativeCompactionBoundaryV1>(m.value) ||
         std::holds_alternative<M::PortableContextTransitionV1>(m.value);
}

bool is_provider_visible_daemon_context(const core::Message& m) {
  return std::holds_alternative<M::Notification>(m.value) || std::holds_alternative<M::ToolExposureReminder>(m.value) ||
         std::holds_alternative<M::SystemReminder>(m.value) || std::holds_alternative<M::LocalCommand>(m.value);
}

std::expected<std::string, std::string> native_request_fingerprint(const providers::TurnRequest& request,
                                                                    const core::NativeCompatibilityV1& compatibility,
                                                                    const core::NativeSourceSpanV1& source) {
  auto members = request_members(request);
  if (!members) return members;
  auto compat = json_text(compatibility);
  if (!compat) return compat;
  auto span = json_text(source);
  if (!span) return span;
  const std::string text = "{\"protocol\":\"" + std::string(kResponsesTriggerProtocol) + "\"," + *members +
                           ",\"compatibility\":" + *compat + ",\"source\":" + *span + "}";
  return core::digest_json_text(text);
}

std::expected<std::string, std::string> turn_request_fingerprint(const providers::TurnRequest& request,
                                                                  const core::CompactionId& boundary_id) {
  auto members = request_members(request);
  if (!members) return members;
  auto id = json_text(boundary_id.to_string());
  if (!id) return id;
  return core::digest_json_text("{" + *members + ",\"boundary_id\":" + *id + "}");
}

std::expected<core::NativeSourceSpanV1, std::string> source_span(std::span<const OrdinalMessage> messages,
                                                                  std::uint64_t clear_barrier_ordinal) {
  core::NativeSourceSpanV1 span;
  span.clear_barrier_ordinal = clear_barrier_ordinal;
  span.start_ordinal = messages.empty() ? clear_barrier_ordinal : messages.front().first;
  span.end_ordinal = messages.empty() ? clear_barrier_ordinal : messages.back().first;
  std::string text = "[";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i != 0) text += ',';
    auto one = rl::try_to_json(messages[i].second);
    if (!one) return std::unexpected(std::string(core::display(core::NativeValidationError::digest_unavailable)));
    text += *one;
  }
  text += ']';
  span.digest = core::digest_json_text(text);
  return span;
}

std::expected<core::NativeCarrierManifestV1, core::NativeValidationError> carrier_manifest_with_snapshots(
    const core::CompactionId& compaction_id, std::span<const OrdinalMessage> messages,
    std::span<const std::pair<std::string, rl::Json>> snapshots) {
  std::vector<std::pair<std::string, rl::Json>> pairs;
  for (const auto& [ordinal, message] : messages) {
    if (!is_provider_visible_daemon_context(message)) continue;
    try {
      pairs.emplace_back(std::string(kDaemonContextCarrierKind), rl::to_value(message));
    } catch (const rl::WriteError&) {
      return std::unexpected(core::NativeValidationError::digest_unavailable);
    }
  }
  pairs.insert(pairs.end(), snapshots.begin(), snapshots.end());
  std::vector<core::NativeCarrierManifestEntryV1> entries;
  entries.reserve(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(core::NativeValidationError::invalid_carrier_manifest);
    entries.push_back(core::NativeCarrierManifestEntryV1{compaction_id, static_cast<std::uint32_t>(i),
                                                         std::move(pairs[i].first), std::move(pairs[i].second)});
  }
  return core::NativeCarrierManifestV1::make(compaction_id, std::move(entries));
}

std::expected<core::Message, core::NativeValidationError> build_boundary(
    const core::CompactionId& compaction_id, const providers::NativeCompactionResult& result,
    const core::NativeCompatibilityV1& compatibility, const core::NativeSourceSpanV1& source,
    const core::NativeCarrierManifestV1& carriers, std::string request_fingerprint) {
  core::NativeCompactionBoundaryV1 boundary;
  boundary.compaction_id = compaction_id;
  boundary.emitted_at = base::now_utc();
  boundary.protocol = std::string(kResponsesTriggerProtocol);
  boundary.protocol_version = 1;
  boundary.continuation = result.continuation;
  boundary.compatibility = compatibility;
  boundary.source = source;
  boundary.carriers = carriers;
  boundary.usage = result.usage;
  boundary.request_fingerprint = std::move(request_fingerprint);
  OW_TRY(boundary.validate());
  return core::Message{M::NativeCompactionBoundaryV1{std::move(boundary)}};
}

std::expected<std::vector<std::pair<std::string, core::Message>>, NativeSourceError> project_manifest(
    const core::NativeCarrierManifestV1& manifest) {
  std::vector<std::pair<std::string, core::Message>> out;
  out.reserve(manifest.entries.size());
  for (const auto& entry : manifest.entries) {
    auto message = rl::try_from_value<core::Message>(entry.payload);
    if (!message) {
      NativeSourceError error;
      error.kind = NativeSourceError::Kind::carrier_not_message;
      error.compaction_id = entry.compaction_id;
      error.entry_ordinal = entry.ordinal;
      return std::unexpected(std::move(error));
    }
    out.emplace_back(entry.compaction_id.to_string() + ":" + std::to_string(entry.ordinal), std::move(*message));
  }
  return out;
}

std::expected<std::vector<std::pair<std::string, core::Message>>, NativeSourceError> project_carriers(
    const core::NativeCompactionBoundaryV1& boundary) {
  if (!boundary.validate()) return std::unexpected(NativeSourceError{NativeSourceError::Kind::boundary_invalid, 0});
  return project_manifest(boundary.carriers);
}

std::optional<core::NativeCompactionBoundaryV1> active_native_boundary(std::span<const core::Message> messages) {
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (!is_barrier(messages[i])) continue;
    if (const auto* b = std::get_if<M::NativeCompactionBoundaryV1>(&messages[i].value)) return b->boundary;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<NativeOccupancy> native_occupancy(std::span<const core::Message> messages) {
  std::optional<std::size_t> at;
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (!is_barrier(messages[i])) continue;
    if (std::holds_alternative<M::NativeCompactionBoundaryV1>(messages[i].value)) at = i;
    break;
  }
  if (!at) return std::nullopt;
  NativeOccupancy out;
  out.boundary_id = std::get<M::NativeCompactionBoundaryV1>(messages[*at].value).boundary.compaction_id;
  bool marker = false;
  bool measured = false;
  for (std::size_t i = *at + 1; i < messages.size(); ++i) {
    const auto& v = messages[i].value;
    if (const auto* m = std::get_if<M::NativeMeasurementMarkerV1>(&v)) {
      marker |= m->marker.boundary_id == out.boundary_id;
    } else if (const auto* o = std::get_if<M::NativeMeasurementObservationV1>(&v)) {
      if (o->observation.boundary_id != out.boundary_id) continue;
      measured = true;
      out.input_tokens = o->observation.input_tokens;
      out.suffix_baseline_tokens = o->observation.suffix_baseline_tokens;
    }
  }
  out.kind = measured ? NativeOccupancy::Kind::measured
                      : (marker ? NativeOccupancy::Kind::needs_portable_conversion : NativeOccupancy::Kind::unmeasured);
  return out;
}

}  // namespace ow::daemon::compaction::native
