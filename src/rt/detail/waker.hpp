// The one parking mechanism every rt primitive is built on: a coroutine parks on a Waker, any
// thread wakes it, and task cancellation unparks it with operation_aborted. Wake-ups are posted
// to the parked coroutine's own executor, never run inline.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace ow::rt {

// Every asynchronous function in the program returns a Task.
template <class T = void>
using Task = boost::asio::awaitable<T>;

namespace detail {

class Waker : public std::enable_shared_from_this<Waker> {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // Thread-safe. Unparks the coroutine, or is remembered until the next park.
  void wake();
  // Forgets a remembered wake-up; call only while not parked.
  void reset();
  // Destroys the parked coroutine without resuming it (its runtime is going away).
  void abandon();

 private:
  friend Task<void> park(std::shared_ptr<Waker> waker);
  struct Parked;
  void start(std::unique_ptr<Parked> parked);
  void cancel();
  void complete(std::unique_ptr<Parked> parked, bool aborted);

  std::mutex mutex_;
  bool woken_ = false;
  std::unique_ptr<Parked> parked_;
};

// Completes when the waker is woken; throws system_error(operation_aborted) when the task is
// cancelled while parked.
Task<void> park(std::shared_ptr<Waker> waker);

// The wakers a primitive wakes when its state changes. Not locked itself: its owner's lock guards it.
class WakerList {
 public:
  void add(const std::shared_ptr<Waker>& waker);
  void remove(const std::shared_ptr<Waker>& waker);
  void wake_all();
  bool empty() const { return wakers_.empty(); }

 private:
  std::vector<std::shared_ptr<Waker>> wakers_;
};

}  // namespace detail
}  // namespace ow::rt
