// Multi-producer, single-consumer channels.
//   channel<T>(n): bounded; send() waits for room (FIFO among senders), try_send() fails with
//     full or closed and hands the value back, reserve() takes a slot up front as a Permit whose
//     send() can neither wait nor fail; an unused Permit frees its slot when dropped.
//   unbounded_channel<T>(): send() never waits.
// The channel closes for the receiver when the last (strong) Sender is gone; WeakSenders do not
// keep it open. Dropping or closing the Receiver makes every send fail; queued items are dropped
// with the Receiver.
#pragma once

#include "rt/errors.hpp"
#include "rt/semaphore.hpp"

#include <deque>
#include <expected>
#include <optional>
#include <stdexcept>

namespace ow::rt::mpsc {

template <class T>
struct SendError {
  T value;
};

template <class T>
struct TrySendError {
  enum class Kind { full, closed };
  Kind kind;
  T value;
  bool is_full() const { return kind == Kind::full; }
  bool is_closed() const { return kind == Kind::closed; }
};

enum class TryRecvError { empty, disconnected };
enum class TryReserveError { full, closed };

namespace detail {

template <class T>
struct Chan {
  explicit Chan(std::size_t capacity)
      : capacity(capacity),
        slots(capacity ? std::make_shared<rt::detail::SemaphoreCore>(capacity) : nullptr) {}

  const std::size_t capacity;  // 0: unbounded
  std::shared_ptr<rt::detail::SemaphoreCore> slots;
  mutable std::mutex mutex;
  std::deque<T> queue;
  std::size_t senders = 0;
  std::size_t weak_senders = 0;
  bool rx_closed = false;
  rt::detail::WakerList rx_wakers;
  rt::detail::WakerList closed_wakers;

  void push(T value) {
    std::lock_guard lock(mutex);
    if (rx_closed) return;  // the value is dropped, as a send to a dead receiver would be
    queue.push_back(std::move(value));
    rx_wakers.wake_all();
  }
  void add_sender() {
    std::lock_guard lock(mutex);
    ++senders;
  }
  void drop_sender() {
    std::lock_guard lock(mutex);
    if (--senders == 0) rx_wakers.wake_all();
  }
  // Ready outcome of a recv: an item, or nullopt for "closed and drained"; empty: not ready.
  std::optional<std::optional<T>> poll_recv() {
    std::optional<T> item;
    {
      std::lock_guard lock(mutex);
      if (queue.empty()) {
        if (senders == 0 || rx_closed) return std::optional<std::optional<T>>(std::in_place, std::nullopt);
        return std::nullopt;
      }
      item.emplace(std::move(queue.front()));
      queue.pop_front();
    }
    if (slots) slots->release(1);
    return item;
  }
  void close_rx() {
    {
      std::lock_guard lock(mutex);
      rx_closed = true;
      closed_wakers.wake_all();
      rx_wakers.wake_all();
    }
    if (slots) slots->close();
  }
  void drop_rx() {
    close_rx();
    std::deque<T> dropped;
    std::lock_guard lock(mutex);
    dropped.swap(queue);
  }
};

template <class T>
class SenderBase {
 public:
  SenderBase(const SenderBase& other) : chan_(other.chan_) {
    if (chan_) chan_->add_sender();
  }
  SenderBase(SenderBase&& other) noexcept = default;
  SenderBase& operator=(const SenderBase& other) {
    if (this != &other) {
      release();
      chan_ = other.chan_;
      if (chan_) chan_->add_sender();
    }
    return *this;
  }
  SenderBase& operator=(SenderBase&& other) noexcept {
    if (this != &other) {
      release();
      chan_ = std::move(other.chan_);
    }
    return *this;
  }
  ~SenderBase() { release(); }

  // The receiver is gone or closed.
  bool is_closed() const {
    std::lock_guard lock(chan_->mutex);
    return chan_->rx_closed;
  }
  std::size_t strong_count() const {
    std::lock_guard lock(chan_->mutex);
    return chan_->senders;
  }
  std::size_t weak_count() const {
    std::lock_guard lock(chan_->mutex);
    return chan_->weak_senders;
  }
  bool same_channel(const SenderBase& other) const { return chan_ == other.chan_; }

  // Selectable: ready when the receiver is gone.
  struct ClosedBranch {
    using Output = std::monostate;
    Chan<T>* chan;
    std::optional<std::monostate> poll() {
      std::lock_guard lock(chan->mutex);
      if (chan->rx_closed) return std::monostate{};
      return std::nullopt;
    }
    void arm(const std::shared_ptr<rt::detail::Waker>& w) {
      std::lock_guard lock(chan->mutex);
      chan->closed_wakers.add(w);
    }
    void disarm(const std::shared_ptr<rt::detail::Waker>& w) {
      std::lock_guard lock(chan->mutex);
      chan->closed_wakers.remove(w);
    }
  };
  ClosedBranch on_closed() const { return ClosedBranch{chan_.get()}; }
  // Waits until the receiver is gone.
  Task<void> closed() const { return closed_impl(chan_); }

 protected:
  struct AdoptTag {};
  explicit SenderBase(std::shared_ptr<Chan<T>> chan) : chan_(std::move(chan)) { chan_->add_sender(); }
  // Takes over a sender count already added.
  SenderBase(std::shared_ptr<Chan<T>> chan, AdoptTag) : chan_(std::move(chan)) {}
  static Task<void> closed_impl(std::shared_ptr<Chan<T>> chan) {
    co_await rt::detail::wait_for(ClosedBranch{chan.get()});
  }
  void release() {
    if (chan_) chan_->drop_sender();
    chan_.reset();
  }
  std::shared_ptr<Chan<T>> chan_;
};

template <class Strong, class T>
class WeakBase {
 public:
  WeakBase(const WeakBase& other) : chan_(other.chan_) { add(); }
  WeakBase& operator=(const WeakBase& other) {
    if (this != &other) {
      drop();
      chan_ = other.chan_;
      add();
    }
    return *this;
  }
  ~WeakBase() { drop(); }

  // A Sender while any strong sender still exists.
  std::optional<Strong> upgrade() const {
    std::lock_guard lock(chan_->mutex);
    if (chan_->senders == 0) return std::nullopt;
    ++chan_->senders;
    return Strong(chan_, typename Strong::Adopt{});
  }
  std::size_t strong_count() const {
    std::lock_guard lock(chan_->mutex);
    return chan_->senders;
  }
  std::size_t weak_count() const {
    std::lock_guard lock(chan_->mutex);
    return chan_->weak_senders;
  }

  explicit WeakBase(std::shared_ptr<Chan<T>> chan) : chan_(std::move(chan)) { add(); }

 private:
  void add() {
    std::lock_guard lock(chan_->mutex);
    ++chan_->weak_senders;
  }
  void drop() {
    if (!chan_) return;
    std::lock_guard lock(chan_->mutex);
    --chan_->weak_senders;
  }
  std::shared_ptr<Chan<T>> chan_;
};

}  // namespace detail

template <class T>
class Receiver;
template <class T>
class Sender;
template <class T>
class UnboundedSender;

// One reserved slot of a bounded channel.
template <class T>
class Permit {
 public:
  Permit(Permit&&) noexcept = default;
  Permit& operator=(Permit&&) noexcept = default;
  ~Permit() = default;  // an unused slot goes back through `slot_`

  // Never waits, never fails (the value is dropped if the receiver is gone).
  void send(T value) && {
    slot_.forget();  // the slot now belongs to the queued item
    chan_->push(std::move(value));
    chan_.reset();
  }

 private:
  friend class Sender<T>;
  Permit(std::shared_ptr<detail::Chan<T>> chan, SemaphorePermit slot)
      : chan_(std::move(chan)), slot_(std::move(slot)) {}
  std::shared_ptr<detail::Chan<T>> chan_;
  SemaphorePermit slot_;
};

template <class T>
class WeakSender : public detail::WeakBase<Sender<T>, T> {
  friend class Sender<T>;
  using detail::WeakBase<Sender<T>, T>::WeakBase;
};

template <class T>
class Sender : public detail::SenderBase<T> {
 public:
  // Waits for room; fails, handing the value back, once the receiver is gone.
  Task<std::expected<void, SendError<T>>> send(T value) const { return send_impl(this->chan_, std::move(value)); }

  std::expected<void, TrySendError<T>> try_send(T value) const {
    using Kind = typename TrySendError<T>::Kind;
    switch (this->chan_->slots->try_acquire(1)) {
      case rt::detail::SemaphoreCore::TryResult::acquired:
        break;
      case rt::detail::SemaphoreCore::TryResult::no_permits:
        return std::unexpected(TrySendError<T>{Kind::full, std::move(value)});
      case rt::detail::SemaphoreCore::TryResult::closed:
        return std::unexpected(TrySendError<T>{Kind::closed, std::move(value)});
    }
    this->chan_->push(std::move(value));
    return {};
  }

  Task<std::expected<Permit<T>, Closed>> reserve() const { return reserve_impl(this->chan_); }

  std::expected<Permit<T>, TryReserveError> try_reserve() const {
    switch (this->chan_->slots->try_acquire(1)) {
      case rt::detail::SemaphoreCore::TryResult::acquired:
        return Permit<T>(this->chan_, SemaphorePermit(this->chan_->slots, 1));
      case rt::detail::SemaphoreCore::TryResult::no_permits:
        return std::unexpected(TryReserveError::full);
      case rt::detail::SemaphoreCore::TryResult::closed:
        break;
    }
    return std::unexpected(TryReserveError::closed);
  }

  // Free slots now.
  std::size_t capacity() const { return this->chan_->slots->available(); }
  std::size_t max_capacity() const { return this->chan_->capacity; }
  WeakSender<T> downgrade() const { return WeakSender<T>(this->chan_); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  friend class detail::WeakBase<Sender<T>, T>;
  struct Adopt {};
  explicit Sender(std::shared_ptr<detail::Chan<T>> chan) : detail::SenderBase<T>(std::move(chan)) {}
  Sender(std::shared_ptr<detail::Chan<T>> chan, Adopt)
      : detail::SenderBase<T>(std::move(chan), typename detail::SenderBase<T>::AdoptTag{}) {}

  static Task<std::expected<Permit<T>, Closed>> reserve_impl(std::shared_ptr<detail::Chan<T>> chan) {
    bool ok = co_await rt::detail::acquire(chan->slots, 1);
    if (!ok) co_return std::unexpected(Closed{});
    co_return Permit<T>(chan, SemaphorePermit(chan->slots, 1));
  }
  static Task<std::expected<void, SendError<T>>> send_impl(std::shared_ptr<detail::Chan<T>> chan, T value) {
    auto permit = co_await reserve_impl(chan);
    if (!permit) co_return std::unexpected(SendError<T>{std::move(value)});
    std::move(*permit).send(std::move(value));
    co_return std::expected<void, SendError<T>>();
  }
};

template <class T>
class WeakUnboundedSender : public detail::WeakBase<UnboundedSender<T>, T> {
  friend class UnboundedSender<T>;
  using detail::WeakBase<UnboundedSender<T>, T>::WeakBase;
};

template <class T>
class UnboundedSender : public detail::SenderBase<T> {
 public:
  // Never waits; fails, handing the value back, once the receiver is gone.
  std::expected<void, SendError<T>> send(T value) const {
    {
      std::lock_guard lock(this->chan_->mutex);
      if (!this->chan_->rx_closed) {
        this->chan_->queue.push_back(std::move(value));
        this->chan_->rx_wakers.wake_all();
        return {};
      }
    }
    return std::unexpected(SendError<T>{std::move(value)});
  }
  WeakUnboundedSender<T> downgrade() const { return WeakUnboundedSender<T>(this->chan_); }

 private:
  template <class U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
  friend class detail::WeakBase<UnboundedSender<T>, T>;
  struct Adopt {};
  explicit UnboundedSender(std::shared_ptr<detail::Chan<T>> chan) : detail::SenderBase<T>(std::move(chan)) {}
  UnboundedSender(std::shared_ptr<detail::Chan<T>> chan, Adopt)
      : detail::SenderBase<T>(std::move(chan), typename detail::SenderBase<T>::AdoptTag{}) {}
};

// Closes a receiver from another task: sends fail from then on, while the receiver still
// takes what was queued and then sees the end. Holds the channel weakly.
template <class T>
class CloseHandle {
 public:
  void close() const {
    if (auto chan = chan_.lock()) chan->close_rx();
  }

 private:
  friend class Receiver<T>;
  explicit CloseHandle(std::weak_ptr<detail::Chan<T>> chan) : chan_(std::move(chan)) {}
  std::weak_ptr<detail::Chan<T>> chan_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      if (chan_) chan_->drop_rx();
      chan_ = std::move(other.chan_);
    }
    return *this;
  }
  // Closes the channel and drops what is still queued.
  ~Receiver() {
    if (chan_) chan_->drop_rx();
  }

  // The next item; nullopt once every sender is gone (or close() was called) and the queue is empty.
  Task<std::optional<T>> recv() { return rt::detail::wait_for(Branch{chan_.get()}); }

  std::expected<T, TryRecvError> try_recv() {
    auto ready = chan_->poll_recv();
    if (!ready) return std::unexpected(TryRecvError::empty);
    if (!*ready) return std::unexpected(TryRecvError::disconnected);
    return std::move(**ready);
  }

  // Stops further sends; items already queued can still be received.
  void close() {
    if (chan_) chan_->close_rx();
  }
  bool is_closed() const {
    std::lock_guard lock(chan_->mutex);
    return chan_->rx_closed || chan_->senders == 0;
  }
  CloseHandle<T> close_handle() const { return CloseHandle<T>(chan_); }
  std::size_t len() const {
    std::lock_guard lock(chan_->mutex);
    return chan_->queue.size();
  }
  bool is_empty() const { return len() == 0; }

  // Selectable form of recv().
  struct Branch {
    using Output = std::optional<T>;
    detail::Chan<T>* chan;
    std::optional<Output> poll() { return chan->poll_recv(); }
    void arm(const std::shared_ptr<rt::detail::Waker>& w) {
      std::lock_guard lock(chan->mutex);
      chan->rx_wakers.add(w);
    }
    void disarm(const std::shared_ptr<rt::detail::Waker>& w) {
      std::lock_guard lock(chan->mutex);
      chan->rx_wakers.remove(w);
    }
  };
  Branch on_recv() { return Branch{chan_.get()}; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  template <class U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
  explicit Receiver(std::shared_ptr<detail::Chan<T>> chan) : chan_(std::move(chan)) {}
  std::shared_ptr<detail::Chan<T>> chan_;
};

// Throws std::invalid_argument for capacity 0.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("mpsc channel capacity must be positive");
  auto chan = std::make_shared<detail::Chan<T>>(capacity);
  return {Sender<T>(chan), Receiver<T>(chan)};
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto chan = std::make_shared<detail::Chan<T>>(0);
  return {UnboundedSender<T>(chan), Receiver<T>(chan)};
}

}  // namespace ow::rt::mpsc
