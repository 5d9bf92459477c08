// The results of the prompt typeahead's background work: a file listing, its parse into the
// reference catalog, and (with the typeahead) a background match; the history search's
// background match. Each completes its latch, drops what the popup or the typeahead has moved
// past, and starts the follow-up.
#include "base/log/log.hpp"
#include "cli/tui/link/external_event_handler.hpp"

namespace ow::cli::tui {

namespace {

constexpr std::string_view kHandlerTypeaheadLogTarget = "ostrawind_cli::tui::external_event_handler::typeahead";

}  // namespace

ExternalEventOutcome handle_file_catalog_loaded(ExternalEventContext& context, TuiExternalEvent::FileCatalogLoaded event) {
  AppState& state = context.state;
  StateRefreshRuntime& refresh = context.refresh;
  refresh.file_catalog_in_flight = false;
  std::optional<StateRefreshRuntime::FileCatalogRequest> follow_up = std::move(refresh.file_catalog_pending);
  refresh.file_catalog_pending.reset();
  if (event.path == state.reference_catalog_scope) {
    if (!event.result) {
      OW_LOG_WARN(kHandlerTypeaheadLogTarget, "file catalog refresh failed: " + event.result.error());
    } else if (!follow_up && context.runtime) {
      const bool truncated = event.result->truncated;
      maybe_spawn_catalog_parse(*context.runtime, context.sender, refresh, std::move(event.result->files), truncated,
                                state.show_ignored_files_in_picker, std::move(event.path), event.generation);
    }
    // With a follow-up pending the listing is superseded.
  }
  if (!context.runtime) return {};
  if (follow_up) {
    maybe_spawn_file_catalog_refresh(context.tasks(), refresh, follow_up->include_ignored, std::move(follow_up->path),
                                     std::move(follow_up->query));
  }
  if (state.catalog_refresh_wanted) {
    state.catalog_refresh_wanted = false;
    maybe_spawn_file_catalog_refresh(context.tasks(), refresh, state.show_ignored_files_in_picker,
                                     state.reference_catalog_scope, std::nullopt);
  }
  return {};
}

ExternalEventOutcome handle_catalog_parsed(ExternalEventContext& context, TuiExternalEvent::CatalogParsed event) {
  AppState& state = context.state;
  if (event.path != state.reference_catalog_scope || event.generation != context.refresh.file_catalog_generation) {
    return {};
  }
  const bool redraw = state.apply_parsed_catalog(std::move(event.entries), event.truncated);
  // The rebuilt list may be long enough to need the background matcher.
  if (context.runtime) spawn_typeahead_follow_ups(context.tasks(), context.refresh, state);
  return ExternalEventOutcome::redraw_if(redraw);
}

ExternalEventOutcome handle_typeahead_matched(ExternalEventContext& context, TuiExternalEvent::TypeaheadMatched event) {
  AppState& state = context.state;
  const bool redraw = state.apply_typeahead_matches(event.generation, std::move(event.matches));
  StateRefreshRuntime& refresh = context.refresh;
  refresh.typeahead_match_in_flight = false;
  auto follow_up = std::move(refresh.typeahead_match_pending);
  refresh.typeahead_match_pending.reset();
  if (follow_up && state.typeahead_picker_state && context.runtime) {
    maybe_spawn_typeahead_match(*context.runtime, context.sender, refresh, follow_up->first, std::move(follow_up->second),
                                typeahead_match_candidates(state));
  }
  return ExternalEventOutcome::redraw_if(redraw);
}

ExternalEventOutcome handle_history_search_matched(ExternalEventContext& context,
                                                   TuiExternalEvent::HistorySearchMatched event) {
  AppState& state = context.state;
  StateRefreshRuntime& refresh = context.refresh;
  refresh.history_search_match_in_flight = false;
  // An answer for a closed popup, or for a query typed over since, is dropped.
  const bool redraw = state.history_search && state.history_search->apply_matches(std::move(event.result));
  auto follow_up = std::move(refresh.history_search_match_pending);
  refresh.history_search_match_pending.reset();
  if (follow_up && state.history_search && context.runtime) {
    maybe_spawn_history_search_match(*context.runtime, context.sender, refresh, std::move(*follow_up));
  }
  return ExternalEventOutcome::redraw_if(redraw);
}

}  // namespace ow::cli::tui
