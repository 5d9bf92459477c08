// Polling an advisory whole-file lock (flock) on an open descriptor: a non-blocking attempt
// every `retry` until `patience` has passed. Blocking flock would wait forever on a holder that
// hangs; polling bounds the wait and keeps the caller's error text its own.
#pragma once

#include <chrono>
#include <expected>

namespace ow::base {

struct AdvisoryLockWait {
  bool exclusive = true;
  std::chrono::milliseconds retry{50};
  std::chrono::milliseconds patience{10'000};
};

struct AdvisoryLockFailure {
  // True when another holder kept the lock for the whole patience; otherwise `error_number`
  // is the errno flock failed with.
  bool timed_out = false;
  int error_number = 0;
};

// Takes the lock on `fd` (released when the last descriptor of the open file closes, or by
// unlock_advisory). EINTR counts as "would block" and is tried again.
std::expected<void, AdvisoryLockFailure> lock_advisory(int fd, const AdvisoryLockWait& wait = {});
// Releases the lock; errors are ignored (closing the descriptor releases it anyway).
void unlock_advisory(int fd) noexcept;

}  // namespace ow::base
