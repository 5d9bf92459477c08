// A value replaced as a whole: readers get a shared pointer to an immutable snapshot that stays
// valid however often it is replaced afterwards. The pointer swap takes a short lock (libstdc++
// 12's std::atomic<std::shared_ptr> reads its pointer outside its own lock, a data race).
#pragma once

#include <memory>
#include <mutex>

namespace ow::rt {

template <class T>
class Snapshot {
 public:
  explicit Snapshot(std::shared_ptr<const T> initial) : value_(std::move(initial)) {}
  explicit Snapshot(T initial) : value_(std::make_shared<const T>(std::move(initial))) {}

  std::shared_ptr<const T> load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void store(std::shared_ptr<const T> next) { exchange(std::move(next)); }
  void store(T next) { store(std::make_shared<const T>(std::move(next))); }
  std::shared_ptr<const T> exchange(std::shared_ptr<const T> next) {
    {
      std::lock_guard lock(mutex_);
      value_.swap(next);
    }
    return next;  // the old value, released outside the lock
  }
  // Stores `desired` only when the value is still `expected` (the same pointer); otherwise loads
  // the newer value into `expected`. For an update that may decide to store nothing.
  bool compare_exchange(std::shared_ptr<const T>& expected, std::shared_ptr<const T> desired) {
    std::lock_guard lock(mutex_);
    if (value_ != expected) {
      expected = value_;
      return false;
    }
    value_.swap(desired);
    return true;  // `desired` now holds the old value, released after the lock
  }
  // Replaces the value with f(current); f may run more than once under contention, so it must
  // not have side effects. Returns the value stored.
  template <class F>
  std::shared_ptr<const T> update(F f) {
    auto current = load();
    for (;;) {
      auto next = std::make_shared<const T>(f(*current));
      std::lock_guard lock(mutex_);
      if (value_ == current) {
        value_ = next;
        return next;
      }
      current = value_;
    }
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const T> value_;
};

}  // namespace ow::rt
