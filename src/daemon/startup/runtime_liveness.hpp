// The runtime liveness watchdog, as start-up and shutdown use it: two threads of its own watch
// the runtime's probe counter and the daemon log's growth, append a tick record per tick to a
// trail beside the log and print notices when a stall begins, changes or ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "rt/runtime.hpp"
#include "rt/watch.hpp"

namespace ow::daemon::runtime_liveness {

inline constexpr std::chrono::milliseconds kDefaultTickInterval{10000};

class DiagnosticWriter {
 public:
  virtual ~DiagnosticWriter() = default;
  virtual std::expected<void, std::error_code> write_diagnostic(std::string_view text) = 0;
};

// One write(2) per line on standard error, so that a notice never interleaves with the log
// writer's lines when standard error is the log file.
class StderrDiagnosticWriter final : public DiagnosticWriter {
 public:
  std::expected<void, std::error_code> write_diagnostic(std::string_view text) override;
};

struct WatchdogShared;

struct RuntimeLivenessConfig {
  rt::Runtime* runtime = nullptr;  // whose metrics are copied
  std::filesystem::path trail_path;
  std::filesystem::path log_path;
  std::shared_ptr<const std::atomic<std::uint64_t>> dropped_lines;
  std::shared_ptr<const std::atomic<std::uint64_t>> bytes_written;
  std::shared_ptr<const std::atomic<std::uint64_t>> probe;
  std::shared_ptr<const std::atomic<bool>> canary;
  std::optional<rt::watch::Receiver<bool>> shutdown;
  std::shared_ptr<DiagnosticWriter> diagnostics;
  std::chrono::milliseconds tick_interval = kDefaultTickInterval;

  static RuntimeLivenessConfig for_daemon(std::filesystem::path trail_path, std::filesystem::path log_path,
                                          std::shared_ptr<const std::atomic<std::uint64_t>> dropped_lines,
                                          std::shared_ptr<const std::atomic<std::uint64_t>> bytes_written,
                                          rt::Runtime* runtime,
                                          std::shared_ptr<const std::atomic<std::uint64_t>> probe,
                                          std::shared_ptr<const std::atomic<bool>> canary,
                                          rt::watch::Receiver<bool> shutdown);
};

// The trail beside the log: <log dir>/<log stem>.liveness.jsonl ("daemon" without a file name).
std::filesystem::path liveness_path_for_log(const std::filesystem::path& log_path);

class WatchdogHandle {
 public:
  WatchdogHandle(WatchdogHandle&&) noexcept = default;
  WatchdogHandle& operator=(WatchdogHandle&& other) noexcept;
  WatchdogHandle(const WatchdogHandle&) = delete;
  WatchdogHandle& operator=(const WatchdogHandle&) = delete;
  // Disarms with "dropped" unless disarmed already.
  ~WatchdogHandle();

  // Stops the watchdog for good; later calls do nothing.
  void disarm(std::string_view reason);
  // The reason of the disarm that took effect, or nothing while armed.
  std::optional<std::string> disarmed_reason() const;

 private:
  friend WatchdogHandle spawn(RuntimeLivenessConfig config);
  explicit WatchdogHandle(std::shared_ptr<WatchdogShared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<WatchdogShared> shared_;
};

// Starts the threads "ostrawind-liveness" and "ostrawind-liveness-notifier" (detached). Never
// fails: a thread that cannot start is reported through the diagnostic writer.
WatchdogHandle spawn(RuntimeLivenessConfig config);

}  // namespace ow::daemon::runtime_liveness
