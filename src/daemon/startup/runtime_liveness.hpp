// The runtime liveness watchdog's handle, as start-up and shutdown use it. This build starts
// no watchdog threads: spawn() hands back a handle that only records its disarming, behind the
// interface the full watchdog keeps.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "rt/runtime.hpp"
#include "rt/watch.hpp"

namespace ow::daemon::runtime_liveness {

struct RuntimeLivenessConfig {
  rt::Runtime* runtime = nullptr;  // whose metrics are copied
  std::filesystem::path trail_path;
  std::filesystem::path log_path;
  std::shared_ptr<const std::atomic<std::uint64_t>> dropped_lines;
  std::shared_ptr<const std::atomic<std::uint64_t>> bytes_written;
  std::shared_ptr<const std::atomic<std::uint64_t>> probe;
  std::shared_ptr<const std::atomic<bool>> canary;
  std::optional<rt::watch::Receiver<bool>> shutdown;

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
  struct Shared;
  explicit WatchdogHandle(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// Never fails.
WatchdogHandle spawn(RuntimeLivenessConfig config);

}  // namespace ow::daemon::runtime_liveness
