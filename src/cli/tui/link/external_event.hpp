// The item type of the render loop's external channel: every result of a daemon request, every
// item of the daemon's event stream and every tick reaches the loop as one TuiExternalEvent.
// Events carry a response or a display text, never a transport error, and the guard tokens of
// the request they answer. Large payloads (stream items, snapshots) are boxed, so a send moves
// a pointer.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/tui/editor_shellout/editor_shellout.hpp"
#include "cli/tui/history_search_popup/history_search_popup.hpp"
#include "cli/tui/prompt_typeahead/active/pick_list.hpp"
#include "client/sse.hpp"
#include "core/message/message.hpp"
#include "core/state/history_snapshot.hpp"
#include "core/state/pending_input.hpp"
#include "core/state/state_snapshot.hpp"
#include "core/options/model_options_state.hpp"
#include "core/tool/jobs_tree.hpp"
#include "core/ids/uuid_ids.hpp"
#include "core/wire/compaction_bodies.hpp"
#include "core/wire/goal_bodies.hpp"
#include "cli/tui/state/feedback_modal.hpp"
#include "cli/tui/state/rewind_states.hpp"
#include "core/wire/permission_monitor.hpp"
#include "core/wire/prompt_bodies.hpp"
#include "core/wire/prompt_image.hpp"
#include "core/catalog/feedback_artifact.hpp"
#include "core/wire/feedback_bodies.hpp"
#include "core/wire/lsp_status.hpp"
#include "core/wire/plugin_status.hpp"
#include "core/wire/reload_report.hpp"
#include "core/wire/session_bodies.hpp"
#include "core/wire/turn_control_bodies.hpp"
#include "rt/clock.hpp"
#include "rt/mpsc.hpp"
#include "rt/task.hpp"
#include "tui_theme/loader/sources.hpp"
#include "tui_theme/theme.hpp"

namespace ow::cli::tui {

// Why the attachment lease ended, in the order the heartbeat reports them.
enum class LeaseLostCause : std::uint8_t { ExpiredOrMissing, ReplacedByOtherOwner, TransportExpired };

// The note shown when the lease is lost.
std::string_view tui_lease_lost_note(LeaseLostCause cause);

// The four generations captured with a state refresh request, returned with its result.
struct RefreshGuards {
  std::uint64_t goal_generation = 0;
  std::uint64_t window_title_generation = 0;
  std::uint32_t context_generation = 0;
  std::uint32_t conversation_updates_generation = 0;
  friend bool operator==(const RefreshGuards&, const RefreshGuards&) = default;
};

// Refresh reasons, carried by a state refresh and returned with its result.
enum class RefreshReason : std::uint8_t { background = 0, user_request = 1, shell_reset = 2, busy_watchdog = 3 };

// A fetched session state, with the jobs window a shell reset adds.
struct RefreshedState {
  core::SessionStateSnapshot state;
  std::optional<core::JobsWindowResponseV1> jobs_window;
};

struct CancelOutcome {
  enum class Kind : std::uint8_t { accepted, no_turn_in_flight, failed };
  Kind kind = Kind::accepted;
  std::string message;  // for failed
  friend bool operator==(const CancelOutcome&, const CancelOutcome&) = default;
};

// The four flags the answering code sets on an interrogative answer.
struct AnswerFlags {
  bool clear_prompt_on_success = false;
  bool resume_turn_timer = false;
  bool optimistic_close = false;  // the takeover closed before the daemon confirmed
  bool release_turn = false;
  friend bool operator==(const AnswerFlags&, const AnswerFlags&) = default;
};
// How the daemon answered a model, facet or permission switch.
struct SwitchOutcome {
  struct Applied {
    friend bool operator==(const Applied&, const Applied&) = default;
  };
  struct NothingChanged {
    friend bool operator==(const NothingChanged&, const NothingChanged&) = default;
  };
  struct Failed {
    std::string message;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  std::variant<Applied, NothingChanged, Failed> v;
  friend bool operator==(const SwitchOutcome&, const SwitchOutcome&) = default;
};
enum class SwitchTarget : std::uint8_t { Model, Facet, Permission };

// Where an externally edited text comes from and goes back to: the main prompt, or the
// free-text answer of the open interrogative with this identifier.
struct EditorShelloutTarget {
  std::optional<core::InterrogativeId> interrogative;
  friend bool operator==(const EditorShelloutTarget&, const EditorShelloutTarget&) = default;
};

// Variants in declaration order; later variants join in the same relative order.
struct TuiExternalEvent {
  struct AnimationTick {
    rt::Instant at{};
  };
  struct BusyWatchdogTick {};
  struct DaemonEvent {
    std::unique_ptr<client::SseEvent> item;  // never null
  };
  struct EventStreamError {
    std::string message;
  };
  struct EventStreamClosed {};
  struct ActiveJobsSummaryLoaded {
    std::expected<core::JobsWindowResponseV1, std::string> result;
    std::uint64_t generation = 0;
  };
  struct StateRefreshed {
    std::expected<std::unique_ptr<RefreshedState>, std::string> result;
    RefreshGuards guards;
    RefreshReason reason = RefreshReason::background;
  };
  // The reconnect and state refresh after the external editor: the snapshot or its failure, the
  // new forwarder or the reconnect's failure, and the markers the refresh was started with.
  struct EditorRefresh {
    std::expected<std::unique_ptr<core::SessionStateSnapshot>, std::string> state;
    std::expected<rt::JoinHandle<void>, std::string> stream;
    std::uint64_t refresh_id = 0;
    std::uint64_t events_seen = 0;
    std::uint64_t goal_generation = 0;
    std::uint32_t context_generation = 0;
    std::uint32_t conversation_updates_generation = 0;
  };
  struct PromptAccepted {
    std::string prompt_text;
    core::PromptAccepted accepted;
  };
  struct PromptFailed {
    std::string message;
  };
  // A clipboard image captured for the prompt, or the capture's failure text, with the
  // prompt's edit generation when the capture started.
  struct ImagePasted {
    std::expected<core::PromptImagePart, std::string> image;
    std::uint64_t edit_generation = 0;
  };
  // A clipboard screenshot captured for the feedback form, with the form's generation.
  struct FeedbackScreenshotCaptured {
    std::expected<core::PromptImagePart, std::string> screenshot;
    std::uint64_t form_generation = 0;
  };
  // The feedback form's two metadata answers, for the form generation that asked. A daemon
  // without the feedback routes answers not found.
  struct FeedbackFetchError {
    bool not_found = false;
    std::string text;
  };
  struct FeedbackDaemonLogMeta {
    std::uint64_t generation = 0;
    std::expected<core::FeedbackDaemonLogMetaV1, FeedbackFetchError> result;
  };
  struct FeedbackArtifactManifest {
    std::uint64_t generation = 0;
    std::expected<core::FeedbackArtifactManifest, FeedbackFetchError> result;
  };
  // A feedback submission's end, and the two refusals that send the form back to editing.
  struct FeedbackSubmitted {
    FeedbackSubmitOutcome outcome;
  };
  struct FeedbackRetrievalFailed {
    std::string message;
  };
  struct FeedbackAttachmentOverLimit {
    std::uint64_t total = 0;
    std::uint64_t limit = 0;
  };
  struct TurnInputQueued {
    core::PendingTurnInputItem item;
  };
  struct TurnInputDequeued {
    std::expected<core::PendingTurnInputSnapshot, std::string> result;
    std::uint64_t edit_generation = 0;
    std::vector<core::PromptImagePart> images_at_request;
    std::optional<core::PendingTurnInputItem> fallback;
  };
  struct TurnCancelCompleted {
    CancelOutcome outcome;
  };
  struct HistoryRefreshed {
    std::uint64_t generation = 0;
    std::expected<std::unique_ptr<core::SessionHistorySnapshot>, std::string> result;
  };
  struct LeaseLost {
    LeaseLostCause cause = LeaseLostCause::ExpiredOrMissing;
  };
  // The goal disappears through the daemon's goal event; the answer itself is not used.
  struct GoalCleared {
    std::optional<core::GoalClearQueued> answer;
  };
  // The external editor returned: where the text goes, the text before editing, the outcome,
  // and the editor generation of the shell-out.
  struct EditorShelloutCompleted {
    EditorShelloutTarget target;
    std::string original_text;
    std::expected<editor_shellout::EditorRoundTrip, editor_shellout::EditorShelloutError> result;
    std::uint64_t generation = 0;
  };
  struct PromptHistoryWritten {
    std::optional<std::string> error;
  };
  struct BackgroundFailed {
    std::string message;
  };
  // The answer reached the daemon (no error), or the error's text.
  struct InterrogativeResponded {
    core::InterrogativeId id;
    std::string label;
    std::optional<std::string> error;
    AnswerFlags flags;
  };
  struct PermissionMonitorSwitched {
    core::PermissionMonitorMode mode = core::PermissionMonitorMode::standard;
    std::optional<std::string> error;
  };
  // The answers of the slash commands' requests.
  struct ContextCleared {
    std::expected<std::unique_ptr<core::SessionHistorySnapshot>, std::string> result;
  };
  // The answer to the todo viewer's delete: the todo, and the error text when it failed (for
  // the dependents refusal, the dependents' numbers).
  struct TodoDeleted {
    std::uint64_t id = 0;
    std::optional<std::string> error;
    std::vector<std::uint64_t> dependents;
    bool refused_for_dependents = false;
  };
  struct SwitchCompleted {
    SwitchOutcome outcome;
    std::uint64_t request_id = 0;
    SwitchTarget target = SwitchTarget::Model;
  };
  struct ModelOptionResult {
    std::optional<std::string> previous;
    std::optional<std::string> error;
    core::ModelOptionMutation change;
  };
  struct LspStatusLoaded {
    std::expected<core::LspStatusResponse, std::string> result;
  };
  struct TitleUpdated {
    std::string requested;
    std::expected<core::SessionTitleResponse, std::string> result;
  };
  struct CompactionStarted {
    std::string command_text;
    std::expected<core::CompactAccepted, std::string> result;
  };
  // The answer to a rewind: what it was aimed at (the picker's label when it had one) and the
  // daemon's acceptance or the failure's text.
  struct RewindCompleted {
    std::optional<std::string> target_label;
    RewindTarget target;
    std::expected<core::RewindAccepted, std::string> result;
  };
  struct VersionLoaded {
    bool is_error = false;
    std::string text;
  };
  struct PluginsLoaded {
    std::expected<core::PluginsStatusResponse, std::string> result;
  };
  // The facet names of the daemon's catalog (its facets, plugin facets included).
  struct FacetCatalogLoaded {
    std::vector<std::string> facets;
    std::uint64_t fetch = 0;   // which fetch (AppState::facet_catalog_fetches) asked
  };
  struct AdventurousHandoffToggled {
    std::expected<bool, std::string> result;
  };
  struct SessionStarToggled {
    std::expected<bool, std::string> result;
  };
  struct ReloadQueued {
    core::ReloadResponse response;
  };
  struct ReloadCompleted {
    std::expected<core::ReloadResponse, std::string> result;
  };
  struct GoalPaused {
    std::expected<core::GoalLifecycleResponse, std::string> result;
  };
  struct GoalResumed {
    core::GoalId goal_id;
    std::string summary;
    core::PromptAccepted accepted;
  };
  struct GoalResumeQueued {
    core::GoalResumeQueued answer;
  };
  // The session export's outcome: the written file's path, or the failure's text.
  struct SessionExported {
    bool is_error = false;
    std::string text;
  };
  // The answer to a cancel of the accepted compaction: nothing, or the failure's text.
  struct CompactionCancelled {
    std::optional<std::string> error;
    core::CompactionId compaction_id;
  };
  // A file listing for the reference typeahead: the scope path it was asked for (none for the
  // project-wide query listing) and the latch generation it was started under.
  struct FileCatalogLoaded {
    std::uint64_t generation = 0;
    std::optional<std::string> path;
    std::expected<core::FileCatalogResponse, std::string> result;
  };
  // The listing turned into reference-typeahead entries.
  struct CatalogParsed {
    std::vector<std::string> entries;
    std::optional<std::string> path;
    bool truncated = false;
    std::uint64_t generation = 0;
  };
  // A background match of the open typeahead's candidates, for the typeahead generation it was
  // asked for; an empty list when the matcher failed.
  struct TypeaheadMatched {
    std::uint64_t generation = 0;
    std::vector<prompt_typeahead::TypeaheadMatch> matches;
  };
  // A background match of a history search popup's query; the result names the popup and the
  // query generation it answers. No matches when the matcher failed.
  struct HistorySearchMatched {
    history_search_popup::HistoryMatchResult result;
  };
  // The daemon's answer to a local shell command, or the request's error text.
  struct LocalShellCompleted {
    std::expected<core::LocalShellResponse, std::string> result;
  };
  // The jobs viewer's answers. A window answer echoes the request as first sent and its
  // sequence number; `missing_anchor` tells that the anchor was gone and the window came from
  // a second request without it.
  struct JobsWindowLoaded {
    core::JobsWindowRequestV1 request;
    std::uint64_t sequence = 0;
    std::expected<core::JobsWindowResponseV1, std::string> result;
    bool missing_anchor = false;
  };
  struct JobOutputLoaded {
    std::string handle;
    std::optional<std::uint32_t> sub;
    core::JobOutputChannel channel = core::JobOutputChannel::Stdout;
    std::uint64_t generation = 0;
    std::expected<core::JobOutputPage, std::string> result;
  };
  struct JobResultLoaded {
    std::string handle;
    std::uint64_t generation = 0;
    std::expected<core::JobResultResponse, std::string> result;
  };
  // A job looked up by handle; `missing` when the daemon does not know it.
  struct JobDetailLoaded {
    std::string handle;
    std::expected<core::JobSnapshot, std::string> result;
    bool missing = false;
  };
  // A page of a sub-agent's conversation (its messages, `truncated` when the daemon capped
  // them) or the request's error text, for the history request of `generation`.
  struct SubagentHistoryPage {
    std::vector<core::Message> messages;
    bool truncated = false;
  };
  struct SubagentHistoryLoaded {
    std::string handle;
    std::uint64_t generation = 0;
    std::expected<SubagentHistoryPage, std::string> result;
  };
  // The jobs the prompt's job typeahead searched for `key`.
  struct JobTypeaheadRowsLoaded {
    std::string key;
    std::expected<core::JobsWindowResponseV1, std::string> result;
  };
  // A stop of a job (a sub-row index when one was selected): nothing, or the failure's text.
  struct JobCancelled {
    std::string handle;
    std::optional<std::uint32_t> sub;
    std::optional<std::string> error;
  };
  // The background theme loads: a preview for the picker's highlight (with the generation it was
  // asked under), the theme the theme command chose, and the themes found at attach. A load that
  // failed carries no theme; a discovery that failed carries its error.
  struct ThemePreviewLoaded {
    std::uint64_t generation = 0;
    std::string identity;
    std::optional<tui_theme::Theme> result;
  };
  struct ThemeApplyLoaded {
    std::string name;
    std::optional<tui_theme::Theme> result;
  };
  struct ThemesDiscovered {
    std::expected<std::vector<tui_theme::loader::DiscoveredTheme>, std::string> themes;
  };

  using Variant = std::variant<AnimationTick, BusyWatchdogTick, DaemonEvent, EventStreamError, EventStreamClosed,
                               ActiveJobsSummaryLoaded, StateRefreshed, EditorRefresh, PromptAccepted, PromptFailed,
                               ImagePasted, FeedbackScreenshotCaptured, FeedbackDaemonLogMeta,
                               FeedbackArtifactManifest, FeedbackSubmitted, FeedbackRetrievalFailed,
                               FeedbackAttachmentOverLimit,
                               TurnInputQueued, TurnInputDequeued, TurnCancelCompleted, HistoryRefreshed, LeaseLost,
                               GoalCleared, EditorShelloutCompleted, PromptHistoryWritten, BackgroundFailed,
                               InterrogativeResponded, PermissionMonitorSwitched, ContextCleared, SwitchCompleted,
                               ModelOptionResult, LspStatusLoaded, TitleUpdated, CompactionStarted, VersionLoaded,
                               PluginsLoaded, AdventurousHandoffToggled, SessionStarToggled, ReloadQueued, ReloadCompleted,
                               GoalPaused, GoalResumed, GoalResumeQueued, CompactionCancelled, FileCatalogLoaded,
                               CatalogParsed, TypeaheadMatched, HistorySearchMatched, LocalShellCompleted,
                               JobsWindowLoaded, JobOutputLoaded, JobResultLoaded, JobDetailLoaded, JobCancelled,
                               JobTypeaheadRowsLoaded, ThemePreviewLoaded, ThemeApplyLoaded, ThemesDiscovered,
                               SubagentHistoryLoaded, RewindCompleted, SessionExported, TodoDeleted,
                               FacetCatalogLoaded>;
  Variant v;

  // Move-only; the special members are out of line so that only one file instantiates them.
  template <class K>
    requires(!std::is_same_v<std::remove_cvref_t<K>, TuiExternalEvent> && std::is_constructible_v<Variant, K &&>)
  TuiExternalEvent(K&& kind) : v(std::forward<K>(kind)) {}  // NOLINT: events are built from their kinds
  TuiExternalEvent(TuiExternalEvent&&) noexcept;
  TuiExternalEvent& operator=(TuiExternalEvent&&) noexcept;
  TuiExternalEvent(const TuiExternalEvent&) = delete;
  TuiExternalEvent& operator=(const TuiExternalEvent&) = delete;
  ~TuiExternalEvent();

  // The variant's name, for logs and test failures.
  std::string_view name() const;
};

// The channel's bound: a burst of stream items waits for the loop instead of piling up.
inline constexpr std::size_t kExternalChannelCapacity = 64;
using TuiEventSender = rt::mpsc::Sender<TuiExternalEvent>;
using TuiEventReceiver = rt::mpsc::Receiver<TuiExternalEvent>;
std::pair<TuiEventSender, TuiEventReceiver> external_channel();

// What every external-event and terminal-action handler returns; the loop ORs the flags in.
struct ExternalEventOutcome {
  bool redraw = false;
  bool clear_terminal = false;
  bool stop_batch = false;
  static ExternalEventOutcome redraw_if(bool r) { return {r, false, false}; }
  friend bool operator==(const ExternalEventOutcome&, const ExternalEventOutcome&) = default;
};

}  // namespace ow::cli::tui
