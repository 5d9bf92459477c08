// The background theme loads: the preview of the picker's highlight behind its single-flight
// latch, the load of the theme the theme command chose, and the discovery of every theme at
// attach. Each reads theme files through the loader on the blocking pool and answers with one
// external event.
#include "base/log/log.hpp"
#include "cli/tui/link/state_refresh.hpp"
#include "cli/tui/theme/production_backend.hpp"
#include "config/loader/environment.hpp"

namespace ow::cli::tui {

namespace {

constexpr std::string_view kThemeRefreshLogTarget = "ostrawind_cli::tui::state_refresh";

std::shared_ptr<const tui_theme::loader::ThemeSourceBackend> backend_of(const StateRefreshRuntime& refresh) {
  if (refresh.theme_backend) return refresh.theme_backend;
  return std::make_shared<const theme::ProductionThemeBackend>();
}

std::optional<tui_theme::Theme> load(const tui_theme::loader::ThemeSourceBackend& backend, const std::string& name,
                                     ThemeColorFlags flags, const std::optional<std::filesystem::path>& config_dir) {
  const auto variant = flags.dark_background ? tui_theme::ThemeVariant::Dark : tui_theme::ThemeVariant::Light;
  const auto mode = flags.color_mode == 1 ? tui_theme::ColorMode::Ansi256 : tui_theme::ColorMode::TrueColor;
  return tui_theme::loader::load_theme_by_identity(name, variant, mode, backend, config_dir);
}

// Tries the channel without waiting; a full channel hands the event back for the relay.
std::optional<TuiExternalEvent> offer(const TuiEventSender& tx, TuiExternalEvent event) {
  auto sent = tx.try_send(std::move(event));
  if (!sent && sent.error().kind == rt::mpsc::TrySendError<TuiExternalEvent>::Kind::full) {
    return std::move(sent.error().value);
  }
  return std::nullopt;
}

}  // namespace

void maybe_spawn_theme_preview(rt::Runtime& runtime, const TuiEventSender& sender, StateRefreshRuntime& refresh,
                               std::uint64_t generation, std::string identity, ThemeColorFlags flags,
                               std::optional<std::filesystem::path> config_dir) {
  if (refresh.theme_preview_in_flight) {
    refresh.theme_preview_pending = std::pair{generation, std::move(identity)};
    return;
  }
  refresh.theme_preview_in_flight = true;
  OW_LOG_DEBUG(kThemeRefreshLogTarget, "theme preview load started", {"theme", identity}, {"generation", generation});
  RelayedJob job = [backend = backend_of(refresh), generation, identity = std::move(identity), flags,
                    config_dir = std::move(config_dir)](const TuiEventSender& tx) mutable -> std::optional<TuiExternalEvent> {
    std::optional<tui_theme::Theme> result;
    try {
      result = load(*backend, identity, flags, config_dir);
      if (!result) {
        OW_LOG_WARN(kThemeRefreshLogTarget, "theme preview load failed", {"theme", identity}, {"generation", generation});
      }
    } catch (const std::exception& e) {
      // The answer still goes, empty, so that its handler frees the latch.
      OW_LOG_WARN(kThemeRefreshLogTarget, "theme preview job panicked; resetting its in-flight latch", {"theme", identity},
                  {"generation", generation}, {"error", std::string(e.what())});
      result.reset();
    }
    return offer(tx, TuiExternalEvent::ThemePreviewLoaded{generation, std::move(identity), std::move(result)});
  };
  refresh.theme_preview_task = run_blocking_job(runtime, refresh, sender, std::move(job));
}

void abort_theme_preview(StateRefreshRuntime& refresh) {
  if (refresh.theme_preview_task) refresh.theme_preview_task->abort();
  refresh.theme_preview_task.reset();
  refresh.theme_preview_in_flight = false;
  refresh.theme_preview_pending.reset();
}

void maybe_spawn_theme_apply_load(rt::Runtime& runtime, const TuiEventSender& sender, StateRefreshRuntime& refresh,
                                  std::string name, ThemeColorFlags flags,
                                  std::optional<std::filesystem::path> config_dir) {
  RelayedJob job = [backend = backend_of(refresh), name = std::move(name), flags,
                    config_dir = std::move(config_dir)](const TuiEventSender& tx) mutable -> std::optional<TuiExternalEvent> {
    std::optional<tui_theme::Theme> result;
    try {
      result = load(*backend, name, flags, config_dir);
    } catch (const std::exception& e) {
      OW_LOG_WARN(kThemeRefreshLogTarget, "theme load failed", {"theme", name}, {"error", std::string(e.what())});
    }
    return offer(tx, TuiExternalEvent::ThemeApplyLoaded{std::move(name), std::move(result)});
  };
  ++refresh.theme_apply_loads;
  refresh.theme_apply_task = run_blocking_job(runtime, refresh, sender, std::move(job));  // the previous one detached
}

void maybe_spawn_theme_discovery(rt::Runtime& runtime, const TuiEventSender& sender, StateRefreshRuntime& refresh,
                                 std::optional<std::filesystem::path> config_dir) {
  RelayedJob job = [backend = backend_of(refresh),
                    config_dir = std::move(config_dir)](const TuiEventSender& tx) -> std::optional<TuiExternalEvent> {
    TuiExternalEvent::ThemesDiscovered found{std::unexpected(std::string())};
    try {
      found.themes = tui_theme::loader::discover_all_themes(*backend, config_dir);
    } catch (const std::exception& e) {
      found.themes = std::unexpected(std::string(e.what()));
    }
    return offer(tx, std::move(found));
  };
  refresh.theme_discovery_task = run_blocking_job(runtime, refresh, sender, std::move(job));
}

void spawn_theme_preview_follow_up(rt::Runtime& runtime, const TuiEventSender& sender, StateRefreshRuntime& refresh,
                                   AppState& state) {
  if (!state.pending_theme_preview) return;
  std::string name = std::move(*state.pending_theme_preview);
  state.pending_theme_preview.reset();
  ++state.theme_preview_generation;
  OW_LOG_DEBUG(kThemeRefreshLogTarget, "theme preview requested", {"theme", name},
               {"generation", state.theme_preview_generation});
  maybe_spawn_theme_preview(runtime, sender, refresh, state.theme_preview_generation, std::move(name),
                            ThemeColorFlags::of(state), config::user_config_dir());
}

}  // namespace ow::cli::tui
