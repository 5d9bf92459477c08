// The background refresh work of the terminal interface: one record of latches, generations
// and task handles (StateRefreshRuntime), owned by the render loop, and the operations that
// decide from a latch whether to start a task now, merge the request into a follow-up, or
// only remember it. Every task reports back through the external channel.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/tui/link/external_event.hpp"
#include "cli/tui/state/app_state.hpp"
#include "client/daemon_transport.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"

namespace ow::cli::tui {

// One entry the prompt history asked to persist, as the history recorded it: its sequence
// number orders it against the other kinds' files when a later session loads them.
struct PromptHistoryWrite {
  PromptHistoryKind kind = PromptHistoryKind::prompt;
  std::string text;
  std::uint64_t seq = 0;
  bool command_shared = false;
  static PromptHistoryWrite of(PromptHistoryEntry entry);
};

// Where accepted entries are persisted, one store per input kind; a kind without a file (the
// history is not persisted) writes nothing and succeeds.
class PromptHistoryStores {
 public:
  virtual ~PromptHistoryStores() = default;
  // Nothing when written (or when the kind has no file), else the I/O error's text.
  virtual std::optional<std::string> append(const PromptHistoryWrite& write) = 0;
};

struct PromptHistoryWriteRuntime {
  // Makes the write lock (state_refresh.cpp): as a default member initialiser, its make_shared
  // would be instantiated in every file that includes this.
  PromptHistoryWriteRuntime();

  std::vector<rt::JoinHandle<void>> writes;  // still running, in the order started
  // Serialises appends: two accepted prompts are written in the order their jobs take it.
  std::shared_ptr<std::mutex> write_lock;
  std::shared_ptr<PromptHistoryStores> stores;  // null: no files
};

// The abort handle of the task that reads the daemon's event stream, shared with the refresh
// after the external editor, which installs the new forwarder from its own task. The lock is
// held only to swap the handle.
class ForwarderSlot {
 public:
  ForwarderSlot() = default;
  explicit ForwarderSlot(rt::AbortHandle handle) : handle_(std::move(handle)) {}
  // The handle held before, released (not aborted).
  std::optional<rt::AbortHandle> put(rt::AbortHandle handle);
  std::optional<rt::AbortHandle> take();

 private:
  std::mutex mutex_;
  std::optional<rt::AbortHandle> handle_;
};

// A boxed blocking job; a runner given to the runtime takes them instead of the blocking pool.
using BlockingJob = std::move_only_function<void()>;
using BlockingJobRunner = std::function<void(BlockingJob)>;

struct StateRefreshRuntime {
  PromptHistoryWriteRuntime prompt_history;
  // Feedback submissions still on their way; the teardown waits for them a while.
  std::vector<rt::JoinHandle<void>> feedback_submissions;

  // State refresh latch.
  bool state_refresh_in_flight = false;
  std::optional<RefreshReason> state_refresh_follow_up;

  // History refresh latch.
  std::uint64_t history_generation = 0;
  std::optional<rt::JoinHandle<void>> history_task;
  bool history_in_flight = false;
  bool history_follow_up = false;

  // The latches of the file catalog, the typeahead match and the theme preview, and the theme
  // tasks; their operations come with the prompt typeahead and the theme loader.
  struct FileCatalogRequest {
    std::optional<std::string> path, query;
    bool include_ignored = false;
  };
  std::uint64_t file_catalog_generation = 0;
  std::optional<rt::JoinHandle<void>> file_catalog_task;
  bool file_catalog_in_flight = false;
  std::optional<FileCatalogRequest> file_catalog_pending;
  std::optional<rt::JoinHandle<void>> typeahead_match_task;
  bool typeahead_match_in_flight = false;
  std::optional<std::pair<std::uint64_t, std::string>> typeahead_match_pending;
  // The history search's background match: one at a time, the newest query waiting.
  std::optional<rt::JoinHandle<void>> history_search_match_task;
  bool history_search_match_in_flight = false;
  std::optional<history_search_popup::HistoryMatchRequest> history_search_match_pending;
  std::optional<rt::JoinHandle<void>> theme_preview_task;
  bool theme_preview_in_flight = false;
  std::optional<std::pair<std::uint64_t, std::string>> theme_preview_pending;
  std::optional<rt::JoinHandle<void>> theme_discovery_task, theme_apply_task;
  std::uint64_t theme_apply_loads = 0;  // started so far
  // Where the theme loads read theme files; null: the program's built-in themes and the user's
  // `themes` directory.
  std::shared_ptr<const tui_theme::loader::ThemeSourceBackend> theme_backend;

  std::shared_ptr<BlockingJobRunner> blocking_runner;  // null: the runtime's blocking pool

  // The external events that could change what a state snapshot shows.
  std::uint64_t events_seen = 0;

  // The external editor: the running shell-out's task, the generation of the newest one, the
  // refresh after it (with the id of the newest) and the slot of the event-stream forwarder.
  std::optional<rt::JoinHandle<void>> editor_task;
  std::uint64_t editor_generation = 0;
  std::optional<rt::JoinHandle<void>> editor_refresh_task;
  std::uint64_t editor_refresh_id = 0;
  std::shared_ptr<ForwarderSlot> event_stream_forwarder;  // null until the attach sequence sets it
};

// The running state-refresh task; a new one detaches the one held.
using StateRefreshTaskSlot = std::optional<rt::JoinHandle<void>>;

// What a spawn needs: the runtime the task runs on, the transport and the channel. The
// transport and the sender are cloned into each task.
struct TaskHandles {
  rt::Runtime& runtime;
  const client::ProductionDaemonTransport& transport;
  const TuiEventSender& sender;
};

// 2 beats everything, then 1, then 0; 3 survives only against 3.
RefreshReason merge_refresh_reasons(RefreshReason pending, RefreshReason requested);

// The guards of a request made now.
RefreshGuards refresh_guards(const AppState& state);

void maybe_spawn_state_refresh(TaskHandles tasks, StateRefreshRuntime& runtime, StateRefreshTaskSlot& slot,
                               RefreshGuards guards, RefreshReason reason);

void maybe_spawn_history_refresh(TaskHandles tasks, StateRefreshRuntime& runtime);
enum class HistoryCompletion : std::uint8_t { stale, current, current_with_follow_up };
HistoryCompletion history_refresh_completed(StateRefreshRuntime& runtime, std::uint64_t generation);
// Aborts the running fetch and advances the generation, so that a result on its way is stale.
void invalidate_history_refresh(StateRefreshRuntime& runtime);

// A file listing for the reference typeahead: with a browse `path` the children of that
// directory; without one the project catalog filtered by `query` (the empty query when none),
// at most 2000 entries. While one runs, the newest request waits as the follow-up.
inline constexpr std::uint64_t kFileCatalogQueryLimit = 2000;
void maybe_spawn_file_catalog_refresh(TaskHandles tasks, StateRefreshRuntime& runtime, bool include_ignored,
                                      std::optional<std::string> path, std::optional<std::string> query);
// Turns a listing into reference-typeahead entries off the render loop and sends
// `CatalogParsed`.
void maybe_spawn_catalog_parse(rt::Runtime& runtime, const TuiEventSender& sender, StateRefreshRuntime& refresh,
                               std::vector<std::string> files, bool truncated, bool include_ignored,
                               std::optional<std::string> path, std::uint64_t generation);

// Matches the open typeahead's candidates against `query` off the render loop and sends
// `TypeaheadMatched` with `generation`. While one runs, only the newest (generation, query)
// waits; its candidates are taken from the typeahead open when the running match ends.
using TypeaheadCandidates = std::shared_ptr<const prompt_typeahead::FuzzyPickList::Items>;
void maybe_spawn_typeahead_match(rt::Runtime& runtime, const TuiEventSender& sender, StateRefreshRuntime& refresh,
                                 std::uint64_t generation, std::string query, TypeaheadCandidates candidates);
// The open typeahead's candidates, shared with the matcher (none without a typeahead).
TypeaheadCandidates typeahead_match_candidates(const AppState& state);
// Matches a history search query off the render loop and sends `HistorySearchMatched`. While
// one runs, only the newest request waits; the completion handler starts it.
void maybe_spawn_history_search_match(rt::Runtime& runtime, const TuiEventSender& sender, StateRefreshRuntime& refresh,
                                      history_search_popup::HistoryMatchRequest request);
// The work a terminal event or a catalog left for the typeahead: the scope's listing, the
// catalog query, and the deferred filter of a long list.
void spawn_typeahead_follow_ups(TaskHandles tasks, StateRefreshRuntime& refresh, AppState& state);

// The colour settings every theme load builds for: the terminal's detected background (the dark
// variant when true) and its colour mode (0 true colour, 1 the 256-colour palette), as the
// state keeps them from start-up.
struct ThemeColorFlags {
  bool dark_background = false;
  std::uint8_t color_mode = 0;
  static ThemeColorFlags of(const AppState& state) { return {state.theme_dark_background, state.theme_color_mode}; }
};

// Loads the theme named `identity` off the render loop for the picker's highlight and sends
// `ThemePreviewLoaded` with `generation`. While one loads, only the newest request waits; the
// answer's handler starts it. A load that fails (or throws) still answers, without a theme.
void maybe_spawn_theme_preview(rt::Runtime& runtime, const TuiEventSender& sender, StateRefreshRuntime& refresh,
                               std::uint64_t generation, std::string identity, ThemeColorFlags flags,
                               std::optional<std::filesystem::path> config_dir);
// Aborts the running preview, frees its latch and drops the waiting request.
void abort_theme_preview(StateRefreshRuntime& refresh);
// Loads the theme the theme command chose and sends `ThemeApplyLoaded`.
void maybe_spawn_theme_apply_load(rt::Runtime& runtime, const TuiEventSender& sender, StateRefreshRuntime& refresh,
                                  std::string name, ThemeColorFlags flags,
                                  std::optional<std::filesystem::path> config_dir);
// Lists the built-in themes and those of `<config_dir>/themes` and sends `ThemesDiscovered`.
void maybe_spawn_theme_discovery(rt::Runtime& runtime, const TuiEventSender& sender, StateRefreshRuntime& refresh,
                                 std::optional<std::filesystem::path> config_dir);
// The picker's highlight left for the loop: the preview of the theme it moved to.
void spawn_theme_preview_follow_up(rt::Runtime& runtime, const TuiEventSender& sender, StateRefreshRuntime& refresh,
                                   AppState& state);

// Persists one accepted entry off the render loop; `PromptHistoryWritten` reports the outcome.
void stage_prompt_history_write(rt::Runtime& runtime, PromptHistoryWrite write, StateRefreshRuntime& refresh,
                                const TuiEventSender& sender);
// Drops the handles of finished tasks; the number still running.
std::size_t prune_and_count_pending(std::vector<rt::JoinHandle<void>>& handles);

// Runs `job` off the render loop: through the runtime's runner when it has one, else on the
// blocking pool under a relay task that sends the event the job hands back (the job itself
// only tries to send without waiting). The relay's handle, when one was started.
using RelayedJob = std::move_only_function<std::optional<TuiExternalEvent>(const TuiEventSender&)>;
std::optional<rt::JoinHandle<void>> run_blocking_job(rt::Runtime& runtime, StateRefreshRuntime& refresh,
                                                     const TuiEventSender& sender, RelayedJob job);

}  // namespace ow::cli::tui
