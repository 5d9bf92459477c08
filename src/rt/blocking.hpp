// The blocking pool: threads for work that blocks (file I/O, fsync, large parses). It grows on
// demand up to 512 threads, an idle thread leaves after 10 s. A job always runs to its end; a
// caller that stops waiting only discards the result. Aborting a job that has not started yet
// cancels it.
#pragma once

#include "rt/task.hpp"

#include <cstddef>
#include <functional>
#include <type_traits>

namespace ow::rt {

struct BlockingPoolMetrics {
  std::size_t threads = 0;
  std::size_t idle_threads = 0;
  std::size_t queue_depth = 0;
  std::size_t in_flight = 0;  // queued or running
};

BlockingPoolMetrics blocking_pool_metrics();

namespace detail {
void submit_blocking(std::move_only_function<void()> job);
}  // namespace detail

template <class F>
auto spawn_blocking(F f, std::string name = {}) -> JoinHandle<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto state = std::make_shared<detail::JoinState<R>>(detail::next_task_id(), std::move(name));
  detail::submit_blocking([state, f = std::move(f)]() mutable {
    if (state->abort_requested()) {
      state->finish_error(JoinError{});
      return;
    }
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        state->finish_value(std::monostate{});
      } else {
        state->finish_value(f());
      }
    } catch (...) {
      state->finish_error(detail::classify_exception(std::current_exception(), false));
    }
  });
  return JoinHandle<R>(std::move(state));
}

}  // namespace ow::rt
