// Bounding a wait in time. For waits on channels and signals prefer select with on_deadline,
// which never loses an item; timeout() is for whole operations.
#pragma once

#include "rt/runtime.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"

#include <expected>

namespace ow::rt {

struct Elapsed {
  friend bool operator==(Elapsed, Elapsed) = default;
};

namespace detail {
template <class T>
Task<std::expected<T, Elapsed>> timeout_impl(Clock* clock, Duration d, Task<T> task, bool join_aborted) {
  auto deadline = clock->now() + d;
  auto child = spawn(std::move(task), "timeout");
  AbortOnDrop guard(child.abort_handle());
  auto outcome = co_await select_biased(child.on_join(), on_deadline(*clock, deadline));
  if (outcome.index() == 1) {
    if (join_aborted) {
      child.abort();
      (void)co_await child.join();
    }
    co_return std::unexpected(Elapsed{});
  }
  guard.release();
  auto result = std::move(std::get<0>(outcome));
  if (!result) {
    if (result.error().payload) std::rethrow_exception(result.error().payload);
    throw_cancelled();
  }
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, Elapsed>();
  } else {
    co_return std::move(*result);
  }
}
}  // namespace detail

// Runs `task` as a child task on the current runtime; when it has not finished within `d` it is
// aborted and the result is Elapsed. An exception escaping the task is rethrown here. Cancelling
// the caller aborts the child.
//
// The abort is only requested: Elapsed comes back while the child may still be unwinding on
// another worker. So the child must own everything it touches (values, shared_ptr captured by
// value); one that uses a caller's socket, stream or local is timed with timeout_joined instead.
// Plain timeout suits a child that may not end promptly once aborted (a wedged shutdown left to
// tear down on its own).
template <class T>
Task<std::expected<T, Elapsed>> timeout(Clock& clock, Duration d, Task<T> task) {
  return detail::timeout_impl<T>(&clock, d, std::move(task), false);
}
template <class T>
Task<std::expected<T, Elapsed>> timeout(Duration d, Task<T> task) {
  return detail::timeout_impl<T>(&current_clock(), d, std::move(task), false);
}

// timeout that, when the time is up, aborts the child and waits for it to end before returning
// Elapsed: after it the caller may close or destroy what the child was using. The child must end
// promptly once aborted (its awaits are asio operations or this runtime's waits; a blocking job
// it awaits is left running, only its wait ends). Cancelling the caller still only aborts the
// child.
template <class T>
Task<std::expected<T, Elapsed>> timeout_joined(Clock& clock, Duration d, Task<T> task) {
  return detail::timeout_impl<T>(&clock, d, std::move(task), true);
}
template <class T>
Task<std::expected<T, Elapsed>> timeout_joined(Duration d, Task<T> task) {
  return detail::timeout_impl<T>(&current_clock(), d, std::move(task), true);
}

}  // namespace ow::rt
