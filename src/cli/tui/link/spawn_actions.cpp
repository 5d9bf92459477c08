#include "cli/tui/link/spawn_actions.hpp"

#include <algorithm>
#include <cctype>

#include "base/text_space.hpp"
#include "client/http_error.hpp"

namespace ow::cli::tui {

TuiTransportError classify_transport_error(const client::TuiTransportError& error) {
  TuiTransportError out;
  out.display = error.display();
  if (const auto* http = std::get_if<client::TuiTransportError::Http>(&error.v)) {
    const auto& v = http->error.v;
    if (std::holds_alternative<client::HttpError::Transport>(v)) {
      out.kind = TuiTransportError::Kind::transport;
    } else if (std::holds_alternative<client::HttpError::NoChange>(v)) {
      out.kind = TuiTransportError::Kind::unchanged;
    } else if (const auto* deps = std::get_if<client::HttpError::TodoDeleteDependents>(&v)) {
      out.kind = TuiTransportError::Kind::todo_has_dependents;
      for (const auto& d : deps->dependents) out.dependents.push_back(std::to_string(d.id));
    }
  } else if (const auto* client_error = std::get_if<client::TuiTransportError::Client>(&error.v)) {
    if (std::holds_alternative<client::ClientError::Request>(client_error->error.v)) {
      out.kind = TuiTransportError::Kind::transport;
    }
  }
  return out;
}

rt::Task<void> deliver(TuiEventSender sender, TuiExternalEvent event) {
  auto send = sender.send(std::move(event));
  // A closed channel: the interface is going away and nobody will read the event.
  (void)co_await std::move(send);
}

namespace {

rt::Task<void> prompt_submission_task(client::ProductionDaemonTransport transport, TuiEventSender sender,
                                      std::string prompt_text, std::vector<core::PromptImagePart> images) {
  auto call = transport.prompt(prompt_text, std::move(images));
  auto result = co_await std::move(call);
  TuiExternalEvent event = prompt_answer_event(std::move(result), [&](core::PromptAccepted accepted) {
    return TuiExternalEvent(TuiExternalEvent::PromptAccepted{std::move(prompt_text), std::move(accepted)});
  });
  co_await deliver(std::move(sender), std::move(event));
}

rt::Task<void> state_refresh_task(client::ProductionDaemonTransport transport, TuiEventSender sender,
                                  RefreshGuards guards, RefreshReason reason) {
  auto call = transport.get_state();
  auto result = co_await std::move(call);
  TuiExternalEvent::StateRefreshed refreshed{std::unexpected(std::string()), guards, reason};
  if (result) {
    refreshed.result = std::make_unique<RefreshedState>(RefreshedState{std::move(*result), std::nullopt});
  } else {
    refreshed.result = std::unexpected(result.error().display());
  }
  TuiExternalEvent event(std::move(refreshed));
  co_await deliver(std::move(sender), std::move(event));
}

rt::Task<void> history_refresh_task(client::ProductionDaemonTransport transport, TuiEventSender sender,
                                    std::uint64_t generation) {
  auto call = transport.get_history(std::nullopt, std::nullopt);
  auto result = co_await std::move(call);
  TuiExternalEvent::HistoryRefreshed refreshed{generation, std::unexpected(std::string())};
  if (result) {
    refreshed.result = std::make_unique<core::SessionHistorySnapshot>(std::move(*result));
  } else {
    refreshed.result = std::unexpected(result.error().display());
  }
  TuiExternalEvent event(std::move(refreshed));
  co_await deliver(std::move(sender), std::move(event));
}

rt::Task<void> active_jobs_summary_task(client::ProductionDaemonTransport transport, TuiEventSender sender,
                                        std::uint64_t generation) {
  auto call = transport.list_jobs_window(active_jobs_summary_request());
  auto result = co_await std::move(call);
  TuiExternalEvent::ActiveJobsSummaryLoaded loaded{std::unexpected(std::string()), generation};
  if (result) {
    loaded.result = std::move(*result);
  } else {
    loaded.result = std::unexpected(result.error().display());
  }
  TuiExternalEvent event(std::move(loaded));
  co_await deliver(std::move(sender), std::move(event));
}

}  // namespace

core::JobsWindowRequestV1 active_jobs_summary_request() {
  core::JobsWindowRequestV1 request;
  request.filter = core::JobsWindowFilter::Active;
  request.include_snapshots = false;
  request.limit = 1000;
  return request;
}

void spawn_prompt_submission(TaskHandles tasks, std::string prompt_text, std::vector<core::PromptImagePart> images) {
  tasks.runtime.spawn(prompt_submission_task(tasks.transport, tasks.sender, std::move(prompt_text), std::move(images)),
                      "tui-prompt");
}

void maybe_submit_initial_prompt(const std::optional<std::string>& initial_prompt, AppState& state, TaskHandles tasks) {
  if (!initial_prompt || base::is_ascii_blank(*initial_prompt)) return;
  state.prompt_busy = true;
  spawn_prompt_submission(tasks, *initial_prompt, {});
}

rt::JoinHandle<void> spawn_state_refresh_task(TaskHandles tasks, RefreshGuards guards, RefreshReason reason) {
  return tasks.runtime.spawn(state_refresh_task(tasks.transport, tasks.sender, guards, reason), "tui-state-refresh");
}

rt::JoinHandle<void> spawn_history_refresh_task(TaskHandles tasks, std::uint64_t generation) {
  return tasks.runtime.spawn(history_refresh_task(tasks.transport, tasks.sender, generation), "tui-history-refresh");
}

void spawn_active_jobs_summary(TaskHandles tasks, std::uint64_t generation) {
  tasks.runtime.spawn(active_jobs_summary_task(tasks.transport, tasks.sender, generation), "tui-jobs-summary");
}

}  // namespace ow::cli::tui
