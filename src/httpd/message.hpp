// Requests and responses as handlers see them. A request body is read on demand, at most
// `body_limit` bytes; a response is a buffered body or a stream of frames (server-sent events).
#pragma once

#include "rt/task.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ow::httpd {

using rt::Task;

using Header = std::pair<std::string, std::string>;

// The default limit on bodies read through read_body.
inline constexpr std::size_t kDefaultBodyLimit = 2u * 1024 * 1024;

// Frames of a streamed response. next() must be cancellation-safe: the server cancels it when
// the client goes away or a keep-alive is due, and a cancelled call must lose nothing.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // The next frame, or nullopt when the stream ends.
  virtual Task<std::optional<std::string>> next() = 0;
  // A frame that is ready now, without waiting; lets the server send a backlog in one write.
  virtual std::optional<std::string> try_next() { return std::nullopt; }
};

struct StreamBody {
  std::shared_ptr<FrameSource> source;
  // Written after this long without a frame (a server-sent-event comment by default).
  std::chrono::milliseconds keep_alive_after{25'000};
  std::string keep_alive_text = ": \n\n";
};

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;
  // Used instead of `body` when set: bytes many answers share (a large snapshot served to many
  // clients at once), written without a copy per answer.
  std::shared_ptr<const std::string> shared_body;
  std::optional<StreamBody> stream;  // set for streamed (chunked) responses
  // Held until the response has been written or abandoned, then released with it.
  std::shared_ptr<void> body_guard;

  static Response empty(int status);
  static Response text(int status, std::string body);
  static Response json(int status, std::string body);
  static Response event_stream(StreamBody stream, std::string content_type = "text/event-stream");
  std::optional<std::string_view> header(std::string_view name) const;
};

class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Task<std::expected<std::string, Response>> read(std::size_t limit) = 0;
};

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // before '?', still percent-encoded
  std::string query;   // after '?', without it
  std::vector<Header> headers;
  // Path captures, percent-decoded.
  std::map<std::string, std::string, std::less<>> params;
  // Shared per-connection reader; empty for requests built in tests.
  std::shared_ptr<BodyReader> body_reader;
  // Fields the handler records on its request's log span (name, value), in order.
  std::vector<Header> span_fields;

  std::optional<std::string_view> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
  std::string_view param(std::string_view name) const;

  // The whole body; more than `limit` bytes is answered with 413, the framework's text.
  Task<std::expected<std::string, Response>> read_body(std::size_t limit = kDefaultBodyLimit);
};

// JSON body rejections with the framework's plain-text answers.
// 415 unless Content-Type is application/json or application/<x>+json.
bool has_json_content_type(const Request& request);
// Reads the body for a JSON extractor: 415 for a missing or other content type, 413 past the limit.
Task<std::expected<std::string, Response>> read_json_body(Request& request, std::size_t limit = kDefaultBodyLimit);
Response json_syntax_rejection(std::string_view detail);  // 400
Response json_data_rejection(std::string_view detail);    // 422

std::string percent_decode(std::string_view text);

}  // namespace ow::httpd
