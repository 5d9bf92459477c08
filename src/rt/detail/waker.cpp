#include "rt/detail/waker.hpp"

#include "rt/runtime_impl.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>

namespace ow::rt::detail {

namespace asio = boost::asio;
using boost::system::error_code;

struct Waker::Parked {
  std::move_only_function<void(error_code)> handler;
  asio::any_io_executor executor;
  asio::cancellation_slot slot;
  std::shared_ptr<ParkedSet> registry;
};

Waker::Waker() = default;
Waker::~Waker() = default;

void Waker::wake() {
  std::unique_ptr<Parked> parked;
  {
    std::lock_guard lock(mutex_);
    if (!parked_) {
      woken_ = true;
      return;
    }
    parked = std::move(parked_);
  }
  complete(std::move(parked), false);
}

void Waker::reset() {
  std::lock_guard lock(mutex_);
  woken_ = false;
}

void Waker::start(std::unique_ptr<Parked> parked) {
  std::unique_lock lock(mutex_);
  if (woken_) {
    woken_ = false;
    lock.unlock();
    complete(std::move(parked), false);
    return;
  }
  // The slot handler runs on the task's own executor, as does this function, so assigning it
  // cannot race with an emit.
  if (parked->slot.is_connected()) {
    std::weak_ptr<Waker> weak = weak_from_this();
    parked->slot.assign([weak](asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      if (auto self = weak.lock()) self->cancel();
    });
  }
  parked->registry = current_parked_set();
  if (parked->registry) {
    std::lock_guard registry_lock(parked->registry->mutex);
    parked->registry->wakers.insert(shared_from_this());
  }
  parked_ = std::move(parked);
}

void Waker::abandon() {
  std::unique_ptr<Parked> parked;
  {
    std::lock_guard lock(mutex_);
    parked = std::move(parked_);
  }
  if (!parked) return;
  parked->slot.clear();
  parked->registry.reset();
  parked.reset();
}

void destroy_parked(ParkedSet& set) {
  {
    std::unique_lock lock(set.mutex);
    set.closed = true;
    set.drained.wait(lock, [&] { return set.posting == 0; });
  }
  for (;;) {
    std::unordered_set<std::shared_ptr<Waker>> wakers;
    {
      std::lock_guard lock(set.mutex);
      wakers.swap(set.wakers);
    }
    if (wakers.empty()) return;
    for (auto& waker : wakers) waker->abandon();
  }
}

void Waker::cancel() {
  std::unique_ptr<Parked> parked;
  {
    std::lock_guard lock(mutex_);
    if (!parked_) return;
    parked = std::move(parked_);
  }
  complete(std::move(parked), true);
}

void Waker::complete(std::unique_ptr<Parked> parked, bool aborted) {
  std::shared_ptr<ParkedSet> registry = std::move(parked->registry);
  if (registry) {
    std::lock_guard lock(registry->mutex);
    registry->wakers.erase(shared_from_this());
    if (registry->closed) {
      // The runtime is gone or going and its context may be freed: destroying the frame could
      // touch it, so the frame is left alone. Only a wake-up racing the runtime's end gets here.
      (void)parked.release();
      return;
    }
    ++registry->posting;
  }
  {
    // This copy of the executor must go before the runtime is told the post is over: once it
    // is told, its context (and the strand the copy refers to) may be destroyed.
    auto executor = parked->executor;
    // Clearing the slot here, on the task's executor, also covers the case where cancel() runs
    // inside the slot's own handler.
    asio::post(executor, [parked = std::move(parked), aborted]() mutable {
      parked->slot.clear();
      auto handler = std::move(parked->handler);
      parked.reset();
      std::move(handler)(aborted ? error_code(asio::error::operation_aborted) : error_code());
    });
  }
  if (registry) {
    std::lock_guard lock(registry->mutex);
    if (--registry->posting == 0) registry->drained.notify_all();
  }
}

Task<void> park(std::shared_ptr<Waker> waker) {
  // Capture only a raw pointer: with gcc 12, async_initiate's by-value coroutine parameters
  // destroy a non-trivial initiation object twice (a double release of a captured shared_ptr).
  // `waker` lives in this frame for the whole wait.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(error_code)>(
      [waker = waker.get()](auto handler) {
        auto parked = std::make_unique<Waker::Parked>();
        parked->slot = asio::get_associated_cancellation_slot(handler);
        parked->executor = asio::get_associated_executor(handler);
        parked->handler = std::move(handler);
        waker->start(std::move(parked));
      },
      asio::use_awaitable);
}

void WakerList::add(const std::shared_ptr<Waker>& waker) { wakers_.push_back(waker); }

void WakerList::remove(const std::shared_ptr<Waker>& waker) {
  auto it = std::find(wakers_.begin(), wakers_.end(), waker);
  if (it != wakers_.end()) wakers_.erase(it);
}

void WakerList::wake_all() {
  for (auto& waker : wakers_) waker->wake();
}

}  // namespace ow::rt::detail
