// When the interface dies abnormally (a panic, the loss of its lease) it leaves a small crash
// log in the logs directory naming the session, which the attach sequence registers here
// process-wide. Also the interface's run with crash reporting: flush and drop the guard once
// the interface has returned, observed by an optional recorder in tests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cli/tui/link/external_event.hpp"
#include "crash_reporting/crash_reporting.hpp"

namespace ow::cli::tui {

// The process-wide session identity, absent until the attach sequence registers it.
void set_session_id(std::string session_id);
std::optional<std::string> session_id();

struct CrashLogContext {
  struct Panic {
    std::string message;
    std::string location;
    std::string backtrace;
  };
  struct LeaseLost {
    std::string daemon;
    std::string connection_status;
    LeaseLostCause cause = LeaseLostCause::ExpiredOrMissing;
  };
  std::variant<Panic, LeaseLost> v;
};

// "ExpiredOrMissing", "ReplacedByOtherOwner", "TransportExpired".
std::string_view lease_lost_cause_name(LeaseLostCause cause);

// The whole text of a crash log written at `now`.
std::string crash_log_text(const CrashLogContext& context, std::chrono::system_clock::time_point now);

// Writes a new log in the logs directory and gives its path; none when anything failed (no
// logs directory, one that cannot be made, a write error). Never throws. The file is created
// new (mode 0600): a name taken meanwhile moves on to the next number rather than truncating
// another process's log.
std::optional<std::filesystem::path> write_crash_log(const CrashLogContext& context);
std::optional<std::filesystem::path> write_crash_log_in(const std::filesystem::path& logs_dir,
                                                        const CrashLogContext& context,
                                                        std::chrono::system_clock::time_point now);

// The lease-lost log of the teardown, connection status "Disconnected".
std::optional<std::filesystem::path> dispatch_lease_lost_crash_log(std::string daemon, LeaseLostCause cause);

// Once per process: a terminate handler, chained before the one found, that writes the panic
// crash log and prints "Crash log: <path>" on standard error. The emergency restore, installed
// later by the interface, runs before it, so the path is printed on a restored terminal.
void install_crash_log_handler();

class TuiLifecycleRecorder {
 public:
  struct Event {
    enum class Kind { render_loop_exit, crash_reporting_flush, guard_dropped };
    Kind kind = Kind::render_loop_exit;
    bool ok = false;                    // render loop exit: no error; flush: its result
    std::uint64_t timeout_ms = 0;       // flush
    friend bool operator==(const Event&, const Event&) = default;
  };
  std::uint64_t record(Event event);
  std::vector<std::pair<Event, std::uint64_t>> events() const;

 private:
  std::atomic<std::uint64_t> next_{0};
  mutable std::mutex mutex_;
  std::vector<std::pair<Event, std::uint64_t>> events_;
};

// The crash-reporting guard with the optional recorder; dropping it records guard_dropped.
class OwnedCrashGuard {
 public:
  OwnedCrashGuard(std::optional<crash_reporting::CrashReportingGuard> guard,
                  std::shared_ptr<TuiLifecycleRecorder> recorder = nullptr)
      : guard_(std::move(guard)), recorder_(std::move(recorder)) {}
  OwnedCrashGuard(OwnedCrashGuard&&) = default;
  ~OwnedCrashGuard();
  bool flush(std::chrono::nanoseconds timeout) { return guard_ ? guard_->flush(timeout) : true; }
  TuiLifecycleRecorder* recorder() const { return recorder_.get(); }

 private:
  std::optional<crash_reporting::CrashReportingGuard> guard_;
  std::shared_ptr<TuiLifecycleRecorder> recorder_;
};

// Runs the interface, records its exit, flushes crash reporting for 5 s, records the flush,
// drops the guard, and returns the interface's result.
template <class Run>
auto run_with_crash_reporting(OwnedCrashGuard guard, Run&& run) {
  auto result = std::forward<Run>(run)();
  using Kind = TuiLifecycleRecorder::Event::Kind;
  if (auto* recorder = guard.recorder()) recorder->record({Kind::render_loop_exit, result.has_value(), 0});
  const bool flushed = guard.flush(std::chrono::seconds(5));
  if (auto* recorder = guard.recorder()) recorder->record({Kind::crash_reporting_flush, flushed, 5000});
  { [[maybe_unused]] OwnedCrashGuard dropped = std::move(guard); }
  return result;
}

}  // namespace ow::cli::tui
