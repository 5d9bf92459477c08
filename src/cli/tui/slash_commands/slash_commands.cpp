#include "cli/tui/slash_commands/slash_commands.hpp"

#include "cli/tui/link/feedback_link.hpp"

#include <charconv>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "cli/tui/link/jobs_viewer_requests.hpp"
#include "cli/tui/link/session_export.hpp"
#include "cli/tui/link/spawn_actions.hpp"
#include "cli/tui/link/turn_actions.hpp"
#include "cli/tui/popups/rewind_picker.hpp"
#include "cli/tui/reducer/reducer.hpp"
#include "cli/tui/slash_commands/slash_tasks.hpp"
#include "cli/tui/state/card_pushes.hpp"
#include "cli/tui/state/todo_projection.hpp"
#include "cli/tui/state/todo_viewer_state.hpp"
#include "config/loader/environment.hpp"

namespace ow::cli::tui::slash_commands {

namespace {

constexpr std::string_view kLogTarget = "ostrawind_cli::tui::slash_commands";
constexpr std::string_view kRemoteExportText =
    "Session export needs a locally retained session. This session is attached remotely, so there is no local session "
    "directory to export.";

void flash(AppState& state, std::string text, rt::Instant now, FlashLevel level = FlashLevel::info) {
  state.status_flash = Flash::lasting(std::move(text), level, now);
}

void clear_prompt(AppState& state) {
  state.prompt_input.clear();
  state.prompt_history.reset_navigation();
}

ExternalEventOutcome redraw() { return ExternalEventOutcome::redraw_if(true); }

bool refused_while_busy(const SlashSubmit& submit) {
  return std::visit(
      [](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, SlashSubmit::SystemAction>) {
          return s.action == SystemAction::Rewind || s.action == SystemAction::Compact ||
                 s.action == SystemAction::ClearContext || s.action == SystemAction::ResetShell ||
                 s.action == SystemAction::Quit;
        } else if constexpr (std::is_same_v<T, SlashSubmit::LspStatus> || std::is_same_v<T, SlashSubmit::ModelOption>) {
          return true;
        } else if constexpr (std::is_same_v<T, SlashSubmit::OpenArgumentPicker> ||
                             std::is_same_v<T, SlashSubmit::Argument>) {
          return s.kind == SlashArgumentKind::Model || s.kind == SlashArgumentKind::Facet;
        } else if constexpr (std::is_same_v<T, SlashSubmit::TextAction>) {
          return s.action == SystemAction::Compact;
        } else {
          return false;
        }
      },
      submit.v);
}

void record_history(SlashContext& c, std::string_view line) {
  auto entry = c.state.prompt_history.append_with_kind(PromptHistoryKind::slash, std::string(line), false);
  if (!entry) return;
  stage_prompt_history_write(c.tasks.runtime, PromptHistoryWrite::of(std::move(*entry)),
                             c.refresh, c.tasks.sender);
}

// Keeps the text, adds one space unless it already ends in white space, and lets the typeahead
// read the command's argument.
void open_argument_picker(AppState& state) {
  const std::string text = state.prompt_input.text();
  bool ends_in_space = false;
  if (!text.empty()) {
    const std::size_t last = base::floor_char_boundary(text, text.size() - 1);
    ends_in_space = base::is_unicode_whitespace(base::decode_utf8_at(text, last).first);
  }
  if (!ends_in_space) state.prompt_input.insert_str(" ");
  state.recompute_prompt_typeahead();
}

ExternalEventOutcome model_option(SlashContext& c, ModelOptionCommand command) {
  AppState& s = c.state;
  if (std::holds_alternative<ModelOptionCommand::Status>(command.v)) {
    s.card_anchored_items.push_back(CardAnchoredItem::model_options_record(
        s.card_count(), s.model_options_snapshot_counter++, s.active_model_label(),
        s.model_options.value_or(core::ModelOptionsStateSnapshotV1{})));
    ++s.cards_revision;
    ++s.view_revision;
    return redraw();
  }
  const core::RequestOptionKey& key = std::holds_alternative<ModelOptionCommand::Set>(command.v)
                                          ? std::get<ModelOptionCommand::Set>(command.v).key
                                          : std::get<ModelOptionCommand::Unset>(command.v).key;
  std::optional<std::string> previous;
  if (s.model_options) {
    if (const auto* v = s.model_options->assignments.get(key)) previous = format_option_value(*v);
  }
  if (auto* set = std::get_if<ModelOptionCommand::Set>(&command.v)) {
    spawn_model_option(c.tasks, core::ModelOptionMutation{core::ModelOptionMutation::Set{set->key, set->value}},
                       std::move(previous));
    flash(s, "Setting model request option", c.now);
  } else {
    spawn_model_option(c.tasks, core::ModelOptionMutation{core::ModelOptionMutation::Inherit{key}}, std::move(previous));
    flash(s, "Restoring inherited model request option", c.now);
  }
  return redraw();
}

ExternalEventOutcome switch_argument(SlashContext& c, SlashSubmit::Argument& a) {
  AppState& s = c.state;
  std::optional<core::PermissionMonitorMode> mode;
  if (a.kind == SlashArgumentKind::Permissions) {
    mode = permission_monitor_mode_for_slash_value(a.argument);
    if (!mode) {
      flash(s, "Permissions command expects standard, autonomous, bypass, or bypass_plus", c.now, FlashLevel::warning);
      return redraw();
    }
  }
  const std::uint64_t id = s.switch_request_counter++;
  s.pending_slash_switch = PendingSlashSwitch{a.raw_line, id, s.prompt_input.revision(), a.kind};
  clear_prompt(s);
  if (a.kind == SlashArgumentKind::Model) {
    flash(s, "Switching model to " + a.argument, c.now);
    spawn_model_switch(c.tasks, std::move(a.argument), id);
  } else if (a.kind == SlashArgumentKind::Facet) {
    flash(s, "Switching facet to " + a.argument, c.now);
    spawn_facet_switch(c.tasks, std::move(a.argument), id);
  } else {
    flash(s, "Switching permissions to " + a.argument, c.now);
    spawn_permission_monitor_switch(c.tasks, *mode, id);
  }
  return redraw();
}

ExternalEventOutcome argument(SlashContext& c, SlashSubmit::Argument& a) {
  switch (a.kind) {
    case SlashArgumentKind::Model:
    case SlashArgumentKind::Facet:
    case SlashArgumentKind::Permissions: return switch_argument(c, a);
    case SlashArgumentKind::Todo: handle_todo_slash_argument(c.state, a.argument, c.now); return redraw();
    case SlashArgumentKind::Jobs: handle_jobs_slash_argument(c, a.argument); return redraw();
    case SlashArgumentKind::Theme:
      clear_prompt(c.state);
      maybe_spawn_theme_apply_load(c.tasks.runtime, c.tasks.sender, c.refresh, std::move(a.argument),
                                   ThemeColorFlags::of(c.state), config::user_config_dir());
      return redraw();
    case SlashArgumentKind::McpServer:
    case SlashArgumentKind::McpAction: break;
  }
  return redraw();
}

ExternalEventOutcome text_action(SlashContext& c, SlashSubmit::TextAction& t) {
  AppState& s = c.state;
  if (t.action == SystemAction::Title) {
    // The one command that leaves its line in the prompt: the answer clears it, a failure keeps it.
    flash(s, t.text.empty() ? std::string("Clearing title override") : "Setting title to " + t.text, c.now);
    spawn_title_update(c.tasks, std::move(t.text));
    return redraw();
  }
  if (t.action == SystemAction::Compact) {
    clear_prompt(s);
    std::string command = t.text.empty() ? std::string("/compact") : "/compact " + t.text;
    flash(s, t.text.empty() ? "Starting compaction" : "Starting guided compaction", c.now);
    spawn_compaction_start(c.tasks, std::move(t.text), std::move(command));
    return redraw();
  }
  clear_prompt(s);
  commit_system_action(s, t.action, c.now);
  return redraw();
}

ExternalEventOutcome system_action(SlashContext& c, SystemAction action) {
  AppState& s = c.state;
  const auto start = [&](std::string_view text, auto spawn) {
    clear_prompt(s);
    spawn();
    flash(s, std::string(text), c.now);
    return redraw();
  };
  switch (action) {
    case SystemAction::StarSession: return start("Toggling session star", [&] { spawn_session_star_toggle(c.tasks); });
    case SystemAction::ClearContext: return start("Clearing context", [&] { spawn_context_clear(c.tasks); });
    case SystemAction::ResetShell:
      return start("Resetting shell environment", [&] { spawn_shell_reset(c.tasks, refresh_guards(s)); });
    case SystemAction::Refresh:
      clear_prompt(s);
      flash(s, "Refreshing session state", c.now);
      maybe_spawn_state_refresh(c.tasks, c.refresh, c.state_refresh_task, refresh_guards(s), RefreshReason::user_request);
      return redraw();
    case SystemAction::Version: return start("Fetching versions", [&] { spawn_version_query(c.tasks); });
    case SystemAction::AdventurousHandoff:
      return start("Toggling adventurous auto-handoff", [&] { spawn_adventurous_handoff_toggle(c.tasks); });
    case SystemAction::DaemonReload: return start("Reloading daemon configuration", [&] { spawn_daemon_reload(c.tasks); });
    case SystemAction::Plugins: return start("Fetching plugin status", [&] { spawn_plugins_fetch(c.tasks); });
    case SystemAction::BackgroundShell:
      clear_prompt(s);
      send_to_background(s, c.tasks, c.now);
      return redraw();
    case SystemAction::Rewind:
      if (open_rewind_picker(s, c.now)) clear_prompt(s);
      return redraw();
    case SystemAction::Feedback:
      clear_prompt(s);
      open_feedback_with_metadata_fetch(s, c.tasks);
      return redraw();
    case SystemAction::ExportSession:
      if (!s.local_sessions_dir) {
        clear_prompt(s);
        push_client_card(s, entry::SystemEvent{NoteKind::notice, std::string(kRemoteExportText)});
        return redraw();
      }
      return start("Exporting session",
                   [&] { spawn_export_session(c.tasks, s.session_id, *s.local_sessions_dir); });
    case SystemAction::ShowTodos:
    case SystemAction::ShowJobs:
      // The prompt is cleared only when a viewer opened.
      commit_system_action(s, action, c.now);
      if ((action == SystemAction::ShowJobs && s.floating_window == FloatingWindow::JobsViewer) ||
          (action == SystemAction::ShowTodos && s.floating_window == FloatingWindow::TodoViewer)) {
        clear_prompt(s);
      }
      return redraw();
    default:
      clear_prompt(s);
      commit_system_action(s, action, c.now);
      return redraw();
  }
}

}  // namespace

bool slash_session_busy(const AppState& state) {
  // A turn another client started counts too: the daemon holds it in flight all the same.
  return state.prompt_busy || state.current_prompt_id.has_value() || state.local_shell_pending ||
         state.local_shell_pending_alt;
}

// The picker over the conversation, or "Nothing to rewind to."; true when it opened.
bool open_rewind_picker(AppState& state, rt::Instant now) {
  std::optional<RewindPickerState> picker = rewind_picker::from_app_state(state);
  if (!picker) {
    flash(state, "Nothing to rewind to.", now, FlashLevel::warning);
    return false;
  }
  state.open_floating_window(FloatingWindow::RewindPicker);
  state.rewind_picker = std::move(*picker);
  return true;
}

void flash_not_available(AppState& state, std::string_view name, rt::Instant now) {
  flash(state, std::string(name) + " is not available in this build yet", now, FlashLevel::warning);
}

ExternalEventOutcome handle_slash_submit(SlashContext& c, SlashSubmit submit, std::string_view line) {
  AppState& s = c.state;
  if (const auto* a = std::get_if<SlashSubmit::SystemAction>(&submit.v);
      a && a->action == SystemAction::Rewind &&
      (slash_session_busy(s) || s.session_is_working() || s.cancel_pending) && !s.plan_handoff_confirm_open(c.now)) {
    flash(s, "That command is unavailable while the agent is running", c.now, FlashLevel::warning);
    return redraw();
  }
  if (slash_session_busy(s) && refused_while_busy(submit)) {
    if (s.plan_handoff_confirm_open(c.now)) {
      defer_plan_handoff_continuation_input(s, c.now);
    } else {
      flash(s, "That command is unavailable while a turn or shell command is running", c.now, FlashLevel::warning);
    }
    return redraw();
  }
  if (const auto* a = std::get_if<SlashSubmit::SystemAction>(&submit.v);
      a && (a->action == SystemAction::Detach || a->action == SystemAction::Quit)) {
    clear_prompt(s);
    commit_system_action(s, a->action, c.now);
    return redraw();
  }
  if (std::holds_alternative<SlashSubmit::OpenArgumentPicker>(submit.v)) {
    open_argument_picker(s);
    return redraw();
  }
  record_history(c, line);
  return std::visit(
      [&](auto& v) -> ExternalEventOutcome {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, SlashSubmit::SystemAction>) {
          return system_action(c, v.action);
        } else if constexpr (std::is_same_v<T, SlashSubmit::LspStatus>) {
          clear_prompt(s);
          spawn_lsp_status(c.tasks);
          flash(s, "Fetching language server status", c.now);
          return redraw();
        } else if constexpr (std::is_same_v<T, SlashSubmit::ModelOption>) {
          clear_prompt(s);
          return model_option(c, std::move(v.command));
        } else if constexpr (std::is_same_v<T, SlashSubmit::TextAction>) {
          return text_action(c, v);
        } else if constexpr (std::is_same_v<T, SlashSubmit::Argument>) {
          return argument(c, v);
        } else if constexpr (std::is_same_v<T, SlashSubmit::Mcp>) {
          clear_prompt(s);
          flash(s, fmt::format("MCP {}: {}", v.action, v.server), c.now);
          spawn_mcp_toggle(c.tasks, std::move(v.server), std::move(v.action));
          return redraw();
        } else if constexpr (std::is_same_v<T, SlashSubmit::Goal>) {
          handle_goal_slash(c, std::move(v.command));
          return redraw();
        } else if constexpr (std::is_same_v<T, SlashSubmit::Fyi>) {
          handle_fyi_slash(s, v.command, c.now);
          return redraw();
        } else {
          return redraw();
        }
      },
      submit.v);
}

bool commit_system_action(AppState& state, SystemAction action, rt::Instant now) {
  const std::optional<std::uint64_t> remembered_todo = state.todo_viewer_selected;
  state.floating_window = FloatingWindow::None;
  switch (action) {
    case SystemAction::InputDebug: state.floating_window = FloatingWindow::InputDebug; break;
    case SystemAction::ShowTodos: {
      if (state.todos.empty()) {
        flash(state, "No todos to view", now);
        break;
      }
      const bool remembered_exists =
          remembered_todo && std::ranges::any_of(state.todos, [&](const auto& t) { return t.id == *remembered_todo; });
      state.todo_viewer_selected = remembered_exists ? remembered_todo : first_todo_id(state.todos);
      state.open_floating_window(FloatingWindow::TodoViewer);
      break;
    }
    case SystemAction::ShowJobs:
      if (jobs_viewer::select_initial_jobs_mk2_target(state)) {
        state.jobs_viewer.selection_changed = true;
      } else {
        // The local job list can lag behind the daemon's: the viewer opens all the same and
        // selects the first row of the first window that arrives.
        state.open_floating_window(FloatingWindow::JobsViewer);
        state.jobs_viewer.select_after_load = SelectAfterLoad::first;
      }
      break;
    case SystemAction::Help: state.open_help_overlay(); break;
    case SystemAction::Rewind: open_rewind_picker(state, now); break;
    case SystemAction::License: state.open_floating_window(FloatingWindow::LicenseViewer); break;
    case SystemAction::Plugins: flash(state, "Fetching plugin status\u2026", now); break;
    case SystemAction::StarSession:
      OW_LOG_WARN(kLogTarget, "ignored session star action outside slash-submit handler");
      break;
    case SystemAction::Compact:
    case SystemAction::ClearContext:
    case SystemAction::ResetShell:
      OW_LOG_WARN(kLogTarget, "ignored context action outside slash-submit handler");
      break;
    case SystemAction::Refresh: OW_LOG_WARN(kLogTarget, "ignored refresh action outside slash-submit handler"); break;
    case SystemAction::Version: OW_LOG_WARN(kLogTarget, "ignored version action outside slash-submit handler"); break;
    case SystemAction::AdventurousHandoff:
      OW_LOG_WARN(kLogTarget, "ignored adventurous auto-handoff action outside slash-submit handler");
      break;
    case SystemAction::DaemonReload: OW_LOG_WARN(kLogTarget, "ignored reload action outside slash-submit handler"); break;
    case SystemAction::Goal: OW_LOG_WARN(kLogTarget, "ignored goal action outside slash-submit handler"); break;
    case SystemAction::Feedback: OW_LOG_WARN(kLogTarget, "ignored feedback action outside slash-submit handler"); break;
    case SystemAction::BackgroundShell:
      OW_LOG_WARN(kLogTarget, "ignored bg-shell action outside slash-submit handler");
      break;
    case SystemAction::ExportSession: OW_LOG_WARN(kLogTarget, "ignored export action outside slash-submit handler"); break;
    case SystemAction::Fyi: OW_LOG_WARN(kLogTarget, "ignored fyi action outside slash-submit handler"); break;
    case SystemAction::Title:
    case SystemAction::Quit:
    case SystemAction::Detach:
      OW_LOG_WARN(kLogTarget, "ignored lifecycle action outside render-loop handler");
      break;
  }
  return true;
}

bool handle_goal_slash(SlashContext& c, GoalCommand command) {
  AppState& s = c.state;
  clear_prompt(s);
  std::visit(
      [&](auto& g) {
        using T = std::decay_t<decltype(g)>;
        if constexpr (std::is_same_v<T, GoalCommand::Set>) {
          s.prompt_busy = true;
          flash(s, "Setting goal: " + g.text, c.now);
          spawn_goal_set_and_prompt(c.tasks, std::move(g.text));
        } else if constexpr (std::is_same_v<T, GoalCommand::Pause>) {
          spawn_goal_pause(c.tasks);
          flash(s, "Pausing goal", c.now);
        } else if constexpr (std::is_same_v<T, GoalCommand::Resume>) {
          s.prompt_busy = true;
          spawn_goal_resume_and_prompt(c.tasks);
          flash(s, "Resuming goal", c.now);
        } else if constexpr (std::is_same_v<T, GoalCommand::Clear>) {
          spawn_goal_clear(c.tasks);
          flash(s, "Clearing goal", c.now);
        } else {
          if (!s.current_goal) {
            flash(s, "No active goal", c.now);
            return;
          }
          const core::CurrentGoal& goal = *s.current_goal;
          const std::string heading = goal.lifecycle == core::GoalLifecycleKnown::blocked    ? "Goal (blocked):"
                                      : goal.lifecycle == core::GoalLifecycleKnown::complete ? "Goal (completed):"
                                                                                             : "Goal:";
          const std::string id = goal.id.as_str();
          const std::string lifecycle(core::as_str(goal.lifecycle));
          push_client_card(s, entry::GoalStatus{id, heading, goal.summary, false, false, lifecycle, 0, goal_card_limits(s)});
          s.last_goal_status = std::pair{id, lifecycle};
        }
      },
      command.v);
  return true;
}

bool handle_fyi_slash(AppState& state, FyiCommand command, rt::Instant now) {
  clear_prompt(state);
  // Without updates there is no bar to open or close: say so rather than change nothing.
  if (state.conversation_updates.empty()) {
    flash(state, "No updates in this conversation yet", now);
    return true;
  }
  state.floating_window = FloatingWindow::None;
  using Mode = ConversationUpdatesMode;
  const bool was_open = state.conversation_updates_mode == Mode::Open;
  switch (command) {
    case FyiCommand::Toggle:
      if (was_open) {
        state.conversation_updates_history_expanded =
            !state.conversation_updates_history_expanded && !state.conversation_updates.empty();
      } else {
        state.conversation_updates_mode = Mode::Open;
        state.conversation_updates_history_expanded = false;
      }
      state.conversation_updates_scroll = 0;
      break;
    case FyiCommand::Open:
      state.conversation_updates_mode = Mode::Open;
      if (!was_open) {
        state.conversation_updates_history_expanded = false;
        state.conversation_updates_scroll = 0;
      }
      break;
    case FyiCommand::Close:
      state.conversation_updates_mode = Mode::Closed;
      state.conversation_updates_history_expanded = false;
      state.conversation_updates_scroll = 0;
      break;
  }
  state.conversation_updates_open = state.conversation_updates_mode == Mode::Open;
  return true;
}

bool handle_todo_slash_argument(AppState& state, std::string_view argument, rt::Instant now) {
  std::string_view digits = argument;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t id = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) {
    flash(state, "Todo command expects a number", now, FlashLevel::warning);
    return true;
  }
  if (!std::ranges::any_of(state.todos, [&](const auto& t) { return t.id == id; })) {
    flash(state, fmt::format("Todo #{} not found", id), now, FlashLevel::warning);
    return true;
  }
  open_todo_viewer_on(state, id);
  clear_prompt(state);
  return true;
}

bool handle_jobs_slash_argument(SlashContext& c, std::string_view handle) {
  jobs_viewer::open_jobs_mk2_for_handle(c.state, std::string(handle), c.tasks);
  clear_prompt(c.state);
  return true;
}

}  // namespace ow::cli::tui::slash_commands
