// The kinds of DaemonEvent about a turn: streamed content and messages, the turn's outcome,
// queued input, tool calls and results, questions and permission classifications, errors,
// retries and waits, cache warming.
#include <vector>

#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "core/event/daemon_event.hpp"
#include "core/event/daemon_event_kind_tables.hpp"

namespace ow::core {

namespace {
using E = DaemonEvent;
}  // namespace

std::vector<rl::dsl::AltDecl> detail::turn_event_kinds() {
  using namespace rl::dsl;
  return {
    alt<1>("heartbeat", "Heartbeat",
      doc("Liveness tick. `session_id` lives on the envelope."),
      field<&E::Heartbeat::timestamp>("timestamp"),
      OW_HANDLE(Heartbeat)),
    alt<2>("content_block_start", "ContentBlockStart",
      doc("A new content block is about to stream. The `kind` narrows the\n"
          "shape of the deltas that will follow."),
      field<&E::ContentBlockStart::prompt_id>("prompt_id"),
      field<&E::ContentBlockStart::block_index>("block_index"),
      field<&E::ContentBlockStart::block_type>("block_type"),
      OW_HANDLE(ContentBlockStart)),
    alt<3>("content_block_delta", "ContentBlockDelta",
      doc("An incremental update to an in-flight content block. The `delta`\n"
          "payload is tagged with its own `type` discriminator inside the\n"
          "outer envelope (see `BlockDeltaPayload`)."),
      field<&E::ContentBlockDelta::prompt_id>("prompt_id"),
      field<&E::ContentBlockDelta::block_index>("block_index"),
      field<&E::ContentBlockDelta::delta>("delta"),
      OW_HANDLE(ContentBlockDelta)),
    alt<4>("content_block_stop", "ContentBlockStop",
      doc("The in-flight content block is complete. No more deltas will\n"
          "arrive for this `block_index`."),
      field<&E::ContentBlockStop::prompt_id>("prompt_id"),
      field<&E::ContentBlockStop::block_index>("block_index"),
      OW_HANDLE(ContentBlockStop)),
    alt<5>("message_start", "MessageStart",
      doc("The assistant turn has begun; content block events will follow."),
      field<&E::MessageStart::prompt_id>("prompt_id"),
      OW_HANDLE(MessageStart)),
    alt<6>("message_complete", "MessageComplete",
      doc("The assistant turn is complete."),
      field<&E::MessageComplete::prompt_id>("prompt_id"),
      OW_HANDLE(MessageComplete),
      field<&E::MessageComplete::cache_miss_alert>("cache_miss_alert", OW_OPT)),
    alt<7>("turn_outcome_v1", "TurnOutcomeV1",
      field<&E::TurnOutcomeV1::prompt_id>("prompt_id"),
      field<&E::TurnOutcomeV1::outcome>("outcome"),
      field<&E::TurnOutcomeV1::ended_at>("ended_at"),
      field<&E::TurnOutcomeV1::superseded_by>("superseded_by", OW_OPT)),
    alt<8>("session_idle", "SessionIdle",
      doc("Emitted when assistant work stops and control returns to the user.\n"
          "This event is ephemeral and is never persisted or replayed."),
      field<&E::SessionIdle::prompt_id>("prompt_id")),
    alt<9>("pending_turn_input_queued", "PendingTurnInputQueued",
      field<&E::PendingTurnInputQueued::item_id>("item_id"),
      field<&E::PendingTurnInputQueued::admission_prompt_id>("admission_prompt_id"),
      field<&E::PendingTurnInputQueued::content>("content"),
      field<&E::PendingTurnInputQueued::images>("images", skip_if_empty),
      field<&E::PendingTurnInputQueued::queue_revision>("queue_revision"),
      OW_HANDLE(PendingTurnInputQueued)),
    alt<10>("pending_turn_input_dequeued", "PendingTurnInputDequeued",
      field<&E::PendingTurnInputDequeued::item_id>("item_id"),
      field<&E::PendingTurnInputDequeued::queue_revision>("queue_revision"),
      OW_HANDLE(PendingTurnInputDequeued)),
    alt<11>("pending_turn_input_drained", "PendingTurnInputDrained",
      field<&E::PendingTurnInputDrained::item_ids>("item_ids"),
      field<&E::PendingTurnInputDrained::admission_prompt_ids>("admission_prompt_ids"),
      field<&E::PendingTurnInputDrained::final_prompt_id>("final_prompt_id"),
      field<&E::PendingTurnInputDrained::queue_revision>("queue_revision"),
      field<&E::PendingTurnInputDrained::content>("content"),
      field<&E::PendingTurnInputDrained::raw_history_index>("raw_history_index"),
      field<&E::PendingTurnInputDrained::resolved_references>("resolved_references", skip_if_empty),
      OW_HANDLE(PendingTurnInputDrained)),
    alt<17>("pending_turn_input_discarded", "PendingTurnInputDiscarded",
      field<&E::PendingTurnInputDiscarded::item_ids>("item_ids"),
      field<&E::PendingTurnInputDiscarded::admission_prompt_ids>("admission_prompt_ids", skip_if_empty),
      field<&E::PendingTurnInputDiscarded::queue_revision>("queue_revision"),
      field<&E::PendingTurnInputDiscarded::reason>("reason"),
      field<&E::PendingTurnInputDiscarded::content>("content", OW_OPT),
      field<&E::PendingTurnInputDiscarded::reason_code>("reason_code", OW_OPT),
      field<&E::PendingTurnInputDiscarded::missing_references>("missing_references", skip_if_empty),
      OW_HANDLE(PendingTurnInputDiscarded)),
    alt<18>("turn_cancelled", "TurnCancelled",
      field<&E::TurnCancelled::prompt_id>("prompt_id"),
      field<&E::TurnCancelled::reason>("reason"),
      OW_HANDLE(TurnCancelled)),
    alt<19>("model_error", "ModelError",
      doc("The provider reported an error attributable to this prompt."),
      field<&E::ModelError::prompt_id>("prompt_id"),
      field<&E::ModelError::error>("error"),
      OW_HANDLE(ModelError)),
    alt<20>("harness_error", "HarnessError",
      doc("The daemon harness exhausted a bounded recovery policy. This event is\n"
          "deliberately separate from `ModelError`, which carries provider errors."),
      field<&E::HarnessError::prompt_id>("prompt_id"),
      field<&E::HarnessError::reason>("reason"),
      OW_HANDLE(HarnessError)),
    alt<21>("stream_discontinuity", "StreamDiscontinuity",
      doc("Subscriber-synthesized: events were dropped between the last\n"
          "delivered frame and this one. The envelope carrying it has no `seq`."),
      field<&E::StreamDiscontinuity::missed>("missed"),
      OW_HANDLE(StreamDiscontinuity)),
    alt<22>("tool_call", "ToolCall",
      field<&E::ToolCall::prompt_id>("prompt_id"),
      field<&E::ToolCall::call_id>("call_id"),
      field<&E::ToolCall::name>("name"),
      field<&E::ToolCall::input>("input", OW_OPT),
      field<&E::ToolCall::raw_history_index>("raw_history_index", OW_OPT),
      OW_HANDLE(ToolCall)),
    alt<23>("tool_result", "ToolResult",
      field<&E::ToolResult::prompt_id>("prompt_id"),
      field<&E::ToolResult::call_id>("call_id"),
      field<&E::ToolResult::content>("content", OW_OPT),
      field<&E::ToolResult::content_full>("content_full", OW_OPT),
      field<&E::ToolResult::write_target>("write_target", OW_OPT),
      field<&E::ToolResult::is_error>("is_error", OW_OPT),
      OW_HANDLE(ToolResult)),
    alt<38>("interrogative", "Interrogative",
      field<&E::Interrogative::prompt_id>("prompt_id"),
      field<&E::Interrogative::interrogative_id>("interrogative_id"),
      field<&E::Interrogative::question>("question"),
      field<&E::Interrogative::interrogative_type>("interrogative_type"),
      field<&E::Interrogative::clarification_options>("clarification_options", OW_OPT),
      field<&E::Interrogative::extension_context>("extension_context", OW_OPT),
      field<&E::Interrogative::plan_handoff>("plan_handoff", OW_OPT),
      field<&E::Interrogative::goal_proposal>("goal_proposal", OW_OPT),
      field<&E::Interrogative::permission_candidate_rule>("permission_candidate_rule", OW_OPT),
      field<&E::Interrogative::permission_tool_call>("permission_tool_call", OW_OPT),
      OW_HANDLE(Interrogative),
      field<&E::Interrogative::permission_classifier_unsure_report>("permission_classifier_unsure_report", OW_OPT,
        doc("Display-only classifier report attached when an autonomous\n"
            "classifier consult genuinely answered `unsure` for this tool call.\n"
            "Absent on older senders and on every other prompt class; old\n"
            "clients ignore it."))),
    alt<39>("ask_user_question", "AskUserQuestion",
      field<&E::AskUserQuestion::prompt_id>("prompt_id"),
      field<&E::AskUserQuestion::interrogative_id>("interrogative_id"),
      field<&E::AskUserQuestion::payload>("payload"),
      OW_HANDLE(AskUserQuestion)),
    alt<55>("classifier_decision", "ClassifierDecision",
      doc("Emitted after an autonomous permission monitor classifies a tool call."),
      field<&E::ClassifierDecision::prompt_id>("prompt_id"),
      field<&E::ClassifierDecision::call_id>("call_id"),
      field<&E::ClassifierDecision::tool_name>("tool_name"),
      field<&E::ClassifierDecision::command>("command", OW_OPT),
      field<&E::ClassifierDecision::outcome>("outcome"),
      field<&E::ClassifierDecision::risk_level>("risk_level", lenient_level, OW_OPT),
      field<&E::ClassifierDecision::user_permissiveness_level>("user_permissiveness_level", lenient_level, OW_OPT,
        alias("user_authorization_level")),
      field<&E::ClassifierDecision::explanation>("explanation", OW_OPT, alias("reason")),
      OW_HANDLE(ClassifierDecision)),
    alt<56>("permission_classifier_failed", "PermissionClassifierFailed",
      doc("Emitted when the autonomous permission classifier returns an error.\n"
          "Distinguishes \"the classifier is broken\" from \"the classifier returned\n"
          "Unsure.\" The daemon still falls back to human approval; this event gives\n"
          "the TUI enough information to flash a diagnostic so the user understands\n"
          "why Autonomous mode isn't working. Panics inside the classifier future\n"
          "are NOT caught here \xE2\x80\x94 only typed `ClassifierError` values."),
      field<&E::PermissionClassifierFailed::prompt_id>("prompt_id"),
      field<&E::PermissionClassifierFailed::call_id>("call_id"),
      field<&E::PermissionClassifierFailed::tool_name>("tool_name"),
      field<&E::PermissionClassifierFailed::error_category>("error_category"),
      field<&E::PermissionClassifierFailed::error_message>("error_message"),
      field<&E::PermissionClassifierFailed::action>("action"),
      OW_HANDLE(PermissionClassifierFailed)),
    alt<68>("image_reference_resolved", "ImageReferenceResolved",
      field<&E::ImageReferenceResolved::prompt_id>("prompt_id"),
      field<&E::ImageReferenceResolved::path>("path"),
      field<&E::ImageReferenceResolved::media_type>("media_type"),
      field<&E::ImageReferenceResolved::file_size_bytes>("file_size_bytes"),
      OW_HANDLE(ImageReferenceResolved)),
    alt<69>("retry_wait", "RetryWait",
      doc("The daemon is retrying a provider call after a delay. This covers\n"
          "both transient provider errors and provider stream idle stalls."),
      field<&E::RetryWait::prompt_id>("prompt_id"),
      field<&E::RetryWait::attempt>("attempt",
        doc("1-indexed retry attempt number for the active retry policy. A\n"
            "policy change may restart this counter even when `error_type`\n"
            "stays the same.")),
      field<&E::RetryWait::max_retries>("max_retries", doc("Maximum retry attempts for the active retry policy.")),
      field<&E::RetryWait::delay_ms>("delay_ms"),
      field<&E::RetryWait::error_summary>("error_summary", doc("Bounded summary: error type + truncated message.")),
      field<&E::RetryWait::error_type>("error_type",
        doc("Discriminator for the kind of error being retried. For transient\n"
            "provider errors it is the `ProviderError` kind's `type` tag (for\n"
            "example `rate_limited` or `transport`); for provider stream idle\n"
            "stalls it is `stream_idle_timeout`.")),
      OW_HANDLE(RetryWait)),
    alt<70>("provider_cooldown_wait", "ProviderCooldownWait",
      doc("A new prompt (or subagent spawn) is visibly waiting for a provider's\n"
          "rate-limit cooldown to expire because every route candidate for that\n"
          "provider is cooling. Emitted on entry and after each wake. The wait is\n"
          "cancellable and attempts no provider dispatch."),
      field<&E::ProviderCooldownWait::prompt_id>("prompt_id"),
      field<&E::ProviderCooldownWait::provider>("provider",
        doc("The configured provider name whose cooldown is being waited out.")),
      field<&E::ProviderCooldownWait::remaining_ms>("remaining_ms"),
      OW_HANDLE(ProviderCooldownWait)),
    alt<71>("agent_block_violation", "AgentBlockViolation",
      doc("Emitted when a tool attempts to access a path blocked by `.agentblock`\n"
          "rules. Renders as a user-visible card in the conversation stream."),
      field<&E::AgentBlockViolation::prompt_id>("prompt_id", OW_OPT),
      field<&E::AgentBlockViolation::path>("path"),
      field<&E::AgentBlockViolation::tool_name>("tool_name"),
      OW_HANDLE(AgentBlockViolation)),
    alt<72>("interrogative_withdrawn", "InterrogativeWithdrawn",
      doc("A pending permission interrogative was withdrawn because the permission\n"
          "monitor changed and the request was auto-resolved (approved or denied)\n"
          "by the new monitor's rules. Clients should dismiss any matching popup."),
      field<&E::InterrogativeWithdrawn::interrogative_id>("interrogative_id"),
      field<&E::InterrogativeWithdrawn::reason>("reason"),
      OW_HANDLE(InterrogativeWithdrawn)),
    alt<73>("cache_warm_result_v1", "CacheWarmResultV1",
      doc("Result of one background prompt-cache refresh attempt for a\n"
          "conversation. These refreshes are isolated provider requests that\n"
          "never execute tools or change conversation history; this event only\n"
          "reports what the refresh observed, and it never signals turn\n"
          "completion or state changes. Absent token counts mean the provider\n"
          "did not report them, which is not the same as zero."),
      field<&E::CacheWarmResultV1::model>("model", doc("Registry name of the model whose cache was refreshed.")),
      field<&E::CacheWarmResultV1::outcome>("outcome"),
      field<&E::CacheWarmResultV1::duration_ms>("duration_ms",
        doc("Wall-clock duration of the refresh attempt in milliseconds.")),
      field<&E::CacheWarmResultV1::input_tokens>("input_tokens", OW_OPT),
      field<&E::CacheWarmResultV1::cached_tokens>("cached_tokens", OW_OPT),
      field<&E::CacheWarmResultV1::cache_write_tokens>("cache_write_tokens", OW_OPT),
      field<&E::CacheWarmResultV1::output_tokens>("output_tokens", OW_OPT),
      field<&E::CacheWarmResultV1::error_category>("error_category", OW_OPT,
        doc("Bounded sanitized failure category when the outcome is `failed`;\nnever raw provider text.")),
      OW_HANDLE(CacheWarmResultV1)),
    alt<74>("cache_warming_paused_v1", "CacheWarmingPausedV1",
      doc("A conversation stopped background cache warming until its next ordinary\n"
          "provider attempt. This event is live-only and does not alter the warm\n"
          "result observation event."),
      field<&E::CacheWarmingPausedV1::model>("model", doc("Registry name of the model whose warming was paused.")),
      OW_HANDLE(CacheWarmingPausedV1),
      field<&E::CacheWarmingPausedV1::reason>("reason"),
      field<&E::CacheWarmingPausedV1::refreshes_completed>("refreshes_completed",
        doc("Successful refreshes completed since the last ordinary attempt.")))};
}

#undef OW_HANDLE
#undef OW_OPT

}  // namespace ow::core
