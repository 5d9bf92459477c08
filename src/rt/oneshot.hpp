// One-shot: a single value from one Sender to one Receiver. The receiver sees Closed when the
// sender is dropped unsent; the sender can tell (is_closed, closed(), on_closed) when the
// receiver is gone, and send() then hands the value back.
#pragma once

#include "rt/errors.hpp"
#include "rt/detail/wait.hpp"

#include <expected>
#include <mutex>
#include <optional>
#include <variant>

namespace ow::rt::oneshot {

enum class TryRecvError { empty, closed };

template <class T>
class Receiver;
namespace detail {
template <class T>
struct Core {
  std::mutex mutex;
  std::optional<T> value;
  bool tx_gone = false;
  bool rx_gone = false;
  rt::detail::WakerList rx_wakers;
  rt::detail::WakerList tx_wakers;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      drop();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Sender() { drop(); }

  // Delivers the value, or hands it back when the receiver is gone. The sender is spent after.
  std::expected<void, T> send(T value) {
    auto core = std::move(core_);
    std::lock_guard lock(core->mutex);
    core->tx_gone = true;
    if (core->rx_gone) return std::unexpected(std::move(value));
    core->value.emplace(std::move(value));
    core->rx_wakers.wake_all();
    return {};
  }

  bool is_closed() const {
    std::lock_guard lock(core_->mutex);
    return core_->rx_gone;
  }

  struct ClosedBranch {
    using Output = std::monostate;
    detail::Core<T>* core;
    std::optional<std::monostate> poll() {
      std::lock_guard lock(core->mutex);
      if (core->rx_gone) return std::monostate{};
      return std::nullopt;
    }
    void arm(const std::shared_ptr<rt::detail::Waker>& w) {
      std::lock_guard lock(core->mutex);
      core->tx_wakers.add(w);
    }
    void disarm(const std::shared_ptr<rt::detail::Waker>& w) {
      std::lock_guard lock(core->mutex);
      core->tx_wakers.remove(w);
    }
  };
  ClosedBranch on_closed() { return ClosedBranch{core_.get()}; }
  // Waits until the receiver is gone.
  Task<void> closed() { return closed_impl(core_); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<detail::Core<T>> core) : core_(std::move(core)) {}
  static Task<void> closed_impl(std::shared_ptr<detail::Core<T>> core) {
    co_await rt::detail::wait_for(ClosedBranch{core.get()});
  }
  void drop() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    core_->tx_gone = true;
    core_->rx_wakers.wake_all();
  }
  std::shared_ptr<detail::Core<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // The value, or Closed when the sender was dropped without sending.
  Task<std::expected<T, Closed>> recv() { return rt::detail::wait_for(Branch{core_.get()}); }

  std::expected<T, TryRecvError> try_recv() {
    auto ready = Branch{core_.get()}.poll();
    if (!ready) return std::unexpected(TryRecvError::empty);
    if (!*ready) return std::unexpected(TryRecvError::closed);
    return std::move(**ready);
  }

  // Refuses the value from now on: the sender sees is_closed(). A value already sent can still
  // be taken with try_recv().
  void close() {
    std::lock_guard lock(core_->mutex);
    core_->rx_gone = true;
    core_->tx_wakers.wake_all();
  }

  struct Branch {
    using Output = std::expected<T, Closed>;
    detail::Core<T>* core;
    std::optional<Output> poll() {
      std::lock_guard lock(core->mutex);
      if (core->value) {
        Output out(std::move(*core->value));
        core->value.reset();
        core->tx_gone = true;
        return out;
      }
      if (core->tx_gone) return std::optional<Output>(std::in_place, std::unexpect, Closed{});
      return std::nullopt;
    }
    void arm(const std::shared_ptr<rt::detail::Waker>& w) {
      std::lock_guard lock(core->mutex);
      core->rx_wakers.add(w);
    }
    void disarm(const std::shared_ptr<rt::detail::Waker>& w) {
      std::lock_guard lock(core->mutex);
      core->rx_wakers.remove(w);
    }
  };
  Branch on_recv() { return Branch{core_.get()}; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Receiver(std::shared_ptr<detail::Core<T>> core) : core_(std::move(core)) {}
  void drop() {
    if (!core_) return;
    std::optional<T> dropped;
    std::lock_guard lock(core_->mutex);
    core_->rx_gone = true;
    core_->tx_wakers.wake_all();
    dropped.swap(core_->value);
  }
  std::shared_ptr<detail::Core<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto core = std::make_shared<detail::Core<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace ow::rt::oneshot
