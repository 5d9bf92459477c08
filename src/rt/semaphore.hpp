// Counting semaphore with FIFO fairness and owned permits: a permit keeps the semaphore alive,
// can move between tasks and gives its permits back when destroyed. A waiter cancelled while
// waiting takes nothing; one cancelled just after being granted gives the grant back.
#pragma once

#include "rt/errors.hpp"
#include "rt/task.hpp"

#include <cstddef>
#include <expected>
#include <list>

namespace ow::rt {

namespace detail {

class SemaphoreCore {
 public:
  enum class TryResult { acquired, no_permits, closed };

  explicit SemaphoreCore(std::size_t permits) : permits_(permits) {}

  TryResult try_acquire(std::size_t n);
  void release(std::size_t n);
  // Fails every waiter and every later acquire; permits already held stay valid.
  void close();
  bool is_closed() const;
  std::size_t available() const;

 private:
  friend Task<bool> acquire(std::shared_ptr<SemaphoreCore> core, std::size_t n);
  struct Waiter {
    std::size_t needed;
    std::shared_ptr<Waker> waker;
    bool granted = false;
    bool consumed = false;
  };
  void grant_locked();
  void cancel_waiter(const std::shared_ptr<Waiter>& waiter);

  mutable std::mutex mutex_;
  std::size_t permits_;
  bool closed_ = false;
  std::list<std::shared_ptr<Waiter>> queue_;
};

// True once `n` permits are taken; false when the semaphore is closed.
Task<bool> acquire(std::shared_ptr<SemaphoreCore> core, std::size_t n);

}  // namespace detail

class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(std::shared_ptr<detail::SemaphoreCore> core, std::size_t n)
      : core_(std::move(core)), n_(n) {}
  SemaphorePermit(SemaphorePermit&& other) noexcept
      : core_(std::move(other.core_)), n_(std::exchange(other.n_, 0)) {}
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
      n_ = std::exchange(other.n_, 0);
    }
    return *this;
  }
  ~SemaphorePermit() { release(); }

  std::size_t num_permits() const { return n_; }
  // Keeps the permits taken for good.
  void forget() {
    n_ = 0;
    core_.reset();
  }

 private:
  void release() {
    if (core_ && n_ > 0) core_->release(n_);
    core_.reset();
    n_ = 0;
  }
  std::shared_ptr<detail::SemaphoreCore> core_;
  std::size_t n_ = 0;
};

enum class TryAcquireError { no_permits, closed };

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);

  // Waits in FIFO order for `n` permits; Closed once close() was called.
  Task<std::expected<SemaphorePermit, Closed>> acquire(std::size_t n = 1) const {
    return acquire_impl(core_, n);
  }
  std::expected<SemaphorePermit, TryAcquireError> try_acquire(std::size_t n = 1) const;
  void add_permits(std::size_t n) const { core_->release(n); }
  void close() const { core_->close(); }
  bool is_closed() const { return core_->is_closed(); }
  std::size_t available_permits() const { return core_->available(); }

 private:
  static Task<std::expected<SemaphorePermit, Closed>> acquire_impl(
      std::shared_ptr<detail::SemaphoreCore> core, std::size_t n);

  std::shared_ptr<detail::SemaphoreCore> core_;
};

}  // namespace ow::rt
