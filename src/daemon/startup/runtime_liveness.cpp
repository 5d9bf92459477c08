#include "daemon/startup/runtime_liveness.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

#include "base/log/log.hpp"
#include "base/timestamp.hpp"
#include "base/try.hpp"
#include "daemon/startup/runtime_liveness_loop.hpp"
#include "rt/runtime_workers.hpp"
#include "rt/thread.hpp"

namespace ow::daemon::runtime_liveness {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "ostrawind_daemon::runtime_liveness";
constexpr std::chrono::seconds kFailureNoticeInterval{60};

std::uint64_t read(const std::shared_ptr<const std::atomic<std::uint64_t>>& counter) {
  return counter ? counter->load(std::memory_order_relaxed) : 0;
}

bool read(const std::shared_ptr<const std::atomic<bool>>& flag) {
  return flag && flag->load(std::memory_order_relaxed);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string timestamp(const rt::Clock& clock) {
  return base::format_rfc3339(base::Timestamp::from_system(clock.utc_now()), base::TimestampStyle::offset);
}

LivenessIoError io_error(int error) { return LivenessIoError{std::system_category().message(error)}; }

}  // namespace

std::string_view status_name(LivenessStatus status) {
  switch (status) {
    case LivenessStatus::warmup: return "warmup";
    case LivenessStatus::shutting_down: return "shutting_down";
    case LivenessStatus::healthy: return "healthy";
    case LivenessStatus::runtime_stalled: return "runtime_stalled";
    case LivenessStatus::logger_stalled: return "logger_stalled";
  }
  return "healthy";
}

std::string_view writer_state_name(WriterState state) {
  switch (state) {
    case WriterState::advancing: return "advancing";
    case WriterState::frozen: return "frozen";
    case WriterState::degraded_dropping: return "degraded_dropping";
  }
  return "advancing";
}

RuntimeSnapshot snapshot_runtime(const rt::Runtime* runtime) {
  RuntimeSnapshot s;
  const std::optional<rt::RuntimeMetrics> live = rt::live_metrics(runtime);
  if (!live) return s;
  const rt::RuntimeMetrics& m = *live;
  s.num_workers = m.workers;
  s.num_alive_tasks = m.alive_tasks;
  s.spawned_tasks_count = m.spawned_tasks;
  s.num_blocking_threads = m.blocking_threads;
  s.num_idle_blocking_threads = m.idle_blocking_threads;
  s.blocking_queue_depth = m.blocking_queue_depth;
  for (const rt::WorkerThread& w : rt::worker_threads(runtime)) {
    WorkerSnapshot worker;
    worker.index = w.index;
    if (w.thread_id) worker.thread_id = *w.thread_id;
    s.workers.push_back(std::move(worker));
  }
  return s;
}

// ---- notifier ----------------------------------------------------------------------------------

bool NotifierQueue::try_send(std::string line) {
  {
    std::lock_guard lock(mutex_);
    if (receiver_gone_ || lines_.size() >= capacity_) return false;
    lines_.push_back(std::move(line));
  }
  ready_.notify_one();
  return true;
}

std::optional<std::string> NotifierQueue::receive() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return !lines_.empty() || senders_ == 0; });
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

std::optional<std::string> NotifierQueue::try_receive() {
  std::lock_guard lock(mutex_);
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

void NotifierQueue::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_gone_ = true;
  lines_.clear();
}

NotifierSender::NotifierSender(std::shared_ptr<NotifierQueue> queue) : queue_(std::move(queue)) {
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex_);
  ++queue_->senders_;
}

NotifierSender::~NotifierSender() {
  if (!queue_) return;
  {
    std::lock_guard lock(queue_->mutex_);
    --queue_->senders_;
  }
  queue_->ready_.notify_all();
}

void send_liveness_notice(const std::optional<NotifierSender>& sender, std::atomic<std::uint64_t>& dropped,
                          std::string line) {
  if (sender && sender->try_send(std::move(line))) return;
  dropped.fetch_add(1, std::memory_order_relaxed);
}

std::expected<void, std::error_code> StderrDiagnosticWriter::write_diagnostic(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// ---- trail -------------------------------------------------------------------------------------

std::uint64_t log_file_len(const fs::path& log_path) {
  struct stat st {};
  if (::stat(log_path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<int, LivenessIoError> open_trail(const fs::path& path) {
  const fs::path dir = path.parent_path();
  std::error_code ec;
  if (!dir.empty() && !fs::exists(dir, ec)) {
    // Only directories made here get 0700: the log's directory may be one the user named.
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(LivenessIoError{ec.message()});
    ::chmod(dir.c_str(), 0700);
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(io_error(errno));
  // An existing trail keeps no wider mode than a new one.
  if (::fchmod(fd, 0600) != 0)
    OW_LOG_DEBUG(kTarget, "failed to enforce liveness file mode after opening", {"path", path.string()},
                 {"error", std::system_category().message(errno)});
  return fd;
}

std::expected<void, LivenessIoError> write_trail_record(TrailWriter& trail, std::string_view bytes) {
  if (trail.fd >= 0) {
    struct stat st {};
    if (::stat(trail.path.c_str(), &st) != 0) {
      ::close(trail.fd);
      trail.fd = -1;
    }
  }
  if (trail.fd < 0) {
    auto opened = OW_TRY(open_trail(trail.path));
    trail.fd = opened;
  }
  if (trail.fd < 0) return std::unexpected(LivenessIoError{"liveness file unavailable"});
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(trail.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      ::close(trail.fd);
      trail.fd = -1;
      return std::unexpected(io_error(error));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

namespace {

// Under the trail lock; nothing is written once the stop flag is set.
std::expected<void, LivenessIoError> write_record(WatchdogShared& shared, const std::optional<std::string>& line) {
  if (!line) return std::unexpected(LivenessIoError{"liveness record could not be encoded"});
  std::lock_guard lock(shared.trail_mutex);
  if (shared.disarmed.load()) return {};
  return write_trail_record(shared.trail, *line);
}

}  // namespace

void disarm_watchdog(WatchdogShared& shared, std::string_view reason) {
  std::lock_guard lock(shared.trail_mutex);
  if (shared.disarmed.load()) return;
  const std::string line = disarmed_line(shared.clock ? timestamp(*shared.clock) : std::string(), reason);
  auto first = write_trail_record(shared.trail, line);
  if (!first) {
    if (shared.trail.fd >= 0) {
      ::close(shared.trail.fd);
      shared.trail.fd = -1;
    }
    auto retry = write_trail_record(shared.trail, line);
    if (!retry) {
      std::lock_guard senders(shared.sender_mutex);
      if (shared.handle_sender &&
          !shared.handle_sender->try_send("ostrawind liveness trail final disarm write failed: first=" +
                                          first.error().display() + "; retry=" + retry.error().display()))
        shared.dropped_notifications.fetch_add(1, std::memory_order_relaxed);
    }
  }
  {
    std::lock_guard senders(shared.sender_mutex);
    shared.handle_sender.reset();
  }
  shared.disarmed_reason = std::string(reason);
  shared.disarmed.store(true);
}

// ---- the loop ----------------------------------------------------------------------------------

void watchdog_loop(WatchdogInputs in, std::shared_ptr<WatchdogShared> shared, std::optional<NotifierSender> sender,
                   WatchdogThresholds th) {
  const rt::Clock& clock = *in.clock;
  const auto notice = [&](std::string line) {
    send_liveness_notice(sender, shared->dropped_notifications, std::move(line));
  };

  std::uint64_t tick = 0;
  std::uint64_t previous_probe = read(in.probe);
  bool probe_ever_advanced = false;
  std::uint64_t ticks_since_probe = 0;
  rt::Instant last_probe_advance = clock.now();
  std::uint64_t previous_log_size = log_file_len(in.log_path);
  std::uint64_t previous_bytes = read(in.bytes_written);
  std::uint64_t previous_dropped = read(in.dropped_lines);
  std::uint64_t frozen_ticks = 0;
  bool shutdown_observed = false;
  std::uint64_t shutdown_tick = 0;
  // A non-alert status stands for "none" (and keeps gcc 12 from a false maybe-uninitialized on
  // an optional enum).
  LivenessStatus previous_alert = LivenessStatus::healthy;
  bool failure_noticed = false;
  rt::Instant last_failure_notice{};

  const auto failure_notice = [&](std::string line) {
    const rt::Instant now = clock.now();
    if (failure_noticed && now - last_failure_notice < kFailureNoticeInterval) return;
    failure_noticed = true;
    last_failure_notice = now;
    notice(std::move(line));
  };

  for (;;) {
    in.sleep(th.tick_interval);
    if (shared->disarmed.load()) break;

    if (!shutdown_observed && in.shutdown_signalled && in.shutdown_signalled()) {
      shutdown_observed = true;
      shutdown_tick = tick;
    }
    tick = saturating_add(tick, 1);

    const std::uint64_t probe = read(in.probe);
    const bool advanced = probe > previous_probe;
    if (advanced) {
      last_probe_advance = clock.now();
      probe_ever_advanced = true;
      ticks_since_probe = 0;
    } else {
      ticks_since_probe = saturating_add(ticks_since_probe, 1);
    }

    const std::uint64_t log_size = log_file_len(in.log_path);
    const std::uint64_t bytes = read(in.bytes_written);
    const std::uint64_t dropped = read(in.dropped_lines);
    const bool grew = log_size > previous_log_size || bytes > previous_bytes;
    frozen_ticks = grew ? 0 : saturating_add(frozen_ticks, 1);
    const WriterState writer = grew                        ? WriterState::advancing
                               : dropped > previous_dropped ? WriterState::degraded_dropping
                                                            : WriterState::frozen;

    const bool canary = read(in.canary);

    const std::uint64_t since_shutdown = tick > shutdown_tick ? tick - shutdown_tick : 0;
    const bool stop = shared->disarmed.load();
    LivenessStatus status = LivenessStatus::healthy;
    if (shutdown_observed && !stop && since_shutdown < th.shutdown_grace_ticks) {
      status = LivenessStatus::shutting_down;
    } else if (tick < th.warmup_ticks && !advanced) {
      status = LivenessStatus::warmup;
    } else if ((probe_ever_advanced && ticks_since_probe >= th.stall_ticks) ||
               (!probe_ever_advanced && tick >= th.warmup_ticks) ||
               (shutdown_observed && !stop && since_shutdown >= th.shutdown_grace_ticks && !advanced)) {
      status = LivenessStatus::runtime_stalled;
    } else if (advanced && writer == WriterState::frozen &&
               ((canary && frozen_ticks >= th.stall_ticks) || (!canary && tick >= th.logger_warmup_ticks))) {
      status = LivenessStatus::logger_stalled;
    }

    const RuntimeSnapshot runtime = in.runtime_snapshot ? in.runtime_snapshot() : RuntimeSnapshot{};
    TickRecord record;
    record.ts = timestamp(clock);
    record.tick = tick;
    record.status = std::string(status_name(status));
    record.runtime_probe = probe;
    record.writer_state = std::string(writer_state_name(writer));
    record.log_bytes = log_size;
    record.dropped_lines = dropped;
    record.dropped_notifications = shared->dropped_notifications.load(std::memory_order_relaxed);
    record.canary_observed = canary;
    record.num_workers = runtime.num_workers;
    record.num_blocking_threads = runtime.num_blocking_threads;
    record.blocking_queue_depth = runtime.blocking_queue_depth;
    record.num_alive_tasks = runtime.num_alive_tasks;
    record.global_queue_depth = runtime.global_queue_depth;
    if (auto written = write_record(*shared, tick_line(record)); !written)
      failure_notice("ostrawind liveness trail write failed: " + written.error().display());

    if (is_alert(status)) {
      AlertRecord alert;
      alert.alert = std::string(status_name(status));
      alert.ts = timestamp(clock);
      const auto age = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now() - last_probe_advance).count();
      alert.last_probe_age_ms = age > 0 ? static_cast<std::uint64_t>(age) / 1'000'000 : 0;
      alert.probe_ever_advanced = probe_ever_advanced;
      alert.canary_observed = read(in.canary);
      alert.log_pipeline = LogPipeline{log_size, dropped, std::string(writer_state_name(writer))};
      alert.runtime = runtime;
      if (!write_record(*shared, alert_line(alert)))
        failure_notice("ostrawind liveness trail could not write an ALERT record");
      if (previous_alert != status) notice("ostrawind daemon liveness ALERT: " + std::string(status_name(status)));
      previous_alert = status;
    } else {
      if (is_alert(previous_alert)) notice("ostrawind daemon liveness recovered");
      previous_alert = LivenessStatus::healthy;
    }

    previous_probe = probe;
    previous_log_size = log_size;
    previous_bytes = bytes;
    previous_dropped = dropped;
  }
  sender.reset();
}

// ---- the handle --------------------------------------------------------------------------------

RuntimeLivenessConfig RuntimeLivenessConfig::for_daemon(
    std::filesystem::path trail_path, std::filesystem::path log_path,
    std::shared_ptr<const std::atomic<std::uint64_t>> dropped_lines,
    std::shared_ptr<const std::atomic<std::uint64_t>> bytes_written, rt::Runtime* runtime,
    std::shared_ptr<const std::atomic<std::uint64_t>> probe, std::shared_ptr<const std::atomic<bool>> canary,
    rt::watch::Receiver<bool> shutdown) {
  RuntimeLivenessConfig config;
  config.runtime = runtime;
  config.trail_path = std::move(trail_path);
  config.log_path = std::move(log_path);
  config.dropped_lines = std::move(dropped_lines);
  config.bytes_written = std::move(bytes_written);
  config.probe = std::move(probe);
  config.canary = std::move(canary);
  config.shutdown.emplace(std::move(shutdown));
  config.diagnostics = std::make_shared<StderrDiagnosticWriter>();
  return config;
}

std::filesystem::path liveness_path_for_log(const std::filesystem::path& log_path) {
  const std::string stem = log_path.has_filename() ? log_path.stem().string() : std::string("daemon");
  return log_path.parent_path() / (stem + ".liveness.jsonl");
}

WatchdogHandle& WatchdogHandle::operator=(WatchdogHandle&& other) noexcept {
  if (this != &other) {
    if (shared_) disarm("dropped");
    shared_ = std::move(other.shared_);
  }
  return *this;
}

WatchdogHandle::~WatchdogHandle() {
  if (shared_) disarm("dropped");
}

void WatchdogHandle::disarm(std::string_view reason) {
  if (shared_) disarm_watchdog(*shared_, reason);
}

std::optional<std::string> WatchdogHandle::disarmed_reason() const {
  if (!shared_) return std::nullopt;
  std::lock_guard lock(shared_->trail_mutex);
  return shared_->disarmed_reason;
}

WatchdogHandle spawn(RuntimeLivenessConfig config) {
  std::shared_ptr<DiagnosticWriter> diagnostics =
      config.diagnostics ? config.diagnostics : std::make_shared<StderrDiagnosticWriter>();
  auto queue = std::make_shared<NotifierQueue>(kNotifierCapacity);
  // Both senders exist before the notifier runs, which ends once they are gone; it holds none.
  std::optional<NotifierSender> loop_sender(std::in_place, queue);
  std::optional<NotifierSender> handle_sender(std::in_place, queue);
  try {
    rt::Thread notifier("ostrawind-liveness-notifier", [queue, diagnostics] {
      while (auto line = queue->receive()) (void)diagnostics->write_diagnostic(*line);
      queue->close_receiver();
    });
    notifier.detach();
  } catch (const std::system_error& e) {
    loop_sender.reset();
    handle_sender.reset();
    (void)diagnostics->write_diagnostic(std::string("ostrawind liveness notifier worker failed to spawn: ") + e.what());
  }

  auto shared = std::make_shared<WatchdogShared>();
  shared->clock = config.runtime ? config.runtime->clock_ptr() : rt::system_clock();
  shared->trail.path = config.trail_path;
  if (auto opened = open_trail(config.trail_path)) shared->trail.fd = *opened;
  shared->handle_sender = std::move(handle_sender);

  WatchdogInputs inputs;
  inputs.probe = config.probe;
  inputs.bytes_written = config.bytes_written;
  inputs.dropped_lines = config.dropped_lines;
  inputs.canary = config.canary;
  inputs.log_path = config.log_path;
  if (config.shutdown) {
    auto receiver = std::make_shared<rt::watch::Receiver<bool>>(std::move(*config.shutdown));
    inputs.shutdown_signalled = [receiver] {
      auto changed = receiver->has_changed();
      return !changed || *changed;  // a sender gone counts as a shutdown
    };
  }
  rt::Runtime* runtime = config.runtime;
  inputs.runtime_snapshot = [runtime] { return snapshot_runtime(runtime); };
  inputs.clock = shared->clock;
  inputs.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  WatchdogThresholds thresholds;
  thresholds.tick_interval = config.tick_interval;

  try {
    rt::Thread watchdog("ostrawind-liveness",
                        [inputs = std::move(inputs), shared, sender = std::move(loop_sender), thresholds]() mutable {
                          watchdog_loop(std::move(inputs), std::move(shared), std::move(sender), thresholds);
                        });
    watchdog.detach();
  } catch (const std::system_error& e) {
    (void)diagnostics->write_diagnostic(std::string("ostrawind liveness watchdog failed to spawn: ") + e.what());
  }
  return WatchdogHandle(std::move(shared));
}

}  // namespace ow::daemon::runtime_liveness
