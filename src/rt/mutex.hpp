// An asynchronous mutex for state held across co_await: FIFO, cancellable lock(), try_lock(),
// and owned guards that keep the mutex alive and may move between tasks. For state that is only
// copied in or out, use Locked<T> instead.
#pragma once

#include "rt/semaphore.hpp"

#include <optional>

namespace ow::rt {

template <class T>
class Mutex;

template <class T>
class MutexGuard {
 public:
  MutexGuard(MutexGuard&&) noexcept = default;
  MutexGuard& operator=(MutexGuard&&) noexcept = default;

  T& operator*() const { return state_->value; }
  T* operator->() const { return &state_->value; }

 private:
  friend class Mutex<T>;
  MutexGuard(std::shared_ptr<typename Mutex<T>::State> state, SemaphorePermit permit)
      : state_(std::move(state)), permit_(std::move(permit)) {}
  std::shared_ptr<typename Mutex<T>::State> state_;
  SemaphorePermit permit_;
};

template <class T>
class Mutex {
 public:
  explicit Mutex(T value = T{}) : state_(std::make_shared<State>(std::move(value))) {}

  Task<MutexGuard<T>> lock() const { return lock_impl(state_); }
  std::optional<MutexGuard<T>> try_lock() const {
    auto core = std::shared_ptr<detail::SemaphoreCore>(state_, &state_->lock);
    if (core->try_acquire(1) != detail::SemaphoreCore::TryResult::acquired) return std::nullopt;
    return MutexGuard<T>(state_, SemaphorePermit(std::move(core), 1));
  }

 private:
  friend class MutexGuard<T>;
  struct State {
    explicit State(T v) : value(std::move(v)) {}
    detail::SemaphoreCore lock{1};
    T value;
  };

  static Task<MutexGuard<T>> lock_impl(std::shared_ptr<State> state) {
    auto core = std::shared_ptr<detail::SemaphoreCore>(state, &state->lock);
    co_await detail::acquire(core, 1);  // never closed
    co_return MutexGuard<T>(std::move(state), SemaphorePermit(std::move(core), 1));
  }

  std::shared_ptr<State> state_;
};

}  // namespace ow::rt
