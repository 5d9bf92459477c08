// Field tables of the native compaction records, and the readers of the opaque item and the
// continuation, which check their invariants while reading.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "base/record/json_writer.hpp"
#include "base/record/schema.hpp"
#include "core/content/native_compaction.hpp"

namespace ow::core {

namespace {

class OpaqueItemOps final : public rl::TypeOps {
 public:
  rl::Shape shape() const override { return rl::Shape::custom; }
  void write(const void* v, rl::Serializer& s) const override {
    rl::serialize_dom(static_cast<const NativeOpaqueItemV1*>(v)->value(), s);
  }
  void read(void* v, rl::JsonNode n, rl::ReadCtx&) const override {
    auto item = NativeOpaqueItemV1::make(rl::dom_from_node(n));
    if (!item) rl::fail(std::string(display(item.error())), n);
    *static_cast<NativeOpaqueItemV1*>(v) = std::move(*item);
  }
  std::string_view schema_name() const override { return "NativeOpaqueItemV1"; }
  boost::json::value schema(rl::SchemaGen& g) const override {
    static constexpr std::string_view kDoc = "An opaque OpenAI Responses compaction item. Unknown fields are preserved.";
    if (g.openapi())
      return boost::json::object{{"type", "object"}, {"description", kDoc}, {"additionalProperties", boost::json::object{}}};
    return boost::json::object{{"type", "object"}, {"additionalProperties", true}, {"description", kDoc}};
  }
};

}  // namespace

const rl::TypeOps& ow_rl_ops(rl::tag_t<NativeOpaqueItemV1>) {
  static const OpaqueItemOps ops;
  return ops;
}

struct NativeContinuationAccess {
  static constexpr auto retained_items = &NativeContinuationV1::retained_items_;
  static constexpr auto opaque_item = &NativeContinuationV1::opaque_item_;
};

namespace {

// Read as the plain two-field record, then checked as `make` checks.
class ContinuationOps final : public rl::TypeOps {
 public:
  ContinuationOps()
      : raw_(rl::dsl::record<NativeContinuationV1>(
            "NativeContinuationV1", rl::dsl::error_name("RawContinuation"),
            rl::dsl::doc("Provider continuation state retained after a native compaction response."),
            rl::dsl::field<NativeContinuationAccess::retained_items>(
                "retained_items",
                rl::dsl::doc("Complete retained user/system/developer items, in chronological order.")),
            rl::dsl::field<NativeContinuationAccess::opaque_item>(
                "opaque_item", rl::dsl::doc("The opaque compaction item. It must remain the final item.")))) {}
  rl::Shape shape() const override { return rl::Shape::record; }
  void write(const void* v, rl::Serializer& s) const override { raw_->write(v, s); }
  void read(void* v, rl::JsonNode n, rl::ReadCtx& c) const override {
    raw_->read(v, n, c);
    auto ok = static_cast<const NativeContinuationV1*>(v)->validate();
    if (!ok) rl::fail(std::string(display(ok.error())), n);
  }
  std::string_view schema_name() const override { return "NativeContinuationV1"; }
  boost::json::value schema(rl::SchemaGen& g) const override { return raw_->schema(g); }

 private:
  std::unique_ptr<rl::RecordOps> raw_;
};

}  // namespace

const rl::TypeOps& ow_rl_ops(rl::tag_t<NativeContinuationV1>) {
  static const ContinuationOps ops;
  return ops;
}

OW_RL_DEFINE(NativeSourceSpanV1,
  record<NativeSourceSpanV1>("NativeSourceSpanV1",
    doc("The durable logical source range used to produce a native boundary."),
    field<&NativeSourceSpanV1::start_ordinal>("start_ordinal"),
    field<&NativeSourceSpanV1::end_ordinal>("end_ordinal"),
    field<&NativeSourceSpanV1::clear_barrier_ordinal>("clear_barrier_ordinal"),
    field<&NativeSourceSpanV1::digest>("digest")))

OW_RL_DEFINE(NativeCompatibilityV1,
  record<NativeCompatibilityV1>("NativeCompatibilityV1",
    doc("Non-secret identity used to decide whether encrypted continuation data can\n"
        "be replayed under a provider configuration."),
    field<&NativeCompatibilityV1::catalog_name>("catalog_name"),
    field<&NativeCompatibilityV1::endpoint>("endpoint"),
    field<&NativeCompatibilityV1::wire_model>("wire_model"),
    field<&NativeCompatibilityV1::context_window>("context_window"),
    field<&NativeCompatibilityV1::protocol>("protocol"),
    field<&NativeCompatibilityV1::credential_scope_fingerprint>("credential_scope_fingerprint")))

OW_RL_DEFINE(NativeMeasurementMarkerV1,
  record<NativeMeasurementMarkerV1>("NativeMeasurementMarkerV1",
    doc("Versioned one-shot marker persisted before the first ordinary request after\n"
        "a native boundary. A marker without a matching observation requires text\n"
        "conversion before another provider request."),
    field<&NativeMeasurementMarkerV1::boundary_id>("boundary_id"),
    field<&NativeMeasurementMarkerV1::request_fingerprint>("request_fingerprint")))

OW_RL_DEFINE(NativeMeasurementObservationV1,
  record<NativeMeasurementObservationV1>("NativeMeasurementObservationV1",
    field<&NativeMeasurementObservationV1::boundary_id>("boundary_id"),
    field<&NativeMeasurementObservationV1::request_fingerprint>("request_fingerprint"),
    field<&NativeMeasurementObservationV1::input_tokens>("input_tokens"),
    field<&NativeMeasurementObservationV1::suffix_baseline_tokens>("suffix_baseline_tokens")))

OW_RL_DEFINE(NativeCompactionUsageV1,
  record<NativeCompactionUsageV1>("NativeCompactionUsageV1",
    doc("Usage reported by the native compaction request, kept separate from the\n"
        "ordinary continuation occupancy gauge."),
    field<&NativeCompactionUsageV1::input_tokens>("input_tokens"),
    field<&NativeCompactionUsageV1::output_tokens>("output_tokens"),
    field<&NativeCompactionUsageV1::cache_read_input_tokens>("cache_read_input_tokens")))

OW_RL_DEFINE(NativeCarrierManifestEntryV1,
  record<NativeCarrierManifestEntryV1>("NativeCarrierManifestEntryV1",
    doc("A carrier snapshot captured before the authoritative native record is\n"
        "appended. The payload is intentionally a complete JSON value."),
    field<&NativeCarrierManifestEntryV1::compaction_id>("compaction_id"),
    field<&NativeCarrierManifestEntryV1::ordinal>("ordinal"),
    field<&NativeCarrierManifestEntryV1::kind>("kind"),
    field<&NativeCarrierManifestEntryV1::payload>("payload")))

OW_RL_DEFINE(NativeCarrierManifestV1,
  record<NativeCarrierManifestV1>("NativeCarrierManifestV1",
    field<&NativeCarrierManifestV1::entries>("entries"),
    field<&NativeCarrierManifestV1::digest>("digest")))

OW_RL_DEFINE(NativeCompactionHistoryProjectionV1,
  record<NativeCompactionHistoryProjectionV1>("NativeCompactionHistoryProjectionV1",
    doc("Public history projection for a native boundary. The projection excludes the\n"
        "continuation carrier and every opaque encrypted payload."),
    field<&NativeCompactionHistoryProjectionV1::compaction_id>("compaction_id"),
    field<&NativeCompactionHistoryProjectionV1::emitted_at>("emitted_at"),
    field<&NativeCompactionHistoryProjectionV1::protocol>("protocol"),
    field<&NativeCompactionHistoryProjectionV1::protocol_version>("protocol_version"),
    field<&NativeCompactionHistoryProjectionV1::compatibility>("compatibility"),
    field<&NativeCompactionHistoryProjectionV1::source>("source"),
    field<&NativeCompactionHistoryProjectionV1::usage>("usage"),
    field<&NativeCompactionHistoryProjectionV1::request_fingerprint>("request_fingerprint")))

OW_RL_DEFINE(NativeCompactionBoundaryV1,
  record<NativeCompactionBoundaryV1>("NativeCompactionBoundaryV1",
    doc("The self-contained authoritative activation record for native compaction."),
    field<&NativeCompactionBoundaryV1::compaction_id>("compaction_id"),
    field<&NativeCompactionBoundaryV1::emitted_at>("emitted_at"),
    field<&NativeCompactionBoundaryV1::protocol>("protocol"),
    field<&NativeCompactionBoundaryV1::protocol_version>("protocol_version"),
    field<&NativeCompactionBoundaryV1::continuation>("continuation"),
    field<&NativeCompactionBoundaryV1::compatibility>("compatibility"),
    field<&NativeCompactionBoundaryV1::source>("source"),
    field<&NativeCompactionBoundaryV1::carriers>("carriers"),
    field<&NativeCompactionBoundaryV1::usage>("usage"),
    field<&NativeCompactionBoundaryV1::request_fingerprint>("request_fingerprint")))

OW_RL_DEFINE(PortableContextTransitionV1,
  record<PortableContextTransitionV1>("PortableContextTransitionV1",
    doc("Self-contained transition used when native state must become portable text\n"
        "before a model, provider, endpoint, or credential identity changes."),
    field<&PortableContextTransitionV1::transition_id>("transition_id"),
    field<&PortableContextTransitionV1::source_boundary>("source_boundary", null_when_absent),
    field<&PortableContextTransitionV1::portable_fence>("portable_fence",
      doc("Serialized portable fence message. The transition constructor owns\n"
          "validation of this value so the durable record remains non-recursive.")),
    field<&PortableContextTransitionV1::carriers>("carriers"),
    field<&PortableContextTransitionV1::target_selection>("target_selection"),
    field<&PortableContextTransitionV1::edit_format_snapshot>("edit_format_snapshot"),
    field<&PortableContextTransitionV1::target_compatibility>("target_compatibility")))

}  // namespace ow::core
