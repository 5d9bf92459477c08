#include "rt/notify.hpp"

namespace ow::rt {

void Notify::notify_one() {
  std::lock_guard lock(mutex_);
  permit_ = true;
  wakers_.wake_all();  // whoever polls first takes the permit; the rest wait again
}

void Notify::notify_waiters() {
  std::lock_guard lock(mutex_);
  ++generation_;
  wakers_.wake_all();
}

std::optional<std::monostate> Notify::Notified::poll() {
  std::lock_guard lock(notify_->mutex_);
  if (notify_->generation_ != generation_) return std::monostate{};
  if (notify_->permit_) {
    notify_->permit_ = false;
    return std::monostate{};
  }
  return std::nullopt;
}

void Notify::Notified::arm(const std::shared_ptr<detail::Waker>& waker) {
  std::lock_guard lock(notify_->mutex_);
  notify_->wakers_.add(waker);
}

void Notify::Notified::disarm(const std::shared_ptr<detail::Waker>& waker) {
  std::lock_guard lock(notify_->mutex_);
  notify_->wakers_.remove(waker);
}

Task<void> Notify::Notified::wait() { co_await detail::wait_for(*this); }

Notify::Notified Notify::notified() {
  std::lock_guard lock(mutex_);
  return Notified(this, generation_);
}

Task<void> Notify::wait() { return wait_impl(notified()); }

Task<void> Notify::wait_impl(Notified notified) { co_await detail::wait_for(notified); }

}  // namespace ow::rt
