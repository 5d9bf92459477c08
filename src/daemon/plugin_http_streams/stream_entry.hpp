// One plugin HTTP stream as the registry, the plugin's host operations and the route share it:
// its state and commit slot, the frame queue, the signals that end it, the writers in flight,
// the byte budget every stream of a registry draws on, and the route's side with its body.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "daemon/plugin_http_streams/sse_framing.hpp"
#include "daemon/plugin_http_streams/stream_registry.hpp"
#include "extensions/plugin_cancellation.hpp"
#include "httpd/message.hpp"
#include "rt/clock.hpp"
#include "rt/notify.hpp"
#include "rt/oneshot.hpp"
#include "rt/task.hpp"

namespace ow::daemon::plugin_http_streams {

inline constexpr std::string_view kStreamContentType = "text/event-stream; charset=utf-8";

// A flag that goes from false to true once and wakes every waiter when it does.
class StreamFlag {
 public:
  void set() {
    value_.store(true);
    notify_.notify_waiters();
  }
  bool is_set() const { return value_.load(); }
  // Arm before checking; selectable.
  rt::Notify::Notified notified() { return notify_.notified(); }

 private:
  std::atomic<bool> value_{false};
  rt::Notify notify_;
};

// Bytes of framed events waiting in all queues of one registry.
class ByteBudget {
 public:
  enum class Take : std::uint8_t { taken, short_of_bytes, closed };
  explicit ByteBudget(std::uint64_t bytes) : available_(bytes) {}
  Take try_take(std::uint64_t bytes);
  void give_back(std::uint64_t bytes);
  void close();
  std::uint64_t available() const;
  rt::Notify::Notified on_release() { return released_.notified(); }

 private:
  mutable std::mutex mutex_;
  std::uint64_t available_;
  bool closed_ = false;
  rt::Notify released_;
};

// Bytes taken from the budget; they go back when this is destroyed.
class BudgetShare {
 public:
  BudgetShare() = default;
  BudgetShare(std::shared_ptr<ByteBudget> budget, std::uint64_t bytes) : budget_(std::move(budget)), bytes_(bytes) {}
  BudgetShare(BudgetShare&& other) noexcept : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}
  BudgetShare& operator=(BudgetShare&& other) noexcept;
  ~BudgetShare() { release(); }
  std::uint64_t bytes() const { return bytes_; }
  void release();

 private:
  std::shared_ptr<ByteBudget> budget_;
  std::uint64_t bytes_ = 0;
};

struct StreamFrame {
  std::string bytes;
  BudgetShare share;
};

// The bounded queue of one stream's frames. Writers reserve a slot first and fill it later;
// the route's body takes frames in the order their slots were reserved.
class FrameQueue {
 public:
  enum class Reserve : std::uint8_t { reserved, full, closed };
  explicit FrameQueue(std::size_t capacity) : capacity_(capacity) {}

  Reserve try_reserve();
  // Fills a reserved slot; the frame is dropped when the receiving side has closed.
  void put(StreamFrame frame);
  void unreserve();
  // The sending side is gone: the receiver takes what is queued and then sees the end.
  void close_sender();
  // The receiving side is gone: reservations fail, queued frames are discarded.
  void close_receiver();

  // A frame, or none when nothing is ready; `ended` says the sender is gone and the queue empty.
  std::optional<StreamFrame> try_pop(bool& ended);
  rt::Notify::Notified on_frame() { return readable_.notified(); }
  rt::Notify::Notified on_slot() { return slot_freed_.notified(); }

 private:
  mutable std::mutex mutex_;
  std::size_t capacity_;
  std::size_t reserved_ = 0;
  std::deque<StreamFrame> frames_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
  rt::Notify readable_;
  rt::Notify slot_freed_;
};

// A reserved queue slot; given back unless filled.
class QueueSlot {
 public:
  explicit QueueSlot(std::shared_ptr<FrameQueue> queue) : queue_(std::move(queue)) {}
  QueueSlot(QueueSlot&&) noexcept = default;
  QueueSlot& operator=(QueueSlot&&) = delete;
  ~QueueSlot() {
    if (queue_) queue_->unreserve();
  }
  void fill(StreamFrame frame) && {
    auto queue = std::move(queue_);
    queue->put(std::move(frame));
  }

 private:
  std::shared_ptr<FrameQueue> queue_;
};

// The sending side of the frame queue; dropping it lets the queue end once drained.
class QueueSender {
 public:
  explicit QueueSender(std::shared_ptr<FrameQueue> queue) : queue_(std::move(queue)) {}
  QueueSender(QueueSender&&) noexcept = default;
  QueueSender& operator=(QueueSender&&) = delete;
  ~QueueSender() {
    if (queue_) queue_->close_sender();
  }
  const std::shared_ptr<FrameQueue>& queue() const { return queue_; }

 private:
  std::shared_ptr<FrameQueue> queue_;
};

struct StreamHead {
  std::uint16_t status = 200;
  std::map<std::string, std::string> headers;
  std::string content_type;
};

enum class StreamState : std::uint8_t { Reserved, Committed, Closing, Closed };

struct StreamEntryParts {
  PluginHttpStreamOwner owner;
  CompiledEventSchemas event_schemas;
  PluginHttpStreamLimits limits;
  rt::Clock* clock = nullptr;  // outlives the entry (the runtime's)
  std::shared_ptr<rt::Notify> sweeper;
  std::shared_ptr<ByteBudget> budget;
};

class WriterOperation;
class PluginHttpStreamResponse;

class StreamEntry : public std::enable_shared_from_this<StreamEntry> {
 public:
  // The entry and the route's side of it, joined by the queue, the head one-shot and the flags.
  static std::pair<std::shared_ptr<StreamEntry>, std::unique_ptr<PluginHttpStreamResponse>> create(
      StreamEntryParts parts);

  const PluginHttpStreamOwner owner;

  StreamState state() const;
  bool client_gone() const { return client_gone_signal_->is_set(); }
  bool aborted() const { return aborted_.is_set(); }

  void touch();
  rt::Instant deadline() const;

  std::expected<WriterOperation, PluginHttpStreamError> begin_write();
  // The state checks of a lookup (the owner was checked by the caller).
  std::expected<void, PluginHttpStreamError> check_open() const;
  std::expected<void, PluginHttpStreamError> commit(std::uint16_t status, std::map<std::string, std::string> headers);
  // Moves the stream to Closing, ends it for the route (discarding queued frames when
  // `abort`), and waits for the writers in flight before it is Closed.
  rt::Task<std::expected<void, PluginHttpStreamError>> close(bool abort);

  struct WriteMode {
    bool waits = true;
    std::shared_ptr<extensions::PluginInvocationCancellation> cancellation;  // waiting and cancellable
  };
  // Everything a registry write does once the stream is found.
  rt::Task<std::expected<void, PluginHttpStreamError>> write(std::string event, boost::json::value data, WriteMode mode);

  std::uint64_t writers_in_flight() const;
  std::uint64_t writers_waiting() const;

 private:
  friend class WriterOperation;
  friend class PluginHttpStreamResponse;
  explicit StreamEntry(StreamEntryParts parts);
  static rt::Task<std::expected<void, PluginHttpStreamError>> write_impl(std::shared_ptr<StreamEntry> self,
                                                                         std::string event, boost::json::value data,
                                                                         WriteMode mode);
  static rt::Task<std::expected<void, PluginHttpStreamError>> close_impl(std::shared_ptr<StreamEntry> self, bool abort);

  CompiledEventSchemas event_schemas_;
  std::uint64_t max_event_bytes_;
  std::uint64_t max_writers_;
  std::chrono::nanoseconds idle_timeout_;
  std::chrono::nanoseconds max_lifetime_;
  rt::Clock* clock_;
  rt::Instant created_at_;
  mutable std::mutex activity_mutex_;
  rt::Instant last_activity_;

  mutable std::mutex state_mutex_;
  StreamState state_ = StreamState::Reserved;
  std::optional<rt::oneshot::Sender<StreamHead>> commit_slot_;
  std::uint64_t writers_in_flight_ = 0;
  std::uint64_t writers_waiting_ = 0;

  std::mutex queue_mutex_;
  std::optional<QueueSender> queue_sender_;

  StreamFlag aborted_;
  std::shared_ptr<StreamFlag> abort_body_;
  std::shared_ptr<StreamFlag> client_gone_signal_;
  rt::Notify writers_changed_;
  std::shared_ptr<rt::Notify> sweeper_;
  std::shared_ptr<ByteBudget> budget_;
};

// The guard of one admitted write.
class WriterOperation {
 public:
  WriterOperation(WriterOperation&& other) noexcept
      : entry_(std::move(other.entry_)), waiting_(std::exchange(other.waiting_, false)) {}
  WriterOperation& operator=(WriterOperation&&) = delete;
  ~WriterOperation();
  void waiting_for_capacity();
  void queued();

 private:
  friend class StreamEntry;
  explicit WriterOperation(std::shared_ptr<StreamEntry> entry) : entry_(std::move(entry)) {}
  std::shared_ptr<StreamEntry> entry_;
  bool waiting_ = false;
};

// The route's side of a reserved stream. Dropping it (the server dropped the body, or the
// route gave up) marks the client as gone and wakes the sweeper.
class PluginHttpStreamResponse {
 public:
  ~PluginHttpStreamResponse();

  // The head the plugin commits: Aborted when the stream is aborted first, ClosedBeforeCommit
  // when it closes before a commit, HeadAlreadyTaken on a second call.
  rt::Task<std::expected<StreamHead, PluginHttpStreamError>> wait_for_head();
  // The streamed body; takes this response over (it lives as long as the body).
  static httpd::StreamBody into_body(std::unique_ptr<PluginHttpStreamResponse> self);

 private:
  friend class StreamEntry;
  PluginHttpStreamResponse() = default;
  static rt::Task<std::expected<StreamHead, PluginHttpStreamError>> wait_impl(
      rt::oneshot::Receiver<StreamHead> head, std::shared_ptr<StreamFlag> aborted);

  std::shared_ptr<FrameQueue> queue_;
  std::optional<rt::oneshot::Receiver<StreamHead>> head_;
  std::shared_ptr<StreamFlag> client_gone_signal_;
  std::shared_ptr<StreamFlag> abort_body_;
  std::shared_ptr<StreamFlag> aborted_;
  std::shared_ptr<rt::Notify> sweeper_;
};

}  // namespace ow::daemon::plugin_http_streams
