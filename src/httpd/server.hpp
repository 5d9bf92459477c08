// HTTP/1.1 server on a loopback listener. One outermost layer (authentication) wraps routing,
// 404 and 405 alike. serve() runs until its graceful signal completes, then stops accepting,
// lets in-flight requests and streams finish without a time limit, closes idle keep-alive
// connections and returns.
#pragma once

#include "httpd/router.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

namespace ow::httpd {

struct ListenError {
  std::string message;
  const std::string& display() const { return message; }
};

// An owned listening socket on a loopback address.
class Listener {
 public:
  // Binds and listens on 127.0.0.1:port (0 picks a free port).
  static std::expected<Listener, ListenError> bind_loopback(std::uint16_t port);
  // Takes ownership of a bound, listening descriptor; refuses (and closes) one whose address is
  // not 127.0.0.0/8 or ::1.
  static std::expected<Listener, ListenError> adopt(int fd);

  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();
  std::uint16_t port() const { return port_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  Listener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

using Next = std::function<Task<Response>(Request&)>;
using Layer = std::function<Task<Response>(Request&, const Next&)>;

struct ServerStats {
  std::size_t open_connections = 0;
  std::size_t open_streams = 0;
};

class Server {
 public:
  Server(Listener listener, Router router, Layer layer = {});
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
