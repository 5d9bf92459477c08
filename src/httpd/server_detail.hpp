// Shared by the server's files: a connection, the server's state, and what one file hands
// another. Not for use outside src/httpd.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "httpd/server.hpp"
#include "rt/clock.hpp"
#include "rt/notify.hpp"
#include "rt/task.hpp"

namespace ow::httpd {

namespace server_detail {

// A connection's socket is only touched on its task's executor (set when the task starts).
struct Conn {
  explicit Conn(boost::asio::ip::tcp::socket s) : socket(std::move(s)) {}
  boost::asio::ip::tcp::socket socket;
  std::atomic<bool> idle{true};
  // Guarded by the server's mutex.
  boost::asio::any_io_executor executor;
  rt::AbortHandle task;
  // When it last became idle, as a server-wide sequence number: the smallest is the oldest.
  std::uint64_t idle_order = 0;
  // Chosen to make room for a newer connection; its close is on its way.
  bool evicted = false;
};

// The end of an operation on a connection's socket that a deadline bounds.
struct TimedOp {
  boost::system::error_code ec;
  std::size_t bytes = 0;
  bool timed_out = false;
};

// An operation started on the socket with a completion handler that records into the shared
// state (it may complete after the waiter has given up).
struct SocketOpState {
  rt::Notify done;
  std::atomic<bool> finished{false};
  boost::system::error_code ec;
  std::size_t bytes = 0;
  void complete(boost::system::error_code e, std::size_t n) {
    ec = e;
    bytes = n;
    finished.store(true, std::memory_order_release);
    done.notify_waiters();
  }
};

// Waits for `op` until `deadline` (none: without a bound); past it the socket's operations are
// cancelled and the operation's own end is still awaited, so nothing it writes to (a buffer, a
// parser) outlives the wait.
Task<TimedOp> await_socket_op(Conn* conn, std::shared_ptr<SocketOpState> op, std::optional<rt::Instant> deadline);

// `now` + `timeout`, or none for a zero time-out.
inline std::optional<rt::Instant> deadline_after(rt::Instant now, std::chrono::milliseconds timeout) {
  if (timeout <= std::chrono::milliseconds::zero()) return std::nullopt;
  return now + timeout;
}

}  // namespace server_detail

struct Server::State {
  Router router;
  Layer layer;
  ServerLimits limits;
  int listen_fd = -1;
  std::mutex mutex;
  std::set<std::shared_ptr<server_detail::Conn>> connections;
  std::uint64_t next_idle_order = 0;   // guarded by the mutex
  // Woken whenever a connection goes away (the drain waits for the set to empty).
  rt::Notify connections_changed;
  std::atomic<bool> draining{false};
  std::atomic<std::size_t> streams{0};
  // Set and released by serve() (released on its way out, on the serving thread), both under
  // the mutex; read by begin_drain() under it.
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor;
  boost::asio::any_io_executor serve_executor;

  void begin_drain();
  void abort_connections();
  // Marks the connection idle from now (the newest idle one).
  void note_idle(server_detail::Conn& conn);
  // Before a new connection joins: at the limit, closes the longest-idle one and answers true,
  // or answers false when none is idle (the new one is refused).
  bool make_room();
};

namespace server_detail {

// server_answer.cpp: an answer in one piece (only its head for HEAD), with the write's error;
// and an event-stream answer, its head then chunks until the source ends (true) or the client
// goes away or a write fails (false).
Task<void> write_buffered(std::shared_ptr<Conn> conn, Response response, bool head_only, bool keep_alive,
                          boost::system::error_code* out);
Task<bool> write_stream(std::shared_ptr<Conn> conn, Response response);

// server_stream_pump.cpp: the stream's frames and keep-alives, written as chunks.
Task<bool> pump(std::shared_ptr<Conn> conn, std::shared_ptr<FrameSource> source, std::chrono::milliseconds keep_alive_after,
                std::string keep_alive_text);

// server_connection.cpp: the connection's task (its requests one after another, then the
// close), added to the server's set and started.
void spawn_connection(std::shared_ptr<Conn> conn, std::shared_ptr<Server::State> state);

}  // namespace server_detail

}  // namespace ow::httpd
