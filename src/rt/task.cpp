#include "rt/task.hpp"

#include "rt/runtime.hpp"
#include "rt/runtime_impl.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <stdexcept>
#include <system_error>

namespace ow::rt {

namespace asio = boost::asio;

namespace {

thread_local const TaskInfo* t_current_task = nullptr;

// Sets the thread's current task for the duration of one handler.
class TaskScope {
 public:
  explicit TaskScope(const TaskInfo* info) : saved_(t_current_task) { t_current_task = info; }
  ~TaskScope() { t_current_task = saved_; }
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

 private:
  const TaskInfo* saved_;
};

// A strand that marks every handler it runs as belonging to one task. Wrapped in
// any_io_executor, it is the executor of everything the task awaits, so the task identity is
// set on whichever worker resumes the task.
template <class Inner>
class TaskExecutor {
 public:
  TaskExecutor(Inner inner, std::shared_ptr<const TaskInfo> info)
      : inner_(std::move(inner)), info_(std::move(info)) {}

  template <class Property>
    requires asio::can_query<const Inner&, const Property&>::value
  decltype(auto) query(const Property& property) const
      noexcept(asio::is_nothrow_query<const Inner&, const Property&>::value) {
    return asio::query(inner_, property);
  }

  template <class Property>
    requires asio::can_require<const Inner&, const Property&>::value
  auto require(const Property& property) const {
    using Next = std::decay_t<decltype(asio::require(inner_, property))>;
    return TaskExecutor<Next>(asio::require(inner_, property), info_);
  }

  template <class Property>
    requires asio::can_prefer<const Inner&, const Property&>::value
  auto prefer(const Property& property) const {
    using Next = std::decay_t<decltype(asio::prefer(inner_, property))>;
    return TaskExecutor<Next>(asio::prefer(inner_, property), info_);
  }

  template <class F>
  void execute(F&& f) const {
    inner_.execute([info = info_, f = std::forward<F>(f)]() mutable {
      TaskScope scope(info.get());
      std::move(f)();
    });
  }

  friend bool operator==(const TaskExecutor& a, const TaskExecutor& b) noexcept {
    return a.inner_ == b.inner_;
  }
  friend bool operator!=(const TaskExecutor& a, const TaskExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  template <class>
  friend class TaskExecutor;
  Inner inner_;
  std::shared_ptr<const TaskInfo> info_;
};

std::atomic<TaskId> g_next_task_id{1};
std::atomic<TaskPanicHook> g_task_panic_hook{nullptr};

}  // namespace

const TaskInfo* current_task() { return t_current_task; }

std::optional<TaskId> current_task_id() {
  if (!t_current_task) return std::nullopt;
  return t_current_task->id;
}

ContextId current_context_id() {
  if (t_current_task) return t_current_task->id;
  return std::this_thread::get_id();
}

bool is_cancellation(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

void rethrow_if_cancellation(const std::exception_ptr& error) {
  if (is_cancellation(error)) std::rethrow_exception(error);
}

Task<void> yield_now() {
  auto waker = std::make_shared<detail::Waker>();
  waker->wake();
  co_await detail::park(waker);
}

void throw_cancelled() {
  throw boost::system::system_error(asio::error::operation_aborted, "task aborted");
}

namespace detail {

bool JoinStateBase::is_finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

void JoinStateBase::abort() {
  abort_requested_.store(true, std::memory_order_release);
  std::function<void()> aborter;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    aborter = aborter_;
  }
  if (aborter) aborter();
}

void JoinStateBase::set_aborter(std::function<void()> aborter) {
  std::lock_guard lock(mutex_);
  aborter_ = std::move(aborter);
}

void JoinStateBase::set_on_finish(std::function<void()> on_finish) {
  std::unique_lock lock(mutex_);
  if (finished_) {
    lock.unlock();
    on_finish();
    return;
  }
  on_finish_ = std::move(on_finish);
}

void JoinStateBase::add_waker(const std::shared_ptr<Waker>& waker) {
  std::lock_guard lock(mutex_);
  wakers_.add(waker);
  if (finished_) waker->wake();
}

void JoinStateBase::remove_waker(const std::shared_ptr<Waker>& waker) {
  std::lock_guard lock(mutex_);
  wakers_.remove(waker);
}

void JoinStateBase::wait_blocking() const {
  std::unique_lock lock(mutex_);
  finished_cv_.wait(lock, [this] { return finished_; });
}

TaskId next_task_id() { return g_next_task_id.fetch_add(1, std::memory_order_relaxed); }

JoinError classify_exception(const std::exception_ptr& error, bool abort_requested) {
  if (abort_requested && is_cancellation(error)) return JoinError{};
  JoinError result{JoinError::Kind::panicked, {}, error};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    result.message = e.what();
  } catch (...) {
    result.message = "unknown exception";
  }
  if (const TaskPanicHook hook = g_task_panic_hook.load(std::memory_order_acquire)) hook(result);
  return result;
}

Runtime& current_runtime_or_throw() {
  Runtime* runtime = Runtime::current();
  if (!runtime) throw std::logic_error("rt::spawn called outside a runtime");
  return *runtime;
}

void launch(Runtime& runtime, std::shared_ptr<JoinStateBase> state, Task<void> body) {
  auto& impl = *runtime.impl_;
  auto info = std::make_shared<TaskInfo>(TaskInfo{state->id(), state->name()});
  TaskExecutor executor(asio::make_strand(impl.context), std::move(info));
  auto signal = std::make_shared<asio::cancellation_signal>();

  // The signal is not thread-safe: emit it on the task's strand, and only while the task runs.
  std::weak_ptr<JoinStateBase> weak = state;
  state->set_aborter([executor, signal, weak] {
    asio::post(executor, [signal, weak] {
      auto alive = weak.lock();
      if (alive && !alive->is_finished()) signal->emit(asio::cancellation_type::terminal);
    });
  });

  impl.alive_tasks.fetch_add(1, std::memory_order_relaxed);
  impl.spawned_tasks.fetch_add(1, std::memory_order_relaxed);
  // Started from a posted handler so that spawn never runs the task inline in its caller.
  asio::post(executor, [executor, signal, &impl, body = std::move(body)]() mutable {
    asio::co_spawn(executor, std::move(body),
                   asio::bind_cancellation_slot(signal->slot(), [signal, &impl](std::exception_ptr) {
                     impl.alive_tasks.fetch_sub(1, std::memory_order_relaxed);
                   }));
  });
}

}  // namespace detail

void set_task_panic_hook(TaskPanicHook hook) noexcept { g_task_panic_hook.store(hook, std::memory_order_release); }

}  // namespace ow::rt
