#include "cli/tui/link/state_refresh.hpp"

#include <algorithm>

#include "cli/tui/link/spawn_actions.hpp"
#include "rt/blocking.hpp"

namespace ow::cli::tui {

namespace {

int strength(RefreshReason r) {
  switch (r) {
    case RefreshReason::shell_reset: return 3;
    case RefreshReason::user_request: return 2;
    case RefreshReason::background: return 1;
    case RefreshReason::busy_watchdog: return 0;
  }
  return 0;
}

rt::Task<void> relay_task(TuiEventSender sender, RelayedJob job) {
  auto handle = rt::spawn_blocking([job = std::move(job), sender]() mutable { return job(sender); }, "tui-blocking-job");
  auto joined = co_await handle.join();
  // A job that failed or was cancelled sends nothing, and is not logged.
  if (!joined || !*joined) co_return;
  TuiExternalEvent event = std::move(**joined);
  co_await deliver(std::move(sender), std::move(event));
}

}  // namespace

std::optional<rt::AbortHandle> ForwarderSlot::put(rt::AbortHandle handle) {
  const std::lock_guard guard(mutex_);
  return std::exchange(handle_, std::move(handle));
}

std::optional<rt::AbortHandle> ForwarderSlot::take() {
  const std::lock_guard guard(mutex_);
  return std::exchange(handle_, std::nullopt);
}

PromptHistoryWrite PromptHistoryWrite::of(PromptHistoryEntry entry) {
  return PromptHistoryWrite{entry.kind, std::move(entry.text), entry.seq, entry.command_shared};
}

PromptHistoryWriteRuntime::PromptHistoryWriteRuntime() : write_lock(std::make_shared<std::mutex>()) {}

RefreshReason merge_refresh_reasons(RefreshReason pending, RefreshReason requested) {
  return strength(requested) > strength(pending) ? requested : pending;
}

RefreshGuards refresh_guards(const AppState& state) {
  return RefreshGuards{state.goal_revision, state.window_title_generation, state.clear_generation,
                       state.conversation_updates_seen.generation};
}

void maybe_spawn_state_refresh(TaskHandles tasks, StateRefreshRuntime& runtime, StateRefreshTaskSlot& slot,
                               RefreshGuards guards, RefreshReason reason) {
  if (runtime.state_refresh_in_flight) {
    runtime.state_refresh_follow_up =
        runtime.state_refresh_follow_up ? merge_refresh_reasons(*runtime.state_refresh_follow_up, reason) : reason;
    return;
  }
  runtime.state_refresh_in_flight = true;
  slot = spawn_state_refresh_task(tasks, guards, reason);
}

void maybe_spawn_history_refresh(TaskHandles tasks, StateRefreshRuntime& runtime) {
  if (runtime.history_in_flight) {
    runtime.history_follow_up = true;
    return;
  }
  runtime.history_in_flight = true;
  ++runtime.history_generation;
  runtime.history_task = spawn_history_refresh_task(tasks, runtime.history_generation);
}

HistoryCompletion history_refresh_completed(StateRefreshRuntime& runtime, std::uint64_t generation) {
  if (generation < runtime.history_generation) return HistoryCompletion::stale;
  runtime.history_in_flight = false;
  runtime.history_task.reset();
  const bool follow_up = std::exchange(runtime.history_follow_up, false);
  return follow_up ? HistoryCompletion::current_with_follow_up : HistoryCompletion::current;
}

void invalidate_history_refresh(StateRefreshRuntime& runtime) {
  if (runtime.history_task) runtime.history_task->abort();
  runtime.history_task.reset();
  runtime.history_in_flight = false;
  runtime.history_follow_up = false;
  ++runtime.history_generation;
}

std::size_t prune_and_count_pending(std::vector<rt::JoinHandle<void>>& handles) {
  std::erase_if(handles, [](const rt::JoinHandle<void>& h) { return !h.valid() || h.is_finished(); });
  return handles.size();
}

std::optional<rt::JoinHandle<void>> run_blocking_job(rt::Runtime& runtime, StateRefreshRuntime& refresh,
                                                     const TuiEventSender& sender, RelayedJob job) {
  if (refresh.blocking_runner) {
    (*refresh.blocking_runner)([job = std::move(job), sender, rt = &runtime]() mutable {
      // No relay task here: an event the full channel refused goes out through a task of its own.
      if (auto back = job(sender)) rt->spawn(deliver(sender, std::move(*back)), "tui-deferred-delivery");
    });
    return std::nullopt;
  }
  return runtime.spawn(relay_task(sender, std::move(job)), "tui-blocking-relay");
}

void stage_prompt_history_write(rt::Runtime& runtime, PromptHistoryWrite write, StateRefreshRuntime& refresh,
                                const TuiEventSender& sender) {
  RelayedJob job = [write = std::move(write), lock = refresh.prompt_history.write_lock,
                    stores = refresh.prompt_history.stores](const TuiEventSender& tx) -> std::optional<TuiExternalEvent> {
    std::optional<std::string> error;
    {
      const std::lock_guard guard(*lock);
      if (stores) error = stores->append(write);
    }
    auto sent = tx.try_send(TuiExternalEvent(TuiExternalEvent::PromptHistoryWritten{std::move(error)}));
    if (!sent && sent.error().kind == rt::mpsc::TrySendError<TuiExternalEvent>::Kind::full) {
      return std::move(sent.error().value);
    }
    return std::nullopt;
  };
  if (!refresh.blocking_runner) prune_and_count_pending(refresh.prompt_history.writes);
  if (auto handle = run_blocking_job(runtime, refresh, sender, std::move(job))) {
    refresh.prompt_history.writes.push_back(std::move(*handle));
  }
}

}  // namespace ow::cli::tui
