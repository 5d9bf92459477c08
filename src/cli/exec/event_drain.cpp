#include "cli/exec/event_drain.hpp"

#include <chrono>

#include "base/log/log.hpp"
#include "base/try.hpp"
#include "cli/exec/extensions.hpp"
#include "core/error/exec_error_detail.hpp"
#include "rt/rt.hpp"

namespace ow::cli::exec {

namespace {

using namespace std::chrono_literals;
constexpr std::string_view kTarget = "ostrawind_cli::exec::event_drain";
using DrainResult = std::expected<void, ExecError>;

bool main_session(const core::DaemonEvent::SubagentHandle& handle) { return !handle.has_value(); }

ExecError drain_error(std::string text) { return ExecError(ExecError::Kind::EventDrain, std::move(text)); }

}  // namespace

bool ExecTerminalEvents::observe(const core::DaemonEvent& event) {
  std::optional<std::pair<core::PromptId, TerminalRecord>> recorded;
  if (const auto* done = event.get_if<core::DaemonEvent::MessageComplete>()) {
    if (main_session(done->subagent_handle)) recorded.emplace(done->prompt_id, TerminalRecord{});
  } else if (const auto* cancelled = event.get_if<core::DaemonEvent::TurnCancelled>()) {
    if (main_session(cancelled->subagent_handle)) recorded.emplace(cancelled->prompt_id, TerminalRecord{});
  } else if (const auto* failed = event.get_if<core::DaemonEvent::ModelError>()) {
    if (main_session(failed->subagent_handle)) {
      std::string text = failed->error.display();
      if (auto detail = core::exec_user_facing_detail(failed->error)) text += "\n" + *detail;
      recorded.emplace(failed->prompt_id, TerminalRecord{std::move(text), true});
    }
  } else if (const auto* harness = event.get_if<core::DaemonEvent::HarnessError>()) {
    // A harness error ends the main session's turn as well; without a record the run would
    // wait for the drain to stop.
    if (main_session(harness->subagent_handle))
      recorded.emplace(harness->prompt_id, TerminalRecord{harness->reason, true});
  }
  if (!recorded) return false;
  {
    std::lock_guard lock(outcomes_mutex_);
    outcomes_.insert_or_assign(recorded->first, std::move(recorded->second));
  }
  notifier_.notify_waiters();
  return true;
}

void ExecTerminalEvents::record_drain_error(ExecError error) {
  std::lock_guard lock(error_mutex_);
  if (!drain_error_) drain_error_ = std::move(error);
}

std::optional<ExecError> ExecTerminalEvents::take_drain_error() {
  std::lock_guard lock(error_mutex_);
  return std::exchange(drain_error_, std::nullopt);
}

rt::Task<TerminalRecord> ExecTerminalEvents::wait_for(std::shared_ptr<ExecTerminalEvents> tracker,
                                                      core::PromptId prompt) {
  rt::watch::Receiver<std::uint64_t> stopped = tracker->consumer_stopped_;
  for (;;) {
    // Registered before looking, so a record made in between still wakes us.
    rt::Notify::Notified woken = tracker->notifier_.notified();
    {
      std::lock_guard lock(tracker->outcomes_mutex_);
      auto it = tracker->outcomes_.find(prompt);
      if (it != tracker->outcomes_.end()) {
        TerminalRecord record = std::move(it->second);
        tracker->outcomes_.erase(it);
        co_return record;
      }
    }
    if (stopped.borrow() != 0 || stopped.is_closed()) co_return TerminalRecord{std::nullopt, true};
    auto stop_branch = stopped.on_changed();
    co_await rt::select_biased(woken, stop_branch);
  }
}

DrainResult process_exec_event(const core::DaemonEvent& event, SharedWriter& err, bool print_session_logs,
                               ExecTerminalEvents& tracker, PluginNoticeLines* plugin_notices) {
  (void)tracker.observe(event);
  std::optional<std::string> progress = format_progress_line(event);
  if (!progress && plugin_notices) progress = plugin_notices->line_for(event);
  std::optional<std::string> json;
  if (print_session_logs) {
    auto line = OW_TRY(serialize_event_jsonl(event));
    json = std::move(line);
  }
  if (!progress && !json) return {};
  std::lock_guard lock(err.mutex());
  if (progress && !err.write_held(*progress)) return std::unexpected(ExecError(ExecError::Kind::Io, "failed to write stderr"));
  if (json && !err.write_held(*json)) return std::unexpected(ExecError(ExecError::Kind::Io, "failed to write stderr"));
  return {};
}

namespace {

struct DrainInputs {
  rt::mpsc::Receiver<core::DaemonEvent> events;
  rt::mpsc::Receiver<DrainBarrier> control;
  std::shared_ptr<SharedWriter> err;
  bool print_session_logs = false;
  std::shared_ptr<ExecTerminalEvents> tracker;
  InterrogativeHandler on_interrogative;
  PluginNoticeLines plugin_notices;
};

DrainResult handle_event(DrainInputs& in, const core::DaemonEvent& event) {
  auto processed = process_exec_event(event, *in.err, in.print_session_logs, *in.tracker, &in.plugin_notices);
  if (processed && in.on_interrogative) {
    if (const auto* question = event.get_if<core::DaemonEvent::Interrogative>()) {
      if (main_session(question->subagent_handle)) in.on_interrogative(*question);
    }
  }
  return processed;
}

// After a failure: up to 100 ms more of terminal outcomes, written nowhere.
rt::Task<void> settle_terminal_events(DrainInputs* in) {
  const rt::Instant until = rt::current_clock().now() + 100ms;
  for (;;) {
    auto event_branch = in->events.on_recv();
    auto deadline_branch = rt::on_deadline(until);
    auto next = co_await rt::select_biased(event_branch, deadline_branch);
    if (next.index() == 1) co_return;
    auto& event = std::get<0>(next);
    if (!event) co_return;
    if (in->tracker->observe(*event)) co_return;
  }
}

rt::Task<DrainResult> run_exec_event_drain(DrainInputs* in) {
  bool control_open = true;
  for (;;) {
    std::optional<core::DaemonEvent> event;
    if (control_open) {
      auto event_branch = in->events.on_recv();
      auto control_branch = in->control.on_recv();
      auto next = co_await rt::select_biased(event_branch, control_branch);
      if (next.index() == 0) {
        auto& got = std::get<0>(next);
        if (!got) co_return DrainResult{};
        event = std::move(*got);
      } else {
        auto& barrier = std::get<1>(next);
        if (!barrier) {
          control_open = false;
          continue;
        }
        // Everything already queued goes out before the answer.
        for (;;) {
          auto queued = in->events.try_recv();
          if (!queued) break;
          if (auto done = handle_event(*in, *queued); !done) {
            in->tracker->record_drain_error(done.error());
            co_await settle_terminal_events(in);
            co_return std::unexpected(std::move(done.error()));
          }
        }
        (void)barrier->reply.send(std::monostate{});
        co_return DrainResult{};
      }
    } else {
      auto got = co_await in->events.recv();
      if (!got) co_return DrainResult{};
      event = std::move(*got);
    }
    if (auto done = handle_event(*in, *event); !done) {
      in->tracker->record_drain_error(done.error());
      co_await settle_terminal_events(in);
      co_return std::unexpected(std::move(done.error()));
    }
  }
}

rt::Task<DrainResult> drain_task(std::shared_ptr<DrainInputs> in, std::shared_ptr<rt::watch::Sender<std::uint64_t>> stopped) {
  struct Stop {
    std::shared_ptr<rt::watch::Sender<std::uint64_t>> sender;
    ~Stop() { sender->send_replace(1); }
  } stop{stopped};
  bool panicked = false;
  DrainResult result;
  try {
    result = co_await run_exec_event_drain(in.get());
  } catch (const std::exception& e) {
    OW_LOG_ERROR(kTarget, "exec event drain task panicked", {"error", e.what()});
    panicked = true;
  }
  if (panicked) {
    in->tracker->record_drain_error(drain_error("event drain task panicked"));
    result = std::unexpected(drain_error("event drain task panicked"));
  }
  co_return result;
}

}  // namespace

ExecEventDrain spawn_exec_event_drain(rt::mpsc::Receiver<core::DaemonEvent> events, std::shared_ptr<SharedWriter> err,
                                      bool print_session_logs, InterrogativeHandler on_interrogative) {
  auto [stopped_tx, stopped_rx] = rt::watch::channel<std::uint64_t>(0);
  auto [control_tx, control_rx] = rt::mpsc::unbounded_channel<DrainBarrier>();
  auto tracker = std::make_shared<ExecTerminalEvents>(std::move(stopped_rx));
  auto inputs = std::make_shared<DrainInputs>(DrainInputs{std::move(events), std::move(control_rx), std::move(err),
                                                          print_session_logs, tracker, std::move(on_interrogative), {}});
  auto stopped = std::make_shared<rt::watch::Sender<std::uint64_t>>(std::move(stopped_tx));
  ExecEventDrain drain;
  drain.tracker = tracker;
  drain.control.emplace(std::move(control_tx));
  drain.task = rt::spawn(drain_task(std::move(inputs), std::move(stopped)), "exec-event-drain");
  return drain;
}

namespace {

rt::Task<std::optional<ExecError>> request_drain_barrier(ExecEventDrain* drain, rt::Instant deadline) {
  auto [reply_tx, reply_rx] = rt::oneshot::channel<std::monostate>();
  if (!drain->control) co_return drain_error("exec event consumer stopped before drain barrier");
  if (auto sent = drain->control->send(DrainBarrier{std::move(reply_tx)}); !sent)
    co_return drain_error("exec event consumer stopped before drain barrier");
  const rt::Instant now = rt::current_clock().now();
  const rt::Duration left = deadline > now ? deadline - now : rt::Duration::zero();
  rt::Task<std::expected<std::monostate, rt::Closed>> reply = reply_rx.recv();
  auto answer = co_await rt::timeout_joined(left, std::move(reply));
  if (!answer)
    co_return drain_error("timed out waiting for exec event drain acknowledgement; accepted events may not have been consumed");
  if (!*answer) co_return drain_error("exec event consumer stopped before drain acknowledgement");
  co_return std::nullopt;
}

}  // namespace

rt::Task<std::expected<void, ExecError>> shutdown_exec_event_drain(ExecEventDrain drain, std::function<void()> fire_shutdown,
                                                                   std::shared_ptr<const ExecDrainWaits> waits) {
  const rt::Instant deadline = rt::current_clock().now() + 2s;
  std::vector<std::string> failures;
  // Plugin invocations, sub-agent finalization and surface admission.
  if (waits) {
    std::vector<std::string> pending = co_await waits->settle(deadline);
    for (std::string& failure : pending) failures.push_back(drain_error(std::move(failure)).display());
  }
  if (auto barrier = co_await request_drain_barrier(&drain, deadline)) failures.push_back(barrier->display());
  if (fire_shutdown) fire_shutdown();
  std::optional<ExecError> join_failure;
  auto join_branch = drain.task.on_join();
  auto deadline_branch = rt::on_deadline(deadline);
  auto joined = co_await rt::select_biased(join_branch, deadline_branch);
  if (joined.index() == 1) {
    drain.task.abort();
    join_failure = drain_error("timed out joining exec event consumer; remaining events may not have been consumed");
  } else if (!std::get<0>(joined)) {
    join_failure = drain_error("event drain task failed: " + std::get<0>(joined).error().message);
  }
  std::optional<ExecError> consumer = drain.tracker->take_drain_error();
  if (!consumer) consumer = std::move(join_failure);
  if (consumer) failures.push_back(consumer->display());
  if (failures.empty()) co_return std::expected<void, ExecError>{};
  std::string joined_text;
  for (const std::string& f : failures) {
    if (!joined_text.empty()) joined_text += "; ";
    joined_text += f;
  }
  co_return std::unexpected(ExecError::shutdown_deadline(deadline, drain_error(joined_text).display()));
}

bool write_drain_failure_diagnostic(SharedWriter& err, const ExecError& error) {
  std::unique_lock lock(err.mutex(), std::try_to_lock);
  if (!lock.owns_lock()) return false;
  return err.write_held("exec: event drain failed: " + error.display() + "\n");
}

ExecError return_exec_drain_failure(const ExecError& drain_error_value, const std::optional<ExecError>& run_error,
                                    SharedWriter& err) {
  const rt::Instant deadline = drain_error_value.deadline().value_or(rt::current_clock().now());
  std::string text;
  if (write_drain_failure_diagnostic(err, drain_error_value)) {
    text = run_error ? run_error->display() : drain_error_value.display();
  } else {
    text = run_error ? run_error->display() + "; additionally, " + drain_error_value.display()
                     : drain_error_value.display();
    text = ExecError(ExecError::Kind::EventDrainNoStderr, text).display();
  }
  return ExecError::shutdown_deadline(deadline, std::move(text));
}

}  // namespace ow::cli::exec
