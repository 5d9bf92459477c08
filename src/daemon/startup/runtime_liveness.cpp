#include "daemon/startup/runtime_liveness.hpp"

#include <mutex>

namespace ow::daemon::runtime_liveness {

struct WatchdogHandle::Shared {
  std::mutex mutex;
  std::optional<std::string> disarmed;  // guarded by mutex
  RuntimeLivenessConfig config;
};

RuntimeLivenessConfig RuntimeLivenessConfig::for_daemon(
    std::filesystem::path trail_path, std::filesystem::path log_path,
    std::shared_ptr<const std::atomic<std::uint64_t>> dropped_lines,
    std::shared_ptr<const std::atomic<std::uint64_t>> bytes_written, rt::Runtime* runtime,
    std::shared_ptr<const std::atomic<std::uint64_t>> probe, std::shared_ptr<const std::atomic<bool>> canary,
    rt::watch::Receiver<bool> shutdown) {
  return RuntimeLivenessConfig{runtime,          std::move(trail_path), std::move(log_path), std::move(dropped_lines),
                               std::move(bytes_written), std::move(probe), std::move(canary), std::move(shutdown)};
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
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  if (!shared_->disarmed) shared_->disarmed = std::string(reason);
}

std::optional<std::string> WatchdogHandle::disarmed_reason() const {
  if (!shared_) return std::nullopt;
  std::lock_guard lock(shared_->mutex);
  return shared_->disarmed;
}

WatchdogHandle spawn(RuntimeLivenessConfig config) {
  auto shared = std::make_shared<WatchdogHandle::Shared>();
  shared->config = std::move(config);
  return WatchdogHandle(std::move(shared));
}

}  // namespace ow::daemon::runtime_liveness
