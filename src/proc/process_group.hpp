// A child that leads a process group of its own (a language server, a tool-flow worker) is
// killed with its whole group when this guard is dropped armed. A language server's shutdown
// disarms it when the server ended on its own, so a server that exits politely leaves
// whatever it started alone.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <utility>

namespace ow::proc {

class ProcessGroupGuard {
 public:
  ProcessGroupGuard() = default;
  explicit ProcessGroupGuard(std::int64_t pid)
      : valid_(pid > 0 && pid <= 2147483647), pgid_(static_cast<pid_t>(pid)), armed_(true) {}
  ProcessGroupGuard(ProcessGroupGuard&& other) noexcept
      : valid_(other.valid_), pgid_(other.pgid_), armed_(std::exchange(other.armed_, false)) {}
  ProcessGroupGuard& operator=(ProcessGroupGuard&& other) noexcept {
    if (this != &other) {
      kill_group();
      valid_ = other.valid_;
      pgid_ = other.pgid_;
      armed_ = std::exchange(other.armed_, false);
    }
    return *this;
  }
  ~ProcessGroupGuard() { kill_group(); }

  void disarm() { armed_ = false; }
  bool armed() const { return armed_; }
  bool valid() const { return valid_; }
  pid_t pgid() const { return pgid_; }

 private:
  // SIGKILL to the group; ESRCH (already empty) is silent, other failures are logged.
  void kill_group();

  bool valid_ = false;
  pid_t pgid_ = 0;
  bool armed_ = false;
};

}  // namespace ow::proc
