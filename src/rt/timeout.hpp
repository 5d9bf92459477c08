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
Task<std::expected<T, Elapsed>> timeout_impl(Clock* clock, Duration d, Task<T> task) {
  auto deadline = clock->now() + d;
  auto child = spawn(std::move(task), "timeout");
  AbortOnDrop guard(child.abort_handle());
  auto outcome = co_await select_biased(child.on_join(), on_deadline(*clock, deadline));
  if (outcome.index() == 1) co_return std::unexpected(Elapsed{});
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
template <class T>
Task<std::expected<T, Elapsed>> timeout(Clock& clock, Duration d, Task<T> task) {
  return detail::timeout_impl<T>(&clock, d, std::move(task));
}
template <class T>
Task<std::expected<T, Elapsed>> timeout(Duration d, Task<T> task) {
  return detail::timeout_impl<T>(&current_clock(), d, std::move(task));
}

}  // namespace ow::rt
