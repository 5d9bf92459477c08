// The background work behind the prompt typeahead and the history search: the reference
// typeahead's file listings and their parse into catalog entries, and the matches of long
// lists, each behind its latch in the StateRefreshRuntime.
#include "base/log/log.hpp"
#include "cli/tui/link/catalog_path_filter.hpp"
#include "cli/tui/link/spawn_actions.hpp"
#include "cli/tui/link/state_refresh.hpp"

namespace ow::cli::tui {

namespace {

constexpr std::string_view kTypeaheadRefreshLogTarget = "ostrawind_cli::tui::state_refresh";

rt::Task<void> file_catalog_task(client::ProductionDaemonTransport transport, TuiEventSender sender,
                                 std::uint64_t generation, StateRefreshRuntime::FileCatalogRequest request) {
  // A directory listing is the whole directory; only the project-wide listing is a query.
  std::optional<std::string> query;
  std::optional<std::uint64_t> limit;
  if (!request.path) {
    query = request.query.value_or(std::string());
    limit = kFileCatalogQueryLimit;
  }
  auto call = transport.list_files(request.include_ignored, request.path, std::move(query), limit);
  auto result = co_await std::move(call);
  TuiExternalEvent::FileCatalogLoaded loaded{generation, std::move(request.path), std::unexpected(std::string())};
  if (result) {
    loaded.result = std::move(*result);
  } else {
    loaded.result = std::unexpected(result.error().display());
  }
  TuiExternalEvent event(std::move(loaded));
  co_await deliver(std::move(sender), std::move(event));
}

}  // namespace

void maybe_spawn_file_catalog_refresh(TaskHandles tasks, StateRefreshRuntime& runtime, bool include_ignored,
                                      std::optional<std::string> path, std::optional<std::string> query) {
  StateRefreshRuntime::FileCatalogRequest request{std::move(path), std::move(query), include_ignored};
  if (runtime.file_catalog_in_flight) {
    runtime.file_catalog_pending = std::move(request);
    return;
  }
  runtime.file_catalog_in_flight = true;
  ++runtime.file_catalog_generation;
  runtime.file_catalog_task = tasks.runtime.spawn(
      file_catalog_task(tasks.transport, tasks.sender, runtime.file_catalog_generation, std::move(request)),
      "tui-file-catalog");
}


void maybe_spawn_catalog_parse(rt::Runtime& runtime, const TuiEventSender& sender, StateRefreshRuntime& refresh,
                               std::vector<std::string> files, bool truncated, bool include_ignored,
                               std::optional<std::string> path, std::uint64_t generation) {
  RelayedJob job = [files = std::move(files), truncated, include_ignored, path = std::move(path),
                    generation](const TuiEventSender& tx) mutable -> std::optional<TuiExternalEvent> {
    // Whatever the daemon sent, the picker offers no version-control internals, no path that
    // leaves the project and, unless ignored files are shown, no hidden name. A browse
    // listing's entries stay names inside the browse directory: the typeahead matches the rest
    // of the query against them and puts the directory back when one is accepted.
    std::vector<std::string> entries;
    entries.reserve(files.size());
    for (std::string& file : files) {
      if (auto kept = keep_catalog_path(std::move(file), include_ignored)) entries.push_back(std::move(*kept));
    }
    auto sent = tx.try_send(
        TuiExternalEvent(TuiExternalEvent::CatalogParsed{std::move(entries), std::move(path), truncated, generation}));
    if (!sent && sent.error().kind == rt::mpsc::TrySendError<TuiExternalEvent>::Kind::full) {
      return std::move(sent.error().value);
    }
    return std::nullopt;
  };
  (void)run_blocking_job(runtime, refresh, sender, std::move(job));  // dropped: detached
}

void maybe_spawn_typeahead_match(rt::Runtime& runtime, const TuiEventSender& sender, StateRefreshRuntime& refresh,
                                 std::uint64_t generation, std::string query, TypeaheadCandidates candidates) {
  if (refresh.typeahead_match_in_flight) {
    refresh.typeahead_match_pending = std::pair{generation, std::move(query)};
    return;
  }
  refresh.typeahead_match_in_flight = true;
  RelayedJob job = [request = prompt_typeahead::TypeaheadMatchRequest{std::move(query), std::move(candidates),
                                                                     generation}](
                        const TuiEventSender& tx) -> std::optional<TuiExternalEvent> {
    const std::uint64_t generation = request.generation;
    std::vector<prompt_typeahead::TypeaheadMatch> matches;
    try {
      if (request.candidates) matches = prompt_typeahead::typeahead_match_task(request).matches;
    } catch (const std::exception& e) {
      // The event still goes, empty, so that its handler frees the latch.
      OW_LOG_WARN(kTypeaheadRefreshLogTarget, "typeahead match job panicked; resetting its in-flight latch", {"generation", generation},
                  {"error", std::string(e.what())});
      matches.clear();
    }
    auto sent = tx.try_send(TuiExternalEvent(TuiExternalEvent::TypeaheadMatched{generation, std::move(matches)}));
    if (!sent && sent.error().kind == rt::mpsc::TrySendError<TuiExternalEvent>::Kind::full) {
      return std::move(sent.error().value);
    }
    return std::nullopt;
  };
  refresh.typeahead_match_task = run_blocking_job(runtime, refresh, sender, std::move(job));
}

TypeaheadCandidates typeahead_match_candidates(const AppState& state) {
  if (!state.typeahead_picker_state) return nullptr;
  return state.typeahead_picker_state->palette.shared_items();
}

void maybe_spawn_history_search_match(rt::Runtime& runtime, const TuiEventSender& sender, StateRefreshRuntime& refresh,
                                      history_search_popup::HistoryMatchRequest request) {
  if (refresh.history_search_match_in_flight) {
    refresh.history_search_match_pending = std::move(request);
    return;
  }
  refresh.history_search_match_in_flight = true;
  RelayedJob job = [request = std::move(request)](const TuiEventSender& tx) -> std::optional<TuiExternalEvent> {
    history_search_popup::HistoryMatchResult result{request.candidates, request.generation, {}};
    try {
      result = history_search_popup::run_history_match(request);
    } catch (const std::exception& e) {
      // The event still goes, empty, so that its handler frees the latch.
      OW_LOG_WARN(kTypeaheadRefreshLogTarget, "history search match job failed; resetting its in-flight latch",
                  {"generation", request.generation}, {"error", std::string(e.what())});
      result.matches.clear();
    }
    auto sent = tx.try_send(TuiExternalEvent(TuiExternalEvent::HistorySearchMatched{std::move(result)}));
    if (!sent && sent.error().kind == rt::mpsc::TrySendError<TuiExternalEvent>::Kind::full) {
      return std::move(sent.error().value);
    }
    return std::nullopt;
  };
  refresh.history_search_match_task = run_blocking_job(runtime, refresh, sender, std::move(job));
}

void spawn_typeahead_follow_ups(TaskHandles tasks, StateRefreshRuntime& refresh, AppState& state) {
  if (state.reference_catalog_request_pending) {
    state.reference_catalog_request_pending = false;
    maybe_spawn_file_catalog_refresh(tasks, refresh, state.show_ignored_files_in_picker, state.reference_catalog_scope,
                                     std::nullopt);
  }
  if (state.reference_catalog_query) {
    std::optional<std::string> query = std::move(state.reference_catalog_query);
    state.reference_catalog_query.reset();
    maybe_spawn_file_catalog_refresh(tasks, refresh, state.show_ignored_files_in_picker, state.reference_catalog_scope,
                                     std::move(query));
  }
  if (state.deferred_typeahead_filter) {
    DeferredTypeaheadFilter deferred = std::move(*state.deferred_typeahead_filter);
    state.deferred_typeahead_filter.reset();
    if (state.typeahead_picker_state) {
      maybe_spawn_typeahead_match(tasks.runtime, tasks.sender, refresh, deferred.generation, std::move(deferred.query),
                                  typeahead_match_candidates(state));
    }
  }
  if (state.history_search) {
    if (auto request = state.history_search->take_match_request()) {
      maybe_spawn_history_search_match(tasks.runtime, tasks.sender, refresh, std::move(*request));
    }
  }
}

}  // namespace ow::cli::tui
