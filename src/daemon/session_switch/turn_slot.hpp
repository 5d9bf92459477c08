// The session's one turn slot as routes hold it. Whoever sets the flag from free to busy owns
// the slot until it gives it back, and every release goes through the arbiter, which clears
// the flag and decides what runs next. `TurnSlotGuard` is the owner for routes outside the
// prompt path; `TurnSlotReservation` is the prompt route's, handed to the turn task once the
// turn runs.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::session_switch {

class TurnSlotArbiter {
 public:
  virtual ~TurnSlotArbiter() = default;
  // Gives the slot back and starts whatever waits for it; keeps the state it is given. The
  // caller holds no lock of the state.
  virtual void release_turn_slot_and_arbitrate(std::shared_ptr<state::AppState> app) const = 0;
};

// Through the session's arbiter (turn_slot_arbiter.hpp).
void release_turn_slot_and_arbitrate(std::shared_ptr<state::AppState> app);
// The same release for a holder that goes on using its own handle afterwards: the arbiter is
// handed a second handle on the state, never the caller's.
void release_slot_on_cloned_state(const std::shared_ptr<state::AppState>& app);

class TurnSlotGuard {
 public:
  // The slot taken, or nothing when it is busy or its lock is held at this instant; never waits.
  static std::optional<TurnSlotGuard> try_acquire(const std::shared_ptr<state::AppState>& state);
  // For a holder that already set the flag itself (under the arbitration lock).
  static TurnSlotGuard adopt(std::shared_ptr<state::AppState> state) { return TurnSlotGuard(std::move(state)); }
  TurnSlotGuard(TurnSlotGuard&& other) noexcept : state_(std::move(other.state_)) {}
  TurnSlotGuard& operator=(TurnSlotGuard&&) = delete;
  TurnSlotGuard(const TurnSlotGuard&) = delete;
  ~TurnSlotGuard() { release(); }

  // Gives the slot back now (the arbiter may hand it on at once); later calls do nothing.
  void release();

 private:
  explicit TurnSlotGuard(std::shared_ptr<state::AppState> state) : state_(std::move(state)) {}
  std::shared_ptr<state::AppState> state_;
};

// Armed from creation: dropped while armed it releases the slot. Disarmed once the turn task
// owns the slot.
class TurnSlotReservation {
 public:
  explicit TurnSlotReservation(std::shared_ptr<state::AppState> state) : state_(std::move(state)) {}
  TurnSlotReservation(TurnSlotReservation&& other) noexcept : state_(std::move(other.state_)) {}
  TurnSlotReservation& operator=(TurnSlotReservation&&) = delete;
  TurnSlotReservation(const TurnSlotReservation&) = delete;
  ~TurnSlotReservation();

  bool armed() const { return state_ != nullptr; }
  void disarm() { state_.reset(); }

 private:
  std::shared_ptr<state::AppState> state_;
};

// The text of a turn task's escaped exception, for its log line and its error event.
std::string panic_message(const std::exception_ptr& error);

}  // namespace ow::daemon::session_switch
