// The answers of the background theme loads: the theme command's choice, the picker's preview
// and the discovery at attach. Every change of the theme goes through the theme revision, so
// the caches keyed on it rebuild on the next frame.
#include "base/log/log.hpp"
#include "cli/tui/link/external_event_handler.hpp"
#include "config/loader/environment.hpp"

namespace ow::cli::tui {

namespace {

constexpr std::string_view kHandlerThemeLogTarget = "ostrawind_cli::tui::external_event_handler::theme";

}  // namespace

ExternalEventOutcome handle_theme_apply(ExternalEventContext& context, TuiExternalEvent::ThemeApplyLoaded event) {
  AppState& state = context.state;
  if (!event.result) {
    // What the picker previewed was never the session's theme; the session's comes back.
    state.restore_theme_before_preview();
    state.status_flash =
        Flash::lasting("Theme '" + event.name + "' could not be loaded", FlashLevel::warning, context.clock.now);
    return ExternalEventOutcome::redraw_if(true);
  }
  state.status_flash = Flash::lasting("Theme set to " + event.name, FlashLevel::info, context.clock.now);
  state.apply_theme(std::move(*event.result), std::move(event.name));
  return ExternalEventOutcome{.redraw = true, .clear_terminal = true, .stop_batch = true};
}

ExternalEventOutcome handle_theme_preview(ExternalEventContext& context, TuiExternalEvent::ThemePreviewLoaded event) {
  AppState& state = context.state;
  StateRefreshRuntime& refresh = context.refresh;
  OW_LOG_DEBUG(kHandlerThemeLogTarget, "theme preview load completed", {"theme", event.identity},
               {"generation", event.generation}, {"applied", event.generation == state.theme_preview_generation &&
                                                                 event.result.has_value()});
  refresh.theme_preview_in_flight = false;
  refresh.theme_preview_task.reset();
  auto pending = std::move(refresh.theme_preview_pending);
  refresh.theme_preview_pending.reset();
  const bool latest = event.generation == state.theme_preview_generation;
  if (latest && event.result) state.apply_theme_preview(std::move(*event.result));
  if (pending && context.runtime) {
    maybe_spawn_theme_preview(*context.runtime, context.sender, refresh, pending->first, std::move(pending->second),
                              ThemeColorFlags::of(state), config::user_config_dir());
  }
  return ExternalEventOutcome::redraw_if(latest);
}

ExternalEventOutcome handle_theme_discovery(AppState& state, TuiExternalEvent::ThemesDiscovered event) {
  state.available_themes.clear();
  if (!event.themes) {
    OW_LOG_ERROR(kHandlerThemeLogTarget, "theme discovery failed", {"error", event.themes.error()});
  } else {
    // A theme that does not parse stays listed: choosing it reports why it cannot be used.
    for (tui_theme::loader::DiscoveredTheme& theme : *event.themes) {
      state.available_themes.push_back({std::move(theme.name), theme.source == tui_theme::loader::ThemeSource::user});
    }
  }
  ++state.typeahead_source_revision;
  // A picker opened before the list came shows it now.
  if (state.prompt_typeahead == TypeaheadKind::Theme) {
    state.typeahead_picker_state.reset();  // built again over the new list
    state.recompute_prompt_typeahead();
  }
  return ExternalEventOutcome::redraw_if(true);
}

}  // namespace ow::cli::tui
