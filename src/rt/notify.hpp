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
  void notify_one() {
    std::lock_guard lock(mutex_);
    permit_ = true;
    wakers_.wake_all();  // whoever polls first takes the permit; the rest wait again
  }
  void notify_waiters() {
    std::lock_guard lock(mutex_);
    ++generation_;
    wakers_.wake_all();
  }

  // A single-use wait; selectable.
  class Notified {
   public:
    using Output = std::monostate;
    std::optional<std::monostate> poll() {
      std::lock_guard lock(notify_->mutex_);
      if (notify_->generation_ != generation_) return std::monostate{};
      if (notify_->permit_) {
        notify_->permit_ = false;
        return std::monostate{};
      }
      return std::nullopt;
    }
    void arm(const std::shared_ptr<detail::Waker>& waker) {
      std::lock_guard lock(notify_->mutex_);
      notify_->wakers_.add(waker);
    }
    void disarm(const std::shared_ptr<detail::Waker>& waker) {
      std::lock_guard lock(notify_->mutex_);
      notify_->wakers_.remove(waker);
    }
    Task<void> wait() { co_await detail::wait_for(*this); }

   private:
    friend class Notify;
    Notified(Notify* notify, std::uint64_t generation) : notify_(notify), generation_(generation) {}
    Notify* notify_;
    std::uint64_t generation_;
  };

  Notified notified() {
    std::lock_guard lock(mutex_);
    return Notified(this, generation_);
  }
  Task<void> wait() { return wait_impl(notified()); }

 private:
  static Task<void> wait_impl(Notified notified) { co_await detail::wait_for(notified); }

  std::mutex mutex_;
  std::uint64_t generation_ = 0;
  bool permit_ = false;
  detail::WakerList wakers_;
};

}  // namespace ow::rt
