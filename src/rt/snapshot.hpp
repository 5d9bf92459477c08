// A value replaced as a whole and read without locks: readers get a shared pointer to an
// immutable snapshot that stays valid however often it is replaced afterwards.
#pragma once

#include <atomic>
#include <memory>

namespace ow::rt {

template <class T>
class Snapshot {
 public:
  explicit Snapshot(std::shared_ptr<const T> initial) : value_(std::move(initial)) {}
  explicit Snapshot(T initial) : value_(std::make_shared<const T>(std::move(initial))) {}

  std::shared_ptr<const T> load() const { return value_.load(std::memory_order_acquire); }
  void store(std::shared_ptr<const T> next) { value_.store(std::move(next), std::memory_order_release); }
  void store(T next) { store(std::make_shared<const T>(std::move(next))); }
  std::shared_ptr<const T> exchange(std::shared_ptr<const T> next) {
    return value_.exchange(std::move(next), std::memory_order_acq_rel);
  }
  // Replaces the value with f(current); f may run more than once under contention, so it must
  // not have side effects. Returns the value stored.
  template <class F>
  std::shared_ptr<const T> update(F f) {
    auto current = load();
    for (;;) {
      auto next = std::make_shared<const T>(f(*current));
      if (value_.compare_exchange_weak(current, next, std::memory_order_acq_rel)) return next;
    }
  }

 private:
  std::atomic<std::shared_ptr<const T>> value_;
};

}  // namespace ow::rt
