// Waiting on a "selectable": an object that can be polled without blocking (taking its outcome if
// ready) and can register a waker to hear of readiness. Every rt wait and select is built on it,
// so a wait that is cancelled or loses a select never has consumed anything.
#pragma once

#include "rt/detail/waker.hpp"

#include <concepts>
#include <optional>

namespace ow::rt {

template <class S>
concept Selectable = requires(S& s, const std::shared_ptr<detail::Waker>& waker) {
  typename S::Output;
  { s.poll() } -> std::same_as<std::optional<typename S::Output>>;
  s.arm(waker);
  s.disarm(waker);
};

namespace detail {

template <class S>
struct Disarm {
  S& selectable;
  const std::shared_ptr<Waker>& waker;
  ~Disarm() { selectable.disarm(waker); }
};

template <Selectable S>
Task<typename S::Output> wait_for(S s) {
  if (auto ready = s.poll()) co_return std::move(*ready);
  auto waker = std::make_shared<Waker>();
  s.arm(waker);
  Disarm<S> disarm{s, waker};
  for (;;) {
    waker->reset();
    if (auto ready = s.poll()) co_return std::move(*ready);
    co_await park(waker);
  }
}

}  // namespace detail
}  // namespace ow::rt
