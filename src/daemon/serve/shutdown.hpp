// Stopping the daemon: how a joined task ended, the diagnostic of a dispatch actor that will not
// stop, the graceful-shutdown future the HTTP server drains on, the clean-up of a start-up that
// failed after the history was opened, and the teardown after the server has drained.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/event/daemon_event.hpp"
#include "daemon/dispatch/dispatch_actor.hpp"
#include "daemon/session_resume/restore.hpp"
#include "daemon/startup/startup_error.hpp"
#include "rt/once_cell.hpp"
#include "rt/select.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
#include "rt/watch.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::serve {

struct StartupContext;

struct JoinOutcome {
  enum class Kind { completed, cancelled, panicked, timed_out };
  Kind kind = Kind::completed;
  std::string panic_message;   // panicked
  std::string_view text() const;
};

template <class T>
JoinOutcome classify_join_result(const rt::JoinResult<T>& result) {
  if (result) return {JoinOutcome::Kind::completed, {}};
  if (result.error().is_panic()) return {JoinOutcome::Kind::panicked, result.error().message};
  return {JoinOutcome::Kind::cancelled, {}};
}
// Nothing: the limit elapsed first.
template <class T>
JoinOutcome classify_timed_join_result(const std::optional<rt::JoinResult<T>>& result) {
  if (!result) return {JoinOutcome::Kind::timed_out, {}};
  return classify_join_result(*result);
}

// Waits for the task at most `limit`; nothing when the limit elapsed first (the task runs on).
template <class T>
rt::Task<std::optional<rt::JoinResult<T>>> join_within(rt::JoinHandle<T>* handle, rt::Duration limit) {
  auto joined = handle->on_join();
  auto late = rt::on_sleep(limit);
  auto won = co_await rt::select_biased(joined, late);
  if (won.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(won));
}

// Closes the plugin card admission, waits for the durable cards already admitted, then drains
// the pending daemon messages into the history; both waits share one bound (5 s at shutdown).
// A drain still running at the bound goes on detached.
rt::Task<void> settle_plugin_cards_for_shutdown(std::shared_ptr<state::AppState> app, rt::Duration bound);

// "dispatch actor did not exit before timeout; aborting" with the counts that tell why.
void log_dispatch_timeout_diagnostic(const core::SessionId& session_id, std::uint64_t timeout_ms,
                                     const rt::mpsc::WeakSender<core::DaemonEvent>& events,
                                     const rt::watch::Receiver<bool>& events_drained,
                                     const dispatch::EnvelopeSender& broadcast);

using DrainStarted = std::shared_ptr<rt::OnceCell<rt::Instant>>;

// Installs the SIGINT and SIGTERM listeners at once (not when the future first runs), so that a
// signal that comes after serving began is never the default action. The future completes once
// a trigger came (the shutdown watch changed or closed, SIGINT, SIGTERM), every task was told to
// stop and the event dispatch drained; it sets `drain_started` once.
rt::Task<void> graceful_shutdown_future(std::shared_ptr<state::AppState> state, DrainStarted drain_started);

// Step 1 to 4 of a failed start-up from the history load on; returns `error` unchanged.
rt::Task<DaemonStartupError> startup_failure_cleanup(DaemonStartupError error, std::filesystem::path sessions_dir,
                                                     core::SessionId session_id,
                                                     std::optional<session_resume::ResumeSeedHandle> seed);

// What the teardown joins, kept by the main routine since the background spawns.
struct ServeHandles {
  std::optional<rt::JoinHandle<void>> heartbeat;
  std::optional<rt::JoinHandle<void>> liveness_watchdog;
  std::optional<rt::JoinHandle<void>> dispatch_actor;
  std::optional<rt::JoinHandle<void>> warm_supervisor;
  std::optional<rt::watch::Receiver<bool>> events_drained;   // for the timeout diagnostic
};

// The post-serve teardown; the routine's result.
rt::Task<std::expected<void, DaemonStartupError>> post_serve_teardown(StartupContext* ctx, ServeHandles* handles,
                                                                      DrainStarted drain_started,
                                                                      std::expected<void, std::error_code> serve_result);

}  // namespace ow::daemon::serve
