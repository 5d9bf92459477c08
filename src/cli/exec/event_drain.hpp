// The reader of the daemon event channel of an exec run: it records how each main-session
// turn ended for the run to wait on, writes progress lines (and, on request, every event as a
// JSON line) to standard error, and is shut down at the end under one deadline. A failure of
// the drain never hides the run's own failure while standard error still works.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cli/exec/prompt_output.hpp"
#include "cli/exec/types.hpp"
#include "core/event/daemon_event.hpp"
#include "rt/mpsc.hpp"
#include "rt/notify.hpp"
#include "rt/oneshot.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"

namespace ow::cli::exec {

// Standard error shared by the run and the drain: every write takes the one mutex.
class SharedWriter {
 public:
  explicit SharedWriter(WriteFn sink) : sink_(std::move(sink)) {}
  bool write(std::string_view text) {
    std::lock_guard lock(mutex_);
    return sink_(text);
  }
  // For a holder of mutex() writing several lines as one.
  bool write_held(std::string_view text) { return sink_(text); }
  std::mutex& mutex() { return mutex_; }

 private:
  std::mutex mutex_;
  WriteFn sink_;
};

struct TerminalRecord {
  std::optional<std::string> message;
  bool failed = false;
  friend bool operator==(const TerminalRecord&, const TerminalRecord&) = default;
};

class ExecTerminalEvents {
 public:
  explicit ExecTerminalEvents(rt::watch::Receiver<std::uint64_t> consumer_stopped)
      : consumer_stopped_(std::move(consumer_stopped)) {}

  // Records the end of a main-session turn; true when the event was one.
  bool observe(const core::DaemonEvent& event);
  // The first error wins.
  void record_drain_error(ExecError error);
  std::optional<ExecError> take_drain_error();
  // The prompt's record, removed; a failed record without text once the drain has stopped.
  static rt::Task<TerminalRecord> wait_for(std::shared_ptr<ExecTerminalEvents> tracker, core::PromptId prompt);

 private:
  rt::watch::Receiver<std::uint64_t> consumer_stopped_;
  std::mutex error_mutex_;
  std::optional<ExecError> drain_error_;
  std::mutex outcomes_mutex_;
  std::map<core::PromptId, TerminalRecord> outcomes_;
  rt::Notify notifier_;
};

struct DrainBarrier {
  rt::oneshot::Sender<std::monostate> reply;
};

// Called for every main-session interrogative the drain sees (the run answers it).
using InterrogativeHandler = std::function<void(const core::DaemonEvent::Interrogative&)>;

struct ExecEventDrain {
  std::shared_ptr<ExecTerminalEvents> tracker;
  std::optional<rt::mpsc::UnboundedSender<DrainBarrier>> control;
  rt::JoinHandle<std::expected<void, ExecError>> task;
};

// `plugin_notices`, when given, adds the plugin warning lines (PluginNoticeLines).
std::expected<void, ExecError> process_exec_event(const core::DaemonEvent& event, SharedWriter& err,
                                                  bool print_session_logs, ExecTerminalEvents& tracker,
                                                  PluginNoticeLines* plugin_notices = nullptr);

ExecEventDrain spawn_exec_event_drain(rt::mpsc::Receiver<core::DaemonEvent> events, std::shared_ptr<SharedWriter> err,
                                      bool print_session_logs, InterrogativeHandler on_interrogative = {});

// Barrier, shutdown signal, join, each until one deadline 2 s away; `fire_shutdown` tells the
// state's background tasks to stop.
class ExecDrainWaits;
rt::Task<std::expected<void, ExecError>> shutdown_exec_event_drain(ExecEventDrain drain, std::function<void()> fire_shutdown,
                                                                   std::shared_ptr<const ExecDrainWaits> waits = nullptr);

// Writes "exec: event drain failed: ..." only when the mutex is free at once.
bool write_drain_failure_diagnostic(SharedWriter& err, const ExecError& error);
ExecError return_exec_drain_failure(const ExecError& drain_error, const std::optional<ExecError>& run_error,
                                    SharedWriter& err);

}  // namespace ow::cli::exec
