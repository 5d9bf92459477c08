// The cancellation watch a compaction task polls: the compaction's own cancel watch (admission
// makes it for a main-session compaction) or a cancellation receiver a caller supplies. Only
// changes after `mark_unchanged` count.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <expected>
#include <variant>

#include "rt/task.hpp"
#include "rt/watch.hpp"

namespace ow::daemon::compaction {

class CancelWatch {
 public:
  enum class State { unchanged, changed, closed };

  explicit CancelWatch(rt::watch::Receiver<std::uint64_t> receiver) : receiver_(std::move(receiver)) {}

  State has_changed() const {
    auto changed = receiver_.has_changed();
    if (!changed) return State::closed;
    return *changed ? State::changed : State::unchanged;
  }
  void mark_unchanged() { receiver_.mark_unchanged(); }
  // Completes when a new value is sent or the sender is gone.
  rt::Task<std::expected<void, rt::Closed>> changed() { return receiver_.changed(); }

  // A select branch that fires on a change; a gone sender fires only when `closed_counts`.
  struct Branch {
    using Output = std::monostate;
    rt::watch::Receiver<std::uint64_t>* receiver = nullptr;
    bool closed_counts = false;
    std::optional<Output> poll() {
      auto changed = rt::watch::Receiver<std::uint64_t>::Branch{receiver}.poll();
      if (!changed) return std::nullopt;
      if (changed->has_value() || closed_counts) return Output{};
      return std::nullopt;
    }
    void arm(const std::shared_ptr<rt::detail::Waker>& w) { rt::watch::Receiver<std::uint64_t>::Branch{receiver}.arm(w); }
    void disarm(const std::shared_ptr<rt::detail::Waker>& w) {
      rt::watch::Receiver<std::uint64_t>::Branch{receiver}.disarm(w);
    }
  };
  Branch on_changed() { return Branch{&receiver_, false}; }

 private:
  rt::watch::Receiver<std::uint64_t> receiver_;
};

// The daemon's shutdown watch as a select branch: any change, or its sender gone.
struct ShutdownBranch {
  using Output = std::monostate;
  rt::watch::Receiver<bool>* receiver = nullptr;
  std::optional<Output> poll() {
    if (receiver->has_changed().value_or(true)) return Output{};
    return std::nullopt;
  }
  void arm(const std::shared_ptr<rt::detail::Waker>& w) { rt::watch::Receiver<bool>::Branch{receiver}.arm(w); }
  void disarm(const std::shared_ptr<rt::detail::Waker>& w) { rt::watch::Receiver<bool>::Branch{receiver}.disarm(w); }
};

}  // namespace ow::daemon::compaction
