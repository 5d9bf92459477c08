// Field tables of the sync records: the envelope, the known kinds, the known-or-unknown
// payload and the history rewrite reasons.
#include <boost/json.hpp>

#include "base/utf8.hpp"
#include "base/record/define.hpp"
#include "base/record/json_writer.hpp"
#include "base/record/schema.hpp"
#include "core/sync/sync_record.hpp"

namespace ow::core {
namespace {

using K = SyncRecordKindV1;

constexpr const char* kPayloadDescription = "Known-or-unknown sync record payload; future kinds round-trip losslessly.";

// Untagged: a value that reads as a known kind is one; anything else is kept whole.
class SyncRecordPayloadOps final : public rl::TypeOps {
 public:
  rl::Shape shape() const override { return rl::Shape::custom; }
  void write(const void* v, rl::Serializer& s) const override {
    const auto& payload = *static_cast<const SyncRecordPayload*>(v);
    if (const auto* known = std::get_if<SyncRecordKindV1>(&payload.v)) {
      return rl::ops_of<SyncRecordKindV1>().write(known, s);
    }
    rl::serialize_dom(std::get<rl::Json>(payload.v), s);
  }
  void read(void* v, rl::JsonNode n, rl::ReadCtx&) const override {
    auto& payload = *static_cast<SyncRecordPayload*>(v);
    SyncRecordKindV1 known;
    rl::ReadCtx buffered{.buffered = true};
    try {
      rl::ops_of<SyncRecordKindV1>().read(&known, n, buffered);
      payload.v = std::move(known);
    } catch (const rl::ReadAbort&) {
      payload.v = rl::dom_from_node(n);
    }
  }
  std::string_view schema_name() const override { return "SyncRecordPayload"; }
  boost::json::value schema(rl::SchemaGen& g) const override {
    boost::json::object o;
    if (g.openapi()) {
      o["type"] = "object";
    } else {
      o["oneOf"] = boost::json::array{g.ref_or_inline(rl::ops_of<SyncRecordKindV1>()),
                                      boost::json::object{{"type", "object"}}};
    }
    o["description"] = kPayloadDescription;
    return o;
  }
};

}  // namespace

OW_RL_DEFINE(HistoryRewriteReasonV1,
             string_enum<HistoryRewriteReasonV1>(
                 "HistoryRewriteReasonV1", doc("Why durable history was rewritten."),
                 value(HistoryRewriteReasonV1::rewind, "rewind", doc("Conversation rewind.")),
                 value(HistoryRewriteReasonV1::clear, "clear", doc("Context clear.")),
                 value(HistoryRewriteReasonV1::compaction, "compaction", doc("Compaction fencepost.")),
                 value(HistoryRewriteReasonV1::repair, "repair", doc("Dangling tool-use repair."))));

OW_RL_DEFINE(SyncRecordKindV1,
             tagged_union<&SyncRecordKindV1::v>(
                 "SyncRecordKindV1",
                 doc("Known sync record kinds. Every producer family from the approved plan is\n"
                     "represented; new kinds arrive as `Unknown` on older clients."),
          alt<0>("epoch_started", "EpochStarted",
                 doc("A new daemon epoch started (restart). Clients must reset state."),
                 field<&K::EpochStarted::epoch>("epoch")),
          alt<1>("prompt_accepted", "PromptAccepted",
                 doc("A prompt was accepted into the runtime (immediate or drained)."),
                 field<&K::PromptAccepted::prompt_id>("prompt_id")),
          alt<2>("prompt_queued", "PromptQueued",
                 doc("A prompt was queued while a turn owned the slot."),
                 field<&K::PromptQueued::queue_item_id>("queue_item_id"),
                 field<&K::PromptQueued::item>("item", doc("Optional public item data. Older producers may omit it."))),
          alt<3>("queue_changed", "QueueChanged",
                 doc("Queue contents or revision changed."),
                 field<&K::QueueChanged::queue_revision>("queue_revision"),
                 field<&K::QueueChanged::size>("size")),
          alt<4>("queue_item_removed", "QueueItemRemoved",
                 doc("A queued item was removed (dequeued or drained)."),
                 field<&K::QueueItemRemoved::queue_item_id>("queue_item_id")),
          alt<5>("history_appended", "HistoryAppended",
                 doc("Durable history appended records."),
                 field<&K::HistoryAppended::first_raw_index>("first_raw_index"),
                 field<&K::HistoryAppended::count>("count")),
          alt<6>("history_rewritten", "HistoryRewritten",
                 doc("Durable history was rewritten (rewind/clear/compaction/repair)."),
                 field<&K::HistoryRewritten::reason>("reason")),
          alt<7>("turn_started", "TurnStarted",
                 doc("A turn started."),
                 field<&K::TurnStarted::generation>("generation"),
                 field<&K::TurnStarted::prompt_id>("prompt_id")),
          alt<8>("turn_phase_changed", "TurnPhaseChanged",
                 doc("Turn phase changed (streaming, tool execution, ...)."),
                 field<&K::TurnPhaseChanged::generation>("generation"),
                 field<&K::TurnPhaseChanged::prompt_id>("prompt_id"),
                 field<&K::TurnPhaseChanged::phase>("phase")),
          alt<9>("stream_block_started", "StreamBlockStarted",
                 doc("A streaming block started."),
                 field<&K::StreamBlockStarted::block_id>("block_id"),
                 field<&K::StreamBlockStarted::kind>("kind")),
          alt<10>("stream_block_delta", "StreamBlockDelta",
                 doc("A streaming delta arrived for a block (already scrubbed)."),
                 field<&K::StreamBlockDelta::block_id>("block_id"),
                 field<&K::StreamBlockDelta::delta>("delta")),
          alt<11>("stream_block_completed", "StreamBlockCompleted",
                 doc("A streaming block completed with its final public form."),
                 field<&K::StreamBlockCompleted::block_id>("block_id"),
                 field<&K::StreamBlockCompleted::block>("block")),
          alt<12>("retry_scheduled", "RetryScheduled",
                 doc("A provider retry was scheduled."),
                 field<&K::RetryScheduled::prompt_id>("prompt_id"),
                 field<&K::RetryScheduled::attempt>("attempt"),
                 field<&K::RetryScheduled::max_retries>("max_retries"),
                 field<&K::RetryScheduled::delay_ms>("delay_ms"),
                 field<&K::RetryScheduled::error_type>("error_type")),
          alt<13>("turn_cancel_requested", "TurnCancelRequested",
                 doc("Turn cancellation was requested."),
                 field<&K::TurnCancelRequested::generation>("generation"),
                 field<&K::TurnCancelRequested::prompt_id>("prompt_id")),
          alt<14>("turn_completed", "TurnCompleted",
                 doc("A turn reached terminal completion (assistant message complete)."),
                 field<&K::TurnCompleted::generation>("generation"),
                 field<&K::TurnCompleted::prompt_id>("prompt_id")),
          alt<15>("turn_failed", "TurnFailed",
                 doc("A turn failed terminally."),
                 field<&K::TurnFailed::generation>("generation"),
                 field<&K::TurnFailed::prompt_id>("prompt_id"),
                 field<&K::TurnFailed::reason>("reason")),
          alt<16>("slot_released", "SlotReleased",
                 doc("The runtime slot was released after terminal turn state."),
                 field<&K::SlotReleased::generation>("generation")),
          alt<17>("interrogative_registered", "InterrogativeRegistered",
                 doc("An interrogative became pending."),
                 field<&K::InterrogativeRegistered::interrogative_id>("interrogative_id"),
                 field<&K::InterrogativeRegistered::kind>("kind"),
                 field<&K::InterrogativeRegistered::preview>("preview")),
          alt<18>("interrogative_resolved", "InterrogativeResolved",
                 doc("An interrogative was resolved by a response."),
                 field<&K::InterrogativeResolved::interrogative_id>("interrogative_id"),
                 field<&K::InterrogativeResolved::outcome>("outcome")),
          alt<19>("interrogative_withdrawn", "InterrogativeWithdrawn",
                 doc("An interrogative was withdrawn/cancelled without a response."),
                 field<&K::InterrogativeWithdrawn::interrogative_id>("interrogative_id")),
          alt<20>("title_changed", "TitleChanged",
                 doc("Session title changed."),
                 field<&K::TitleChanged::title>("title"),
                 field<&K::TitleChanged::title_applied>("title_applied")),
          alt<21>("facet_changed", "FacetChanged",
                 doc("Active facet changed."),
                 field<&K::FacetChanged::from>("from"),
                 field<&K::FacetChanged::to>("to")),
          alt<22>("model_changed", "ModelChanged",
                 doc("Active model selection changed."),
                 field<&K::ModelChanged::from>("from"),
                 field<&K::ModelChanged::to>("to")),
          alt<23>("monitor_changed", "MonitorChanged",
                 doc("Permission monitor changed."),
                 field<&K::MonitorChanged::mode>("mode")),
          alt<24>("cwd_changed", "CwdChanged",
                 doc("Working directory stack changed."),
                 field<&K::CwdChanged::depth>("depth"),
                 field<&K::CwdChanged::current>("current")),
          alt<25>("context_changed", "ContextChanged",
                 doc("Context usage snapshot changed."),
                 field<&K::ContextChanged::usage>("usage")),
          alt<26>("compaction_started", "CompactionStarted",
                 doc("Compaction lifecycle."),
                 field<&K::CompactionStarted::compaction_id>("compaction_id")),
          alt<27>("compaction_completed", "CompactionCompleted",
                 doc("Compaction completed."),
                 field<&K::CompactionCompleted::compaction_id>("compaction_id")),
          alt<28>("compaction_failed", "CompactionFailed",
                 doc("Compaction failed or was cancelled."),
                 field<&K::CompactionFailed::compaction_id>("compaction_id"),
                 field<&K::CompactionFailed::reason>("reason")),
          alt<29>("goal_changed", "GoalChanged",
                 doc("Goal state changed."),
                 field<&K::GoalChanged::summary>("summary"),
                 field<&K::GoalChanged::lifecycle>("lifecycle")),
          alt<30>("todos_changed", "TodosChanged",
                 doc("Todo set changed."),
                 field<&K::TodosChanged::count>("count")),
          alt<31>("jobs_changed", "JobsChanged",
                 doc("Background job set changed."),
                 field<&K::JobsChanged::count>("count")),
          alt<32>("subagent_changed", "SubagentChanged",
                 doc("Subagent lifecycle changed."),
                 field<&K::SubagentChanged::handle>("handle"),
                 field<&K::SubagentChanged::event>("event")),
          alt<33>("subagent_model_failover", "SubagentModelFailover",
                 doc("A running subagent's model-group route failed over to the next\n"
                     "candidate. `from_selector` is the candidate that failed,\n"
                     "`to_selector` the newly active candidate, and `group` the model\n"
                     "group name the route belongs to. Mirrors the broadcast-only\n"
                     "`DaemonEvent::SubagentModelFailover` for cursor-stream clients."),
                 field<&K::SubagentModelFailover::handle>("handle"),
                 field<&K::SubagentModelFailover::group>("group"),
                 field<&K::SubagentModelFailover::from_selector>("from_selector"),
                 field<&K::SubagentModelFailover::to_selector>("to_selector")),
          alt<34>("notification_count_changed", "NotificationCountChanged",
                 doc("Pending notification count changed."),
                 field<&K::NotificationCountChanged::count>("count")),
          alt<35>("plugin_event", "PluginEvent",
                 doc("A validated plugin event was committed to the cursor journal."),
                 field<&K::PluginEventCommitted::plugin_event>("plugin_event")),
          alt<36>("catalog_published", "CatalogPublished",
                 doc("A new daemon catalog publication is current."),
                 field<&K::CatalogPublished::catalog_revision>("catalog_revision"),
                 field<&K::CatalogPublished::domains>("domains", default_on_read)),
          alt<37>("reset_required", "ResetRequired",
                 doc("Terminal: the client must reset and refetch (retention gap, epoch\n"
                     "change mid-stream, or unrecoverable state)."),
                 field<&K::ResetRequired::reason>("reason")),
          alt<38>("heartbeat", "Heartbeat",
                 doc("Heartbeat; carries no projection or activity revision."),
                 field<&K::Heartbeat::at>("at"))));

const rl::TypeOps& ow_rl_ops(rl::tag_t<SyncRecordPayload>) {
  static const SyncRecordPayloadOps ops;
  return ops;
}

OW_RL_DEFINE(SyncRecordV1,
             record<SyncRecordV1>(
                 "SyncRecordV1",
                 doc("One ordered synchronization record. Revisions are strictly increasing\n"
                     "within a daemon epoch; lineage namespaces raw-index identities."),
                 field<&SyncRecordV1::revision>("revision", doc("Monotonic opaque revision within the epoch.")),
                 field<&SyncRecordV1::lineage>("lineage", doc("Raw-index lineage active when the record was emitted.")),
                 field<&SyncRecordV1::emitted_at>("emitted_at", doc("Emission time.")),
                 field<&SyncRecordV1::record>("record",
                                              doc("The record payload. Unknown future kinds are preserved verbatim."))));

std::string bounded_stream_delta(std::string_view text) {
  if (text.size() <= kStreamDeltaMaxBytes) return std::string(text);
  const std::size_t cut = base::floor_char_boundary(text, kStreamDeltaMaxBytes);
  return std::string(text.substr(0, cut)) + "\u2026";
}

std::string sync_record_json_schema() {
  return rl::schema_text(rl::json_schema_document(rl::ops_of<SyncRecordV1>(), "SyncRecordV1"), true);
}

}  // namespace ow::core
