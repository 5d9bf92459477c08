#include "client/sse.hpp"

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/record/json_tree.hpp"
#include "base/utf8.hpp"
#include "core/catalog/plugin_event.hpp"
#include "core/ids/session_id.hpp"

namespace ow::client {
namespace {

constexpr std::string_view kSseTarget = "ostrawind_client::sse";
constexpr std::string_view kMalformedEnvelope = "<malformed-envelope>";
constexpr std::string_view kNoDiscriminator = "envelope has no reachable event.type discriminator";

// A member of an object node; of repeated keys the last, as a generic JSON value reads them.
std::optional<rl::JsonNode> member(rl::JsonNode node, std::string_view key) {
  if (node.kind() != rl::NodeKind::object) return std::nullopt;
  for (std::size_t i = node.size(); i-- > 0;)
    if (node.key(i) == key) return node.value(i);
  return std::nullopt;
}

SseEvent malformed(std::string_view type, std::string error, rl::JsonNode root) {
  return {SseEvent::Malformed{std::string(type), std::move(error), rl::dom_from_node(root)}};
}

// The plugin-event path: an envelope whose event carries a plugin event is read with the
// plugin-event parser and its size bound. Nothing when the data is not such an envelope, or
// when one of the envelope readings fails (the general path then decides).
std::optional<SseEvent> plugin_event(rl::JsonNode root) {
  auto probe = rl::try_from_node<core::PluginEventProbe>(root);
  if (!probe || probe->event.type != "plugin_event" || !probe->event.plugin_event ||
      probe->event.plugin_event->text == "null")
    return std::nullopt;
  auto parsed = core::parse_plugin_event_json(probe->event.plugin_event->text);
  if (!parsed) return malformed("plugin_event", parsed.error().display(), root);
  auto envelope = rl::try_from_node<core::RawEnvelope>(root);
  if (!envelope) return std::nullopt;
  auto event = rl::try_from_json<core::PluginEventProbeEvent>(envelope->event.text);
  if (!event || !event->plugin_event) return std::nullopt;
  auto again = core::parse_plugin_event_json(event->plugin_event->text);
  if (!again) return std::nullopt;
  return SseEvent{SseEvent::Event{core::EventEnvelope{
      envelope->seq, envelope->emitted_at, std::move(envelope->session_id),
      core::DaemonEvent(core::DaemonEvent::PluginEvent{std::move(*again)})}}};
}

// "text/event-stream", parameters allowed, compared case-insensitively.
bool is_event_stream(std::string_view content_type) {
  std::string_view media = content_type.substr(0, content_type.find(';'));
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  constexpr std::string_view kWanted = "text/event-stream";
  return media.size() == kWanted.size() && std::equal(media.begin(), media.end(), kWanted.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

// curl's "empty reply from server": the peer closed the connection before any answer, which
// the reader treats as the end of the transport rather than a failure.
bool closed_before_answer(const httpc::TransportError& error) {
  return error.message == "connection closed before message completed";
}

StreamError transport_error(std::string text) { return {StreamError::Transport{std::move(text)}}; }

StreamItem classify(std::string_view data) {
  auto event = parse_sse_event(data);
  if (!event) return std::unexpected(transport_error(event.error().display()));
  return std::move(*event);
}

}  // namespace

std::string ParseError::display() const { return "sse data is not valid json: " + cause; }

std::string StreamError::display() const {
  if (const auto* c = std::get_if<Construct>(&v)) return "failed to construct sse stream: " + c->text;
  return "sse transport error: " + std::get<Transport>(v).text;
}

const std::vector<std::string_view>& known_event_types() { return core::daemon_event_type_names(); }

bool is_known_event_type(std::string_view type) {
  static const std::unordered_set<std::string_view> known(known_event_types().begin(), known_event_types().end());
  return known.contains(type);
}

std::expected<SseEvent, ParseError> parse_sse_event(std::string_view data) {
  // The framing hands over bytes; a stray invalid sequence must not cost the whole message.
  std::string repaired;
  if (!base::is_valid_utf8(data)) {
    repaired = base::utf8_lossy(data);
    data = repaired;
  }
  auto tree = rl::parse_json_text(data);
  if (!tree) return std::unexpected(ParseError{tree.error().display()});
  const rl::JsonNode root = tree->root();

  std::optional<std::string_view> type;
  if (auto event = member(root, "event")) {
    if (auto t = member(*event, "type"); t && t->kind() == rl::NodeKind::string) type = t->as_string();
  }
  // Only an envelope whose event.type is "plugin_event" can take the plugin path.
  if (type == "plugin_event") {
    if (auto plugin = plugin_event(root)) return std::move(*plugin);
  }
  if (!type) return malformed(kMalformedEnvelope, std::string(kNoDiscriminator), root);
  if (!is_known_event_type(*type)) return SseEvent{SseEvent::Unknown{std::string(*type), rl::dom_from_node(root)}};
  auto envelope = rl::try_from_node<core::EventEnvelope>(root);
  if (!envelope) return malformed(*type, "sse data is not valid json: " + envelope.error().display(), root);
  if (const auto* gap = envelope->event.get_if<core::DaemonEvent::StreamDiscontinuity>()) {
    if (!envelope->seq) return SseEvent{SseEvent::Discontinuity{gap->missed}};
    return malformed(*type, "stream_discontinuity envelope must have seq = null", root);
  }
  return SseEvent{SseEvent::Event{std::move(*envelope)}};
}

std::string event_stream_url(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  std::string url(base_url);
  url += "/events";
  return url;
}

EventStream::EventStream(httpc::Client connection, httpc::Request request)
    : connection_(std::move(connection)), request_(std::move(request)) {}

std::expected<EventStream, StreamError> EventStream::connect(const httpc::Client& connection, std::string url) {
  httpc::Request request;
  request.method = "GET";
  request.url = std::move(url);
  request.headers.emplace_back("Accept", "text/event-stream");
  return EventStream(connection, std::move(request));
}

// What the transport did on one poll.
struct EventStream::Happening {
  enum class Kind { opened, message, failed, ended };
  Kind kind = Kind::ended;
  std::string text;   // the message data, or the failure
};

void EventStream::end_transport() {
  phase_ = Phase::ended;
  response_.reset();   // removes the transfer
  ready_.clear();
  next_ready_ = 0;
}

Task<EventStream::Happening> EventStream::poll_transport() {
  using Kind = Happening::Kind;
  for (;;) {
    if (phase_ == Phase::ended) co_return Happening{Kind::ended, {}};
    if (phase_ == Phase::created) {
      httpc::Request request = request_;
      auto response = co_await connection_.send(std::move(request));
      if (!response) {
        end_transport();
        if (closed_before_answer(response.error())) co_return Happening{Kind::ended, {}};
        co_return Happening{Kind::failed, response.error().source_chain()};
      }
      if (response->status != 200) {
        end_transport();
        co_return Happening{Kind::failed, "unexpected status " + response->status_line() + " on opening the stream"};
      }
      const auto content_type = response->header("content-type");
      if (!content_type || !is_event_stream(*content_type)) {
        end_transport();
        co_return Happening{Kind::failed, "unexpected content type " +
                                              (content_type ? core::quoted(*content_type) : std::string("(none)")) +
                                              " on opening the stream"};
      }
      response_.emplace(std::move(*response));
      phase_ = Phase::open;
      co_return Happening{Kind::opened, {}};
    }
    if (next_ready_ < ready_.size()) {
      std::string data = std::move(ready_[next_ready_++].data);
      if (data.empty()) continue;   // a message without data is no message
      co_return Happening{Kind::message, std::move(data)};
    }
    ready_.clear();
    next_ready_ = 0;
    if (body_finished_) {
      end_transport();
      co_return Happening{Kind::ended, {}};
    }
    auto chunk = co_await response_->body.next();
    if (!chunk) {
      end_transport();
      co_return Happening{Kind::failed, chunk.error().source_chain()};
    }
    if (!*chunk) {
      decoder_.finish(ready_);
      body_finished_ = true;
    } else {
      decoder_.feed(**chunk, ready_);
    }
  }
}

Task<std::expected<void, StreamError>> EventStream::wait_until_open() {
  using Kind = Happening::Kind;
  if (phase_ == Phase::open) co_return std::expected<void, StreamError>();
  for (;;) {
    Happening happening = co_await poll_transport();
    switch (happening.kind) {
      case Kind::opened: co_return std::expected<void, StreamError>();
      case Kind::message: pending_.push_back(classify(happening.text)); break;
      case Kind::failed: co_return std::unexpected(transport_error(std::move(happening.text)));
      case Kind::ended: co_return std::unexpected(transport_error("event stream closed before opening"));
    }
  }
}

Task<std::optional<StreamItem>> EventStream::next() {
  using Kind = Happening::Kind;
  if (!pending_.empty()) {
    StreamItem item = std::move(pending_.front());
    pending_.pop_front();
    co_return std::optional<StreamItem>(std::move(item));
  }
  for (;;) {
    Happening happening = co_await poll_transport();
    switch (happening.kind) {
      case Kind::opened: OW_LOG_DEBUG(kSseTarget, "sse connection opened"); break;
      case Kind::message: co_return std::optional<StreamItem>(classify(happening.text));
      case Kind::failed:
        co_return std::optional<StreamItem>(std::unexpected(transport_error(std::move(happening.text))));
      case Kind::ended: co_return std::nullopt;
    }
  }
}

void EventStream::close() { end_transport(); }

std::optional<std::monostate> EventStream::Readable::poll() {
  const EventStream& s = *stream;
  if (!s.pending_.empty() || s.phase_ != Phase::open || s.next_ready_ < s.ready_.size() || s.body_finished_ ||
      !s.response_)
    return std::monostate{};
  return s.response_->body.on_readable().poll();
}

void EventStream::Readable::arm(const std::shared_ptr<rt::detail::Waker>& waker) {
  if (stream->response_) stream->response_->body.on_readable().arm(waker);
}

void EventStream::Readable::disarm(const std::shared_ptr<rt::detail::Waker>& waker) {
  if (stream->response_) stream->response_->body.on_readable().disarm(waker);
}

}  // namespace ow::client
