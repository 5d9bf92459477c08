// HTTP client on the process-wide libcurl engine. `send` completes when the response headers
// arrive; the body is then read as an async byte stream with backpressure. Dropping a response,
// its stream, or cancelling the task that awaits either, removes the transfer from the engine.
// Waits are rt waits: they work on any rt runtime and honour task abort.
#pragma once

#include "httpc/sse_decoder.hpp"
#include "httpc/transport_error.hpp"

#include "rt/detail/wait.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ow::httpc {

using rt::Task;

using Header = std::pair<std::string, std::string>;

struct ProxyPolicy {
  enum class Mode { environment, none, explicit_by_scheme };
  Mode mode = Mode::environment;
  std::string http_proxy;   // for http:// URLs (explicit mode; empty = direct)
  std::string https_proxy;  // for https:// URLs
};

struct ClientConfig {
  std::chrono::milliseconds connect_timeout{30'000};
  // Whole exchange, body included; none when zero.
  std::chrono::milliseconds total_timeout{0};
  // Sent with every request; a request header of the same name (any case) wins.
  std::vector<Header> default_headers;
  bool follow_redirects = true;
  long max_redirects = 10;
  // Idle connections the client's pool keeps open. Set, the client's transfers run on a
  // connection pool of their own of that size, so other clients' pools are untouched.
  std::optional<long> max_idle_per_host;
  ProxyPolicy proxy;
  // Absent: no Accept-Encoding and no decoding. Empty: every encoding the engine decodes
  // (gzip, br, zstd, deflate). Otherwise the list to advertise.
  std::optional<std::string> accept_encoding;
  // PEM roots to verify against instead of the platform's default bundle.
  std::optional<std::string> trust_pem;
  enum class Version { negotiate, http1_only, http2_prior_knowledge };
  // negotiate: ALPN "h2" then "http/1.1" over TLS, HTTP/1.1 in the clear.
  Version version = Version::negotiate;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  // Compresses the body with zstd (level 3) and sends Content-Encoding: zstd.
  bool zstd_body = false;
  // Overrides the client's total time-out for this request.
  std::optional<std::chrono::milliseconds> timeout;

  static Request json(std::string method, std::string url, std::string json_text);
};

struct Transfer;

// The response body. Reading returns chunks in arrival order, then nullopt at the end.
class ByteStream {
 public:
  explicit ByteStream(std::shared_ptr<Transfer> transfer);
  ByteStream(ByteStream&&) noexcept;
  ByteStream& operator=(ByteStream&&) noexcept;
  ~ByteStream();

  // Waiting here and being aborted removes the transfer.
  Task<std::expected<std::optional<std::string>, TransportError>> next();
  // Reads to the end; fails with a body error past `limit` bytes.
  Task<std::expected<std::string, TransportError>> read_all(std::size_t limit = SIZE_MAX);

  // Selectable: ready when next() would not wait (bytes, the end or an error are there). A
  // select this branch loses leaves the transfer untouched.
  struct Readable {
    using Output = std::monostate;
    Transfer* transfer;
    std::optional<std::monostate> poll();
    void arm(const std::shared_ptr<rt::detail::Waker>& waker);
    void disarm(const std::shared_ptr<rt::detail::Waker>& waker);
  };
  Readable on_readable() const { return Readable{transfer_.get()}; }
  // The trailers seen so far; all of them once the body has been read to its end.
  std::vector<Header> trailers() const;

 private:
  std::shared_ptr<Transfer> transfer_;
};

struct Response {
  int status = 0;
  int http_version = 0;  // 11 for HTTP/1.1, 20 for HTTP/2
  std::string reason;  // the standard phrase for the status, never the wire's
  std::vector<Header> headers;
  ByteStream body;

  // First value of a header, names compared case-insensitively.
  std::optional<std::string_view> header(std::string_view name) const;
  // First value of a trailer (read the body to its end first), names compared case-insensitively.
  std::optional<std::string> trailer(std::string_view name) const;
  // "429 Too Many Requests"
  std::string status_line() const;
};

// WHATWG events read from a response body; no reconnection.
class EventStream {
 public:
  explicit EventStream(ByteStream body);
  Task<std::expected<std::optional<SseEvent>, TransportError>> next();

 private:
  ByteStream body_;
  SseDecoder decoder_;
  std::vector<SseEvent> ready_;
  std::size_t next_ = 0;
  bool ended_ = false;
};

class Client {
 public:
  explicit Client(ClientConfig config = {});
  Task<std::expected<Response, TransportError>> send(Request request) const;
  const ClientConfig& config() const { return *config_; }

 private:
  std::shared_ptr<const ClientConfig> config_;
};

// zstd level 3 in one pass.
std::expected<std::string, std::string> compress_zstd(std::string_view bytes);

// The standard reason phrase for a status ("Too Many Requests"), empty when unknown.
std::string_view reason_phrase(int status);

// Engine counters for tests and diagnostics.
struct EngineStats {
  std::size_t active_transfers = 0;
  std::uint64_t pauses = 0;
};
EngineStats engine_stats();

}  // namespace ow::httpc
