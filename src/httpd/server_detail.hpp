// Shared by the server's files: a connection, the server's state, and what one file hands
// another. Not for use outside src/httpd.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "httpd/server.hpp"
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
};

}  // namespace server_detail

struct Server::State {
  Router router;
  Layer layer;
  int listen_fd = -1;
  std::mutex mutex;
  std::set<std::shared_ptr<server_detail::Conn>> connections;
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
