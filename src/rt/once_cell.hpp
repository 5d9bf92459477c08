// A value set at most once. Readers after the set see it without locking. Initialisers run one at
// a time; an initialiser that throws or is cancelled leaves the cell empty for the next caller.
// The cell must outlive every wait on it.
#pragma once

#include "rt/semaphore.hpp"

#include <atomic>
#include <mutex>
#include <optional>

namespace ow::rt {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

  // False (and `value` dropped) when the cell was already set.
  bool set(T value) {
    std::lock_guard lock(sync_mutex_);
    if (ready_.load(std::memory_order_acquire)) return false;
    value_.emplace(std::move(value));
    ready_.store(true, std::memory_order_release);
    return true;
  }

  // f() -> T runs at most once across concurrent callers (it must not wait on this cell).
  template <class F>
  const T& get_or_init(F f) {
    if (const T* value = get()) return *value;
    std::lock_guard lock(sync_mutex_);
    if (!ready_.load(std::memory_order_acquire)) {
      value_.emplace(f());
      ready_.store(true, std::memory_order_release);
    }
    return *value_;
  }

  // make() -> Task<T>; other callers wait for the running initialiser.
  template <class F>
  Task<const T*> get_or_init_async(F make) {
    if (const T* value = get()) co_return value;
    auto permit = co_await init_lock_.acquire();
    if (const T* value = get()) co_return value;
    T value = co_await make();
    set(std::move(value));
    co_return get();
  }

 private:
  std::atomic<bool> ready_{false};
  std::optional<T> value_;
  std::mutex sync_mutex_;
  Semaphore init_lock_{1};
};

}  // namespace ow::rt
