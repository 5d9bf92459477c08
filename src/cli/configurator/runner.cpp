#include "cli/configurator/runner.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/log/log.hpp"
#include "base/try.hpp"
#include "cli/configurator/daemon_pane.hpp"
#include "cli/configurator/provider_form.hpp"
#include "cli/configurator/providers_pane.hpp"
#include "cli/configurator/prune_review.hpp"
#include "cli/configurator/data_pane.hpp"
#include "cli/configurator/decisions_pane.hpp"
#include "cli/configurator/device_auth.hpp"
#include "cli/configurator/dynamic_catalog.hpp"
#include "cli/configurator/facets_pane.hpp"
#include "cli/configurator/mcp_oauth.hpp"
#include "cli/configurator/mcp_pane.hpp"
#include "cli/configurator/models_pane.hpp"
#include "cli/configurator/model_groups_pane.hpp"
#include "cli/configurator/plugin_trust_pane.hpp"
#include "cli/configurator/search_pane.hpp"
#include "cli/configurator/tier_picker.hpp"
#include "cli/configurator/toggle_panes.hpp"
#include "cli/configurator/tui_pane.hpp"
#include "cli/configurator/window.hpp"
#include "cli/configurator/workers.hpp"
#include "cli/tui/clipboard/clipboard.hpp"
#include "cli/tui/clipboard/url_copy.hpp"
#include "cli/tui/lifecycle/lifecycle.hpp"
#include "cli/tui/popup_chrome/scroll.hpp"
#include "cli/tui/popups/dialog.hpp"
#include "cli/tui/theme/production_backend.hpp"
#include "cli/tui/theme/resolve_theme.hpp"
#include "config/loader/effective/minimize.hpp"
#include "config/loader/layered.hpp"
#include "config/tui.hpp"
#include "proc/child.hpp"
#include "tui_kit/ansi_backend.hpp"
#include "tui_kit/event_reader.hpp"
#include "tui_kit/terminal.hpp"
#include "tui_kit/tty.hpp"
#include "tui_kit/writer.hpp"
#include "tui_text/sanitize.hpp"
#include "tui_theme/loader/sources.hpp"

namespace ow::cli::configurator {
namespace {

namespace fs = std::filesystem;
namespace tk = ::ow::tui;
using tk::KeyCodeKind;
using tk::KeyModifiers;

constexpr std::string_view kLogTarget = "ostrawind_configurator";
constexpr std::chrono::milliseconds kWait{50};

// A termination signal asks the loop to leave; the loop then gives the terminal back itself.
std::atomic<int> g_stop_signal{0};
void on_stop_signal(int signal) { g_stop_signal.store(signal); }

class StopSignals {
 public:
  StopSignals() {
    g_stop_signal.store(0);
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &action, &previous_[i]);
  }
  ~StopSignals() {
    for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  static constexpr std::array<int, 4> kSignals = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
  std::array<struct sigaction, 4> previous_{};
};

bool is_ctrl_char(const tk::KeyEvent& key, char32_t c) {
  return key.code.kind() == KeyCodeKind::Char && (key.modifiers & KeyModifiers::kCtrl) != 0 &&
         (key.code.character() == c || key.code.character() == c - 32);
}

bool plain_key(const tk::KeyEvent& key, KeyCodeKind kind) {
  return key.code.kind() == kind && (key.modifiers & ~KeyModifiers::kShift) == 0;
}

ConfiguratorAction used(bool changed) { return changed ? ConfiguratorAction::redraw : ConfiguratorAction::ignored; }

// Esc, and Ctrl+C or Ctrl+D: leave at once when nothing would be lost, else ask.
ConfiguratorAction close_configurator(ConfiguratorState& state) {
  if (!state.draft.edited) return ConfiguratorAction::quit;
  state.quit_confirmation = 0;
  return ConfiguratorAction::redraw;
}

bool move_pane(ConfiguratorState& state, int delta) {
  const std::size_t before = state.selected;
  if (delta < 0 && state.selected > 0) select_pane(state, state.selected - 1);
  if (delta > 0 && state.selected + 1 < kPaneCount) select_pane(state, state.selected + 1);
  return state.selected != before;
}

std::optional<ConfiguratorAction> quit_confirmation_keys(ConfiguratorState& state, const tk::KeyEvent& key) {
  if (!state.quit_confirmation) return std::nullopt;
  switch (tui::quit_confirmation::handle_key(*state.quit_confirmation, key)) {
    case 0:
      state.quit_confirmation.reset();
      return request_save(state) ? ConfiguratorAction::save_and_quit : ConfiguratorAction::redraw;
    case 1: return ConfiguratorAction::quit;
    case 2:
      state.quit_confirmation.reset();
      return ConfiguratorAction::redraw;
    case 3: return ConfiguratorAction::redraw;
    default: return ConfiguratorAction::ignored;
  }
}

// A modal dialog takes every key while it is open, used or not.
template <bool (*Handler)(ConfiguratorState&, const tk::KeyEvent&)>
std::optional<ConfiguratorAction> modal(ConfiguratorState& state, const tk::KeyEvent& key, bool open) {
  if (!open) return std::nullopt;
  return used(Handler(state, key));
}

std::optional<ConfiguratorAction> mcp_oauth_overwrite_keys(ConfiguratorState& state, const tk::KeyEvent& key) {
  return modal<handle_mcp_oauth_overwrite_key>(state, key, state.mcp_oauth_overwrite.has_value());
}

std::optional<ConfiguratorAction> mcp_change_keys(ConfiguratorState& state, const tk::KeyEvent& key) {
  return modal<handle_mcp_change_confirmation_key>(state, key, state.mcp_change_dialog.has_value());
}

std::optional<ConfiguratorAction> error_dialog_keys(ConfiguratorState& state, const tk::KeyEvent& key) {
  return modal<handle_error_dialog_key>(state, key, state.error_dialog.has_value());
}

std::optional<ConfiguratorAction> device_login_keys(ConfiguratorState& state, const tk::KeyEvent& key) {
  return modal<handle_device_login_key>(state, key, state.workers->device_login != nullptr);
}

std::optional<ConfiguratorAction> mcp_oauth_keys(ConfiguratorState& state, const tk::KeyEvent& key) {
  return modal<handle_mcp_oauth_key>(state, key, state.mcp_oauth != nullptr);
}

std::optional<ConfiguratorAction> prune_review_keys(ConfiguratorState& state, const tk::KeyEvent& key) {
  return modal<handle_prune_review_key>(state, key, state.prune_dialog.has_value());
}

// The effort step, the Default Tier dialog and the save check's search picker, each modal; a
// model chosen in the search picker lets the save go on unless the effort step opened.
std::optional<ConfiguratorAction> default_tier_keys(ConfiguratorState& state, const tk::KeyEvent& key) {
  if (state.effort_picker) return used(handle_effort_picker_key(state, key));
  if (state.tier_picker) return used(handle_tier_picker_key(state, key));
  switch (handle_tier_search_key(state, key)) {
    case TierSearchKey::unused: return std::nullopt;
    case TierSearchKey::handled: return ConfiguratorAction::redraw;
    case TierSearchKey::chosen:
      if (state.effort_picker) return ConfiguratorAction::redraw;
      return request_save(state) ? ConfiguratorAction::save : ConfiguratorAction::redraw;
  }
  return std::nullopt;
}

std::optional<ConfiguratorAction> close_chords(ConfiguratorState& state, const tk::KeyEvent& key) {
  if (is_ctrl_char(key, U'c') || is_ctrl_char(key, U'd')) return close_configurator(state);
  return std::nullopt;
}

// The pane dialogs and editors, each only while its pane is selected.
std::optional<ConfiguratorAction> pane_editors(ConfiguratorState& state, const tk::KeyEvent& key) {
  if (state.selected_pane() == PaneKind::model_groups && model_groups_overlay_open(state) &&
      handle_model_groups_key(state, key))
    return ConfiguratorAction::redraw;
  if (state.selected_pane() == PaneKind::mcp && state.new_mcp_server_input) return used(handle_new_mcp_server_key(state, key));
  if (handle_mcp_editor_key(state, key)) return ConfiguratorAction::redraw;
  if (handle_search_provider_form_key(state, key)) return ConfiguratorAction::redraw;
  if (state.selected_pane() == PaneKind::decisions && decisions_overlay_open(state))
    return used(handle_decisions_dialog_key(state, key));
  if (handle_trusted_publisher_form_key(state, key)) return ConfiguratorAction::redraw;
  if (handle_data_editor_key(state, key)) return ConfiguratorAction::redraw;
  if (handle_tui_editor_key(state, key)) return ConfiguratorAction::redraw;
  if (handle_daemon_editor_key(state, key)) return ConfiguratorAction::redraw;
  if (handle_provider_form_key(state, key)) return ConfiguratorAction::redraw;
  if (handle_providers_dialog_key(state, key)) return ConfiguratorAction::redraw;
  // The model dialog and the pane's overlay take every key while open, used or not.
  if (state.selected_pane() == PaneKind::models && models_dialog_open(state))
    return used(handle_models_dialog_key(state, key));
  return std::nullopt;
}

std::optional<ConfiguratorAction> global_keys(ConfiguratorState& state, const tk::KeyEvent& key) {
  if (key.code.kind() == KeyCodeKind::Esc && key_matches_default(key, "configurator-close")) return close_configurator(state);
  if (key_matches_default(key, "configurator-previous-pane")) {
    move_pane(state, -1);
    return ConfiguratorAction::redraw;
  }
  if (key.code.kind() == KeyCodeKind::Tab && key_matches_default(key, "configurator-next-pane")) {
    move_pane(state, +1);
    return ConfiguratorAction::redraw;
  }
  if (plain_key(key, KeyCodeKind::Home)) {
    select_pane(state, 0);
    return ConfiguratorAction::redraw;
  }
  if (plain_key(key, KeyCodeKind::End)) {
    select_save_category(state);
    return ConfiguratorAction::redraw;
  }
  if (key.code.kind() == KeyCodeKind::F && (key.modifiers & KeyModifiers::kCtrl) != 0) {
    const std::uint8_t n = key.code.function_number();
    if (n < 1 || n > kPaneCount) return ConfiguratorAction::ignored;
    select_pane(state, n - 1u);
    return ConfiguratorAction::redraw;
  }
  if (key_matches_default(key, "configurator-form-save"))
    return request_save(state) ? ConfiguratorAction::save : ConfiguratorAction::redraw;
  return std::nullopt;
}

std::optional<ConfiguratorAction> pane_list_keys(ConfiguratorState& state, const tk::KeyEvent& key) {
  if (state.pane_focus) return std::nullopt;
  if (plain_key(key, KeyCodeKind::Enter) || plain_key(key, KeyCodeKind::Right)) {
    state.pane_focus = true;
    return ConfiguratorAction::redraw;
  }
  if (plain_key(key, KeyCodeKind::Up)) return used(move_pane(state, -1));
  if (plain_key(key, KeyCodeKind::Down)) return used(move_pane(state, +1));
  return ConfiguratorAction::ignored;
}

std::optional<ConfiguratorAction> pane_keys(ConfiguratorState& state, const tk::KeyEvent& key) {
  if (state.selected_pane() == PaneKind::data && handle_data_list_key(state, key)) return ConfiguratorAction::redraw;
  if (handle_toggle_pane_key(state, key)) return ConfiguratorAction::redraw;
  if (handle_tui_list_key(state, key)) return ConfiguratorAction::redraw;
  if (handle_daemon_list_key(state, key)) return ConfiguratorAction::redraw;
  if (handle_mcp_pane_key(state, key)) return ConfiguratorAction::redraw;
  if (handle_search_pane_key(state, key)) return ConfiguratorAction::redraw;
  if (handle_plugin_trust_key(state, key)) return ConfiguratorAction::redraw;
  if (handle_facets_pane_key(state, key)) return ConfiguratorAction::redraw;
  if (handle_decisions_pane_key(state, key)) return ConfiguratorAction::redraw;
  if (handle_worker_key(state, key)) return ConfiguratorAction::redraw;
  if (handle_providers_list_key(state, key)) return ConfiguratorAction::redraw;
  if (handle_models_list_key(state, key)) return ConfiguratorAction::redraw;
  if (handle_model_groups_key(state, key)) return ConfiguratorAction::redraw;
  if (state.selected_pane() == PaneKind::validate_and_save) {
    if (key.code.kind() == KeyCodeKind::Enter && key_matches_default(key, "configurator-save"))
      return request_save(state) ? ConfiguratorAction::save : ConfiguratorAction::redraw;
    if (key.code.kind() == KeyCodeKind::Char && (key.code.character() == U's' || key.code.character() == U'S'))
      return ConfiguratorAction::ignored;
  }
  if (plain_key(key, KeyCodeKind::Left)) {
    state.pane_focus = false;
    return ConfiguratorAction::redraw;
  }
  return ConfiguratorAction::ignored;
}

void copy_link(ConfiguratorState& state, EventContext& context, const std::string& link) {
  const bool copied = context.clipboard && tui::copy_to_clipboard_capped(*context.clipboard, link).has_value();
  if (copied)
    set_status_message(state, "Copied " + link, StatusKind::success);
  else
    set_status_message(state, "Could not copy " + link, StatusKind::warning);
}

ConfiguratorAction welcome_event(ConfiguratorState& state, const tk::Event& event, EventContext& context) {
  if (const auto* key = event.get_if<tk::KeyEvent>()) {
    if (key->kind == tk::KeyEventKind::Release) return ConfiguratorAction::ignored;
    const tui::DialogKeyAction action = tui::dialog_key_action(*key, 1, 0);
    if (action.key == tui::DialogKey::accept || action.key == tui::DialogKey::select ||
        action.key == tui::DialogKey::cancel) {
      dismiss_welcome(state);
      return ConfiguratorAction::redraw;
    }
    return ConfiguratorAction::ignored;
  }
  if (const auto* mouse = event.get_if<tk::MouseEvent>()) {
    if (mouse->kind != tk::MouseEventKind::Down || mouse->button != tk::MouseButton::Left) return ConfiguratorAction::ignored;
    const auto link = link_at(state.welcome_links, mouse->column, mouse->row);
    if (!link || !is_welcome_link(*link)) return ConfiguratorAction::ignored;
    copy_link(state, context, *link);
    return ConfiguratorAction::redraw;
  }
  if (event.get_if<tk::Resize>()) return ConfiguratorAction::redraw;
  return ConfiguratorAction::ignored;
}

ConfiguratorAction mouse_event(ConfiguratorState& state, const tk::MouseEvent& mouse, EventContext& context) {
  // The review decides what happens to the groups: nothing under it is pressed or scrolled.
  if (state.prune_dialog || state.effort_picker) return ConfiguratorAction::ignored;
  if (mouse.kind == tk::MouseEventKind::ScrollUp || mouse.kind == tk::MouseEventKind::ScrollDown) {
    const int delta = mouse.kind == tk::MouseEventKind::ScrollUp ? -1 : +1;
    if (default_tier_scroll(state, delta)) return ConfiguratorAction::redraw;
    if (state.pane_focus) return used(providers_scroll(state, delta));
    return used(move_pane(state, delta));
  }
  if (default_tier_dialogs_open(state)) {
    // Only the search picker's scrollbar takes a press; nothing under the dialogs does.
    const bool press = (mouse.kind == tk::MouseEventKind::Down || mouse.kind == tk::MouseEventKind::Drag) &&
                       mouse.button == tk::MouseButton::Left;
    return used(press && tier_search_select_at_pointer(state, window_geometry(context.frame, !state.pane_focus).inner,
                                                       mouse.column, mouse.row));
  }
  if (mouse.kind != tk::MouseEventKind::Down || mouse.button != tk::MouseButton::Left) return ConfiguratorAction::ignored;
  const WindowGeometry geometry = window_geometry(context.frame, !state.pane_focus);
  const tk::Rect list = categories_list_area(geometry);
  if (list.contains(tk::Position{mouse.column, mouse.row})) {
    const std::size_t offset = tui::scroll_offset_for_selection(state.selected, list.height);
    const std::size_t index = offset + (mouse.row - list.y);
    if (index >= kPaneCount) return ConfiguratorAction::ignored;
    if (index != state.selected) select_pane(state, index);
    state.pane_focus = true;
    return ConfiguratorAction::redraw;
  }
  if (data_row_press(state, geometry.pane, mouse.column, mouse.row)) return ConfiguratorAction::redraw;
  if (toggle_pane_row_press(state, geometry.pane, mouse.column, mouse.row)) return ConfiguratorAction::redraw;
  if (tui_row_press(state, geometry.pane, mouse.column, mouse.row)) return ConfiguratorAction::redraw;
  if (daemon_row_press(state, geometry.pane, mouse.column, mouse.row)) return ConfiguratorAction::redraw;
  if (providers_row_press(state, geometry.pane, mouse.column, mouse.row)) return ConfiguratorAction::redraw;
  if (models_row_press(state, geometry.pane, mouse.column, mouse.row)) return ConfiguratorAction::redraw;
  if (state.selected_pane() == PaneKind::providers) {
    const auto link = link_at(state.provider_links, mouse.column, mouse.row);
    if (link && is_provider_link(*link)) {
      copy_link(state, context, *link);
      return ConfiguratorAction::redraw;
    }
  }
  return ConfiguratorAction::ignored;
}

bool auto_repeated_control(const tk::KeyEvent& key) {
  if (key.kind != tk::KeyEventKind::Repeat) return false;
  const KeyCodeKind kind = key.code.kind();
  return kind == KeyCodeKind::Enter || kind == KeyCodeKind::Esc || is_ctrl_char(key, U'c') || is_ctrl_char(key, U'd');
}

std::optional<std::string> read_current(const fs::path& file, std::string& error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    const int code = errno;
    std::error_code ec;
    if (!fs::exists(file, ec) && !ec) return std::nullopt;
    error = std::strerror(code != 0 ? code : EIO);
    return std::nullopt;
  }
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) {
    error = "read failed";
    return std::nullopt;
  }
  return std::move(out).str();
}

void warn_about_configured_theme(ConfiguratorState& state) {
  const auto& tui_config = state.draft.authored.tui;
  if (!tui_config || !tui_config->theme_file || tui_config->theme_file->empty()) return;
  const std::string& configured = *tui_config->theme_file;
  const tui::theme::ProductionThemeBackend backend;
  for (const auto& theme : tui_theme::loader::discover_all_themes(backend, state.config_dir)) {
    if (theme.name == configured || theme.identity == configured) return;
    if (theme.source == tui_theme::loader::ThemeSource::builtin &&
        tui_theme::loader::matches_builtin_theme_uri(configured, theme.name))
      return;
  }
  set_status_message(state,
                     "Configured theme '" + configured +
                         "' is invalid or not found. Using built-in default. Your config value is unchanged.",
                     StatusKind::warning);
}

// $BROWSER (split on blanks) or xdg-open with the URL as one argument of its own, never read by
// a shell; its output goes nowhere, so it cannot scribble over the screen.
std::expected<void, std::string> open_in_browser(std::string_view url) {
  OW_TRY(tui::validate_clipboard_url(url));
  std::vector<std::string> argv;
  if (const char* browser = std::getenv("BROWSER"); browser && *browser) {
    std::string_view rest(browser);
    while (!rest.empty()) {
      const auto start = rest.find_first_not_of(" \t\r\n\v\f");
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      const auto end = rest.find_first_of(" \t\r\n\v\f");
      argv.emplace_back(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
  }
  if (argv.empty()) argv.emplace_back("xdg-open");
  argv.emplace_back(url);
  proc::SpawnOptions options;
  options.program = argv[0];
  options.args.assign(argv.begin() + 1, argv.end());
  options.stdin_mode = proc::Stdio::null;
  options.stdout_mode = proc::Stdio::null;
  options.stderr_mode = proc::Stdio::null;
  options.own_process_group = false;
  auto child = proc::spawn(options);
  if (!child) return std::unexpected("failed to run " + argv[0] + ": " + std::strerror(child.error().error.code));
  auto status = child->wait_blocking();
  if (!status) return std::unexpected("failed to wait for " + argv[0] + ": " + std::strerror(status.error().code));
  if (status->success()) return {};
  if (status->code) return std::unexpected(argv[0] + " exited with status " + std::to_string(*status->code));
  return std::unexpected(argv[0] + " was ended by a signal");
}

// The terminal side of the loop: draws on standard output with the toolkit's diff.
class TerminalLoopDeps final : public ConfiguratorLoopDeps {
 public:
  explicit TerminalLoopDeps(tui_theme::Theme theme)
      : theme_(theme),
        terminal_(tk::AnsiBackend<tk::FdWriter>(tk::FdWriter(STDOUT_FILENO), [] { return tk::window_size(STDOUT_FILENO); })) {}

  std::expected<void, std::string> clear() {
    if (auto cleared = terminal_.clear(); !cleared) return std::unexpected(cleared.error().message());
    return {};
  }
  std::expected<void, std::string> render(ConfiguratorState& state) override {
    auto drawn = terminal_.draw([&](tk::Frame& frame) {
      last_area_ = frame.area();
      if (auto cursor = render_configurator_frame(frame.buffer(), state, theme_)) frame.set_cursor_position(*cursor);
    });
    if (!drawn) return std::unexpected("failed to draw the configurator: " + drawn.error().message());
    return {};
  }
  tk::Rect last_area() const { return last_area_; }

 private:
  tui_theme::Theme theme_;
  tk::Terminal<tk::AnsiBackend<tk::FdWriter>> terminal_;
  tk::Rect last_area_;
};

std::expected<void, std::string> run_loop(ConfiguratorState& state, ConfigFileOps const& ops, ConfiguratorPaths& paths,
                                          TerminalLoopDeps& deps, tk::EventReader& reader) {
  tui::ProductionClipboard clipboard;
  EventContext context{&clipboard, {}};
  state.clipboard = &clipboard;
  auto redraw = [&]() -> std::expected<void, std::string> {
    auto drawn = deps.render(state);
    if (state.status) state.status->drawn = true;
    context.frame = deps.last_area();
    return drawn;
  };
  if (auto drawn = redraw(); !drawn) return drawn;
  auto save = [&](bool quit_after) -> std::optional<std::expected<void, std::string>> {
    if (auto saved = save_user_layer(paths, state.draft, ops); saved) {
      mark_saved(state);
      OW_LOG_INFO(kLogTarget, "configurator saved the user config", {"path", paths.file.string()});
      if (quit_after) return std::expected<void, std::string>{};
    } else {
      mark_save_failed(state, saved.error());
      OW_LOG_WARN(kLogTarget, "configurator save failed", {"error", saved.error()});
    }
    return std::nullopt;
  };
  for (;;) {
    if (const int signal = g_stop_signal.load(); signal != 0) {
      OW_LOG_INFO(kLogTarget, "configurator stopped by a signal", {"signal", static_cast<std::int64_t>(signal)});
      return {};
    }
    const Clock::time_point now = Clock::now();
    bool changed = expire_status_message(state, now);
    // Background workers are polled here in their order, each only while the ones before it
    // changed nothing.
    if (poll_background_workers(state)) changed = true;
    if (state.mcp_oauth) {
      open_pending_mcp_authorization_url(state);
      if (state.status && !state.status->drawn) changed = true;
    }
    const bool status_due = state.status && state.status->expiry > now && !state.status->drawn;
    if (changed || status_due)
      if (auto drawn = redraw(); !drawn) return drawn;
    auto item = reader.poll_event(kWait);
    if (!item) continue;
    if (const auto* failure = item->get_if<tk::ReadError>())
      return std::unexpected("failed to read terminal input: " + failure->error.message());
    if (item->get_if<tk::EndOfStream>()) return std::unexpected(std::string("the terminal input ended"));
    const tk::Event& event = *item->get_if<tk::Event>();
    switch (handle_terminal_event(state, event, context)) {
      case ConfiguratorAction::quit: return {};
      case ConfiguratorAction::save:
        (void)save(false);
        break;
      case ConfiguratorAction::save_and_quit:
        if (auto done = save(true)) return *done;
        break;
      case ConfiguratorAction::redraw: break;
      case ConfiguratorAction::ignored: continue;
    }
    if (auto drawn = redraw(); !drawn) return drawn;
  }
}

}  // namespace

std::expected<ConfiguratorDraft, std::string> load_user_layer_for_editing(const fs::path& file) {
  std::error_code ec;
  const fs::file_status status = fs::status(file, ec);
  if (ec && status.type() != fs::file_type::not_found)
    return std::unexpected("failed to inspect config file " + file.string() + ": " + ec.message());
  if (status.type() == fs::file_type::not_found) return ConfiguratorDraft::make(config::AuthoredConfig{});
  if (status.type() != fs::file_type::regular)
    return std::unexpected("config path " + file.string() + " exists but is not a file");
  auto loaded = config::load_authored_from_file(file);
  if (!loaded) return std::unexpected(loaded.error().display());
  return ConfiguratorDraft::make(std::move(*loaded));
}

std::expected<void, std::string> save_user_layer(ConfiguratorPaths& paths, const ConfiguratorDraft& draft,
                                                 const ConfigFileOps& ops) {
  const std::vector<std::string> problems = draft.blocking_texts();
  if (!problems.empty()) {
    std::string joined;
    for (const std::string& problem : problems) joined += (joined.empty() ? "" : "; ") + problem;
    return std::unexpected("config has unresolved validation errors: " + joined);
  }
  auto yaml = config::authored_config_to_minimal_yaml(draft.authored);
  if (!yaml) return std::unexpected(yaml.error().display());
  std::string read_error;
  const std::optional<std::string> current = read_current(paths.file, read_error);
  if (!read_error.empty())
    return std::unexpected("failed to read current config " + paths.file.string() + ": " + read_error);
  if (ops.content_differs(current, *yaml) && !paths.backup_made) {
    OW_TRY(ops.archive(paths.file));
    paths.backup_made = true;
  }
  if (auto written = ops.write(paths.file, *yaml); !written)
    return std::unexpected("failed to write config file " + paths.file.string() + ": " + written.error());
  return {};
}

const std::vector<KeyHandler>& key_handlers() {
  static const std::vector<KeyHandler> handlers = {
      {"MCP OAuth overwrite confirmation", mcp_oauth_overwrite_keys},
      {"MCP change confirmation", mcp_change_keys},
      {"quit confirmation", quit_confirmation_keys},
      // Ctrl+C and Ctrl+D close even while a pane's dialog or editor below is open.
      {"close chords", close_chords},
      {"prune review", prune_review_keys},
      {"default model dialogs", default_tier_keys},
      {"error dialog", error_dialog_keys},
      {"device login view", device_login_keys},
      {"MCP OAuth view", mcp_oauth_keys},
      {"pane editors", pane_editors},
      {"global keys", global_keys},
      {"pane list", pane_list_keys},
      {"selected pane", pane_keys},
  };
  return handlers;
}

ConfiguratorAction handle_terminal_event(ConfiguratorState& state, const tk::Event& event, EventContext& context) {
  if (state.welcome) return welcome_event(state, event, context);
  if (event.get_if<tk::Resize>()) return ConfiguratorAction::redraw;
  if (event.get_if<tk::FocusGained>() || event.get_if<tk::FocusLost>()) return ConfiguratorAction::ignored;
  if (const auto* paste = event.get_if<tk::Paste>())
    return used(tier_search_text_input(state, paste->text) || model_groups_text_input(state, paste->text) ||
                mcp_oauth_dialog_text_input(state, paste->text) || mcp_text_input(state, paste->text) ||
                search_form_text_input(state, paste->text) || trusted_publisher_form_text(state, paste->text) ||
                decisions_text_input(state, paste->text) || data_text_input(state, paste->text) ||
                tui_text_input(state, paste->text) || daemon_text_input(state, paste->text) ||
                provider_form_text_input(state, paste->text) || providers_text_input(state, paste->text) ||
                models_text_input(state, paste->text));
  if (const auto* mouse = event.get_if<tk::MouseEvent>()) return mouse_event(state, *mouse, context);
  const auto* key = event.get_if<tk::KeyEvent>();
  if (!key || key->kind == tk::KeyEventKind::Release || auto_repeated_control(*key)) return ConfiguratorAction::ignored;
  for (const KeyHandler& handler : key_handlers())
    if (auto action = handler.handle(state, *key)) return *action;
  return ConfiguratorAction::ignored;
}

std::expected<void, std::string> run_configurator(const std::optional<fs::path>& config_dir, const ConfigFileOps& ops) {
  if (::isatty(STDIN_FILENO) != 1 || ::isatty(STDOUT_FILENO) != 1)
    return std::unexpected(std::string(
        "ostrawind config ui requires an interactive terminal. Run it from a TTY, or edit config directly with "
        "`ostrawind config edit --user`."));
  auto resolved = OW_TRY(ops.resolve(config_dir));
  ConfiguratorPaths paths = std::move(resolved);
  auto draft = OW_TRY(load_user_layer_for_editing(paths.file));
  std::error_code ec;
  const bool file_exists = fs::exists(paths.file, ec);

  tui::LifecycleEnvironment env = tui::LifecycleEnvironment::from_process();
  env.output_fd = STDOUT_FILENO;
  auto guard = tui::enter(config::TuiConfig{}, env);
  if (!guard) return std::unexpected(guard.error().display());
  // From here every way out drops the guard, which gives the terminal back.
  const StopSignals stop_signals;
  const tui::theme::ResolvedTheme theme = tui::theme::resolve_theme(
      config::TuiConfig{}, guard->dark_background(),
      guard->color_mode() == tui::ColorMode::TrueColor ? tui_theme::ColorMode::TrueColor : tui_theme::ColorMode::Ansi256);
  TerminalLoopDeps deps(theme.theme);
  if (auto cleared = deps.clear(); !cleared) return cleared;
  ConfiguratorState state(std::move(draft), paths.file, paths.dir);
  state.welcome = !file_exists;
  warn_about_configured_theme(state);
  state.discover_themes = [dir = paths.dir] {
    const tui::theme::ProductionThemeBackend backend;
    return tui_theme::loader::discover_all_themes(backend, dir);
  };
  OW_LOG_INFO(kLogTarget, "configurator started", {"config_file", paths.file.string()},
              {"pid", static_cast<std::int64_t>(::getpid())});
  tk::EventReader reader = tk::EventReader::open();
  state.open_url = open_in_browser;
  restart_model_discovery(state);
  auto result = run_loop(state, ops, paths, deps, reader);
  stop_all_workers(state);
  state.clipboard = nullptr;
  OW_LOG_INFO(kLogTarget, "configurator closed", {"saved", state.draft.save_state == SaveState::saved});
  guard->restore();
  return result;
}

}  // namespace ow::cli::configurator
