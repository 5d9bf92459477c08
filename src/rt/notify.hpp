// Notify: wakes waiting tasks without carrying data.
//   notify_waiters() wakes every waiter whose Notified was created before the call;
//   notify_one() wakes one waiter, or stores a single permit the next waiter takes at once.
// Arm-before-check: create the Notified, check the condition, then wait on it.
#pragma once

#include "rt/detail/wait.hpp"

#include <cstdint>
#include <variant>

namespace ow::rt {

class Notify {
 public:
  void notify_one();
  void notify_waiters();

  // A single-use wait; selectable.
  class Notified {
   public:
    using Output = std::monostate;
    std::optional<std::monostate> poll();
    void arm(const std::shared_ptr<detail::Waker>& waker);
    void disarm(const std::shared_ptr<detail::Waker>& waker);
    Task<void> wait();

   private:
    friend class Notify;
    Notified(Notify* notify, std::uint64_t generation) : notify_(notify), generation_(generation) {}
    Notify* notify_;
    std::uint64_t generation_;
  };

  Notified notified();
  Task<void> wait();

 private:
  static Task<void> wait_impl(Notified notified);

  std::mutex mutex_;
  std::uint64_t generation_ = 0;
  bool permit_ = false;
  detail::WakerList wakers_;
};

}  // namespace ow::rt
