#include "providers/event_source.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "core/options/text_quote.hpp"
#include "providers/transport.hpp"
#include "rt/runtime.hpp"

namespace ow::providers {

namespace {

using SendResult = std::expected<httpc::Response, httpc::TransportError>;

// The client by value: the child may still be unwinding after the source is gone.
rt::Task<SendResult> send_request(httpc::Client client, httpc::Request request) {
  co_return co_await client.send(std::move(request));
}

bool is_event_stream(std::string_view content_type) {
  std::string_view mime = content_type.substr(0, content_type.find(';'));
  while (!mime.empty() && (mime.front() == ' ' || mime.front() == '\t')) mime.remove_prefix(1);
  while (!mime.empty() && (mime.back() == ' ' || mime.back() == '\t')) mime.remove_suffix(1);
  constexpr std::string_view kWanted = "text/event-stream";
  if (mime.size() != kWanted.size()) return false;
  for (std::size_t i = 0; i < mime.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(mime[i])) != kWanted[i]) return false;
  return true;
}

EventSourceItem failed(EventSourceError error) { return EventSourceItem{EventSourceItem::Failed{std::move(error)}}; }

}  // namespace

std::string EventSourceError::display() const {
  struct Show {
    std::string operator()(const Transport& e) const { return e.error.display(); }
    std::string operator()(const InvalidStatus& e) const { return "invalid status code: " + e.response.status_line(); }
    std::string operator()(const InvalidContentType& e) const {
      return "invalid content type " + core::debug_quote(e.header_value);
    }
    std::string operator()(const Utf8& e) const { return e.message; }
  };
  return std::visit(Show{}, v);
}

struct EventSource::State {
  enum class Phase { idle, connecting, streaming, ended };
  httpc::Client client;
  std::optional<httpc::Request> request;
  Phase phase = Phase::idle;
  std::optional<rt::JoinHandle<SendResult>> connect;
  std::optional<rt::AbortOnDrop> connect_guard;
  std::optional<httpc::ByteStream> body;
  bool body_done = false;
  httpc::SseDecoder decoder;
  std::deque<std::string> ready;

  // The first item once the response head is in: Opened, or the failure that ends the source.
  EventSourceItem open(SendResult sent) {
    phase = Phase::ended;
    if (!sent) return failed(EventSourceError{EventSourceError::Transport{std::move(sent.error())}});
    if (sent->status < 200 || sent->status > 299)
      return failed(EventSourceError{EventSourceError::InvalidStatus{std::move(*sent)}});
    std::string content_type(sent->header("Content-Type").value_or(""));
    if (!is_event_stream(content_type))
      return failed(EventSourceError{EventSourceError::InvalidContentType{std::move(content_type), std::move(*sent)}});
    body.emplace(std::move(sent->body));
    phase = Phase::streaming;
    return EventSourceItem{EventSourceItem::Opened{}};
  }

  void decoded(std::vector<httpc::SseEvent>& events) {
    for (auto& e : events) ready.push_back(std::move(e.data));
    events.clear();
  }
};

EventSource::EventSource(httpc::Client client, httpc::Request request) : state_(std::make_unique<State>()) {
  state_->client = std::move(client);
  state_->request = std::move(request);
}
EventSource::EventSource(EventSource&&) noexcept = default;
EventSource& EventSource::operator=(EventSource&&) noexcept = default;
EventSource::~EventSource() = default;

void EventSource::start() {
  State& s = *state_;
  if (s.phase != State::Phase::idle) return;
  if (transport::invalid_request_header(*s.request)) return;   // next() reports it without sending
  auto send = send_request(s.client, std::move(*s.request));
  s.connect = rt::spawn(std::move(send), "event-source-send");
  s.connect_guard.emplace(s.connect->abort_handle());
  s.request.reset();
  s.phase = State::Phase::connecting;
}

rt::Task<EventSourceItem> EventSource::next() {
  State& s = *state_;
  using Phase = State::Phase;
  if (s.phase == Phase::idle) {
    if (auto invalid = transport::invalid_request_header(*s.request)) {
      s.phase = Phase::ended;
      co_return failed(EventSourceError{EventSourceError::Transport{std::move(*invalid)}});
    }
    httpc::Request request = std::move(*s.request);
    s.request.reset();
    auto send = send_request(s.client, std::move(request));
    auto sent = co_await std::move(send);
    co_return s.open(std::move(sent));
  }
  if (s.phase == Phase::connecting) {
    auto joined = co_await s.connect->join();
    s.connect_guard->release();
    s.connect_guard.reset();
    s.connect.reset();
    if (!joined) {
      if (joined.error().payload) std::rethrow_exception(joined.error().payload);
      rt::throw_cancelled();
    }
    co_return s.open(std::move(*joined));
  }
  while (s.phase == Phase::streaming) {
    if (!s.ready.empty()) {
      std::string data = std::move(s.ready.front());
      s.ready.pop_front();
      if (!base::is_valid_utf8(data)) {
        s.phase = Phase::ended;
        co_return failed(EventSourceError{EventSourceError::Utf8{"invalid utf-8 in event data"}});
      }
      co_return EventSourceItem{EventSourceItem::Message{std::move(data)}};
    }
    if (s.body_done) break;
    auto chunk = co_await s.body->next();
    if (!chunk) {
      s.phase = Phase::ended;
      co_return failed(EventSourceError{EventSourceError::Transport{std::move(chunk.error())}});
    }
    std::vector<httpc::SseEvent> events;
    if (*chunk) {
      s.decoder.feed(**chunk, events);
    } else {
      s.decoder.finish(events);
      s.body_done = true;
    }
    s.decoded(events);
  }
  s.phase = Phase::ended;
  s.body.reset();
  co_return EventSourceItem{EventSourceItem::Ended{}};
}

std::optional<std::monostate> EventSource::Ready::poll() {
  State& s = *source->state_;
  switch (s.phase) {
    case State::Phase::connecting:
      if (!s.connect->is_finished()) return std::nullopt;
      return std::monostate{};
    case State::Phase::streaming:
      if (s.ready.empty() && !s.body_done && !s.body->on_readable().poll()) return std::nullopt;
      return std::monostate{};
    default: return std::monostate{};
  }
}

void EventSource::Ready::arm(const std::shared_ptr<rt::detail::Waker>& waker) {
  State& s = *source->state_;
  if (s.phase == State::Phase::connecting) s.connect->state()->add_waker(waker);
  if (s.phase == State::Phase::streaming && s.body) s.body->on_readable().arm(waker);
}

void EventSource::Ready::disarm(const std::shared_ptr<rt::detail::Waker>& waker) {
  State& s = *source->state_;
  if (s.phase == State::Phase::connecting && s.connect) s.connect->state()->remove_waker(waker);
  if (s.phase == State::Phase::streaming && s.body) s.body->on_readable().disarm(waker);
}

}  // namespace ow::providers
