#include "rt/semaphore.hpp"

namespace ow::rt::detail {

SemaphoreCore::TryResult SemaphoreCore::try_acquire(std::size_t n) {
  std::lock_guard lock(mutex_);
  if (closed_) return TryResult::closed;
  // Waiters first: a try must not jump the FIFO queue.
  if (!queue_.empty() || permits_ < n) return TryResult::no_permits;
  permits_ -= n;
  return TryResult::acquired;
}

void SemaphoreCore::release(std::size_t n) {
  std::lock_guard lock(mutex_);
  permits_ += n;
  grant_locked();
}

void SemaphoreCore::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (auto& waiter : queue_) waiter->waker->wake();
  queue_.clear();
}

bool SemaphoreCore::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t SemaphoreCore::available() const {
  std::lock_guard lock(mutex_);
  return permits_;
}

void SemaphoreCore::grant_locked() {
  while (!queue_.empty() && queue_.front()->needed <= permits_) {
    auto waiter = std::move(queue_.front());
    queue_.pop_front();
    permits_ -= waiter->needed;
    waiter->granted = true;
    waiter->waker->wake();
  }
}

void SemaphoreCore::cancel_waiter(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mutex_);
  if (waiter->consumed) return;
  if (waiter->granted) {
    waiter->consumed = true;
    permits_ += waiter->needed;
    grant_locked();
    return;
  }
  queue_.remove(waiter);
  // The head may have changed: a smaller request behind a cancelled big one can go now.
  grant_locked();
}

namespace {
struct CancelOnExit {
  SemaphoreCore* core;
  std::function<void()> undo;
  ~CancelOnExit() { undo(); }
};
}  // namespace

Task<bool> acquire(std::shared_ptr<SemaphoreCore> core, std::size_t n) {
  auto waiter = std::make_shared<SemaphoreCore::Waiter>(
      SemaphoreCore::Waiter{n, std::make_shared<Waker>()});
  {
    std::lock_guard lock(core->mutex_);
    if (core->closed_) co_return false;
    if (core->queue_.empty() && core->permits_ >= n) {
      core->permits_ -= n;
      co_return true;
    }
    core->queue_.push_back(waiter);
  }
  CancelOnExit guard{core.get(), [core, waiter] { core->cancel_waiter(waiter); }};
  co_await park(waiter->waker);
  std::lock_guard lock(core->mutex_);
  if (!waiter->granted) co_return false;
  waiter->consumed = true;
  co_return true;
}

}  // namespace ow::rt::detail

namespace ow::rt {

Semaphore::Semaphore(std::size_t permits) : core_(std::make_shared<detail::SemaphoreCore>(permits)) {}

std::expected<SemaphorePermit, TryAcquireError> Semaphore::try_acquire(std::size_t n) const {
  switch (core_->try_acquire(n)) {
    case detail::SemaphoreCore::TryResult::acquired:
      return SemaphorePermit(core_, n);
    case detail::SemaphoreCore::TryResult::no_permits:
      return std::unexpected(TryAcquireError::no_permits);
    case detail::SemaphoreCore::TryResult::closed:
      break;
  }
  return std::unexpected(TryAcquireError::closed);
}

Task<std::expected<SemaphorePermit, Closed>> Semaphore::acquire_impl(std::shared_ptr<detail::SemaphoreCore> core,
                                                                     std::size_t n) {
  bool ok = co_await detail::acquire(core, n);
  if (!ok) co_return std::unexpected(Closed{});
  co_return SemaphorePermit(std::move(core), n);
}

}  // namespace ow::rt
