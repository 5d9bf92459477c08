// The server-sent-event source of one prepared provider request, with reconnection switched off:
// the first failure ends it and goes to the caller, who owns every retry decision. Nothing is sent
// until the first next() (or start()). It reports the opening, each message's data, one failure
// (transport, an error status or a content type other than text/event-stream with the response
// kept for the caller to read, data that is not UTF-8), and the end.
//
// Two ways to drive it: await next() directly (a pull-based reader on its consumer's task), or
// call start() and race on_ready() against other waits in a select; next() then returns at once.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "httpc/client.hpp"
#include "httpc/sse_decoder.hpp"
#include "rt/task.hpp"

namespace ow::providers {

struct EventSourceError {
  struct Transport {
    httpc::TransportError error;
  };
  struct InvalidStatus {
    httpc::Response response;
  };
  struct InvalidContentType {
    std::string header_value;   // empty when the header is missing
    httpc::Response response;
  };
  struct Utf8 {
    std::string message;
  };
  std::variant<Transport, InvalidStatus, InvalidContentType, Utf8> v;
  // The failure's own text, e.g. `invalid content type "text/plain"`.
  std::string display() const;
};

struct EventSourceItem {
  struct Opened {};
  struct Message {
    std::string data;
  };
  struct Failed {
    EventSourceError error;
  };
  struct Ended {};
  std::variant<Opened, Message, Failed, Ended> v;
};

class EventSource {
 public:
  EventSource(httpc::Client client, httpc::Request request);
  EventSource(EventSource&&) noexcept;
  EventSource& operator=(EventSource&&) noexcept;
  ~EventSource();

  // After Failed or Ended every call gives Ended. The source must outlive the call.
  rt::Task<EventSourceItem> next();

  // Sends the request as a child task of the current task's runtime (aborted with the source).
  void start();

  // Selectable: ready when next() would not wait. Needs start() first.
  struct Ready {
    using Output = std::monostate;
    EventSource* source;
    std::optional<std::monostate> poll();
    void arm(const std::shared_ptr<rt::detail::Waker>& waker);
    void disarm(const std::shared_ptr<rt::detail::Waker>& waker);
  };
  Ready on_ready() { return Ready{this}; }

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ow::providers
