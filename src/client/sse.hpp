// The front end's reader of a daemon's event stream (GET /events): every message becomes one
// classified item. Unknown kinds and undecodable envelopes arrive as items with their raw JSON;
// only data that is not JSON is an error item, and even that does not end the stream. The
// reader never reconnects: when the connection fails or ends, the stream ends.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "core/event/event_envelope.hpp"
#include "httpc/client.hpp"
#include "rt/task.hpp"

namespace ow::client {

using rt::Task;

struct SseEvent {
  // A well-formed envelope of a known kind.
  struct Event {
    core::EventEnvelope envelope;
    friend bool operator==(const Event&, const Event&) = default;
  };
  // An envelope whose event.type is not a known kind.
  struct Unknown {
    std::string event_type;
    boost::json::value raw;
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };
  // JSON, but not a usable envelope.
  struct Malformed {
    std::string event_type;
    std::string error;
    boost::json::value raw;
    friend bool operator==(const Malformed&, const Malformed&) = default;
  };
  // Events were dropped before this one: the consumer must resynchronise.
  struct Discontinuity {
    std::uint64_t missed = 0;
    friend bool operator==(const Discontinuity&, const Discontinuity&) = default;
  };
  std::variant<Event, Unknown, Malformed, Discontinuity> v;
  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

// Message data that is not JSON at all.
struct ParseError {
  std::string cause;   // the syntax error
  std::string display() const;
  friend bool operator==(const ParseError&, const ParseError&) = default;
};

struct StreamError {
  struct Construct {
    std::string text;
    friend bool operator==(const Construct&, const Construct&) = default;
  };
  struct Transport {
    std::string text;
    friend bool operator==(const Transport&, const Transport&) = default;
  };
  std::variant<Construct, Transport> v;
  std::string display() const;
  friend bool operator==(const StreamError&, const StreamError&) = default;
};

// The event kinds classified as known, compared exactly: the wire names of DaemonEvent
// without the alias "extension_registered".
const std::vector<std::string_view>& known_event_types();
bool is_known_event_type(std::string_view type);

// Classifies one message's data; a pure function of the text.
std::expected<SseEvent, ParseError> parse_sse_event(std::string_view data);

// The stream route of a daemon: `base_url` without trailing "/" followed by "/events".
std::string event_stream_url(std::string_view base_url);

using StreamItem = std::expected<SseEvent, StreamError>;

// One subscription. Nothing is sent until the first poll (or wait_until_open). One task polls
// it; the stream must stay where it is while a poll is pending.
class EventStream {
 public:
  // A GET of `url` on `connection`, so it carries the client's Authorization header.
  static std::expected<EventStream, StreamError> connect(const httpc::Client& connection, std::string url);

  // Waits until the stream is accepted (200, text/event-stream). Items that arrive first are
  // kept for next(). "event stream closed before opening" when the connection ends first.
  Task<std::expected<void, StreamError>> wait_until_open();
  // The next item, or nothing once the stream has ended. After a transport failure item the
  // next call ends the stream.
  Task<std::optional<StreamItem>> next();
  // Ends the subscription: items already queued are still delivered, then the stream ends.
  void close();

  // Selectable: ready when next() has something at hand without waiting on the daemon (a
  // queued item, a decoded message, bytes, the end), and at once before the request is sent so
  // that next() sends it. A select this branch loses consumes nothing.
  struct Readable {
    using Output = std::monostate;
    const EventStream* stream;
    std::optional<std::monostate> poll();
    void arm(const std::shared_ptr<rt::detail::Waker>& waker);
    void disarm(const std::shared_ptr<rt::detail::Waker>& waker);
  };
  Readable on_readable() const { return Readable{this}; }

 private:
  EventStream(httpc::Client connection, httpc::Request request);

  struct Happening;
  Task<Happening> poll_transport();
  void end_transport();

  enum class Phase { created, open, ended };
  httpc::Client connection_;
  httpc::Request request_;
  std::optional<httpc::Response> response_;
  httpc::SseDecoder decoder_;
  std::vector<httpc::SseEvent> ready_;
  std::size_t next_ready_ = 0;
  bool body_finished_ = false;
  Phase phase_ = Phase::created;
  std::deque<StreamItem> pending_;
};

}  // namespace ow::client
