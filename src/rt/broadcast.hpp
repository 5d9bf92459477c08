// Broadcast: every receiver sees every value sent after it subscribed, in order. The channel
// keeps the last `capacity` values; a receiver that falls further behind gets Lagged(n) once,
// n being exactly the values it missed, and then continues with the oldest value kept. A slow
// receiver never slows the sender. The channel closes when the last Sender is gone.
#pragma once

#include "rt/detail/wait.hpp"

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace ow::rt::broadcast {

struct RecvError {
  enum class Kind { closed, lagged };
  Kind kind = Kind::closed;
  std::uint64_t skipped = 0;  // for lagged
  bool is_lagged() const { return kind == Kind::lagged; }
  bool is_closed() const { return kind == Kind::closed; }
  friend bool operator==(const RecvError&, const RecvError&) = default;
};

struct TryRecvError {
  enum class Kind { empty, closed, lagged };
  Kind kind = Kind::empty;
  std::uint64_t skipped = 0;
  friend bool operator==(const TryRecvError&, const TryRecvError&) = default;
};

template <class T>
struct SendError {
  T value;
};

namespace detail {
template <class T>
struct Shared {
  explicit Shared(std::size_t capacity) : ring(capacity) {}
  std::mutex mutex;
  std::vector<std::optional<T>> ring;
  std::uint64_t tail = 0;  // sequence number of the next value sent
  std::size_t senders = 0;
  std::size_t receivers = 0;
  rt::detail::WakerList wakers;

  std::uint64_t oldest() const { return tail > ring.size() ? tail - ring.size() : 0; }
};
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : shared_(other.shared_) { add(); }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Sender() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    if (--shared_->senders == 0) shared_->wakers.wake_all();
  }

  // The number of receivers the value went to; with none, the value comes back as an error.
  std::expected<std::size_t, SendError<T>> send(T value) const {
    std::lock_guard lock(shared_->mutex);
    if (shared_->receivers == 0) return std::unexpected(SendError<T>{std::move(value)});
    shared_->ring[shared_->tail % shared_->ring.size()].emplace(std::move(value));
    ++shared_->tail;
    shared_->wakers.wake_all();
    return shared_->receivers;
  }

  Receiver<T> subscribe() const { return Receiver<T>(shared_); }
  std::size_t receiver_count() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->receivers;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) { add(); }
  void add() {
    std::lock_guard lock(shared_->mutex);
    ++shared_->senders;
  }
  std::shared_ptr<detail::Shared<T>> shared_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept : shared_(std::move(other.shared_)), next_(other.next_) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      shared_ = std::move(other.shared_);
      next_ = other.next_;
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // The next value, Lagged(n) once after falling behind, or Closed when every sender is gone
  // and everything kept was received.
  Task<std::expected<T, RecvError>> recv() { return rt::detail::wait_for(Branch{this}); }

  std::expected<T, TryRecvError> try_recv() {
    auto ready = poll();
    if (!ready) return std::unexpected(TryRecvError{});
    if (*ready) return std::move(**ready);
    const RecvError& error = ready->error();
    return std::unexpected(TryRecvError{
        error.is_lagged() ? TryRecvError::Kind::lagged : TryRecvError::Kind::closed, error.skipped});
  }

  // A new receiver of the same channel that starts at the next value sent.
  Receiver resubscribe() const { return Receiver(shared_); }

  struct Branch {
    using Output = std::expected<T, RecvError>;
    Receiver* receiver;
    std::optional<Output> poll() { return receiver->poll(); }
    void arm(const std::shared_ptr<rt::detail::Waker>& w) {
      std::lock_guard lock(receiver->shared_->mutex);
      receiver->shared_->wakers.add(w);
    }
    void disarm(const std::shared_ptr<rt::detail::Waker>& w) {
      std::lock_guard lock(receiver->shared_->mutex);
      receiver->shared_->wakers.remove(w);
    }
  };
  Branch on_recv() { return Branch{this}; }

 private:
  friend class Sender<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {
    std::lock_guard lock(shared_->mutex);
    ++shared_->receivers;
    next_ = shared_->tail;
  }
  void drop() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    --shared_->receivers;
  }
  std::optional<std::expected<T, RecvError>> poll() {
    using Out = std::expected<T, RecvError>;
    std::lock_guard lock(shared_->mutex);
    auto oldest = shared_->oldest();
    if (next_ < oldest) {
      auto skipped = oldest - next_;
      next_ = oldest;
      return Out(std::unexpect, RecvError{RecvError::Kind::lagged, skipped});
    }
    if (next_ < shared_->tail) {
      Out out(*shared_->ring[next_ % shared_->ring.size()]);
      ++next_;
      return out;
    }
    if (shared_->senders == 0) return Out(std::unexpect, RecvError{RecvError::Kind::closed, 0});
    return std::nullopt;
  }

  std::shared_ptr<detail::Shared<T>> shared_;
  std::uint64_t next_ = 0;
};

// Throws std::invalid_argument for capacity 0.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("broadcast channel capacity must be positive");
  auto shared = std::make_shared<detail::Shared<T>>(capacity);
  Sender<T> sender(shared);
  Receiver<T> receiver(shared);
  return {std::move(sender), std::move(receiver)};
}

}  // namespace ow::rt::broadcast
