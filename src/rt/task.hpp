// Tasks: spawn a coroutine onto a runtime and get a JoinHandle that reports how it ended
// (completed, cancelled, or panicked: an exception escaped) and can abort it. Dropping a
// JoinHandle detaches the task. Each task runs on its own strand and has an identity that code
// inside it can read (current_task_id) for task-local context.
#pragma once

#include "rt/detail/wait.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

namespace ow::rt {

class Runtime;
using TaskId = std::uint64_t;

struct TaskInfo {
  TaskId id = 0;
  std::string name;
};

// The task whose code is running on this thread, or null outside any task.
const TaskInfo* current_task();
std::optional<TaskId> current_task_id();
// Owner of re-entrant per-context state: the current task, or the thread outside tasks. A task
// keeps its identity when it moves between worker threads.
using ContextId = std::variant<TaskId, std::thread::id>;
ContextId current_context_id();

struct JoinError {
  enum class Kind { cancelled, panicked };
  Kind kind = Kind::cancelled;
  std::string message;         // what() of the escaped exception, for panics
  std::exception_ptr payload;  // the escaped exception, for panics
  bool is_cancelled() const { return kind == Kind::cancelled; }
  bool is_panic() const { return kind == Kind::panicked; }
};

template <class T>
using JoinResult = std::expected<T, JoinError>;

// Called once for each task that ends by an escaped exception (not by its cancellation), on
// the thread where it ended, before any joiner sees it: crash reporting's one view of task
// panics, whoever joins them. Must not throw. None by default.
using TaskPanicHook = void (*)(const JoinError&);
void set_task_panic_hook(TaskPanicHook hook) noexcept;

// True for the exception a cancelled (aborted) task sees at its await point. Code that catches
// everything must rethrow it so the task ends as cancelled.
bool is_cancellation(const std::exception_ptr& error);
void rethrow_if_cancellation(const std::exception_ptr& error);
// Lets the other ready tasks of the runtime run before continuing.
Task<void> yield_now();

// The exception an aborted task's await point throws.
[[noreturn]] void throw_cancelled();

namespace detail {

class JoinStateBase {
 public:
  JoinStateBase(TaskId id, std::string name) : id_(id), name_(std::move(name)) {}
  virtual ~JoinStateBase() = default;

  TaskId id() const { return id_; }
  const std::string& name() const { return name_; }
  bool is_finished() const;
  bool abort_requested() const { return abort_requested_.load(std::memory_order_acquire); }
  void abort();

  // Set once by whoever runs the task.
  void set_aborter(std::function<void()> aborter);
  // Called once, after the outcome is stored (used by JoinSet).
  void set_on_finish(std::function<void()> on_finish);

  void add_waker(const std::shared_ptr<Waker>& waker);
  void remove_waker(const std::shared_ptr<Waker>& waker);
  // Blocks the calling thread until the task has finished.
  void wait_blocking() const;

 protected:
  // Runs with mutex_ held: stores the outcome.
  template <class F>
  void finish(F store) {
    std::function<void()> on_finish;
    {
      std::lock_guard lock(mutex_);
      if (finished_) return;
      store();
      finished_ = true;
      wakers_.wake_all();
      on_finish = std::move(on_finish_);
      aborter_ = nullptr;
    }
    finished_cv_.notify_all();
    if (on_finish) on_finish();
  }

  mutable std::mutex mutex_;
  std::optional<JoinError> error_;
  bool taken_ = false;

 private:
  TaskId id_;
  std::string name_;
  bool finished_ = false;
  std::atomic<bool> abort_requested_{false};
  std::function<void()> aborter_;
  std::function<void()> on_finish_;
  WakerList wakers_;
  mutable std::condition_variable finished_cv_;
};

template <class T>
class JoinState : public JoinStateBase {
 public:
  using JoinStateBase::JoinStateBase;
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  void finish_value(Stored value) {
    finish([&] { value_.emplace(std::move(value)); });
  }
  void finish_error(JoinError error) {
    finish([&] { error_ = std::move(error); });
  }
  // The outcome, once, after the task finished.
  std::optional<JoinResult<T>> take() {
    std::lock_guard lock(mutex_);
    if (taken_ || (!value_ && !error_)) return std::nullopt;
    taken_ = true;
    if (error_) return JoinResult<T>(std::unexpect, std::move(*error_));
    if constexpr (std::is_void_v<T>) {
      return JoinResult<T>();
    } else {
      return JoinResult<T>(std::move(*value_));
    }
  }

 private:
  std::optional<Stored> value_;
};

TaskId next_task_id();
JoinError classify_exception(const std::exception_ptr& error, bool abort_requested);
void launch(Runtime& runtime, std::shared_ptr<JoinStateBase> state, Task<void> body);
Runtime& current_runtime_or_throw();

// Owns the task's join state inside its frame: if the frame is destroyed before the task
// finished (its runtime was dropped, even before the task first ran), joiners see "cancelled".
template <class T>
class StateOwner {
 public:
  explicit StateOwner(std::shared_ptr<JoinState<T>> state) : state_(std::move(state)) {}
  StateOwner(StateOwner&&) noexcept = default;
  ~StateOwner() {
    if (state_) state_->finish_error(JoinError{});
  }
  JoinState<T>* operator->() const { return state_.get(); }

 private:
  std::shared_ptr<JoinState<T>> state_;
};

template <class T>
Task<void> run_task(StateOwner<T> state, Task<T> body) {
  std::exception_ptr error;
  try {
    if (state->abort_requested()) throw_cancelled();
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      state->finish_value(std::monostate{});
    } else {
      T value = co_await std::move(body);
      state->finish_value(std::move(value));
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (error) state->finish_error(classify_exception(error, state->abort_requested()));
}

}  // namespace detail

// Aborts a task without owning its outcome. Copyable.
class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(std::shared_ptr<detail::JoinStateBase> state) : state_(std::move(state)) {}
  // Cancels the task at its current or next await point. Does nothing once it finished.
  void abort() const {
    if (state_) state_->abort();
  }
  bool is_finished() const { return !state_ || state_->is_finished(); }
  TaskId id() const { return state_ ? state_->id() : 0; }

 private:
  std::shared_ptr<detail::JoinStateBase> state_;
};

template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> state) : state_(std::move(state)) {}

  bool valid() const { return state_ != nullptr; }
  TaskId id() const { return state_->id(); }
  bool is_finished() const { return state_->is_finished(); }
  void abort() const { state_->abort(); }
  AbortHandle abort_handle() const { return AbortHandle(state_); }

  // Waits for the outcome. Cancelling the wait leaves the task running. Only once per handle.
  Task<JoinResult<T>> join() { return detail::wait_for(Branch{state_.get()}); }
  // The outcome if the task finished, without waiting.
  std::optional<JoinResult<T>> try_join() { return state_->take(); }

  // Selectable form of join().
  struct Branch {
    using Output = JoinResult<T>;
    detail::JoinState<T>* state;
    std::optional<Output> poll() { return state->take(); }
    void arm(const std::shared_ptr<detail::Waker>& w) { state->add_waker(w); }
    void disarm(const std::shared_ptr<detail::Waker>& w) { state->remove_waker(w); }
  };
  Branch on_join() { return Branch{state_.get()}; }

  const std::shared_ptr<detail::JoinState<T>>& state() const { return state_; }

 private:
  std::shared_ptr<detail::JoinState<T>> state_;
};

template <class T>
JoinHandle<T> spawn(Runtime& runtime, Task<T> task, std::string name = {}) {
  auto state = std::make_shared<detail::JoinState<T>>(detail::next_task_id(), std::move(name));
  detail::launch(runtime, state, detail::run_task<T>(detail::StateOwner<T>(state), std::move(task)));
  return JoinHandle<T>(std::move(state));
}

// Spawns onto the runtime the caller runs on; throws std::logic_error outside any runtime.
template <class T>
JoinHandle<T> spawn(Task<T> task, std::string name = {}) {
  return spawn(detail::current_runtime_or_throw(), std::move(task), std::move(name));
}

// Aborts the task when it goes out of scope (for child tasks that must not outlive their parent).
class AbortOnDrop {
 public:
  explicit AbortOnDrop(AbortHandle handle) : handle_(std::move(handle)) {}
  AbortOnDrop(AbortOnDrop&&) = default;
  AbortOnDrop& operator=(AbortOnDrop&&) = default;
  ~AbortOnDrop() { handle_.abort(); }
  void release() { handle_ = AbortHandle(); }

 private:
  AbortHandle handle_;
};

}  // namespace ow::rt
