// HTTP/1.1 server on a loopback listener. One outermost layer (authentication) wraps routing,
// 404 and 405 alike. serve() runs until its graceful signal completes, then stops accepting,
// lets in-flight requests and streams finish without a time limit, closes idle keep-alive
// connections and returns. Clients that send nothing, or too slowly, are closed by the limits
// below, so they cannot hold every descriptor of the process; a request head the server cannot
// take is answered (400, 414 or 431) before the close.
#pragma once

#include "base/file_ops.hpp"
#include "httpd/router.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

namespace ow::httpd {

// Binding a loopback listener failed.
struct PortError {
  enum class Kind { bind_ephemeral, bind_specific };
  Kind kind = Kind::bind_ephemeral;
  std::uint16_t port = 0;   // for bind_specific
  base::FileError error;    // shown by its operating-system text
  // "failed to bind loopback ephemeral port: {}" or "failed to bind specific port {}: {}"
  std::string display() const;
};

// An owned listening socket on a loopback address.
class Listener {
 public:
  // Binds and listens on 127.0.0.1 with a port the system picks (bind_ephemeral on failure).
  static std::expected<Listener, PortError> bind_loopback_ephemeral();
  // Binds and listens on 127.0.0.1:port (bind_specific on failure, also for port 0).
  static std::expected<Listener, PortError> bind_loopback(std::uint16_t port);
  // Takes ownership of a bound descriptor, leaving its blocking mode and listen state alone.
  // Fails, closing it, when its local address cannot be read (the system error) or is not in
  // 127.0.0.0/8 and not ::1 (EINVAL with "inherited listener is not bound to loopback (got
  // {address})"); mapped and unspecified addresses are refused too.
  static std::expected<Listener, base::FileError> adopt(int fd);

  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();
  std::uint16_t port() const { return port_; }
  // The local address in its usual text form ("127.0.0.1:8080", "[::1]:8080").
  const std::string& address() const { return address_; }
  int fd() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  Listener(int fd, std::uint16_t port, std::string address) : fd_(fd), port_(port), address_(std::move(address)) {}
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string address_;
};

using Next = std::function<Task<Response>(Request&)>;
using Layer = std::function<Task<Response>(Request&, const Next&)>;

struct ServerStats {
  std::size_t open_connections = 0;
  std::size_t open_streams = 0;
};

// Time-outs run on the serving runtime's clock; a zero time-out is none.
struct ServerLimits {
  // When this many are open, a new connection closes the one that has been idle the longest;
  // with none idle the new one is answered 503 and closed.
  std::size_t max_connections = 512;
  // A request head must be complete this long after the connection opened, or after the first
  // byte of a later request's head.
  std::chrono::milliseconds request_head_timeout{10'000};
  // Between requests of a kept-alive connection.
  std::chrono::milliseconds keep_alive_idle_timeout{60'000};
  // A request body of which no byte arrives this long is answered 408 and the connection closed.
  std::chrono::milliseconds body_stall_timeout{30'000};
};

class Server {
 public:
  Server(Listener listener, Router router, Layer layer = {}, ServerLimits limits = {});
  ~Server();

  // Serves until `graceful` completes, then drains. Must run as a task of an rt runtime: each
  // connection becomes a task of that runtime, and keep-alive periods run on its clock.
  // Aborting serve() aborts the connections too.
  Task<std::expected<void, std::error_code>> serve(Task<void> graceful);
  ServerStats stats() const;

  struct State;  // internal

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ow::httpd
