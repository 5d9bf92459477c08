// The turn-cancel signal a tool context carries: it watches the turn's cancellation counter
// and trips only on a cancellation raised after the signal was made.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "core/tool/tool_context.hpp"
#include "rt/watch.hpp"

namespace ow::daemon::turn_runner {

class WatchTurnCancelSignal final : public core::TurnCancelSignal {
 public:
  // Marks the current counter value seen and keeps it as the baseline.
  explicit WatchTurnCancelSignal(rt::watch::Receiver<std::uint64_t> receiver);

  // Completes when the turn is cancelled, or at once when the counter's sender is gone.
  rt::Task<void> wait_cancelled() override;
  bool is_cancelled() const override { return receiver_->borrow() > baseline_; }

  // The same wait as a branch of rt::select_biased / rt::select_random; each branch watches
  // through its own receiver, so waits never consume each other's notifications.
  struct Branch {
    using Output = std::monostate;
    std::shared_ptr<rt::watch::Receiver<std::uint64_t>> receiver;
    std::uint64_t baseline = 0;
    std::optional<Output> poll();
    void arm(const std::shared_ptr<rt::detail::Waker>& w) { rt::watch::Receiver<std::uint64_t>::Branch{receiver.get()}.arm(w); }
    void disarm(const std::shared_ptr<rt::detail::Waker>& w) {
      rt::watch::Receiver<std::uint64_t>::Branch{receiver.get()}.disarm(w);
    }
  };
  Branch on_cancelled() const;

  std::uint64_t baseline() const { return baseline_; }

 private:
  std::shared_ptr<rt::watch::Receiver<std::uint64_t>> receiver_;
  std::uint64_t baseline_ = 0;
};

}  // namespace ow::daemon::turn_runner
