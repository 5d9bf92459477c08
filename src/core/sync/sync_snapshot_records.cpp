// Field tables of the session sync snapshot and the public state records it holds.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "base/record/schema.hpp"
#include "core/sync/sync_snapshot.hpp"

namespace ow::core {
namespace {

constexpr std::string_view kPhaseNames[] = {"idle",       "starting", "streaming", "tool_execution",
                                            "waiting_interrogative", "finalizing"};
constexpr const char* kPhaseDescription = "Turn phase vocabulary. Unknown phases from newer daemons are preserved.";

// Untagged known-or-string: a known wire string, else the text kept as an unknown phase.
class PublicTurnPhaseOps final : public rl::TypeOps {
 public:
  rl::Shape shape() const override { return rl::Shape::custom; }
  void write(const void* v, rl::Serializer& s) const override {
    const auto& phase = *static_cast<const PublicTurnPhaseV1*>(v);
    if (auto known = phase.known()) return s.str(kPhaseNames[static_cast<std::size_t>(*known)]);
    s.str(phase.unknown_text());
  }
  void read(void* v, rl::JsonNode n, rl::ReadCtx&) const override {
    if (n.kind() != rl::NodeKind::string) {
      rl::fail("data did not match any variant of untagged enum PublicTurnPhaseV1", n);
    }
    auto& out = *static_cast<PublicTurnPhaseV1*>(v);
    for (std::size_t i = 0; i < std::size(kPhaseNames); ++i) {
      if (kPhaseNames[i] == n.as_string()) {
        out = static_cast<KnownPublicTurnPhaseV1>(i);
        return;
      }
    }
    out = PublicTurnPhaseV1::unknown(std::string(n.as_string()));
  }
  std::string_view schema_name() const override { return "PublicTurnPhaseV1"; }
  boost::json::value schema(rl::SchemaGen& g) const override {
    boost::json::value known = g.ref_or_inline(rl::ops_of<KnownPublicTurnPhaseV1>());
    known.as_object()["description"] = "A phase this version understands.";
    boost::json::object unknown{{"type", "string"}, {"description", "An unknown phase tag."}};
    if (!g.openapi()) {
      known.as_object()["title"] = "Known";
      unknown["title"] = "Unknown";
    }
    boost::json::object o;
    o[g.openapi() ? "oneOf" : "anyOf"] = boost::json::array{known, unknown};
    o["description"] = kPhaseDescription;
    return o;
  }
};

}  // namespace

OW_RL_DEFINE(KnownPublicTurnPhaseV1,
             string_enum<KnownPublicTurnPhaseV1>(
                 "KnownPublicTurnPhaseV1", doc("Known turn phases."),
                 value(KnownPublicTurnPhaseV1::idle, "idle", doc("No turn active.")),
                 value(KnownPublicTurnPhaseV1::starting, "starting",
                       doc("Turn admitted; provider request not yet sent.")),
                 value(KnownPublicTurnPhaseV1::streaming, "streaming", doc("Provider stream active.")),
                 value(KnownPublicTurnPhaseV1::tool_execution, "tool_execution", doc("Tool batch executing.")),
                 value(KnownPublicTurnPhaseV1::waiting_interrogative, "waiting_interrogative",
                       doc("Waiting on an interrogative answer.")),
                 value(KnownPublicTurnPhaseV1::finalizing, "finalizing",
                       doc("Terminal state being finalized/persisted."))));

const rl::TypeOps& ow_rl_ops(rl::tag_t<PublicTurnPhaseV1>) {
  static const PublicTurnPhaseOps ops;
  return ops;
}

OW_RL_DEFINE(PublicRetryStateV1,
             record<PublicRetryStateV1>(
                 "PublicRetryStateV1", doc("Retry state for the active turn."),
                 field<&PublicRetryStateV1::attempt>("attempt",
                                                     doc("Current attempt (1-based) within the active retry policy.")),
                 field<&PublicRetryStateV1::max_retries>("max_retries", doc("Maximum retries of the active policy."))));

OW_RL_DEFINE(PublicTurnStateV1,
             record<PublicTurnStateV1>(
                 "PublicTurnStateV1", doc("Current turn runtime state."),
                 field<&PublicTurnStateV1::generation>("generation",
                                                       doc("Turn generation (monotonic within the daemon run).")),
                 field<&PublicTurnStateV1::prompt_id>("prompt_id", doc("Prompt driving the turn, when one is active.")),
                 field<&PublicTurnStateV1::phase>("phase", doc("Current phase.")),
                 field<&PublicTurnStateV1::cancel_requested>(
                     "cancel_requested", doc("Whether cancellation has been requested for this generation.")),
                 field<&PublicTurnStateV1::retry>("retry",
                                                  doc("Active retry state, when a provider retry is scheduled."))));

OW_RL_DEFINE(PublicActionAvailabilityV1,
             record<PublicActionAvailabilityV1>(
                 "PublicActionAvailabilityV1",
                 doc("Which commands the client may issue right now. Derived from committed\n"
                     "runtime state, not sampled locks."),
                 field<&PublicActionAvailabilityV1::can_submit_prompt>(
                     "can_submit_prompt", doc("`POST /prompt` (immediate execution) is possible.")),
                 field<&PublicActionAvailabilityV1::can_cancel_turn>(
                     "can_cancel_turn", doc("`POST /turn/cancel` targets an active turn.")),
                 field<&PublicActionAvailabilityV1::can_queue_input>("can_queue_input",
                                                                     doc("Prompt submission would queue.")),
                 field<&PublicActionAvailabilityV1::can_dequeue_newest>(
                     "can_dequeue_newest", doc("`DELETE /turn/input/newest` can dequeue.")),
                 field<&PublicActionAvailabilityV1::can_switch_selection>(
                     "can_switch_selection", doc("Facet/model switches are possible.")),
                 field<&PublicActionAvailabilityV1::can_compact>("can_compact",
                                                                 doc("Manual compaction is possible."))));

OW_RL_DEFINE(PublicQueuedInputV1,
             record<PublicQueuedInputV1>(
                 "PublicQueuedInputV1", doc("One queued turn input."),
                 field<&PublicQueuedInputV1::queue_item_id>("queue_item_id",
                                                            doc("Stable queue item id (stable across revisions).")),
                 field<&PublicQueuedInputV1::content_preview>(
                     "content_preview", doc("Bounded content preview (plain text; images summarized by count).")),
                 field<&PublicQueuedInputV1::image_count>("image_count", doc("Number of attached images."))));

OW_RL_DEFINE(PublicQueueSnapshotV1,
             record<PublicQueueSnapshotV1>(
                 "PublicQueueSnapshotV1", doc("Queue snapshot."),
                 field<&PublicQueueSnapshotV1::revision>("revision", doc("Queue revision; CAS token for dequeue.")),
                 field<&PublicQueueSnapshotV1::items>("items", doc("Queued items, oldest first."))));

OW_RL_DEFINE(PublicInterrogativePreviewV1,
             record<PublicInterrogativePreviewV1>(
                 "PublicInterrogativePreviewV1",
                 doc("Bounded interrogative preview with the response vocabulary the client may\n"
                     "offer. A server-local path alone is never a usable preview."),
                 field<&PublicInterrogativePreviewV1::kind>(
                     "kind", doc("Interrogative kind (permission, ask_user_question, plan_handoff, ...).")),
                 field<&PublicInterrogativePreviewV1::display>("display",
                                                               doc("Bounded human-readable display content.")),
                 field<&PublicInterrogativePreviewV1::allowed_responses>(
                     "allowed_responses", default_on_read, doc("Response kinds the client may submit.")),
                 field<&PublicInterrogativePreviewV1::persistence_choices>(
                     "persistence_choices", default_on_read,
                     doc("Persistence choices a permission answer may select.")),
                 field<&PublicInterrogativePreviewV1::extension_context>(
                     "extension_context",
                     doc("Public extension identity and requested capabilities for approval prompts."))));

OW_RL_DEFINE(PublicInterrogativeV1,
             record<PublicInterrogativeV1>(
                 "PublicInterrogativeV1", doc("One pending interrogative."),
                 field<&PublicInterrogativeV1::interrogative_id>("interrogative_id", doc("Interrogative id.")),
                 field<&PublicInterrogativeV1::preview>("preview", doc("Preview payload.")),
                 field<&PublicInterrogativeV1::emitted_at>("emitted_at", doc("When it became pending."))));

OW_RL_DEFINE(PublicSelectionsV1,
             record<PublicSelectionsV1>(
                 "PublicSelectionsV1", doc("Active selection summary (public-safe)."),
                 field<&PublicSelectionsV1::facet>("facet", doc("Active facet name.")),
                 field<&PublicSelectionsV1::model>("model", doc("Active model name.")),
                 field<&PublicSelectionsV1::effort>("effort", doc("Active reasoning effort, when set.")),
                 field<&PublicSelectionsV1::request_options>(
                     "request_options", doc("Derived per-model request-option projection, when represented."))));

OW_RL_DEFINE(PublicContextStateV1,
             record<PublicContextStateV1>(
                 "PublicContextStateV1", doc("Context state summary."),
                 field<&PublicContextStateV1::usage>("usage", doc("Latest context usage snapshot, when represented.")),
                 field<&PublicContextStateV1::last_compaction_summary>(
                     "last_compaction_summary", doc("Latest compaction summary, when one exists."))));

OW_RL_DEFINE(PublicJobSummaryV1,
             record<PublicJobSummaryV1>("PublicJobSummaryV1", doc("Background job summary."),
                                        field<&PublicJobSummaryV1::handle>("handle", doc("Job handle.")),
                                        field<&PublicJobSummaryV1::kind>("kind", doc("Job kind label.")),
                                        field<&PublicJobSummaryV1::status>("status", doc("Job status label."))));

OW_RL_DEFINE(PublicHistoryHandleV1,
             record<PublicHistoryHandleV1>(
                 "PublicHistoryHandleV1", doc("Handle to the first history page and its checkpoint."),
                 field<&PublicHistoryHandleV1::checkpoint_id>(
                     "checkpoint_id", doc("Checkpoint id of the captured immutable snapshot.")),
                 field<&PublicHistoryHandleV1::next_page>("next_page",
                                                          doc("Opaque continuation token for the next page.")),
                 field<&PublicHistoryHandleV1::expires_at>("expires_at", doc("When the checkpoint expires.")),
                 field<&PublicHistoryHandleV1::total_items>("total_items",
                                                            doc("Number of items in the captured snapshot."))));

OW_RL_DEFINE(
    SessionSyncSnapshotV1,
    record<SessionSyncSnapshotV1>(
        "SessionSyncSnapshotV1", doc("The complete `GET /sync` snapshot body."),
        field<&SessionSyncSnapshotV1::version>("version", doc("Snapshot format version (1).")),
        field<&SessionSyncSnapshotV1::daemon_epoch>("daemon_epoch", doc("Current daemon epoch.")),
        field<&SessionSyncSnapshotV1::cursor>("cursor", doc("Current sync cursor (opaque).")),
        field<&SessionSyncSnapshotV1::catalog_revision>("catalog_revision", doc("Current daemon catalog revision.")),
        field<&SessionSyncSnapshotV1::features>("features", default_on_read,
                                                doc("Features this daemon actually supports.")),
        field<&SessionSyncSnapshotV1::turn>("turn", doc("Active turn state, when a turn is running.")),
        field<&SessionSyncSnapshotV1::actions>("actions", doc("Command availability.")),
        field<&SessionSyncSnapshotV1::active_blocks>(
            "active_blocks", default_on_read, doc("Accumulated public blocks of the active turn (scrubbed).")),
        field<&SessionSyncSnapshotV1::queue>("queue", doc("Pending turn-input queue.")),
        field<&SessionSyncSnapshotV1::interrogatives>("interrogatives", default_on_read,
                                                      doc("Pending interrogatives.")),
        field<&SessionSyncSnapshotV1::title>("title", doc("Session title, when known.")),
        field<&SessionSyncSnapshotV1::title_applied>(
            "title_applied", doc("Whether the session title was applied (operator-set or inferred) rather than a "
                                 "source-control-derived default. Legacy daemons omit it.")),
        field<&SessionSyncSnapshotV1::selections>("selections", doc("Active selections.")),
        field<&SessionSyncSnapshotV1::context>("context", doc("Context state.")),
        field<&SessionSyncSnapshotV1::goal>("goal", doc("Goal status projection, when a goal is saved.")),
        field<&SessionSyncSnapshotV1::jobs>("jobs", default_on_read, doc("Background jobs.")),
        field<&SessionSyncSnapshotV1::todos>("todos", default_on_read, doc("Todos.")),
        field<&SessionSyncSnapshotV1::notification_count>("notification_count", doc("Pending notification count.")),
        field<&SessionSyncSnapshotV1::surfaces>(
            "surfaces", skip_if_empty,
            doc("Current plugin-owned surface reconstruction state. Empty for snapshots\n"
                "created by older daemons and sessions without plugin output.")),
        field<&SessionSyncSnapshotV1::history>("history", doc("History first-page handle.")),
        field<&SessionSyncSnapshotV1::operation_window>("operation_window",
                                                        doc("Current operation window, when one is open."))));

}  // namespace ow::core
