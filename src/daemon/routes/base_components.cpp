// The component schemas of the base document, in the order it registers them: every type a
// client of the daemon meets on the wire, whether or not an operation names it (the event
// stream's envelope and events are the main ones no operation body refers to).
#include "daemon/routes/api_doc.hpp"

#include "base/record/meta.hpp"
#include "core/wire/session_history_item_ops.hpp"
#include "core/catalog/plugin_event.hpp"
#include "core/content/block_delta.hpp"
#include "core/content/content_block.hpp"
#include "core/error/provider_error.hpp"
#include "core/error/provider_metadata.hpp"
#include "core/error/tool_error.hpp"
#include "core/event/daemon_event.hpp"
#include "core/event/event_envelope.hpp"
#include "core/event/event_types.hpp"
#include "core/goal/goal.hpp"
#include "core/goal/notification.hpp"
#include "core/ids/session_id.hpp"
#include "core/ids/session_record.hpp"
#include "core/ids/turn_chunk.hpp"
#include "core/ids/uuid_ids.hpp"
#include "core/message/message.hpp"
#include "core/message/thinking_run.hpp"
#include "core/options/model_options_state.hpp"
#include "core/state/context_usage.hpp"
#include "core/state/history_snapshot.hpp"
#include "core/state/pending_input.hpp"
#include "core/state/provider_waits.hpp"
#include "core/state/public_blocks.hpp"
#include "core/state/public_history.hpp"
#include "core/state/state_delta.hpp"
#include "core/state/state_snapshot.hpp"
#include "core/state/state_values.hpp"
#include "core/state/subagent_result_kind.hpp"
#include "core/state/tool_exposure.hpp"
#include "core/sync/client_operation.hpp"
#include "core/sync/sync_record.hpp"
#include "core/sync/sync_snapshot.hpp"
#include "core/tool/job_snapshot.hpp"
#include "core/tool/service_state.hpp"
#include "core/wire/classifier.hpp"
#include "core/wire/compaction_bodies.hpp"
#include "core/wire/feedback_bodies.hpp"
#include "core/wire/goal_bodies.hpp"
#include "core/wire/interrogative_response.hpp"
#include "core/wire/lsp_status.hpp"
#include "core/wire/permission_monitor.hpp"
#include "core/wire/plugin_status.hpp"
#include "core/wire/prompt_bodies.hpp"
#include "core/wire/prompt_image.hpp"
#include "core/wire/reload_report.hpp"
#include "core/wire/session_bodies.hpp"
#include "core/wire/state_entries.hpp"
#include "core/wire/status_bodies.hpp"
#include "core/wire/switch_bodies.hpp"
#include "core/wire/tui_attachment.hpp"
#include "core/wire/turn_control_bodies.hpp"

namespace ow::daemon::routes {

std::span<const rl::TypeOps* const> base_component_types() {
  static const rl::TypeOps* const types[] = {
      &rl::ops_of<core::DaemonEvent>(),
      &rl::ops_of<core::CacheWarmOutcomeV1>(),
      &rl::ops_of<core::CacheWarmingPauseReasonV1>(),
      &rl::ops_of<core::SessionId>(),
      &rl::ops_of<core::PluginsStatusResponse>(),
      &rl::ops_of<core::PluginStatusEntry>(),
      &rl::ops_of<core::PluginRuntimeStateV1>(),
      &rl::ops_of<core::PluginProvenanceWireV1>(),
      &rl::ops_of<core::PluginHealthSnapshot>(),
      &rl::ops_of<core::PluginEvent>(),
      &rl::ops_of<core::SurfaceEventV1>(),
      &rl::ops_of<core::SurfaceGenerationId>(),
      &rl::ops_of<core::SurfaceId>(),
      &rl::ops_of<core::SurfaceRevision>(),
      &rl::ops_of<core::SurfaceSourceV1>(),
      &rl::ops_of<core::SurfaceSnapshotV1>(),
      &rl::ops_of<core::SendSurfaceAcceptedV1>(),
      &rl::ops_of<core::PublishSurfaceRequestV1>(),
      &rl::ops_of<core::SessionRecord>(),
      &rl::ops_of<core::SessionRef>(),
      &rl::ops_of<core::SessionStarResponse>(),
      &rl::ops_of<core::HealthResponse>(),
      &rl::ops_of<core::TerminateResponse>(),
      &rl::ops_of<core::TuiAttachmentLeaseId>(),
      &rl::ops_of<core::TuiAttachClaimRequest>(),
      &rl::ops_of<core::TuiAttachClaimResponse>(),
      &rl::ops_of<core::TuiAttachmentSnapshot>(),
      &rl::ops_of<core::TuiAttachmentSnapshotResponse>(),
      &rl::ops_of<core::TuiAttachmentConflictResponse>(),
      &rl::ops_of<core::TuiAttachHeartbeatRequest>(),
      &rl::ops_of<core::TuiAttachHeartbeatResponse>(),
      &rl::ops_of<core::ErrorBody>(),
      &rl::ops_of<core::FeedbackAttachmentBytes>(),
      &rl::ops_of<core::FeedbackAttachmentV1>(),
      &rl::ops_of<core::FeedbackDaemonLogMetaV1>(),
      &rl::ops_of<core::FeedbackReportOutcomeV1>(),
      &rl::ops_of<core::FeedbackReportRequestV1>(),
      &rl::ops_of<core::FeedbackReportResponseV1>(),
      &rl::ops_of<core::PromptId>(),
      &rl::ops_of<core::PromptImagePart>(),
      &rl::ops_of<core::PromptRequest>(),
      &rl::ops_of<core::PromptAccepted>(),
      &rl::ops_of<core::PendingTurnInputRequest>(),
      &rl::ops_of<core::PendingTurnInputAccepted>(),
      &rl::ops_of<core::PendingTurnInputItem>(),
      &rl::ops_of<core::PendingTurnInputSnapshot>(),
      &rl::ops_of<core::QueueRevisionConflictResponse>(),
      &rl::ops_of<core::BackgroundToolAccepted>(),
      &rl::ops_of<core::GoalResumeQueued>(),
      &rl::ops_of<core::GoalClearQueued>(),
      &rl::ops_of<core::GoalControlKind>(),
      &rl::ops_of<core::TurnCancelAccepted>(),
      &rl::ops_of<core::PreUserPromptDenied>(),
      &rl::ops_of<core::EventEnvelope>(),
      &rl::ops_of<core::ContentBlock>(),
      &rl::ops_of<core::ContentBlockKind>(),
      &rl::ops_of<core::BlockDeltaPayload>(),
      &rl::ops_of<core::Message>(),
      &rl::ops_of<core::ProviderError>(),
      &rl::ops_of<core::TransportKind>(),
      &rl::ops_of<core::TurnChunk>(),
      &rl::ops_of<core::RewindRequest>(),
      &rl::ops_of<core::RewindAccepted>(),
      &rl::ops_of<core::InterrogativeResponse>(),
      &rl::ops_of<core::FacetRequest>(),
      &rl::ops_of<core::ModelRequest>(),
      &rl::ops_of<core::ModelOptionMutation>(),
      &rl::ops_of<core::NotificationAutodrainRequest>(),
      &rl::ops_of<core::NotificationAutodrainResponse>(),
      &rl::ops_of<core::PermissionMonitorMode>(),
      &rl::ops_of<core::PermissionMonitorRequest>(),
      &rl::ops_of<core::PermissionMonitorResponse>(),
      &rl::ops_of<core::ClassifierOutcome>(),
      &rl::ops_of<core::ClassifierRiskLevel>(),
      &rl::ops_of<core::ClassifierPermissivenessLevel>(),
      &rl::ops_of<core::ClassifierExplanation>(),
      &rl::ops_of<core::EditFormatLockedResponse>(),
      &rl::ops_of<core::ModelConflictResponse>(),
      &rl::ops_of<core::TodoDeleteConflictResponse>(),
      &rl::ops_of<core::TodoDeleteDependent>(),
      &rl::ops_of<core::ToolsEffectiveResponse>(),
      &rl::ops_of<core::ToolExposurePlan>(),
      &rl::ops_of<core::ToolCatalogEntry>(),
      &rl::ops_of<core::ReloadResponse>(),
      &rl::ops_of<core::CompactAccepted>(),
      &rl::ops_of<core::CompactRequest>(),
      &rl::ops_of<core::Capability>(),
      &rl::ops_of<core::ExtensionContext>(),
      &rl::ops_of<core::FlagEntry>(),
      &rl::ops_of<core::TrackedPlanV1>(),
      &rl::ops_of<core::SessionHistoryItem>(),
      &rl::ops_of<core::SessionHistorySnapshot>(),
      &rl::ops_of<core::PublicAttachmentChunkV1>(),
      &rl::ops_of<core::PublicAttachmentV1>(),
      &rl::ops_of<core::PublicBoundedTextV1>(),
      &rl::ops_of<core::PublicBoundedJsonV1>(),
      &rl::ops_of<core::PublicHistoryItemV1>(),
      &rl::ops_of<core::PublicHistoryPageV1>(),
      &rl::ops_of<core::PublicBlockV1>(),
      &rl::ops_of<core::PublicToolResultContentV1>(),
      &rl::ops_of<core::SessionStateSnapshot>(),
      &rl::ops_of<core::ProviderNoticeInfo>(),
      &rl::ops_of<core::ClientContextRequest>(),
      &rl::ops_of<core::ClientContextResponse>(),
      &rl::ops_of<core::FileCatalogResponse>(),
      &rl::ops_of<core::VfsIndexEntry>(),
      &rl::ops_of<core::VfsIndexResponse>(),
      &rl::ops_of<core::VfsContentResponse>(),
      &rl::ops_of<core::LspStatusResponse>(),
      &rl::ops_of<core::LspActiveServer>(),
      &rl::ops_of<core::LspCatalogServer>(),
      &rl::ops_of<core::LspPoolState>(),
      &rl::ops_of<core::ToolError>(),
      &rl::ops_of<core::NotificationType>(),
      &rl::ops_of<core::StateDelta>(),
      &rl::ops_of<core::JobKind>(),
      &rl::ops_of<core::JobOutputChannel>(),
      &rl::ops_of<core::JobOutputChannelSnapshot>(),
      &rl::ops_of<core::JobOutputPage>(),
      &rl::ops_of<core::JobResultResponse>(),
      &rl::ops_of<core::JobSnapshot>(),
      &rl::ops_of<core::JobStatus>(),
      &rl::ops_of<core::ParentRef>(),
      &rl::ops_of<core::SubagentOutcome>(),
      &rl::ops_of<core::SubagentResultKind>(),
      &rl::ops_of<core::ToolChoice>(),
      &rl::ops_of<core::UsageSource>(),
      &rl::ops_of<core::ServiceState>(),
      &rl::ops_of<core::SnapshotRetryWait>(),
      &rl::ops_of<core::JobSnapshotCurrentTool>(),
      &rl::ops_of<core::McpTransportKind>(),
      &rl::ops_of<core::GoalId>(),
      &rl::ops_of<core::GoalLifecycle>(),
      &rl::ops_of<core::GoalSource>(),
      &rl::ops_of<core::GoalFileReference>(),
      &rl::ops_of<core::TerminalReason>(),
      &rl::ops_of<core::TerminalReasonKind>(),
      &rl::ops_of<core::ThinkingRunDuration>(),
      &rl::ops_of<core::CurrentGoal>(),
      &rl::ops_of<core::GoalTransition>(),
      &rl::ops_of<core::GoalProposalContext>(),
      &rl::ops_of<core::GoalSetRequest>(),
      &rl::ops_of<core::GoalSetResponse>(),
      &rl::ops_of<core::GoalStatusResponse>(),
      &rl::ops_of<core::GoalLifecycleResponse>(),
      &rl::ops_of<core::GoalProposalActionLabels>(),
      &rl::ops_of<core::ActiveBackoff>(),
      &rl::ops_of<core::CompactionFailureMetadata>(),
      &rl::ops_of<core::CompactionMethod>(),
      &rl::ops_of<core::NativeContextStateV1>(),
      &rl::ops_of<core::NativeOccupancyStateV1>(),
      &rl::ops_of<core::SubagentBackoffEntry>(),
      &rl::ops_of<core::TestRuleStat>(),
      &rl::ops_of<core::VersionResponse>(),
      &rl::ops_of<core::UnauthorizedResponse>(),
      &rl::ops_of<core::CacheMissAlert>(),
      &rl::ops_of<core::InterrogativeWithdrawalReason>(),
      &rl::ops_of<core::SessionSyncSnapshotV1>(),
      &rl::ops_of<core::SyncRecordV1>(),
      &rl::ops_of<core::ClientOperationContextV1>(),
      &rl::ops_of<core::ClientOperationResultV1>(),
      &rl::ops_of<core::LocalShellRequest>(),
      &rl::ops_of<core::LocalShellResponse>(),
  };
  return types;
}

}  // namespace ow::daemon::routes
