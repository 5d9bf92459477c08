#include "cli/tui/link/external_event.hpp"

namespace ow::cli::tui {

TuiExternalEvent::TuiExternalEvent(TuiExternalEvent&&) noexcept = default;
TuiExternalEvent& TuiExternalEvent::operator=(TuiExternalEvent&&) noexcept = default;
TuiExternalEvent::~TuiExternalEvent() = default;

std::string_view TuiExternalEvent::name() const {
  static constexpr std::string_view kNames[] = {
      "AnimationTick",   "BusyWatchdogTick",    "DaemonEvent",      "EventStreamError",
      "EventStreamClosed", "ActiveJobsSummaryLoaded", "StateRefreshed", "EditorRefresh", "PromptAccepted",
      "PromptFailed",    "ImagePasted",         "FeedbackScreenshotCaptured", "FeedbackDaemonLogMeta",
      "FeedbackArtifactManifest", "FeedbackSubmitted", "FeedbackRetrievalFailed", "FeedbackAttachmentOverLimit",
      "TurnInputQueued",
      "TurnInputDequeued", "TurnCancelCompleted",
      "HistoryRefreshed", "LeaseLost",          "GoalCleared",      "EditorShelloutCompleted", "PromptHistoryWritten",
      "BackgroundFailed", "InterrogativeResponded", "PermissionMonitorSwitched",
      "ContextCleared",   "SwitchCompleted",  "ModelOptionResult",
      "LspStatusLoaded", "TitleUpdated",       "CompactionStarted", "VersionLoaded",
      "PluginsLoaded",   "AdventurousHandoffToggled", "SessionStarToggled", "ReloadQueued",
      "ReloadCompleted", "GoalPaused",         "GoalResumed",      "GoalResumeQueued",
      "CompactionCancelled", "FileCatalogLoaded", "CatalogParsed",   "TypeaheadMatched",
      "HistorySearchMatched", "LocalShellCompleted", "JobsWindowLoaded", "JobOutputLoaded",
      "JobResultLoaded", "JobDetailLoaded", "JobCancelled", "JobTypeaheadRowsLoaded",
      "ThemePreviewLoaded", "ThemeApplyLoaded", "ThemesDiscovered", "SubagentHistoryLoaded", "RewindCompleted",
      "SessionExported", "TodoDeleted", "FacetCatalogLoaded"};
  static_assert(std::size(kNames) == std::variant_size_v<Variant>);
  return kNames[v.index()];
}

std::string_view tui_lease_lost_note(LeaseLostCause cause) {
  switch (cause) {
    case LeaseLostCause::ExpiredOrMissing: return "This TUI lost its daemon attachment lease.";
    case LeaseLostCause::ReplacedByOtherOwner: return "This TUI lease no longer belongs to this process.";
    case LeaseLostCause::TransportExpired: return "This TUI could not renew its daemon attachment lease.";
  }
  return "This TUI lost its daemon attachment lease.";
}

std::pair<TuiEventSender, TuiEventReceiver> external_channel() {
  return rt::mpsc::channel<TuiExternalEvent>(kExternalChannelCapacity);
}

}  // namespace ow::cli::tui
