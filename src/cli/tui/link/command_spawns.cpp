// The action tasks the slash commands start: one transport call (two for a context clear,
// three for a shell reset), one event, no retry.
#include "cli/tui/link/spawn_actions.hpp"

#ifndef OW_VERSION
#define OW_VERSION "0.0.0"
#endif

namespace ow::cli::tui {

namespace {

template <class T>
std::expected<T, std::string> as_text_result(std::expected<T, client::TuiTransportError> result) {
  if (result) return std::move(*result);
  return std::unexpected(result.error().display());
}

rt::Task<void> switch_task(client::ProductionDaemonTransport transport, TuiEventSender sender, SwitchTarget target,
                           std::string name, core::PermissionMonitorMode mode, std::uint64_t request_id) {
  std::expected<void, client::TuiTransportError> result;
  if (target == SwitchTarget::Model) {
    auto call = transport.model(std::move(name));
    result = co_await std::move(call);
  } else if (target == SwitchTarget::Facet) {
    auto call = transport.facet(std::move(name));
    result = co_await std::move(call);
  } else {
    auto call = transport.permission_monitor(mode);
    auto answer = co_await std::move(call);
    if (!answer) result = std::unexpected(std::move(answer.error()));
  }
  SwitchOutcome outcome = result ? SwitchOutcome{SwitchOutcome::Applied{}} : switch_outcome(result.error());
  TuiExternalEvent event(TuiExternalEvent::SwitchCompleted{std::move(outcome), request_id, target});
  co_await deliver(std::move(sender), std::move(event));
}

rt::Task<void> title_task(client::ProductionDaemonTransport transport, TuiEventSender sender, std::string title) {
  auto call = transport.set_title(title);
  auto result = co_await std::move(call);
  TuiExternalEvent event(TuiExternalEvent::TitleUpdated{std::move(title), as_text_result(std::move(result))});
  co_await deliver(std::move(sender), std::move(event));
}

rt::Task<void> compaction_task(client::ProductionDaemonTransport transport, TuiEventSender sender, std::string guidance,
                               std::string command_text) {
  std::optional<std::string> instructions;
  if (!guidance.empty()) instructions = std::move(guidance);
  auto call = transport.compact_with_guidance(std::move(instructions));
  auto result = co_await std::move(call);
  TuiExternalEvent event(
      TuiExternalEvent::CompactionStarted{std::move(command_text), as_text_result(std::move(result))});
  co_await deliver(std::move(sender), std::move(event));
}

rt::Task<void> compaction_cancel_task(client::ProductionDaemonTransport transport, TuiEventSender sender,
                                      core::CompactionId id) {
  auto call = transport.cancel_compact(id);
  auto result = co_await std::move(call);
  std::optional<std::string> error;
  if (!result) error = result.error().display();
  TuiExternalEvent event(TuiExternalEvent::CompactionCancelled{std::move(error), id});
  co_await deliver(std::move(sender), std::move(event));
}

rt::Task<void> lsp_status_task(client::ProductionDaemonTransport transport, TuiEventSender sender) {
  auto call = transport.get_lsp_status();
  auto result = co_await std::move(call);
  TuiExternalEvent event(TuiExternalEvent::LspStatusLoaded{as_text_result(std::move(result))});
  co_await deliver(std::move(sender), std::move(event));
}

rt::Task<void> model_option_task(client::ProductionDaemonTransport transport, TuiEventSender sender,
                                 core::ModelOptionMutation change, std::optional<std::string> previous) {
  auto call = transport.model_options(change);
  auto result = co_await std::move(call);
  std::optional<std::string> error;
  if (!result) error = result.error().display();
  TuiExternalEvent event(TuiExternalEvent::ModelOptionResult{std::move(previous), std::move(error), std::move(change)});
  co_await deliver(std::move(sender), std::move(event));
}

rt::Task<void> star_task(client::ProductionDaemonTransport transport, TuiEventSender sender) {
  auto call = transport.toggle_session_star();
  auto result = co_await std::move(call);
  std::expected<bool, std::string> starred = std::unexpected(std::string());
  if (result) {
    starred = result->starred;
  } else {
    starred = std::unexpected(result.error().display());
  }
  TuiExternalEvent event(TuiExternalEvent::SessionStarToggled{std::move(starred)});
  co_await deliver(std::move(sender), std::move(event));
}

rt::Task<void> handoff_task(client::ProductionDaemonTransport transport, TuiEventSender sender) {
  auto call = transport.adventurous_handoff_toggle();
  auto result = co_await std::move(call);
  std::expected<bool, std::string> enabled = std::unexpected(std::string());
  if (result) {
    enabled = result->enabled;
  } else {
    enabled = std::unexpected(result.error().display());
  }
  TuiExternalEvent event(TuiExternalEvent::AdventurousHandoffToggled{std::move(enabled)});
  co_await deliver(std::move(sender), std::move(event));
}

rt::Task<void> context_clear_task(client::ProductionDaemonTransport transport, TuiEventSender sender) {
  TuiExternalEvent::ContextCleared cleared{std::unexpected(std::string())};
  auto clear = transport.clear_context();
  auto done = co_await std::move(clear);
  if (!done) {
    cleared.result = std::unexpected(done.error().display());
  } else {
    auto history = transport.get_history(std::nullopt, std::nullopt);
    auto snapshot = co_await std::move(history);
    if (snapshot) {
      cleared.result = std::make_unique<core::SessionHistorySnapshot>(std::move(*snapshot));
    } else {
      cleared.result = std::unexpected(snapshot.error().display());
    }
  }
  TuiExternalEvent event(std::move(cleared));
  co_await deliver(std::move(sender), std::move(event));
}

rt::Task<void> rewind_task(client::ProductionDaemonTransport transport, TuiEventSender sender, RewindTarget target,
                           std::optional<std::string> label, std::optional<std::string> reask_question) {
  auto call = transport.rewind(build_rewind_request(target, std::move(reask_question)));
  auto result = co_await std::move(call);
  TuiExternalEvent event(TuiExternalEvent::RewindCompleted{std::move(label), target, as_text_result(std::move(result))});
  co_await deliver(std::move(sender), std::move(event));
}

rt::Task<void> shell_reset_task(client::ProductionDaemonTransport transport, TuiEventSender sender,
                                RefreshGuards guards) {
  TuiExternalEvent::StateRefreshed refreshed{std::unexpected(std::string()), guards, RefreshReason::shell_reset};
  auto reset = transport.reset_shell();
  auto done = co_await std::move(reset);
  if (!done) {
    refreshed.result = std::unexpected(done.error().display());
  } else {
    auto get = transport.get_state();
    auto state = co_await std::move(get);
    if (!state) {
      refreshed.result = std::unexpected(state.error().display());
    } else {
      auto list = transport.list_jobs_window(core::JobsWindowRequestV1{});
      auto jobs = co_await std::move(list);
      // A failed listing leaves the jobs slot empty; the state still goes out.
      std::optional<core::JobsWindowResponseV1> window;
      if (jobs) window = std::move(*jobs);
      refreshed.result = std::make_unique<RefreshedState>(RefreshedState{std::move(*state), std::move(window)});
    }
  }
  TuiExternalEvent event(std::move(refreshed));
  co_await deliver(std::move(sender), std::move(event));
}

rt::Task<void> version_task(client::ProductionDaemonTransport transport, TuiEventSender sender) {
  auto call = transport.get_version();
  auto result = co_await std::move(call);
  TuiExternalEvent::VersionLoaded loaded;
  if (result) {
    loaded.text = std::string("TUI: ") + OW_VERSION + "   Daemon: " + result->version;
  } else {
    loaded.is_error = true;
    loaded.text = result.error().display();
  }
  TuiExternalEvent event(std::move(loaded));
  co_await deliver(std::move(sender), std::move(event));
}

rt::Task<void> reload_task(client::ProductionDaemonTransport transport, TuiEventSender sender) {
  auto call = transport.reload();
  auto result = co_await std::move(call);
  if (result && result->queued) {
    TuiExternalEvent event(TuiExternalEvent::ReloadQueued{std::move(*result)});
    co_await deliver(std::move(sender), std::move(event));
    co_return;
  }
  TuiExternalEvent event(TuiExternalEvent::ReloadCompleted{as_text_result(std::move(result))});
  co_await deliver(std::move(sender), std::move(event));
}

rt::Task<void> plugins_task(client::ProductionDaemonTransport transport, TuiEventSender sender) {
  auto call = transport.get_plugins();
  auto result = co_await std::move(call);
  TuiExternalEvent event(TuiExternalEvent::PluginsLoaded{as_text_result(std::move(result))});
  co_await deliver(std::move(sender), std::move(event));
}

rt::Task<void> todo_delete_task(client::ProductionDaemonTransport transport, TuiEventSender sender, std::uint64_t id) {
  auto call = transport.delete_todo(id);
  auto result = co_await std::move(call);
  TuiExternalEvent::TodoDeleted deleted;
  deleted.id = id;
  if (!result) {
    deleted.error = result.error().display();
    if (const auto* http = std::get_if<client::TuiTransportError::Http>(&result.error().v)) {
      if (const auto* d = std::get_if<client::HttpError::TodoDeleteDependents>(&http->error.v)) {
        deleted.refused_for_dependents = true;
        for (const core::TodoDeleteDependent& dep : d->dependents) deleted.dependents.push_back(dep.id);
      }
    }
  }
  TuiExternalEvent event(std::move(deleted));
  co_await deliver(std::move(sender), std::move(event));
}

}  // namespace

SwitchOutcome switch_outcome(const client::TuiTransportError& error) {
  if (auto message = switch_error_message(classify_transport_error(error))) {
    return SwitchOutcome{SwitchOutcome::Failed{std::move(*message)}};
  }
  return SwitchOutcome{SwitchOutcome::NothingChanged{}};
}

void spawn_model_switch(TaskHandles tasks, std::string name, std::uint64_t request_id) {
  tasks.runtime.spawn(switch_task(tasks.transport, tasks.sender, SwitchTarget::Model, std::move(name), {}, request_id),
                      "tui-model-switch");
}

void spawn_facet_switch(TaskHandles tasks, std::string name, std::uint64_t request_id) {
  tasks.runtime.spawn(switch_task(tasks.transport, tasks.sender, SwitchTarget::Facet, std::move(name), {}, request_id),
                      "tui-facet-switch");
}

void spawn_permission_monitor_switch(TaskHandles tasks, core::PermissionMonitorMode mode, std::uint64_t request_id) {
  tasks.runtime.spawn(switch_task(tasks.transport, tasks.sender, SwitchTarget::Permission, {}, mode, request_id),
                      "tui-permission-switch");
}

void spawn_title_update(TaskHandles tasks, std::string title) {
  tasks.runtime.spawn(title_task(tasks.transport, tasks.sender, std::move(title)), "tui-title");
}

void spawn_compaction_start(TaskHandles tasks, std::string guidance, std::string command_text) {
  tasks.runtime.spawn(compaction_task(tasks.transport, tasks.sender, std::move(guidance), std::move(command_text)),
                      "tui-compaction-start");
}

void spawn_compaction_cancel(TaskHandles tasks, core::CompactionId id) {
  tasks.runtime.spawn(compaction_cancel_task(tasks.transport, tasks.sender, id), "tui-compaction-cancel");
}

void spawn_lsp_status(TaskHandles tasks) {
  tasks.runtime.spawn(lsp_status_task(tasks.transport, tasks.sender), "tui-lsp-status");
}

void spawn_model_option(TaskHandles tasks, core::ModelOptionMutation change, std::optional<std::string> previous) {
  tasks.runtime.spawn(model_option_task(tasks.transport, tasks.sender, std::move(change), std::move(previous)),
                      "tui-model-option");
}

void spawn_session_star_toggle(TaskHandles tasks) {
  tasks.runtime.spawn(star_task(tasks.transport, tasks.sender), "tui-session-star");
}

void spawn_adventurous_handoff_toggle(TaskHandles tasks) {
  tasks.runtime.spawn(handoff_task(tasks.transport, tasks.sender), "tui-adventurous-handoff");
}

void spawn_context_clear(TaskHandles tasks) {
  tasks.runtime.spawn(context_clear_task(tasks.transport, tasks.sender), "tui-context-clear");
}

core::RewindRequest build_rewind_request(const RewindTarget& target, std::optional<std::string> reask_question) {
  core::RewindRequest request;
  if (const auto* index = std::get_if<std::uint64_t>(&target)) {
    request.to_message_index = *index;
  } else {
    request.to_prompt_id = std::get<core::PromptId>(target);
  }
  if (reask_question) request.reask_question = core::RewindReAskQuestion{std::move(*reask_question)};
  request.domains = {"conversation", "todos", "flags", "notifications"};
  return request;
}

void spawn_rewind(TaskHandles tasks, RewindTarget target, std::optional<std::string> label,
                  std::optional<std::string> reask_question) {
  tasks.runtime.spawn(rewind_task(tasks.transport, tasks.sender, std::move(target), std::move(label), std::move(reask_question)),
                      "tui-rewind");
}

void spawn_shell_reset(TaskHandles tasks, RefreshGuards guards) {
  tasks.runtime.spawn(shell_reset_task(tasks.transport, tasks.sender, guards), "tui-shell-reset");
}

void spawn_version_query(TaskHandles tasks) {
  tasks.runtime.spawn(version_task(tasks.transport, tasks.sender), "tui-version");
}

void spawn_daemon_reload(TaskHandles tasks) {
  tasks.runtime.spawn(reload_task(tasks.transport, tasks.sender), "tui-daemon-reload");
}

void spawn_todo_delete(TaskHandles tasks, std::uint64_t id) {
  tasks.runtime.spawn(todo_delete_task(tasks.transport, tasks.sender, id), "tui-todo-delete");
}

rt::Task<void> facet_catalog_task(client::ProductionDaemonTransport transport, TuiEventSender sender, std::uint64_t fetch) {
  auto call = transport.get_daemon_state();
  auto result = co_await std::move(call);
  if (!result) co_return;  // the list the interface has stays
  TuiExternalEvent::FacetCatalogLoaded loaded;
  loaded.fetch = fetch;
  for (const core::DaemonCatalogFacetV1& facet : result->facets) loaded.facets.push_back(facet.name);
  TuiExternalEvent event(std::move(loaded));
  co_await deliver(std::move(sender), std::move(event));
}

void spawn_facet_catalog_fetch(TaskHandles tasks, std::uint64_t fetch) {
  tasks.runtime.spawn(facet_catalog_task(tasks.transport, tasks.sender, fetch), "tui-facet-catalog");
}

void spawn_plugins_fetch(TaskHandles tasks) {
  tasks.runtime.spawn(plugins_task(tasks.transport, tasks.sender), "tui-plugins");
}

}  // namespace ow::cli::tui
