#include "cli/tui/editor_shellout_handler/editor_shellout_handler.hpp"

#include <exception>
#include <utility>

#include "base/log/log.hpp"
#include "cli/tui/event_stream/event_stream.hpp"
#include "cli/tui/link/external_event_handler.hpp"
#include "core/event/daemon_event.hpp"
#include "rt/blocking.hpp"
#include "rt/timeout.hpp"

namespace ow::cli::tui {

namespace {

using editor_shellout::EditorRoundTrip;
using editor_shellout::EditorShelloutError;
using EditorResult = std::expected<EditorRoundTrip, EditorShelloutError>;

constexpr std::string_view kUndelivered =
    "editor shellout completion event could not be delivered \xE2\x80\x94 the TUI event receiver was dropped "
    "(shutdown in progress)";

void flash_info(AppState& state, std::string text, rt::Instant now) {
  state.status_flash = Flash::lasting(std::move(text), FlashLevel::info, now);
}

void abort_slot_forwarder(StateRefreshRuntime& refresh) {
  if (!refresh.event_stream_forwarder) return;
  if (std::optional<rt::AbortHandle> forwarder = refresh.event_stream_forwarder->take()) forwarder->abort();
}

// The editor round trip; whatever escapes it is still a completion, so the interface never
// stays waiting for an editor that is gone.
struct EditorJob {
  std::string text;
  EditorShelloutTarget target;
  std::optional<std::string> command;
  std::uint64_t generation = 0;

  TuiExternalEvent operator()() {
    EditorResult result = std::unexpected(EditorShelloutError::invalid_command("editor did not run"));
    try {
      auto launch = editor_shellout::prepare_editor_launch(text, command);
      if (!launch) {
        result = std::unexpected(std::move(launch.error()));
      } else {
        result = editor_shellout::run_editor_and_read_back(*launch);
      }
    } catch (const std::exception& e) {
      result = std::unexpected(EditorShelloutError::invalid_command(e.what()));
    }
    return TuiExternalEvent(
        TuiExternalEvent::EditorShelloutCompleted{std::move(target), std::move(text), std::move(result), generation});
  }
};

rt::Task<void> send_completion(TuiEventSender sender, TuiExternalEvent event) {
  auto send = sender.send(std::move(event));
  auto sent = co_await std::move(send);
  if (!sent) OW_LOG_WARN(kEditorShelloutTarget, std::string(kUndelivered));
}

rt::Task<void> editor_relay(TuiEventSender sender, EditorJob job) {
  auto handle = rt::spawn_blocking(std::move(job), "tui-editor-shellout");
  auto joined = co_await handle.join();
  if (!joined) co_return;
  co_await send_completion(std::move(sender), std::move(*joined));
}

struct RefreshMarkers {
  std::uint64_t refresh_id = 0, events_seen = 0, goal_generation = 0;
  std::uint32_t context_generation = 0, conversation_updates_generation = 0;
};

rt::Task<void> editor_refresh_task(client::ProductionDaemonTransport transport, TuiEventSender sender,
                                   std::shared_ptr<ForwarderSlot> slot, rt::Runtime* runtime, RefreshMarkers markers) {
  TuiExternalEvent::EditorRefresh out{std::unexpected(std::string()), std::unexpected(std::string()),
                                      markers.refresh_id,         markers.events_seen,
                                      markers.goal_generation,    markers.context_generation,
                                      markers.conversation_updates_generation};
  auto open = transport.open_event_stream_ready();
  auto opened = co_await rt::timeout_joined(kEditorReconnectBound, std::move(open));
  std::optional<std::string> reconnect_error;
  if (!opened) {
    const client::TuiTransportError timed_out{client::TuiTransportError::Timeout{
        "SSE reconnect", std::chrono::duration_cast<std::chrono::milliseconds>(kEditorReconnectBound)}};
    reconnect_error = timed_out.display();
  } else if (!*opened) {
    reconnect_error = opened->error().display();
  }
  if (reconnect_error) {
    out.stream = std::unexpected(std::move(*reconnect_error));
    out.state = std::unexpected(std::string("state refresh skipped because SSE reconnect failed"));
  } else {
    rt::JoinHandle<void> forwarder = spawn_event_stream_forwarder(*runtime, std::move(**opened), sender);
    (void)slot->put(forwarder.abort_handle());
    out.stream = std::move(forwarder);
    auto fetch = transport.get_state();
    auto fetched = co_await rt::timeout_joined(kEditorStateRefreshBound, std::move(fetch));
    if (!fetched) {
      out.state = std::unexpected(
          "state refresh timed out after " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kEditorStateRefreshBound).count()) +
          " seconds");
    } else if (!*fetched) {
      out.state = std::unexpected(fetched->error().display());
    } else {
      out.state = std::make_unique<core::SessionStateSnapshot>(std::move(**fetched));
    }
  }
  auto send = sender.send(TuiExternalEvent(std::move(out)));
  (void)co_await std::move(send);  // the interface is going away: nobody reads it
}

}  // namespace

std::optional<std::string> configured_editor_command(const config::TuiEditorConfig& editor) {
  if (!editor.command || !editor.project_defined) return editor.command;
  OW_LOG_WARN(kEditorShelloutTarget,
              "tui.editor.command from the project configuration is not run; set it in the user configuration",
              {"command", *editor.command});
  return std::nullopt;
}

std::optional<EditorShelloutTarget> editor_shellout_target(const AppState& state) {
  if (!state.pending_interrogative) return EditorShelloutTarget{};
  const PendingInterrogative& pending = *state.pending_interrogative;
  if (pending.type != core::InterrogativeType::clarification || !pending.event) return std::nullopt;
  // A question form (ask_user_question) has answers of its own; only a plain clarification
  // takes free text.
  const auto* question = pending.event->get_if<core::DaemonEvent::Interrogative>();
  if (!question) return std::nullopt;
  if (question->clarification_options && !question->clarification_options->empty()) return std::nullopt;
  return EditorShelloutTarget{pending.id};
}

std::string read_editor_target_text(const AppState& state, const EditorShelloutTarget& target) {
  if (!target.interrogative) return state.prompt_input.expanded_text();
  if (state.interrogative_takeover && state.interrogative_takeover->interrogative_id() == *target.interrogative) {
    return state.interrogative_takeover->answer().expanded_text();
  }
  return {};
}

ExternalEventOutcome start_editor_shellout(EditorShelloutContext& c) {
  AppState& s = c.state;
  if (s.editor_open) {
    flash_info(s, "Editor is already open", c.now);
    return ExternalEventOutcome::redraw_if(true);
  }
  const std::optional<EditorShelloutTarget> target = editor_shellout_target(s);
  if (!target) {
    flash_info(s, "Editor is unavailable for this interrogative", c.now);
    return ExternalEventOutcome::redraw_if(true);
  }
  (void)s.dismiss_prompt_typeahead();
  s.editor_open = true;
  std::string text = read_editor_target_text(s, *target);
  // The render loop holds its input quarantine for the editor from the key on; the stream
  // stops so that nothing is applied that the refresh afterwards would not see.
  abort_slot_forwarder(c.refresh);
  c.terminal.pause();
  spawn_editor_shellout_task(std::move(text), *target, c.editor_command, c.tasks, c.refresh);
  return ExternalEventOutcome{true, false, true};
}

void spawn_editor_shellout_task(std::string text, EditorShelloutTarget target, std::optional<std::string> command,
                                TaskHandles tasks, StateRefreshRuntime& refresh) {
  if (refresh.editor_task) refresh.editor_task->abort();
  refresh.editor_task.reset();
  ++refresh.editor_generation;
  EditorJob job{std::move(text), std::move(target), std::move(command), refresh.editor_generation};
  if (refresh.blocking_runner) {
    (*refresh.blocking_runner)([job = std::move(job), sender = tasks.sender, runtime = &tasks.runtime]() mutable {
      runtime->spawn(send_completion(sender, job()), "tui-editor-completion");
    });
    return;
  }
  refresh.editor_task = tasks.runtime.spawn(editor_relay(tasks.sender, std::move(job)), "tui-editor-relay");
}

ExternalEventOutcome complete_editor_shellout(EditorShelloutContext& c, const EditorShelloutTarget& target,
                                              std::string original_text, EditorResult result) {
  AppState& s = c.state;
  c.terminal.resume();
  if (c.refresh.editor_task && !c.refresh.editor_task->is_finished()) c.refresh.editor_task->abort();
  c.refresh.editor_task.reset();
  s.editor_open = false;
  if (!result) {
    apply_edited_text(s, target, std::move(original_text));
    flash_info(s, "Editor failed: " + result.error().display(), c.now);
  } else if (!result->edited) {
    flash_info(s, "Editor closed without changes", c.now);
  } else {
    apply_edited_text(s, target, std::move(*result->edited));
    flash_info(s, "Editor changes loaded", c.now);
  }
  (void)s.settle_parked_prompt_draft();
  if (c.title) (void)c.title->emit_escape(s.session_title.text(c.terminal_titles && s.terminal_titles_enabled));
  return ExternalEventOutcome{true, true, true};
}

void spawn_editor_shellout_refresh_with_goal_markers(std::uint64_t refresh_id, std::uint64_t goal_generation,
                                                     std::uint32_t context_generation,
                                                     std::uint32_t conversation_updates_generation, TaskHandles tasks,
                                                     StateRefreshRuntime& refresh) {
  if (refresh.editor_refresh_task) refresh.editor_refresh_task->abort();
  refresh.editor_refresh_task.reset();
  abort_slot_forwarder(refresh);
  // A fresh slot: a late task of an earlier refresh cannot install its forwarder into this one.
  auto slot = std::make_shared<ForwarderSlot>();
  refresh.event_stream_forwarder = slot;
  refresh.editor_refresh_id = refresh_id;
  const RefreshMarkers markers{refresh_id, refresh.events_seen, goal_generation, context_generation,
                               conversation_updates_generation};
  refresh.editor_refresh_task =
      tasks.runtime.spawn(editor_refresh_task(tasks.transport, tasks.sender, std::move(slot), &tasks.runtime, markers),
                          "tui-editor-refresh");
}

ExternalEventOutcome handle_editor_shellout_completed(EditorShelloutContext& c,
                                                      TuiExternalEvent::EditorShelloutCompleted completed) {
  ++c.refresh.events_seen;
  const ExternalEventOutcome outcome =
      complete_editor_shellout(c, completed.target, std::move(completed.original_text), std::move(completed.result));
  spawn_editor_shellout_refresh_with_goal_markers(completed.generation, c.state.goal_revision, c.state.clear_generation,
                                                  c.state.conversation_updates_seen.generation, c.tasks, c.refresh);
  return outcome;
}

void abort_editor_shellout_tasks(StateRefreshRuntime& refresh) {
  if (refresh.editor_task) refresh.editor_task->abort();
  if (refresh.editor_refresh_task) refresh.editor_refresh_task->abort();
  abort_slot_forwarder(refresh);
}

}  // namespace ow::cli::tui
