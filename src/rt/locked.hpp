// A value behind a blocking lock whose only access is a callback. The callback cannot be a
// coroutine (it may not return a Task), so the lock is never held across co_await; keep it short
// and never take a second Locked inside it. `try_with` runs the callback only when the lock is
// free at that instant, for callers that treat a contended lock as busy.
#pragma once

#include "rt/detail/waker.hpp"

#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace ow::rt {

namespace detail {
template <class R>
struct IsTask : std::false_type {};
template <class T, class E>
struct IsTask<boost::asio::awaitable<T, E>> : std::true_type {};
}  // namespace detail

template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}

  template <class F>
  decltype(auto) with(F&& f) {
    static_assert(!detail::IsTask<std::decay_t<std::invoke_result_t<F, T&>>>::value,
                  "Locked::with takes a plain callback, never a coroutine");
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    static_assert(!detail::IsTask<std::decay_t<std::invoke_result_t<F, const T&>>>::value,
                  "Locked::with takes a plain callback, never a coroutine");
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(std::as_const(value_));
  }

  // Whether the callback ran (void callbacks), or its result; nothing when the lock was held.
  template <class F>
  auto try_with(F&& f) {
    using R = std::invoke_result_t<F, T&>;
    static_assert(!detail::IsTask<std::decay_t<R>>::value, "Locked::try_with takes a plain callback, never a coroutine");
    std::unique_lock lock(mutex_, std::try_to_lock);
    if constexpr (std::is_void_v<R>) {
      if (!lock.owns_lock()) return false;
      std::forward<F>(f)(value_);
      return true;
    } else {
      if (!lock.owns_lock()) return std::optional<R>();
      return std::optional<R>(std::forward<F>(f)(value_));
    }
  }

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace ow::rt
