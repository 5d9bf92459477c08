// The liveness watchdog's insides: its records, the notifier queue, the trail writer and the tick
// loop, apart from the handle so that tests drive the loop on fake counters, a manual clock and
// a sleep of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record/decl.hpp"
#include "daemon/startup/runtime_liveness.hpp"
#include "rt/clock.hpp"

namespace ow::daemon::runtime_liveness {

enum class LivenessStatus : std::uint8_t { warmup, shutting_down, healthy, runtime_stalled, logger_stalled };
enum class WriterState : std::uint8_t { advancing, frozen, degraded_dropping };
std::string_view status_name(LivenessStatus status);
std::string_view writer_state_name(WriterState state);
inline bool is_alert(LivenessStatus s) {
  return s == LivenessStatus::runtime_stalled || s == LivenessStatus::logger_stalled;
}

// Counters the runtime does not keep are 0.
struct WorkerSnapshot {
  std::uint64_t index = 0;
  std::string thread_id = "unknown";
  std::uint64_t poll_count = 0;
  std::uint64_t park_count = 0;
  std::uint64_t park_unpark_count = 0;
  std::uint64_t noop_count = 0;
  std::uint64_t steal_count = 0;
  std::uint64_t steal_operations = 0;
  std::uint64_t local_schedule_count = 0;
  std::uint64_t overflow_count = 0;
  std::uint64_t local_queue_depth = 0;
  std::uint64_t mean_poll_time_ns = 0;
  std::uint64_t total_busy_duration_ms = 0;
};

struct RuntimeSnapshot {
  std::uint64_t num_workers = 0;
  std::uint64_t num_blocking_threads = 0;
  std::uint64_t num_idle_blocking_threads = 0;
  std::uint64_t blocking_queue_depth = 0;
  std::uint64_t num_alive_tasks = 0;
  std::uint64_t spawned_tasks_count = 0;
  std::uint64_t remote_schedule_count = 0;
  std::uint64_t budget_forced_yield_count = 0;
  std::uint64_t global_queue_depth = 0;
  std::uint64_t io_driver_fd_registered_count = 0;
  std::uint64_t io_driver_fd_deregistered_count = 0;
  std::uint64_t io_driver_ready_count = 0;
  bool poll_time_histogram_enabled = false;
  std::vector<WorkerSnapshot> workers;
};

// What the runtime exposes of itself; an empty snapshot without a runtime.
RuntimeSnapshot snapshot_runtime(const rt::Runtime* runtime);

struct TickRecord {
  std::string type = "tick";
  std::string ts;
  std::uint64_t tick = 0;
  std::string status;
  std::uint64_t runtime_probe = 0;
  std::string writer_state;
  std::uint64_t log_bytes = 0;
  std::uint64_t dropped_lines = 0;
  std::uint64_t dropped_notifications = 0;
  bool canary_observed = false;
  std::uint64_t num_workers = 0;
  std::uint64_t num_blocking_threads = 0;
  std::uint64_t blocking_queue_depth = 0;
  std::uint64_t num_alive_tasks = 0;
  std::uint64_t global_queue_depth = 0;
};

struct LogPipeline {
  std::uint64_t bytes = 0;
  std::uint64_t dropped_lines = 0;
  std::string state;
};

struct ThreadState {
  std::string name;
  std::string state;
};

struct AlertRecord {
  std::string type = "alert";
  std::string alert;
  std::string ts;
  std::uint64_t last_probe_age_ms = 0;
  bool probe_ever_advanced = false;
  bool canary_observed = false;
  LogPipeline log_pipeline;
  RuntimeSnapshot runtime;
  std::optional<std::vector<ThreadState>> thread_states;  // never filled: written as null
};

struct DisarmedRecord {
  std::string type = "disarmed";
  std::string ts;
  std::string reason;
};

OW_RL_DECLARE(WorkerSnapshot);
OW_RL_DECLARE(RuntimeSnapshot);
OW_RL_DECLARE(TickRecord);
OW_RL_DECLARE(LogPipeline);
OW_RL_DECLARE(ThreadState);
OW_RL_DECLARE(AlertRecord);
OW_RL_DECLARE(DisarmedRecord);

// One compact JSON line with its line feed, or nothing when the record cannot be encoded.
std::optional<std::string> tick_line(const TickRecord& r);
std::optional<std::string> alert_line(const AlertRecord& r);
// The final line; {"type":"disarmed"} when the record cannot be encoded.
std::string disarmed_line(std::string_view ts, std::string_view reason);

struct WatchdogThresholds {
  std::uint64_t stall_ticks = 3;
  std::uint64_t warmup_ticks = 3;
  std::uint64_t logger_warmup_ticks = 6;
  std::uint64_t shutdown_grace_ticks = 5;
  std::chrono::milliseconds tick_interval{kDefaultTickInterval};
};

// The bounded queue of notices to the notifier thread. Senders never wait; the receiver waits
// for a line and sees the end once every sender is gone.
class NotifierQueue {
 public:
  explicit NotifierQueue(std::size_t capacity) : capacity_(capacity) {}
  // False when the queue is full or its receiver is gone.
  bool try_send(std::string line);
  // The next line; nothing once the queue is empty and no sender is left.
  std::optional<std::string> receive();
  std::optional<std::string> try_receive();
  void close_receiver();

 private:
  friend class NotifierSender;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> lines_;
  std::size_t capacity_;
  std::size_t senders_ = 0;
  bool receiver_gone_ = false;
};

class NotifierSender {
 public:
  explicit NotifierSender(std::shared_ptr<NotifierQueue> queue);
  NotifierSender(const NotifierSender& other) : NotifierSender(other.queue_) {}
  NotifierSender(NotifierSender&& other) noexcept : queue_(std::move(other.queue_)) {}
  NotifierSender& operator=(NotifierSender other) noexcept {
    std::swap(queue_, other.queue_);
    return *this;
  }
  ~NotifierSender();
  bool try_send(std::string line) const { return queue_ && queue_->try_send(std::move(line)); }

 private:
  std::shared_ptr<NotifierQueue> queue_;
};

inline constexpr std::size_t kNotifierCapacity = 8;

// Queues `line` without waiting; without a sender, or with the queue full or closed, the line is
// dropped and counted.
void send_liveness_notice(const std::optional<NotifierSender>& sender, std::atomic<std::uint64_t>& dropped,
                          std::string line);

// The daemon log's size, following links; 0 when it cannot be inspected.
std::uint64_t log_file_len(const std::filesystem::path& log_path);

struct LivenessIoError {
  std::string message;
  const std::string& display() const { return message; }
};

struct TrailWriter {
  std::filesystem::path path;
  int fd = -1;
};

// Creates a missing directory (0700) and opens the trail for appending, creating it 0600.
std::expected<int, LivenessIoError> open_trail(const std::filesystem::path& path);
// Appends `bytes`, reopening a trail that was removed or moved away; a failed write closes the
// descriptor so that the next record opens the file again.
std::expected<void, LivenessIoError> write_trail_record(TrailWriter& trail, std::string_view bytes);

// What the watchdog thread and the handle share.
struct WatchdogShared {
  std::mutex trail_mutex;
  TrailWriter trail;                                     // guarded by trail_mutex
  std::optional<std::string> disarmed_reason;            // guarded by trail_mutex
  std::atomic<bool> disarmed{false};                     // set under trail_mutex
  std::mutex sender_mutex;                               // taken inside trail_mutex
  std::optional<NotifierSender> handle_sender;           // guarded by sender_mutex
  std::atomic<std::uint64_t> dropped_notifications{0};
  std::shared_ptr<rt::Clock> clock;
};

// Writes the final record (one retry after a reopen), gives up the handle's sender and stops all
// writing; later calls do nothing.
void disarm_watchdog(WatchdogShared& shared, std::string_view reason);

// The shared inputs of the loop; a null counter reads as 0.
struct WatchdogInputs {
  std::shared_ptr<const std::atomic<std::uint64_t>> probe;
  std::shared_ptr<const std::atomic<std::uint64_t>> bytes_written;
  std::shared_ptr<const std::atomic<std::uint64_t>> dropped_lines;
  std::shared_ptr<const std::atomic<bool>> canary;
  std::filesystem::path log_path;
  // True once the daemon began to shut down (asked until it says so).
  std::function<bool()> shutdown_signalled;
  std::function<RuntimeSnapshot()> runtime_snapshot;
  std::shared_ptr<rt::Clock> clock;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Ticks until it finds the stop flag set after a sleep, then drops `sender`.
void watchdog_loop(WatchdogInputs inputs, std::shared_ptr<WatchdogShared> shared,
                   std::optional<NotifierSender> sender, WatchdogThresholds thresholds);

}  // namespace ow::daemon::runtime_liveness
