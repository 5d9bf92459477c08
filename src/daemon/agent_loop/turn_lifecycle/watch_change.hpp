// A watch change as a select branch that yields nothing but "it fired". A gone sender fires
// only when `closed_counts`; otherwise the branch goes quiet instead of being ready for ever.
// Without a receiver the branch never fires.
#pragma once

#include <memory>
#include <optional>
#include <variant>

#include "rt/watch.hpp"

namespace ow::daemon::agent_loop {

template <class T>
struct WatchChange {
  using Output = std::monostate;
  rt::watch::Receiver<T>* receiver = nullptr;
  bool closed_counts = false;
  std::optional<Output> poll() {
    if (receiver == nullptr) return std::nullopt;
    auto changed = typename rt::watch::Receiver<T>::Branch{receiver}.poll();
    if (!changed) return std::nullopt;
    if (changed->has_value() || closed_counts) return Output{};
    return std::nullopt;
  }
  void arm(const std::shared_ptr<rt::detail::Waker>& w) {
    if (receiver != nullptr) typename rt::watch::Receiver<T>::Branch{receiver}.arm(w);
  }
  void disarm(const std::shared_ptr<rt::detail::Waker>& w) {
    if (receiver != nullptr) typename rt::watch::Receiver<T>::Branch{receiver}.disarm(w);
  }
};

}  // namespace ow::daemon::agent_loop
