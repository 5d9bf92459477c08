// The runtime: an executor with worker threads (named, 8 MiB stacks) that tasks run on, or a
// current-thread flavour that runs only inside block_on (for one-shot front-end calls). A test
// runtime is a current-thread runtime on a ManualClock that jumps to the next timer when idle.
#pragma once

#include "rt/clock.hpp"
#include "rt/task.hpp"
#include "rt/thread.hpp"

#include <cstddef>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace ow::rt {

namespace detail {
struct ParkedSet;
// The parked-task registry of the runtime the calling thread runs, or null.
std::shared_ptr<ParkedSet> current_parked_set();
}  // namespace detail

enum class RuntimeFlavor { multi_thread, current_thread };


struct RuntimeOptions {
  RuntimeFlavor flavor = RuntimeFlavor::multi_thread;
  std::size_t worker_threads = 3;
  std::string thread_name = "ow-worker";  // OS name truncated to 15 bytes
  std::size_t thread_stack_size = kDefaultStackSize;
  std::shared_ptr<Clock> clock;  // null: the system clock
  // Current-thread only: when nothing is runnable and no blocking job is in flight, jump the
  // ManualClock in `clock` to its next timer.
  bool auto_advance = false;
};

// Counters a liveness watchdog copies; those the runtime does not keep are absent.
struct RuntimeMetrics {
  std::size_t workers = 0;
  std::size_t alive_tasks = 0;
  std::uint64_t spawned_tasks = 0;
  std::size_t blocking_threads = 0;
  std::size_t idle_blocking_threads = 0;
  std::size_t blocking_queue_depth = 0;
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  // Stops the workers and destroys unfinished tasks (their joiners see "cancelled").
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  RuntimeFlavor flavor() const;
  Clock& clock() const;
  const std::shared_ptr<Clock>& clock_ptr() const;
  boost::asio::io_context& io_context();
  RuntimeMetrics metrics() const;

  template <class T>
  JoinHandle<T> spawn(Task<T> task, std::string name = {}) {
    return rt::spawn(*this, std::move(task), std::move(name));
  }

  // Runs `task` to its end and returns its value; an exception escaping it is rethrown, and
  // cancellation surfaces as system_error(operation_aborted). Must not be called from a task.
  template <class T>
  T block_on(Task<T> task) {
    auto handle = spawn(std::move(task), "block_on");
    drive_until(*handle.state());
    auto result = *handle.try_join();
    if (!result) rethrow(result.error());
    if constexpr (!std::is_void_v<T>) return std::move(*result);
  }

  // Stops accepting work and joins the worker threads; unfinished tasks are destroyed.
  void shutdown();

  // The runtime the calling thread belongs to (a worker, or a thread inside block_on).
  static Runtime* current();

 private:
  friend std::shared_ptr<detail::ParkedSet> detail::current_parked_set();
  friend void detail::launch(Runtime&, std::shared_ptr<detail::JoinStateBase>, Task<void>);
  void drive_until(const detail::JoinStateBase& state);
  [[noreturn]] static void rethrow(const JoinError& error);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// False when the caller runs inside a current-thread runtime; a multi-thread runtime, or no
// runtime at all, passes.
bool check_multi_thread_runtime();

// A current-thread runtime on a ManualClock with auto-advance: sleeps of any length finish at once
// and in deadline order.
class TestRuntime {
 public:
  TestRuntime();
  Runtime& runtime() { return runtime_; }
  ManualClock& clock() { return *clock_; }
  const std::shared_ptr<ManualClock>& clock_ptr() const { return clock_; }
  template <class T>
  T block_on(Task<T> task) {
    return runtime_.block_on(std::move(task));
  }
  template <class T>
  JoinHandle<T> spawn(Task<T> task, std::string name = {}) {
    return runtime_.spawn(std::move(task), std::move(name));
  }

 private:
  std::shared_ptr<ManualClock> clock_;
  Runtime runtime_;
};

}  // namespace ow::rt
