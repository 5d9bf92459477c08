// Watch: one current value plus a version. A receiver remembers the version it last saw;
// changed() completes once the value changed after that (so a receiver made by subscribe()
// only sees changes made after it subscribed). Dropping the Sender closes the channel:
// changed() then fails with Closed once no unseen change is left.
#pragma once

#include "rt/errors.hpp"
#include "rt/detail/wait.hpp"

#include <cstdint>
#include <expected>
#include <mutex>
#include <utility>
#include <variant>

namespace ow::rt::watch {

template <class T>
struct SendError {
  T value;
};

namespace detail {
template <class T>
struct Shared {
  explicit Shared(T v) : value(std::move(v)) {}
  mutable std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_gone = false;
  std::size_t receivers = 0;
  rt::detail::WakerList rx_wakers;
  rt::detail::WakerList tx_wakers;  // waiting for "no receivers left"
};
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      drop();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~Sender() { drop(); }

  // Stores the value and wakes receivers; with no receiver the value is handed back unstored.
  std::expected<void, SendError<T>> send(T value) const {
    std::lock_guard lock(shared_->mutex);
    if (shared_->receivers == 0) return std::unexpected(SendError<T>{std::move(value)});
    shared_->value = std::move(value);
    bump();
    return {};
  }
  // Stores the value even without receivers; returns the previous one.
  T send_replace(T value) const {
    std::lock_guard lock(shared_->mutex);
    std::swap(shared_->value, value);
    bump();
    return value;
  }
  // f(T&) edits the value in place under the lock; receivers are always notified.
  template <class F>
  void send_modify(F f) const {
    std::lock_guard lock(shared_->mutex);
    f(shared_->value);
    bump();
  }
  // f(T&) -> bool; receivers are notified only when it returns true.
  template <class F>
  bool send_if_modified(F f) const {
    std::lock_guard lock(shared_->mutex);
    bool modified = f(shared_->value);
    if (modified) bump();
    return modified;
  }

  T borrow() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->value;
  }
  Receiver<T> subscribe() const { return Receiver<T>(shared_); }
  std::size_t receiver_count() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->receivers;
  }
  // No receiver is left.
  bool is_closed() const { return receiver_count() == 0; }

  struct ClosedBranch {
    using Output = std::monostate;
    detail::Shared<T>* shared;
    std::optional<std::monostate> poll() {
      std::lock_guard lock(shared->mutex);
      if (shared->receivers == 0) return std::monostate{};
      return std::nullopt;
    }
    void arm(const std::shared_ptr<rt::detail::Waker>& w) {
      std::lock_guard lock(shared->mutex);
      shared->tx_wakers.add(w);
    }
    void disarm(const std::shared_ptr<rt::detail::Waker>& w) {
      std::lock_guard lock(shared->mutex);
      shared->tx_wakers.remove(w);
    }
  };
  ClosedBranch on_closed() const { return ClosedBranch{shared_.get()}; }
  Task<void> closed() const { return closed_impl(shared_); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(U initial);
  explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  static Task<void> closed_impl(std::shared_ptr<detail::Shared<T>> shared) {
    co_await rt::detail::wait_for(ClosedBranch{shared.get()});
  }
  void bump() const {
    ++shared_->version;
    shared_->rx_wakers.wake_all();
  }
  void drop() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    shared_->sender_gone = true;
    shared_->rx_wakers.wake_all();
  }
  std::shared_ptr<detail::Shared<T>> shared_;
};

template <class T>
class Receiver {
 public:
  Receiver(const Receiver& other) : shared_(other.shared_), seen_(other.seen_) { add(); }
  Receiver(Receiver&& other) noexcept : shared_(std::move(other.shared_)), seen_(other.seen_) {}
  Receiver& operator=(Receiver other) noexcept {
    std::swap(shared_, other.shared_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~Receiver() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    if (--shared_->receivers == 0) shared_->tx_wakers.wake_all();
  }

  // The current value, without marking it seen.
  T borrow() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->value;
  }
  // The current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(shared_->mutex);
    seen_ = shared_->version;
    return shared_->value;
  }
  // Whether an unseen change exists; Closed when the sender is gone.
  std::expected<bool, Closed> has_changed() const {
    std::lock_guard lock(shared_->mutex);
    if (shared_->sender_gone) return std::unexpected(Closed{});
    return shared_->version != seen_;
  }
  void mark_unchanged() {
    std::lock_guard lock(shared_->mutex);
    seen_ = shared_->version;
  }
  void mark_changed() {
    std::lock_guard lock(shared_->mutex);
    seen_ = shared_->version - 1;
  }
  bool is_closed() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->sender_gone;
  }

  // Completes (marking the value seen) when it changed since last seen; Closed when the sender
  // is gone and nothing unseen is left.
  Task<std::expected<void, Closed>> changed() { return rt::detail::wait_for(Branch{this}); }

  struct Branch {
    using Output = std::expected<void, Closed>;
    Receiver* receiver;
    std::optional<Output> poll() {
      auto& shared = *receiver->shared_;
      std::lock_guard lock(shared.mutex);
      if (shared.version != receiver->seen_) {
        receiver->seen_ = shared.version;
        return Output();
      }
      if (shared.sender_gone) return std::optional<Output>(std::in_place, std::unexpect, Closed{});
      return std::nullopt;
    }
    void arm(const std::shared_ptr<rt::detail::Waker>& w) {
      std::lock_guard lock(receiver->shared_->mutex);
      receiver->shared_->rx_wakers.add(w);
    }
    void disarm(const std::shared_ptr<rt::detail::Waker>& w) {
      std::lock_guard lock(receiver->shared_->mutex);
      receiver->shared_->rx_wakers.remove(w);
    }
  };
  Branch on_changed() { return Branch{this}; }

 private:
  friend class Sender<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(U initial);
  explicit Receiver(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {
    std::lock_guard lock(shared_->mutex);
    ++shared_->receivers;
    seen_ = shared_->version;
  }
  void add() {
    std::lock_guard lock(shared_->mutex);
    ++shared_->receivers;
  }
  std::shared_ptr<detail::Shared<T>> shared_;
  std::uint64_t seen_ = 0;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto shared = std::make_shared<detail::Shared<T>>(std::move(initial));
  Sender<T> sender(shared);
  Receiver<T> receiver(shared);
  return {std::move(sender), std::move(receiver)};
}

}  // namespace ow::rt::watch
