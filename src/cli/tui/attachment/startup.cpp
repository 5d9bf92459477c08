#include "cli/tui/attachment/startup.hpp"

#include <iostream>

#include "base/log/log.hpp"
#include "cli/tui/attachment/crash_log.hpp"
#include "cli/tui/attachment/lease.hpp"
#include "cli/tui/attachment/startup_parts.hpp"
#include "cli/tui/link/state_refresh.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"

namespace ow::cli::tui {

// Declared extern in startup_parts.hpp.
template rt::JoinHandle<void> spawn_event_stream_forwarder<client::ProductionEventStream>(
    rt::Runtime& runtime, client::ProductionEventStream stream, TuiEventSender sender);
template rt::JoinHandle<void> spawn_tui_lease_heartbeat<client::ProductionDaemonTransport>(
    rt::Runtime& runtime, client::ProductionDaemonTransport transport, ClaimedTuiLease lease, TuiEventSender sender);

namespace {

using startup_parts::release_lease;
using startup_parts::run_inner;
using startup_parts::StartupCleanup;

}  // namespace

// The public functions come first: the file's static initializer takes the first one's name,
// and that is the name the executable's start-up order (cmake/ostrawind.order) lists.
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto skip_empty = [](const std::filesystem::path& p) {
    std::vector<std::string> parts;
    for (const auto& part : p) {
      if (!part.empty()) parts.push_back(part.string());
    }
    return parts;
  };
  return skip_empty(a) == skip_empty(b);
}

std::expected<void, std::string> check_health_reply(const core::HealthResponse& health, const core::SessionId& session_id,
                                                    const std::filesystem::path& project_directory) {
  if (health.session_id != session_id) {
    return std::unexpected("daemon health session mismatch: attachment expected " + session_id.as_str() +
                           ", daemon reported " + health.session_id.as_str());
  }
  if (!same_path_components(health.project_path, project_directory)) {
    return std::unexpected("daemon health project path mismatch: attachment expected " + project_directory.string() +
                           ", daemon reported " + health.project_path.string());
  }
  return {};
}

bool effective_confirm_quit(const config::TuiConfig& config, bool stored) { return config.confirm_quit.value_or(stored); }

rt::Task<StartupResult> run(rt::Runtime* runtime, std::optional<LiveSessionAttachment> attachment,
                            config::TuiConfig config) {
  auto [cleanup_tx, cleanup_rx] = rt::oneshot::channel<StartupCleanup>();
  auto [interrupt_tx, interrupt_rx] = rt::oneshot::channel<std::monostate>();
  auto inner = runtime->spawn(
      run_inner(runtime, std::move(attachment), std::move(config),
                std::make_shared<rt::oneshot::Sender<StartupCleanup>>(std::move(cleanup_tx)),
                std::make_shared<rt::oneshot::Sender<std::monostate>>(std::move(interrupt_tx)),
                std::make_shared<rt::oneshot::Receiver<std::monostate>>(std::move(interrupt_rx))),
      "tui-attach");
  auto woke = co_await rt::select_random(inner.on_join(), cleanup_rx.on_recv());
  if (woke.index() == 1 && std::get<1>(woke)) {
    StartupCleanup cleanup = std::move(*std::get<1>(woke));
    inner.abort();
    auto dropped = co_await inner.join();
    (void)dropped;
    OW_LOG_INFO(kLifecycleTarget, "TUI terminal restored after startup cancellation", {"record", "tui_terminal_restored"});
    co_await release_lease(cleanup.transport, cleanup.lease_id);
    if (cleanup.terminate) {
      auto terminated = co_await cleanup.transport.terminate();
      (void)terminated;
    }
    co_return StartupResult(std::unexpected(std::string(kStartupCancelledText)));
  }
  // No co_await inside a conditional expression: gcc 12 frees its temporaries too early.
  std::optional<rt::JoinResult<StartupResult>> joined;
  if (woke.index() == 0) {
    joined.emplace(std::move(std::get<0>(woke)));
  } else {
    joined.emplace(co_await inner.join());
  }
  StartupResult result = std::unexpected(std::string("terminal interface task failed"));
  if (*joined) result = std::move(**joined);
  co_return result;
}

namespace startup_parts {

namespace {

// Prints `text` on standard error unless the editor owns the terminal; false on a write error.
bool print_exit_text(std::string_view text) {
  std::cerr << text;
  std::cerr.flush();
  return static_cast<bool>(std::cerr);
}

}  // namespace

rt::Task<void> release_lease(client::ProductionDaemonTransport transport, core::TuiAttachmentLeaseId lease_id) {
  auto released = co_await transport.release_tui_attachment(lease_id);
  (void)released;
}

rt::Task<void> ctrl_c_guard(rt::watch::Receiver<std::uint64_t> listener,
                            std::shared_ptr<std::atomic<StartupClaimState>> claim,
                            std::shared_ptr<rt::oneshot::Sender<StartupCleanup>> cleanup_tx,
                            std::shared_ptr<rt::oneshot::Sender<std::monostate>> interrupt_tx, StartupCleanup cleanup) {
  auto changed = co_await listener.changed();
  if (!changed) co_return;
  StartupClaimState expected = StartupClaimState::Starting;
  if (claim->compare_exchange_strong(expected, StartupClaimState::Cancelled)) {
    auto sent = cleanup_tx->send(std::move(cleanup));
    (void)sent;
  } else if (expected == StartupClaimState::ClaimedByRenderLoop) {
    auto sent = interrupt_tx->send(std::monostate{});
    (void)sent;
  }
}

rt::Task<std::expected<RenderLoopExit, RenderLoopError>> drive_render_loop(RenderLoop<Guarded>* loop, AppState* state,
                                                                            RenderLoopRunContext context,
                                                                            ::ow::tui::TerminalEventSource* source,
                                                                            TuiEventReceiver* receiver,
                                                                            ProductionHandlers* handlers, rt::Clock* clock) {
  co_return co_await run_with_event_sources<Guarded, TuiExternalEvent>(*loop, *state, context, *source, *receiver,
                                                                      *handlers, *handlers, *clock);
}

rt::Task<std::size_t> wait_bounded(rt::Clock* clock, std::vector<rt::JoinHandle<void>>* handles, rt::Duration bound) {
  const rt::Instant deadline = clock->now() + bound;
  for (auto& handle : *handles) {
    if (handle.is_finished()) continue;
    auto outcome = co_await rt::select_biased(handle.on_join(), rt::on_deadline(*clock, deadline));
    if (outcome.index() == 1) break;
  }
  co_return prune_and_count_pending(*handles);
}

rt::Task<StartupResult> finish_render_loop_exit(client::ProductionDaemonTransport transport,
                                                core::TuiAttachmentLeaseId lease_id, core::SessionId session_id,
                                                TeardownInput input) {
  const std::string id = session_id.as_str();
  if (!input.outcome) {
    auto released = co_await transport.release_tui_attachment(lease_id);
    if (!released) {
      OW_LOG_WARN(kTeardownTarget, "failed to release TUI attachment lease after render-loop error",
                  {"release_error", released.error().display()});
    }
    if (input.crash_log) (void)print_exit_text("Crash log: " + input.crash_log->string() + "\n");
    co_return StartupResult(std::unexpected(input.outcome.error().message));
  }
  const RenderLoopExit exit = *input.outcome;
  bool written = true;
  switch (exit.kind) {
    case RenderLoopExit::Kind::Detach: {
      auto released = co_await transport.release_tui_attachment(lease_id);
      if (!released) {
        OW_LOG_WARN(kTeardownTarget, "failed to release TUI attachment lease", {"error", released.error().display()});
      }
      if (!input.editor_open) {
        written = print_exit_text(released ? reattach_text(id) : reattach_or_resume_text(id));
      } else {
        OW_LOG_INFO(kTeardownTarget,
                    "session detached while the external editor owned the terminal; reattach with ostrawind attach",
                    {"session_id", id});
      }
      break;
    }
    case RenderLoopExit::Kind::Involuntary: {
      auto released = co_await transport.release_tui_attachment(lease_id);
      if (!released) {
        OW_LOG_WARN(kTeardownTarget, "failed to release TUI attachment lease after involuntary exit",
                    {"error", released.error().display()});
      }
      const auto reason = static_cast<InvoluntaryDetachReason>(exit.payload);
      if (!input.editor_open) {
        written = print_exit_text(involuntary_detach_output(reason, id) + "\n");
      } else {
        OW_LOG_WARN(kTeardownTarget,
                    "TUI stopped involuntarily while the external editor owned the terminal; reattach with ostrawind attach",
                    {"session_id", id}, {"cause", static_cast<int>(exit.payload)});
      }
      break;
    }
    case RenderLoopExit::Kind::Terminate: {
      auto released = co_await transport.release_tui_attachment(lease_id);
      if (!released) {
        OW_LOG_WARN(kTeardownTarget, "failed to release TUI attachment lease before terminate",
                    {"error", released.error().display()});
      }
      auto terminated = co_await transport.terminate();
      if (!terminated) {
        co_return StartupResult(std::unexpected("failed to terminate daemon session: " + terminated.error().display()));
      }
      break;
    }
    case RenderLoopExit::Kind::LeaseLost: {
      // The lease is gone: nothing to release.
      const auto cause = static_cast<LeaseLostCause>(exit.payload);
      const std::optional<std::filesystem::path> crash_log = dispatch_lease_lost_crash_log(input.daemon, cause);
      if (!input.editor_open) {
        written = print_exit_text(lease_lost_exit_output(cause, id, crash_log) + "\n");
      } else if (crash_log) {
        OW_LOG_WARN(kTeardownTarget,
                    "TUI lease lost while the external editor owned the terminal; reattach with ostrawind attach",
                    {"session_id", id}, {"reason", static_cast<int>(exit.payload)}, {"crash_log", crash_log->string()});
      } else {
        OW_LOG_WARN(kTeardownTarget,
                    "TUI lease lost while the external editor owned the terminal; reattach with ostrawind attach",
                    {"session_id", id}, {"reason", static_cast<int>(exit.payload)});
      }
      break;
    }
  }
  if (!written) co_return StartupResult(std::unexpected(std::string("failed to write exit text to standard error")));
  if (input.interrupted) co_return StartupResult(std::unexpected(std::string(kStartupCancelledText)));
  co_return StartupResult();
}

}  // namespace startup_parts

}  // namespace ow::cli::tui
