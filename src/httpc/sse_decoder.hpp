// The WHATWG server-sent-event decoder: bytes in, events out. It handles a byte-order mark and
// line terminators split across chunks, comments, multi-line data and the id/retry fields.
// Reconnection is the caller's business (our readers never reconnect).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ow::httpc {

struct SseEvent {
  std::string event;  // "message" when the stream named none
  std::string data;   // data lines joined with "\n"
  std::string id;     // the last event id in force when the event was dispatched
  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

class SseDecoder {
 public:
  // Feeds one chunk and appends the events it completes to `out`.
  void feed(std::string_view chunk, std::vector<SseEvent>& out);
  // Ends the stream. A pending line is taken as complete, but an event without its blank
  // terminating line is dropped, as the standard says.
  void finish(std::vector<SseEvent>& out);

  // Reconnection time the stream asked for, in milliseconds.
  std::optional<std::uint64_t> retry() const { return retry_; }
  const std::string& last_event_id() const { return last_id_; }

 private:
  void process_line(std::string_view line, std::vector<SseEvent>& out);

  std::string line_;
  std::string data_;
  std::string event_;
  std::string last_id_;
  std::optional<std::uint64_t> retry_;
  std::size_t bom_seen_ = 0;  // bytes of a leading BOM matched so far
  bool start_ = true;         // still at the first bytes of the stream
  bool after_cr_ = false;     // the last byte was CR, so an LF next is part of that terminator
  bool has_data_ = false;
};

}  // namespace ow::httpc
