// Field tables of the conversation log entry and the records it carries.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "core/message/message.hpp"

namespace ow::core {

OW_RL_DEFINE(TurnOutcome,
  open_enum<TurnOutcomeKnown>("TurnOutcome",
    doc("How a main-session turn ended."),
    value(TurnOutcomeKnown::completed, "completed"),
    value(TurnOutcomeKnown::cancelled, "cancelled"),
    value(TurnOutcomeKnown::errored, "errored")))

OW_RL_DEFINE(MessageUserKind,
  string_enum<MessageUserKind>("MessageUserKind",
    doc("Identifies whether a user-shaped message came from the human operator or\n"
        "from daemon-owned reiteration (Goal Driver continuation or parent-sent\n"
        "subagent input)."),
    value(MessageUserKind::human, "human"),
    value(MessageUserKind::reiterated, "reiterated")))

OW_RL_DEFINE(SessionLifecycleKind,
  string_enum<SessionLifecycleKind>("SessionLifecycleKind",
    value(SessionLifecycleKind::created, "created")))

OW_RL_DEFINE(ModelSwitchEditFormatSnapshotV1,
  record<ModelSwitchEditFormatSnapshotV1>("ModelSwitchEditFormatSnapshotV1",
    doc("Self-contained edit-format state captured by a model-switch fencepost.\n"
        "\n"
        "This additive snapshot lets startup replay recover a switch even when a\n"
        "crash leaves the first fencepost durable but its companion StateUpdate\n"
        "entries unwritten. It is only authoritative in the history segment after\n"
        "the latest compaction/context-clear barrier; later deltas still win."),
    field<&ModelSwitchEditFormatSnapshotV1::edit_format>("edit_format", null_when_absent),
    field<&ModelSwitchEditFormatSnapshotV1::retained_edit_formats>("retained_edit_formats")))

OW_RL_DEFINE(ThinkingRunDuration,
  record<ThinkingRunDuration>("ThinkingRunDuration",
    doc("Records how long one contiguous provider reasoning run remained open."),
    field<&ThinkingRunDuration::first_block_index>("first_block_index",
      doc("Zero-based stream block index of the run's first block. Consumers join\n"
          "records by run order rather than this diagnostic index.")),
    field<&ThinkingRunDuration::duration_ms>("duration_ms",
      doc("Wall-clock milliseconds that the contiguous reasoning run stayed open."))))

// ---- compaction projection ------------------------------------------------------------------

constexpr std::string_view kAnyArrayOpenApi = R"({"type":"array","items":{}})";
constexpr std::string_view kAnyArrayJsonSchema = R"({"type":"array","items":true})";

OW_RL_DEFINE(EarlierUserEntry,
  record<EarlierUserEntry>("EarlierUserEntry",
    doc("An earlier-user-intent entry for the spine (chronologically ordered,\n"
        "capped at 1,000 Unicode characters, followed by `assistant: [compacted]`)."),
    field<&EarlierUserEntry::source_epoch>("source_epoch", default_on_read),
    field<&EarlierUserEntry::source_ordinal>("source_ordinal", default_on_read),
    field<&EarlierUserEntry::text>("text")))

OW_RL_DEFINE(ProjectedToolStatus,
  string_enum<ProjectedToolStatus>("ProjectedToolStatus",
    doc("Status outcome of a projected tool call."),
    value(ProjectedToolStatus::ok, "ok"),
    value(ProjectedToolStatus::failed, "failed"),
    value(ProjectedToolStatus::incomplete, "incomplete")))

OW_RL_DEFINE(ProjectedItem,
  tagged_union<&ProjectedItem::value>("ProjectedItem", tag("kind"),
    doc("A single ordered fragment within a projected turn."),
    alt<0>("text", "Text",
      doc("Assistant narrative text, preserved verbatim and in order."),
      field<&ProjectedItem::Text::text>("text")),
    alt<1>("tool_call", "ToolCall",
      doc("A tool call rendered at its original position with a concise target\n"
          "description and final status. Tool-result bodies are never included."),
      field<&ProjectedItem::ToolCall::name>("name"),
      field<&ProjectedItem::ToolCall::target>("target",
        doc("Bounded, redacted argument/target summary (e.g. a file path or query).")),
      field<&ProjectedItem::ToolCall::status>("status")),
    alt<2>("harness_note", "HarnessNote",
      doc("A harness-owned notice (system reminder, notification) at its\n"
          "chronological position, distinctly labeled so it is not\n"
          "misattributed as human or assistant content."),
      field<&ProjectedItem::HarnessNote::label>("label"),
      field<&ProjectedItem::HarnessNote::text>("text"))))

OW_RL_DEFINE(ProjectedTurn,
  record<ProjectedTurn>("ProjectedTurn",
    doc("A logical turn beginning with a user message and including all assistant\n"
        "narrative, tool calls, and results before the next user message."),
    field<&ProjectedTurn::source_epoch>("source_epoch", default_on_read),
    field<&ProjectedTurn::source_ordinal>("source_ordinal", default_on_read),
    field<&ProjectedTurn::user_text>("user_text"),
    field<&ProjectedTurn::items>("items", default_on_read)))

OW_RL_DEFINE(CompactionProjection,
  record<CompactionProjection>("CompactionProjection",
    doc("Typed, persisted projection metadata for the compaction continuation prompt.\n"
        "Stored alongside the `continuation_prompt` string so subsequent compactions\n"
        "can rebuild the earlier spine deterministically without reparsing the\n"
        "rendered canonical prompt."),
    field<&CompactionProjection::version>("version", default_on_read,
      doc("Forward-compat version gate. Starts at 1 for projections created by\n"
          "the new code. Legacy fenceposts lacking this field default to 0,\n"
          "signaling \"no prior projection\".")),
    field<&CompactionProjection::compaction_epoch>("compaction_epoch", default_on_read,
      doc("Monotonic compaction epoch. The first new-code compaction assigns 0;\n"
          "each subsequent successful compaction increments by 1.")),
    field<&CompactionProjection::earlier_user_entries>("earlier_user_entries", default_on_read,
      doc("Chronologically ordered earlier-user-intent entries (up to 10).")),
    field<&CompactionProjection::recent_turns>("recent_turns", default_on_read,
      doc("Chronologically ordered recent projected turns.")),
    field<&CompactionProjection::literal_messages>("literal_messages", skip_if_empty,
      openapi_schema(kAnyArrayOpenApi), json_schema(kAnyArrayJsonSchema),
      doc("Literal recent provider-visible messages retained for the next context.\n"
          "This additive field is bounded by the scaled continuation byte budget;\n"
          "messages are kept as wire values so tool results and Unicode text retain\n"
          "their exact content. Schema emission intentionally models this as opaque\n"
          "JSON values (same escape hatch as `ReattachmentState::tail_messages`)\n"
          "because the `Message -> CompactionFencepost -> CompactionProjection ->\n"
          "Message` recursion cannot be expanded into a finite inline schema.")),
    field<&CompactionProjection::literal_message_count>("literal_message_count", default_on_read, with(rl::usize_ops),
      doc("Number of messages in the literal window, used by the summarizer's\n"
          "mechanically identifiable cutoff rule.")),
    field<&CompactionProjection::literal_cutoff_marker>("literal_cutoff_marker", skip_if_empty,
      doc("Stable marker identifying the literal cutoff for the summarizer."))))

// ---- re-attachment state --------------------------------------------------------------------

OW_RL_DEFINE(TodoSnapshot,
  record<TodoSnapshot>("TodoSnapshot",
    doc("Snapshot of a single todo entry captured at compaction time. Core-level\n"
        "mirror of the daemon's richer `Todo` type, carried inside\n"
        "`ReattachmentState` so post-compaction turns see the current todo list\n"
        "without replaying `StateDelta` history."),
    field<&TodoSnapshot::id>("id"),
    field<&TodoSnapshot::title>("title"),
    field<&TodoSnapshot::description>("description"),
    field<&TodoSnapshot::status>("status"),
    field<&TodoSnapshot::dependencies>("dependencies"),
    field<&TodoSnapshot::emitted_at>("emitted_at", default_on_read,
      doc("Timestamp of the StateUpdate that created this todo. Legacy snapshots\n"
          "serialized before this field existed deserialize with the Unix epoch."))))

OW_RL_DEFINE(IncludedFileEntry,
  record<IncludedFileEntry>("IncludedFileEntry",
    doc("A file whose full (or bounded-truncated) content is re-attached after\n"
        "compaction. `full_size_bytes` is the true on-disk file size supplied by\n"
        "the caller; `reassemble` uses it only to compute the truncation\n"
        "notice \u2014 it never recalculates it."),
    field<&IncludedFileEntry::path>("path"),
    field<&IncludedFileEntry::content>("content",
      doc("Truncated file content, capped at 65 536 bytes by `reassemble`.\n"
          "\n"
          "Content is embedded inline in the fencepost, meaning that many large\n"
          "included files will proportionally bloat `history.json` and per-turn\n"
          "provider serialization. A future optimization should move large file\n"
          "bodies to content-addressable storage keyed by their xxHash64 digest,\n"
          "storing only the hash here and lazy-loading on demand. For now, the\n"
          "65 536-byte per-file cap limits the worst-case size.")),
    field<&IncludedFileEntry::full_size_bytes>("full_size_bytes")))

OW_RL_DEFINE(IncludedImageEntry,
  record<IncludedImageEntry>("IncludedImageEntry",
    doc("An image file whose bytes are re-attached after compaction when the file\n"
        "is flagged as important. Parallel to `IncludedFileEntry` but carries raw\n"
        "bytes instead of UTF-8 text."),
    field<&IncludedImageEntry::path>("path"),
    field<&IncludedImageEntry::media_type>("media_type"),
    field<&IncludedImageEntry::data>("data"),
    field<&IncludedImageEntry::full_size_bytes>("full_size_bytes")))

OW_RL_DEFINE(ReattachmentState,
  record<ReattachmentState>("ReattachmentState",
    doc("Post-compaction reattachment payload. The orchestrator (Task F)\n"
        "assembles this from the pre-compaction session state; the fencepost\n"
        "carries it verbatim into history."),
    field<&ReattachmentState::todos>("todos"),
    field<&ReattachmentState::included_files>("included_files"),
    field<&ReattachmentState::included_images>("included_images", skip_if_empty),
    field<&ReattachmentState::referenced_paths>("referenced_paths"),
    field<&ReattachmentState::agents_md>("agents_md",
      doc("AGENTS.md-family files re-attached with full content: the root\n"
          "context file at the cwd stack floor plus the most recently hit\n"
          "context files (bounded by the daemon's recent-hit cap). Older\n"
          "implementations re-attached every discovered file here.")),
    field<&ReattachmentState::agents_md_paths>("agents_md_paths", skip_if_empty,
      doc("Additional context-file paths hit during the session whose content\n"
          "is NOT re-attached. Rendered as a path-only list in the\n"
          "continuation prompt so the model can re-read any of them with the\n"
          "file tools. Backward-compatible: old payloads without this field\n"
          "deserialize to an empty `Vec`.")),
    field<&ReattachmentState::tail_messages>("tail_messages", skip_if_empty,
      openapi_schema(kAnyArrayOpenApi), json_schema(kAnyArrayJsonSchema),
      doc("Recent messages retained after compaction by the prior implementation.\n"
          "New fenceposts leave this empty \u2014 the canonical `continuation_prompt`\n"
          "is the sole source of recent context. Backward-compatible: old\n"
          "payloads without this field deserialize to an empty `Vec`.\n"
          "Legacy provider expansion still injects these when no\n"
          "`continuation_prompt` is present."))))

// ---- the log entry --------------------------------------------------------------------------

using M = Message;

OW_RL_DEFINE(Message,
  tagged_union<&M::value>("Message",
    alt<0>("session_lifecycle", "SessionLifecycle",
      field<&M::SessionLifecycle::kind>("kind"),
      field<&M::SessionLifecycle::session_id>("session_id"),
      field<&M::SessionLifecycle::emitted_at>("emitted_at")),
    alt<1>("user", "User",
      field<&M::User::content>("content"),
      field<&M::User::prompt_id>("prompt_id"),
      field<&M::User::kind>("kind", default_on_read),
      field<&M::User::emitted_at>("emitted_at", default_on_read)),
    alt<2>("assistant", "Assistant",
      field<&M::Assistant::blocks>("blocks"),
      field<&M::Assistant::prompt_id>("prompt_id"),
      field<&M::Assistant::emitted_at>("emitted_at", default_on_read),
      field<&M::Assistant::thinking_run_durations>("thinking_run_durations"),
      field<&M::Assistant::harness_generated>("harness_generated", skip_if_false)),
    alt<3>("tool_result", "ToolResult",
      field<&M::ToolResult::results>("results"),
      field<&M::ToolResult::prompt_id>("prompt_id"),
      field<&M::ToolResult::emitted_at>("emitted_at", default_on_read)),
    alt<4>("state_update", "StateUpdate",
      field<&M::StateUpdate::delta>("delta"),
      field<&M::StateUpdate::emitted_at>("emitted_at", default_on_read)),
    alt<5>("facet_switch", "FacetSwitch",
      field<&M::FacetSwitch::from_facet>("from_facet"),
      field<&M::FacetSwitch::to_facet>("to_facet"),
      field<&M::FacetSwitch::prompt_id>("prompt_id"),
      field<&M::FacetSwitch::emitted_at>("emitted_at", default_on_read)),
    alt<6>("model_switch", "ModelSwitch",
      doc("Fencepost recording a runtime model swap performed via `POST /model`.\n"
          "Has no `prompt_id` because model switches happen outside any turn.\n"
          "`filter_history_for_provider` strips this before history reaches any\n"
          "provider adapter; replayed at startup by `replay_active_model` to\n"
          "restore `AppState.active_model`."),
      field<&M::ModelSwitch::from_model>("from_model"),
      field<&M::ModelSwitch::from_reasoning_effort>("from_reasoning_effort"),
      field<&M::ModelSwitch::to_model>("to_model"),
      field<&M::ModelSwitch::to_reasoning_effort>("to_reasoning_effort"),
      field<&M::ModelSwitch::emitted_at>("emitted_at")),
    alt<7>("model_switch_v1", "ModelSwitchV1",
      doc("Versioned model transition carrying the complete resolved selection."),
      field<&M::ModelSwitchV1::selection>("selection"),
      field<&M::ModelSwitchV1::emitted_at>("emitted_at")),
    alt<8>("model_switch_v2", "ModelSwitchV2",
      doc("Versioned model transition with clear/replace assignment semantics.\n"
          "On replay, session assignments are replaced by `selection.assignments`\n"
          "(empty for bare switches, selector assignments for qualified switches).\n"
          "Legacy V1 records keep the old preserve-on-replay semantics (backward read)."),
      field<&M::ModelSwitchV2::selection>("selection"),
      field<&M::ModelSwitchV2::edit_format_snapshot>("edit_format_snapshot",
        doc("Additive self-contained edit-format state for crash-safe replay.")),
      field<&M::ModelSwitchV2::facet_from>("facet_from",
        doc("Facet provenance for a facet-pinned model swap; absent for direct\n"
            "model switches and legacy records.")),
      field<&M::ModelSwitchV2::facet_to>("facet_to"),
      field<&M::ModelSwitchV2::emitted_at>("emitted_at")),
    alt<9>("model_options_changed_v1", "ModelOptionsChangedV1",
      doc("Versioned typed request-option transition. The resulting selection is\n"
          "retained so replay never has to infer state from nullable fields."),
      field<&M::ModelOptionsChangedV1::action>("action"),
      field<&M::ModelOptionsChangedV1::selection>("selection"),
      field<&M::ModelOptionsChangedV1::emitted_at>("emitted_at")),
    alt<10>("permission_mode_switch_v1", "PermissionModeSwitchV1",
      doc("Durable permission-monitor switch record (OW-2045). Appended at change\n"
          "time under the monitor update lock (durable-before-live) so resume\n"
          "restores the operator's LAST selection rather than the creation seed.\n"
          "The carried monitor is the complete tagged payload \u2014 autonomous\n"
          "switches snapshot their switch-time resolution inside the variant, so\n"
          "resume restores what the operator saw without re-resolving against a\n"
          "changed config. Daemon-audit state: stripped before provider calls."),
      field<&M::PermissionModeSwitchV1::monitor>("monitor"),
      field<&M::PermissionModeSwitchV1::source>("source",
        doc("Origin of the switch (`interactive` via the route; resume replay\n"
            "appends no new record).")),
      field<&M::PermissionModeSwitchV1::emitted_at>("emitted_at")),
    alt<11>("mcp_server_switch_v1", "McpServerSwitchV1",
      field<&M::McpServerSwitchV1::server_name>("server_name"),
      field<&M::McpServerSwitchV1::enabled>("enabled"),
      field<&M::McpServerSwitchV1::switched_at>("switched_at"),
      field<&M::McpServerSwitchV1::action_seq>("action_seq")),
    alt<12>("rewind_reask_disclosure_v1", "RewindReaskDisclosureV1",
      doc("Durable rewind re-ask disclosure (OW-2047). Appended in the SAME\n"
          "transaction as the durable re-ask input when the pending-input drain\n"
          "persists it, so the disclosure and the launched turn are committed\n"
          "together \u2014 a pre-drain crash discloses nothing. Daemon-audit state:\n"
          "stripped before provider calls, projected through `GET /history` so\n"
          "fresh clients and daemon restarts reconstruct the disclosure, and\n"
          "rendered by the TUI as the post-commit \"re-asking the discarded\n"
          "question\" note and the replayed-card marker."),
      field<&M::RewindReaskDisclosureV1::rewound_to_index>("rewound_to_index", with(rl::usize_ops)),
      field<&M::RewindReaskDisclosureV1::rewound_to_prompt_id>("rewound_to_prompt_id"),
      field<&M::RewindReaskDisclosureV1::question_call_id>("question_call_id",
        doc("The discarded ask_user_question tool_use id the re-ask replays.")),
      field<&M::RewindReaskDisclosureV1::correlation_id>("correlation_id",
        doc("Pending-input item id of the durable re-ask input this record\n"
            "rode with (correlation disclosure \u2194 durable input).")),
      field<&M::RewindReaskDisclosureV1::emitted_at>("emitted_at")),
    alt<13>("model_routing_v1", "ModelRoutingV1",
      doc("Durable route transition/episode state. This audit record is stripped\n"
          "before provider calls and replayed to restore the logical route."),
      field<&M::ModelRoutingV1::snapshot>("snapshot"),
      field<&M::ModelRoutingV1::emitted_at>("emitted_at")),
    alt<14>("context_cleared", "ContextCleared",
      doc("Fencepost inserted when the daemon intentionally clears provider\n"
          "context while keeping the UI session alive."),
      field<&M::ContextCleared::facet>("facet"),
      field<&M::ContextCleared::plan_path>("plan_path", null_when_absent),
      field<&M::ContextCleared::emitted_at>("emitted_at")),
    alt<15>("notification", "Notification", alias("reminder"),
      doc("Daemon-injected notification batch drained from the per-session\n"
          "notification queue. Has no `prompt_id` because it is opportunistic\n"
          "daemon context, not a user request."),
      field<&M::Notification::notifications>("notifications"),
      field<&M::Notification::emitted_at>("emitted_at")),
    alt<16>("plugin_card_v1", "PluginCardV1",
      doc("Durable plugin-authored conversation card. This is daemon-only context\n"
          "and is stripped before provider requests while remaining visible in\n"
          "projected history."),
      field<&M::PluginCardV1::plugin>("plugin"),
      field<&M::PluginCardV1::markdown>("markdown"),
      field<&M::PluginCardV1::id>("id"),
      field<&M::PluginCardV1::emitted_at>("emitted_at")),
    alt<17>("compaction_fencepost", "CompactionFencepost",
      doc("Fencepost inserted after compaction. Providers receive only the\n"
          "fencepost and subsequent messages (see\n"
          "`filter_history_for_provider`); prior history is summarized in\n"
          "`summary` and re-attached structured state lives in `reattachment`."),
      field<&M::CompactionFencepost::compaction_id>("compaction_id"),
      field<&M::CompactionFencepost::summary>("summary"),
      field<&M::CompactionFencepost::reattachment>("reattachment"),
      field<&M::CompactionFencepost::emitted_at>("emitted_at"),
      field<&M::CompactionFencepost::compaction_prompt>("compaction_prompt",
        doc("The exact compaction system prompt (directive) that was sent to the\n"
            "provider to produce this fencepost's summary. Stored for backward\n"
            "compatibility with sessions created by the prior implementation.\n"
            "NOT rendered in the TUI card or injected as continuation context\n"
            "for new fenceposts that carry a `continuation_prompt`.")),
      field<&M::CompactionFencepost::continuation_prompt>("continuation_prompt",
        doc("The canonical post-compaction continuation prompt injected into the\n"
            "continuing model and displayed verbatim in the TUI card. Contains\n"
            "a short summary, earlier-user spine, recent conversation projection,\n"
            "and structural reattachment \u2014 all XML-escaped and deterministically\n"
            "assembled by the compaction pipeline. Backward-compatible: old\n"
            "payloads without this field deserialize to `None` (legacy path).")),
      field<&M::CompactionFencepost::compaction_projection>("compaction_projection",
        doc("Typed projection metadata persisted alongside `continuation_prompt`\n"
            "so subsequent compactions can rebuild the earlier spine without\n"
            "reparsing the canonical string. Backward-compatible: old payloads\n"
            "without this field deserialize to `None`."))),
    alt<18>("native_compaction_boundary_v1", "NativeCompactionBoundaryV1",
      doc("Durable provider-native compaction boundary. The continuation carrier\n"
          "remains internal to the boundary and is never rendered in public history."),
      field<&M::NativeCompactionBoundaryV1::boundary>("boundary")),
    alt<19>("portable_context_transition_v1", "PortableContextTransitionV1",
      doc("Self-contained durable native-to-portable transition. The transition\n"
          "record is authoritative only after its complete JSON value is durable."),
      field<&M::PortableContextTransitionV1::transition>("transition")),
    alt<20>("native_measurement_marker_v1", "NativeMeasurementMarkerV1",
      doc("Durable marker for the one ordinary continuation measurement attempt."),
      field<&M::NativeMeasurementMarkerV1::marker>("marker")),
    alt<21>("native_measurement_observation_v1", "NativeMeasurementObservationV1",
      doc("Durable result of the one ordinary continuation measurement attempt."),
      field<&M::NativeMeasurementObservationV1::observation>("observation")),
    alt<22>("tool_exposure_reminder", "ToolExposureReminder",
      doc("Provider-visible reminder carrying tool-exposure context. Not bound\n"
          "to a specific prompt."),
      field<&M::ToolExposureReminder::text>("text"),
      field<&M::ToolExposureReminder::emitted_at>("emitted_at")),
    alt<23>("system_reminder", "SystemReminder",
      doc("Daemon-owned provider-visible reminder. Providers render this as\n"
          "user-role context and own the final wrapper format."),
      field<&M::SystemReminder::reminder>("reminder")),
    alt<24>("classifier_decision", "ClassifierDecision",
      doc("Daemon-only audit record for an autonomous permission classifier\n"
          "decision. This is projected to `/history` for human debugging, but\n"
          "stripped before provider calls so the classifier's judgment cannot\n"
          "affect subsequent model context."),
      field<&M::ClassifierDecision::prompt_id>("prompt_id"),
      field<&M::ClassifierDecision::call_id>("call_id"),
      field<&M::ClassifierDecision::tool_name>("tool_name"),
      field<&M::ClassifierDecision::command>("command"),
      field<&M::ClassifierDecision::outcome>("outcome"),
      field<&M::ClassifierDecision::risk_level>("risk_level", with(lenient_risk_level)),
      field<&M::ClassifierDecision::user_permissiveness_level>("user_permissiveness_level",
        alias("user_authorization_level"), with(lenient_permissiveness_level)),
      field<&M::ClassifierDecision::explanation>("explanation", alias("reason")),
      field<&M::ClassifierDecision::emitted_at>("emitted_at"),
      field<&M::ClassifierDecision::subagent_handle>("subagent_handle")),
    alt<25>("classifier_decision_v1", "ClassifierDecisionV1",
      doc("Versioned classifier decision (OW-454 follow-up). Carries the full\n"
          "verdict with non-optional risk/permissiveness/explanation. New code\n"
          "writes this variant; the unversioned [`ClassifierDecision`](Message::ClassifierDecision)\n"
          "(V0) is retained for deserializing legacy `log.jsonl` entries only."),
      field<&M::ClassifierDecisionV1::prompt_id>("prompt_id"),
      field<&M::ClassifierDecisionV1::call_id>("call_id"),
      field<&M::ClassifierDecisionV1::tool_name>("tool_name"),
      field<&M::ClassifierDecisionV1::command>("command"),
      field<&M::ClassifierDecisionV1::outcome>("outcome"),
      field<&M::ClassifierDecisionV1::risk_level>("risk_level"),
      field<&M::ClassifierDecisionV1::user_permissiveness_level>("user_permissiveness_level",
        alias("user_authorization_level")),
      field<&M::ClassifierDecisionV1::explanation>("explanation"),
      field<&M::ClassifierDecisionV1::emitted_at>("emitted_at"),
      field<&M::ClassifierDecisionV1::subagent_handle>("subagent_handle")),
    alt<26>("image_reference", "ImageReference",
      doc("Image file reference resolved from a user `@`-reference. Raw image\n"
          "bytes are stored base64-encoded in the session log. Provider adapters\n"
          "serialize this into their native image-content format."),
      field<&M::ImageReference::path>("path"),
      field<&M::ImageReference::media_type>("media_type"),
      field<&M::ImageReference::data>("data"),
      field<&M::ImageReference::file_size_bytes>("file_size_bytes"),
      field<&M::ImageReference::prompt_id>("prompt_id"),
      field<&M::ImageReference::emitted_at>("emitted_at")),
    alt<27>("subagent_spawn", "SubagentSpawn",
      field<&M::SubagentSpawn::handle>("handle"),
      field<&M::SubagentSpawn::subagent_type>("subagent_type"),
      field<&M::SubagentSpawn::model>("model"),
      field<&M::SubagentSpawn::emitted_at>("emitted_at")),
    alt<28>("subagent_spawn_v1", "SubagentSpawnV1",
      doc("Versioned subagent spawn carrying its complete resolved selection."),
      field<&M::SubagentSpawnV1::handle>("handle"),
      field<&M::SubagentSpawnV1::subagent_type>("subagent_type"),
      field<&M::SubagentSpawnV1::model>("model"),
      field<&M::SubagentSpawnV1::selection>("selection"),
      field<&M::SubagentSpawnV1::emitted_at>("emitted_at")),
    alt<29>("subagent_spawn_v2", "SubagentSpawnV2",
      doc("Versioned counted-subagent admission record. All records for one batch\n"
          "are appended in ordinal order before any reservation is published."),
      field<&M::SubagentSpawnV2::handle>("handle"),
      field<&M::SubagentSpawnV2::subagent_type>("subagent_type"),
      field<&M::SubagentSpawnV2::model>("model"),
      field<&M::SubagentSpawnV2::selection>("selection"),
      field<&M::SubagentSpawnV2::launch>("launch"),
      field<&M::SubagentSpawnV2::emitted_at>("emitted_at")),
    alt<30>("inference_outcome_v1", "InferenceOutcomeV1",
      doc("Daemon-only accepted-attempt inference observation. It is retained in\n"
          "raw history for audit and is stripped before provider requests."),
      field<&M::InferenceOutcomeV1::prompt_id>("prompt_id"),
      field<&M::InferenceOutcomeV1::outcome>("outcome"),
      field<&M::InferenceOutcomeV1::emitted_at>("emitted_at"),
      field<&M::InferenceOutcomeV1::subagent_handle>("subagent_handle")),
    alt<31>("turn_outcome_v1", "TurnOutcomeV1",
      field<&M::TurnOutcomeV1::prompt_id>("prompt_id"),
      field<&M::TurnOutcomeV1::outcome>("outcome"),
      field<&M::TurnOutcomeV1::ended_at>("ended_at"),
      field<&M::TurnOutcomeV1::superseded_by>("superseded_by"),
      field<&M::TurnOutcomeV1::error>("error",
        doc("The text form of the error that ended an errored turn; absent in older histories."))),
    alt<32>("subagent_complete", "SubagentComplete",
      field<&M::SubagentComplete::handle>("handle"),
      field<&M::SubagentComplete::outcome>("outcome"),
      field<&M::SubagentComplete::result_summary>("result_summary"),
      field<&M::SubagentComplete::emitted_at>("emitted_at")),
    alt<33>("local_command", "LocalCommand",
      doc("Shell command executed from the TUI command mode (`!` or `!!`).\n"
          "When `shared_with_agent` is false (`!` mode), the message is NOT\n"
          "persisted to durable history \u2014 it is transient display only.\n"
          "When `shared_with_agent` is true (`!!` mode), the message IS\n"
          "persisted and the agent sees the output in its next request."),
      field<&M::LocalCommand::command>("command"),
      field<&M::LocalCommand::stdout>("stdout"),
      field<&M::LocalCommand::stderr>("stderr"),
      field<&M::LocalCommand::exit_code>("exit_code", null_when_absent),
      field<&M::LocalCommand::shared_with_agent>("shared_with_agent"),
      field<&M::LocalCommand::prompt_id>("prompt_id"),
      field<&M::LocalCommand::emitted_at>("emitted_at", default_on_read))))

}  // namespace ow::core
