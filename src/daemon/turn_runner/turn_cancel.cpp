#include "daemon/turn_runner/turn_cancel.hpp"

#include "rt/detail/wait.hpp"

namespace ow::daemon::turn_runner {
namespace {

rt::Task<void> wait_for_branch(WatchTurnCancelSignal::Branch branch) { co_await rt::detail::wait_for(std::move(branch)); }

}  // namespace

WatchTurnCancelSignal::WatchTurnCancelSignal(rt::watch::Receiver<std::uint64_t> receiver)
    : receiver_(std::make_shared<rt::watch::Receiver<std::uint64_t>>(std::move(receiver))),
      baseline_(receiver_->borrow_and_update()) {}

std::optional<WatchTurnCancelSignal::Branch::Output> WatchTurnCancelSignal::Branch::poll() {
  if (receiver->borrow() > baseline) return Output{};
  // A change notification or a gone sender ends the wait; a completed wait is final.
  if (rt::watch::Receiver<std::uint64_t>::Branch{receiver.get()}.poll()) return Output{};
  return std::nullopt;
}

WatchTurnCancelSignal::Branch WatchTurnCancelSignal::on_cancelled() const {
  auto own = std::make_shared<rt::watch::Receiver<std::uint64_t>>(*receiver_);
  own->borrow_and_update();
  return Branch{std::move(own), baseline_};
}

rt::Task<void> WatchTurnCancelSignal::wait_cancelled() {
  Branch branch = on_cancelled();
  return wait_for_branch(std::move(branch));
}

}  // namespace ow::daemon::turn_runner
