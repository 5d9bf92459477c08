#include "cli/tui/attachment/crash_log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>

#include "base/file_ops.hpp"
#include "base/write_all.hpp"
#include "core/ids/directories.hpp"
#include "crash_reporting/panic.hpp"

namespace ow::cli::tui {
namespace fs = std::filesystem;
namespace {

std::mutex g_session_mutex;
std::optional<std::string> g_session_id;

std::string utc(std::chrono::system_clock::time_point now, const char* format) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  char buffer[64];
  const std::size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
  return std::string(buffer, n);
}

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// mkdir of each missing component, 0700; whether `dir` is a directory afterwards.
bool make_logs_dir(const fs::path& dir) {
  fs::path partial;
  for (const fs::path& part : dir) {
    partial /= part;
    if (partial == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) break;
  }
  std::error_code ec;
  return fs::is_directory(dir, ec);
}

std::terminate_handler g_previous_terminate = nullptr;

void on_terminate() {
  try {
    const crash_reporting::PanicInfo info = crash_reporting::describe_panic(std::current_exception());
    if (auto path = write_crash_log(CrashLogContext{CrashLogContext::Panic{info.message, info.location, info.backtrace}}))
      (void)base::write_all(STDERR_FILENO, "Crash log: " + path->string() + "\n");
  } catch (...) {
  }
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

}  // namespace

void set_session_id(std::string id) {
  std::lock_guard lock(g_session_mutex);
  g_session_id = std::move(id);
}

std::optional<std::string> session_id() {
  std::lock_guard lock(g_session_mutex);
  return g_session_id;
}

std::string_view lease_lost_cause_name(LeaseLostCause cause) {
  switch (cause) {
    case LeaseLostCause::ExpiredOrMissing: return "ExpiredOrMissing";
    case LeaseLostCause::ReplacedByOtherOwner: return "ReplacedByOtherOwner";
    case LeaseLostCause::TransportExpired: return "TransportExpired";
  }
  return "Unknown";
}

std::string crash_log_text(const CrashLogContext& context, std::chrono::system_clock::time_point now) {
  std::string text = "ostrawind TUI crash log\n" + std::string(23, '=') + "\n";
  text += "Timestamp: " + utc(now, "%Y-%m-%dT%H:%M:%SZ") + "\n";
  text += "Session: " + session_id().value_or("(unknown — panic before session ID was set)") + "\n\n";
  if (const auto* panic = std::get_if<CrashLogContext::Panic>(&context.v)) {
    text += "Reason: panic\n";
    text += "Location: " + panic->location + "\n";
    text += "Message: " + panic->message + "\n\n";
    if (blank(panic->backtrace)) {
      text += "Backtrace: (unavailable)\n";
    } else {
      text += "Backtrace:\n" + panic->backtrace;
      if (!panic->backtrace.ends_with('\n')) text += '\n';
    }
  } else {
    const auto& lost = std::get<CrashLogContext::LeaseLost>(context.v);
    text += "Reason: lease_lost\n";
    text += "Daemon: " + lost.daemon + "\n";
    text += "Lease-lost cause: " + std::string(lease_lost_cause_name(lost.cause)) + "\n";
    text += "Connection status: " + lost.connection_status + "\n";
  }
  return text;
}

std::optional<fs::path> write_crash_log_in(const fs::path& logs_dir, const CrashLogContext& context,
                                           std::chrono::system_clock::time_point now) {
  try {
    const std::string text = crash_log_text(context, now);
    if (!make_logs_dir(logs_dir)) return std::nullopt;
    const std::string stamp = utc(now, "%Y-%m-%dT%H-%M-%S") + "Z-tui";
    for (unsigned n = 1; n < 10'000; ++n) {
      const fs::path path = logs_dir / (n == 1 ? stamp + ".crash.log" : stamp + "-" + std::to_string(n) + ".crash.log");
      auto fd = base::create_exclusive_nofollow(path, 0600);
      if (!fd) {
        if (fd.error().error_number == EEXIST) continue;
        return std::nullopt;
      }
      if (!base::write_all(fd->get(), text) || !fd->close(path)) return std::nullopt;
      return path;
    }
  } catch (...) {
  }
  return std::nullopt;
}

std::optional<fs::path> write_crash_log(const CrashLogContext& context) {
  auto logs = core::logs_dir();
  if (!logs) return std::nullopt;
  return write_crash_log_in(*logs, context, std::chrono::system_clock::now());
}

std::optional<fs::path> dispatch_lease_lost_crash_log(std::string daemon, LeaseLostCause cause) {
  return write_crash_log(CrashLogContext{CrashLogContext::LeaseLost{std::move(daemon), "Disconnected", cause}});
}

void install_crash_log_handler() {
  static std::once_flag once;
  std::call_once(once, [] { g_previous_terminate = std::set_terminate(on_terminate); });
}

std::uint64_t TuiLifecycleRecorder::record(Event event) {
  const std::uint64_t number = next_.fetch_add(1);
  std::lock_guard lock(mutex_);
  events_.emplace_back(event, number);
  return number;
}

std::vector<std::pair<TuiLifecycleRecorder::Event, std::uint64_t>> TuiLifecycleRecorder::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

OwnedCrashGuard::~OwnedCrashGuard() {
  if (recorder_) recorder_->record({TuiLifecycleRecorder::Event::Kind::guard_dropped, true, 0});
}

}  // namespace ow::cli::tui
