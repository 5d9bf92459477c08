#include "base/try.hpp"
#include "daemon/plugin_http_streams/stream_entry.hpp"

#include <limits>

#include "rt/select.hpp"

namespace ow::daemon::plugin_http_streams {
namespace {

using K = PluginHttpStreamError::Kind;


bool is_open(StreamState state) { return state == StreamState::Reserved || state == StreamState::Committed; }

}  // namespace

ByteBudget::Take ByteBudget::try_take(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  if (closed_) return Take::closed;
  if (available_ < bytes) return Take::short_of_bytes;
  available_ -= bytes;
  return Take::taken;
}

void ByteBudget::give_back(std::uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    available_ += bytes;
  }
  released_.notify_waiters();
}

void ByteBudget::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  released_.notify_waiters();
}

std::uint64_t ByteBudget::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

BudgetShare& BudgetShare::operator=(BudgetShare&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void BudgetShare::release() {
  if (budget_ && bytes_ > 0) budget_->give_back(bytes_);
  budget_.reset();
  bytes_ = 0;
}

FrameQueue::Reserve FrameQueue::try_reserve() {
  std::lock_guard lock(mutex_);
  if (receiver_closed_) return Reserve::closed;
  if (frames_.size() + reserved_ >= capacity_) return Reserve::full;
  ++reserved_;
  return Reserve::reserved;
}

void FrameQueue::put(StreamFrame frame) {
  {
    std::lock_guard lock(mutex_);
    if (reserved_ > 0) --reserved_;
    if (!receiver_closed_) frames_.push_back(std::move(frame));
  }
  // A frame dropped here gives its bytes back as it goes out of scope.
  readable_.notify_waiters();
}

void FrameQueue::unreserve() {
  {
    std::lock_guard lock(mutex_);
    if (reserved_ > 0) --reserved_;
  }
  slot_freed_.notify_waiters();
}

void FrameQueue::close_sender() {
  {
    std::lock_guard lock(mutex_);
    sender_closed_ = true;
  }
  readable_.notify_waiters();
}

void FrameQueue::close_receiver() {
  std::deque<StreamFrame> discarded;
  {
    std::lock_guard lock(mutex_);
    receiver_closed_ = true;
    discarded.swap(frames_);
  }
  slot_freed_.notify_waiters();
  readable_.notify_waiters();
}

std::optional<StreamFrame> FrameQueue::try_pop(bool& ended) {
  std::optional<StreamFrame> frame;
  {
    std::lock_guard lock(mutex_);
    ended = false;
    if (frames_.empty()) {
      ended = sender_closed_ || receiver_closed_;
      return std::nullopt;
    }
    frame.emplace(std::move(frames_.front()));
    frames_.pop_front();
  }
  slot_freed_.notify_waiters();
  return frame;
}

StreamEntry::StreamEntry(StreamEntryParts parts)
    : owner(std::move(parts.owner)),
      event_schemas_(std::move(parts.event_schemas)),
      max_event_bytes_(parts.limits.max_event_bytes),
      max_writers_(parts.limits.max_writers_per_stream),
      idle_timeout_(parts.limits.idle_timeout),
      max_lifetime_(parts.limits.max_lifetime),
      clock_(parts.clock),
      created_at_(clock_->now()),
      last_activity_(created_at_),
      abort_body_(std::make_shared<StreamFlag>()),
      client_gone_signal_(std::make_shared<StreamFlag>()),
      sweeper_(std::move(parts.sweeper)),
      budget_(std::move(parts.budget)) {}

std::pair<std::shared_ptr<StreamEntry>, std::unique_ptr<PluginHttpStreamResponse>> StreamEntry::create(
    StreamEntryParts parts) {
  const std::size_t capacity = static_cast<std::size_t>(parts.limits.stream_queue_capacity);
  std::shared_ptr<StreamEntry> entry(new StreamEntry(std::move(parts)));
  auto queue = std::make_shared<FrameQueue>(capacity);
  auto [head_tx, head_rx] = rt::oneshot::channel<StreamHead>();
  entry->commit_slot_.emplace(std::move(head_tx));
  entry->queue_sender_.emplace(queue);
  std::unique_ptr<PluginHttpStreamResponse> response(new PluginHttpStreamResponse());
  response->queue_ = std::move(queue);
  response->head_.emplace(std::move(head_rx));
  response->client_gone_signal_ = entry->client_gone_signal_;
  response->abort_body_ = entry->abort_body_;
  // The route's wait for the head races this flag; it shares the entry's lifetime through it.
  response->aborted_ = std::shared_ptr<StreamFlag>(entry, &entry->aborted_);
  response->sweeper_ = entry->sweeper_;
  return {std::move(entry), std::move(response)};
}

StreamState StreamEntry::state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

void StreamEntry::touch() {
  {
    std::lock_guard lock(activity_mutex_);
    last_activity_ = clock_->now();
  }
}

rt::Instant StreamEntry::deadline() const {
  std::lock_guard lock(activity_mutex_);
  return std::min(last_activity_ + std::chrono::duration_cast<rt::Duration>(idle_timeout_),
                  created_at_ + std::chrono::duration_cast<rt::Duration>(max_lifetime_));
}

std::uint64_t StreamEntry::writers_in_flight() const {
  std::lock_guard lock(state_mutex_);
  return writers_in_flight_;
}

std::uint64_t StreamEntry::writers_waiting() const {
  std::lock_guard lock(state_mutex_);
  return writers_waiting_;
}

std::expected<WriterOperation, PluginHttpStreamError> StreamEntry::begin_write() {
  {
    std::lock_guard lock(state_mutex_);
    if (!is_open(state_)) return stream_failure(K::NotOpen);
    if (writers_in_flight_ >= max_writers_) return stream_failure(K::Backpressured);
    ++writers_in_flight_;
  }
  writers_changed_.notify_waiters();
  return WriterOperation(shared_from_this());
}

std::expected<void, PluginHttpStreamError> StreamEntry::check_open() const {
  std::lock_guard lock(state_mutex_);
  if (!is_open(state_)) return stream_failure(K::NotOpen);
  return {};
}

std::expected<void, PluginHttpStreamError> StreamEntry::commit(std::uint16_t status,
                                                              std::map<std::string, std::string> headers) {
  {
    std::lock_guard lock(state_mutex_);
    if (!is_open(state_)) return stream_failure(K::NotOpen);
    if (state_ == StreamState::Committed || !commit_slot_) return stream_failure(K::AlreadyCommitted);
    auto slot = std::move(*commit_slot_);
    commit_slot_.reset();
    state_ = StreamState::Committed;
    if (!slot.send(StreamHead{status, std::move(headers), std::string(kStreamContentType)})) {
      return stream_failure(K::ClientDisconnected);
    }
  }
  touch();
  return {};
}

rt::Task<std::expected<void, PluginHttpStreamError>> StreamEntry::close(bool abort) {
  return close_impl(shared_from_this(), abort);
}

rt::Task<std::expected<void, PluginHttpStreamError>> StreamEntry::close_impl(std::shared_ptr<StreamEntry> self,
                                                                             bool abort) {
  {
    std::lock_guard lock(self->state_mutex_);
    self->state_ = StreamState::Closing;
    self->commit_slot_.reset();
  }
  self->aborted_.set();
  if (abort) self->abort_body_->set();
  {
    std::lock_guard lock(self->queue_mutex_);
    self->queue_sender_.reset();
  }
  if (self->sweeper_) self->sweeper_->notify_one();
  for (;;) {
    auto changed = self->writers_changed_.notified();
    {
      std::lock_guard lock(self->state_mutex_);
      if (self->writers_in_flight_ == 0) {
        self->state_ = StreamState::Closed;
        break;
      }
    }
    co_await changed.wait();
  }
  co_return std::expected<void, PluginHttpStreamError>();
}

rt::Task<std::expected<void, PluginHttpStreamError>> StreamEntry::write(std::string event, boost::json::value data,
                                                                        WriteMode mode) {
  return write_impl(shared_from_this(), std::move(event), std::move(data), std::move(mode));
}

rt::Task<std::expected<void, PluginHttpStreamError>> StreamEntry::write_impl(std::shared_ptr<StreamEntry> self,
                                                                             std::string event,
                                                                             boost::json::value data, WriteMode mode) {
  using Result = std::expected<void, PluginHttpStreamError>;
  OW_CO_TRY(auto op, self->begin_write());
  const auto schema = self->event_schemas_.find(event);
  if (schema == self->event_schemas_.end()) co_return stream_failure(K::UndeclaredEvent);
  if (!schema->second.is_valid(data)) co_return stream_failure(K::SchemaMismatch);
  OW_CO_TRY(auto framed, frame_event(event, data, static_cast<std::size_t>(self->max_event_bytes_)));
  {
    std::lock_guard lock(self->state_mutex_);
    if (!is_open(self->state_)) co_return stream_failure(K::NotOpen);
    if (self->state_ == StreamState::Reserved) co_return stream_failure(K::NotCommitted);
  }
  if (framed.size() > std::numeric_limits<std::uint32_t>::max()) co_return stream_failure(K::EventTooLarge);
  extensions::PluginInvocationCancellation* cancellation = mode.cancellation.get();
  if (self->aborted_.is_set()) co_return stream_failure(K::Aborted);
  if (self->client_gone_signal_->is_set()) co_return stream_failure(K::ClientDisconnected);
  if (cancellation && cancellation->is_cancelled()) co_return stream_failure(K::WriteCancelled);

  // The conditions a waiting write watches, in their fixed order; a stand-in never fires for
  // a write without a cancellation.
  rt::Notify never;
  const auto watched = [&]() -> std::optional<K> {
    if (cancellation && cancellation->is_cancelled()) return K::WriteCancelled;
    if (self->aborted_.is_set()) return K::Aborted;
    if (self->client_gone_signal_->is_set()) return K::ClientDisconnected;
    return std::nullopt;
  };

  const std::uint64_t size = framed.size();
  BudgetShare share;
  for (;;) {
    auto on_cancel = cancellation ? cancellation->notified() : never.notified();
    auto on_abort = self->aborted_.notified();
    auto on_gone = self->client_gone_signal_->notified();
    auto on_release = self->budget_->on_release();
    if (mode.waits) {
      if (auto stop = watched()) co_return stream_failure(*stop);
    }
    const auto taken = self->budget_->try_take(size);
    if (taken == ByteBudget::Take::taken) {
      share = BudgetShare(self->budget_, size);
      break;
    }
    if (taken == ByteBudget::Take::closed) co_return stream_failure(K::ShutDown);
    if (!mode.waits) co_return stream_failure(K::Backpressured);
    op.waiting_for_capacity();
    co_await rt::select_biased(on_cancel, on_abort, on_gone, on_release);
  }

  std::shared_ptr<FrameQueue> queue;
  {
    std::lock_guard lock(self->queue_mutex_);
    if (!self->queue_sender_) co_return stream_failure(K::NotOpen);
    queue = self->queue_sender_->queue();
  }
  std::optional<QueueSlot> slot;
  for (;;) {
    auto on_cancel = cancellation ? cancellation->notified() : never.notified();
    auto on_abort = self->aborted_.notified();
    auto on_gone = self->client_gone_signal_->notified();
    auto on_slot = queue->on_slot();
    if (mode.waits) {
      if (auto stop = watched()) co_return stream_failure(*stop);
    }
    const auto reserved = queue->try_reserve();
    if (reserved == FrameQueue::Reserve::reserved) {
      slot.emplace(queue);
      break;
    }
    if (reserved == FrameQueue::Reserve::closed) co_return stream_failure(K::ClientDisconnected);
    if (!mode.waits) co_return stream_failure(K::Backpressured);
    op.waiting_for_capacity();
    co_await rt::select_biased(on_cancel, on_abort, on_gone, on_slot);
  }

  {
    std::lock_guard lock(self->state_mutex_);
    if (self->state_ == StreamState::Reserved) co_return stream_failure(K::NotCommitted);
    if (!is_open(self->state_)) co_return stream_failure(K::NotOpen);
    std::move(*slot).fill(StreamFrame{std::move(framed), std::move(share)});
    slot.reset();
  }
  op.queued();
  self->touch();
  co_return Result();
}

WriterOperation::~WriterOperation() {
  if (!entry_) return;
  {
    std::lock_guard lock(entry_->state_mutex_);
    if (waiting_ && entry_->writers_waiting_ > 0) --entry_->writers_waiting_;
    if (entry_->writers_in_flight_ > 0) --entry_->writers_in_flight_;
  }
  entry_->writers_changed_.notify_waiters();
}

void WriterOperation::waiting_for_capacity() {
  {
    std::lock_guard lock(entry_->state_mutex_);
    if (waiting_) return;
    waiting_ = true;
    ++entry_->writers_waiting_;
  }
  entry_->writers_changed_.notify_waiters();
}

void WriterOperation::queued() {
  {
    std::lock_guard lock(entry_->state_mutex_);
    if (waiting_) {
      waiting_ = false;
      if (entry_->writers_waiting_ > 0) --entry_->writers_waiting_;
    }
  }
  entry_->writers_changed_.notify_waiters();
}

PluginHttpStreamResponse::~PluginHttpStreamResponse() {
  if (queue_) queue_->close_receiver();
  if (client_gone_signal_) client_gone_signal_->set();
  if (sweeper_) sweeper_->notify_one();
}

rt::Task<std::expected<StreamHead, PluginHttpStreamError>> PluginHttpStreamResponse::wait_for_head() {
  if (!head_) {
    return []() -> rt::Task<std::expected<StreamHead, PluginHttpStreamError>> {
      co_return stream_failure(K::HeadAlreadyTaken);
    }();
  }
  auto head = std::move(*head_);
  head_.reset();
  return wait_impl(std::move(head), aborted_);
}

rt::Task<std::expected<StreamHead, PluginHttpStreamError>> PluginHttpStreamResponse::wait_impl(
    rt::oneshot::Receiver<StreamHead> head, std::shared_ptr<StreamFlag> aborted) {
  for (;;) {
    auto on_abort = aborted->notified();
    if (auto ready = head.try_recv()) co_return std::move(*ready);
    else if (ready.error() == rt::oneshot::TryRecvError::closed) co_return stream_failure(K::ClosedBeforeCommit);
    if (aborted->is_set()) co_return stream_failure(K::Aborted);
    auto won = co_await rt::select_biased(head.on_recv(), on_abort);
    if (won.index() == 0) {
      auto& got = std::get<0>(won);
      if (got) co_return std::move(*got);
      co_return stream_failure(K::ClosedBeforeCommit);
    }
  }
}

namespace {

// Delivers the queued frames in order; an abort ends the body at once and discards the rest.
class StreamFrameSource final : public httpd::FrameSource {
 public:
  explicit StreamFrameSource(std::unique_ptr<PluginHttpStreamResponse> response,
                             std::shared_ptr<FrameQueue> queue, std::shared_ptr<StreamFlag> abort_body)
      : response_(std::move(response)), queue_(std::move(queue)), abort_body_(std::move(abort_body)) {}

  rt::Task<std::optional<std::string>> next() override { return next_impl(queue_, abort_body_); }

  std::optional<std::string> try_next() override {
    if (abort_body_->is_set()) return std::nullopt;
    bool ended = false;
    auto frame = queue_->try_pop(ended);
    if (!frame) return std::nullopt;
    return take_bytes(std::move(*frame));
  }

 private:
  static std::string take_bytes(StreamFrame frame) {
    std::string bytes = std::move(frame.bytes);
    frame.share.release();
    return bytes;
  }
  static rt::Task<std::optional<std::string>> next_impl(std::shared_ptr<FrameQueue> queue,
                                                        std::shared_ptr<StreamFlag> abort_body) {
    for (;;) {
      auto on_abort = abort_body->notified();
      auto on_frame = queue->on_frame();
      if (abort_body->is_set()) {
        queue->close_receiver();
        co_return std::nullopt;
      }
      bool ended = false;
      if (auto frame = queue->try_pop(ended)) co_return take_bytes(std::move(*frame));
      if (ended) co_return std::nullopt;
      co_await rt::select_biased(on_abort, on_frame);
    }
  }

  std::unique_ptr<PluginHttpStreamResponse> response_;
  std::shared_ptr<FrameQueue> queue_;
  std::shared_ptr<StreamFlag> abort_body_;
};

}  // namespace

httpd::StreamBody PluginHttpStreamResponse::into_body(std::unique_ptr<PluginHttpStreamResponse> self) {
  auto queue = self->queue_;
  auto abort_body = self->abort_body_;
  httpd::StreamBody body;
  body.source = std::make_shared<StreamFrameSource>(std::move(self), std::move(queue), std::move(abort_body));
  return body;
}

}  // namespace ow::daemon::plugin_http_streams
