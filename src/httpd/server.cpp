#include "httpd/server.hpp"

#include "httpd/server_detail.hpp"
#include "rt/rt.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <sys/socket.h>

#include <string_view>

namespace ow::httpd {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

using server_detail::Conn;
using server_detail::spawn_connection;

void Server::State::begin_drain() {
  if (draining.exchange(true)) return;
  std::lock_guard lock(mutex);
  // Gone once serve() has ended: nothing is left to stop accepting.
  if (acceptor) {
    asio::post(serve_executor, [a = acceptor] {
      boost::system::error_code ignored;
      a->close(ignored);
    });
  }
  // A connection not yet started sees `draining` before its first read.
  for (const auto& c : connections) {
    if (!c->executor) continue;
    asio::post(c->executor, [c] {
      if (c->idle) {
        boost::system::error_code ignored;
        c->socket.close(ignored);
      }
    });
  }
}

void Server::State::abort_connections() {
  std::lock_guard lock(mutex);
  for (const auto& c : connections) c->task.abort();
}

void Server::State::note_idle(Conn& conn) {
  std::lock_guard lock(mutex);
  conn.idle_order = ++next_idle_order;
  conn.idle = true;
}

bool Server::State::make_room() {
  std::lock_guard lock(mutex);
  std::size_t open = 0;
  std::shared_ptr<Conn> oldest;
  for (const auto& c : connections) {
    if (c->evicted) continue;
    ++open;
    if (c->idle && (!oldest || c->idle_order < oldest->idle_order)) oldest = c;
  }
  if (open < limits.max_connections) return true;
  if (!oldest) return false;
  oldest->evicted = true;
  // Not started yet: its task sees `evicted` before its first read.
  if (oldest->executor) {
    asio::post(oldest->executor, [c = oldest] {
      if (c->idle) {
        boost::system::error_code ignored;
        c->socket.close(ignored);
      }
    });
  }
  return true;
}

namespace {

Task<void> watch_graceful(Task<void> graceful, std::shared_ptr<Server::State> state) {
  std::exception_ptr failure;
  try {
    co_await std::move(graceful);
  } catch (...) {
    failure = std::current_exception();
  }
  // A failing or cancelled signal still means "stop".
  state->begin_drain();
  rt::rethrow_if_cancellation(failure);
}

// Aborts the connection tasks when serve() itself is abandoned (aborted or destroyed).
struct AbortConnectionsUnlessDone {
  Server::State* state;
  bool done = false;
  ~AbortConnectionsUnlessDone() {
    if (!done) state->abort_connections();
  }
};

// However serve() ends, the acceptor and the executor it ran on leave the state on the serving
// thread, before the end is reported. Kept there, they were destroyed by whoever dropped the
// Server last, typically its owner's thread after the runtime had finished the task, beside the
// runtime's workers still tearing down frames that hold the same executor.
struct ReleaseAcceptorOnExit {
  Server::State* state;
  ~ReleaseAcceptorOnExit() {
    std::shared_ptr<tcp::acceptor> acceptor;
    asio::any_io_executor executor;
    {
      std::lock_guard lock(state->mutex);
      acceptor = std::move(state->acceptor);
      executor = std::move(state->serve_executor);
    }
    if (acceptor) {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    }
  }
};

bool is_descriptor_shortage(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space;
}

// Every connection is busy: the new one is told so at once (a fresh socket takes a short
// write without blocking) rather than left waiting for a slot.
template <class Socket>
void refuse_when_full(Socket& socket) {
  static constexpr std::string_view kFull =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 33\r\n"
      "Connection: close\r\n\r\ntoo many open connections; retry\n";
  boost::system::error_code ignored;
  socket.non_blocking(true, ignored);
  socket.write_some(asio::buffer(kFull.data(), kFull.size()), ignored);
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

}  // namespace

Server::Server(Listener listener, Router router, Layer layer, ServerLimits limits) : state_(std::make_shared<State>()) {
  state_->router = std::move(router);
  state_->layer = std::move(layer);
  state_->limits = limits;
  if (state_->limits.max_connections == 0) state_->limits.max_connections = 1;
  state_->listen_fd = listener.release();
}

Server::~Server() {
  if (state_->listen_fd >= 0) ::close(state_->listen_fd);
}

Task<std::expected<void, std::error_code>> Server::serve(Task<void> graceful) {
  rt::Runtime* runtime = rt::Runtime::current();
  if (!runtime) throw std::logic_error("httpd::Server::serve must run as a task of an rt runtime");
  auto state = state_;
  auto& clock = rt::current_clock();
  auto ex = co_await asio::this_coro::executor;
  // Sockets live on the plain context: each connection task runs on its own strand.
  auto io = runtime->io_context().get_executor();
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(state->listen_fd, reinterpret_cast<sockaddr*>(&ss), &len);
  {
    std::lock_guard lock(state->mutex);
    state->serve_executor = ex;
    state->acceptor = std::make_shared<tcp::acceptor>(ex);
  }
  ReleaseAcceptorOnExit release_acceptor{state.get()};
  boost::system::error_code aec;
  state->acceptor->assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), std::exchange(state->listen_fd, -1), aec);
  if (aec) co_return std::unexpected(std::error_code(aec.value(), std::system_category()));
  AbortConnectionsUnlessDone abandon_guard{state.get()};
  auto watcher = rt::spawn(watch_graceful(std::move(graceful), state), "httpd-graceful");
  rt::AbortOnDrop stop_watcher(watcher.abort_handle());

  std::expected<void, std::error_code> result;
  for (;;) {
    auto [ec, socket] = co_await state->acceptor->async_accept(io, asio::as_tuple(asio::use_awaitable));
    if (state->draining) break;
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec == asio::error::connection_aborted) continue;
    if (is_descriptor_shortage(ec)) {
      // Out of descriptors: wait for some to free up rather than spin.
      co_await rt::sleep(clock, std::chrono::seconds(1));
      continue;
    }
    if (ec) {
      result = std::unexpected(std::error_code(ec.value(), std::system_category()));
      state->begin_drain();
      break;
    }
    if (!state->make_room()) {
      refuse_when_full(socket);
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    spawn_connection(std::make_shared<Conn>(std::move(socket)), state);
  }
  // No time limit: in-flight requests and streams finish on their own.
  for (;;) {
    auto changed = state->connections_changed.notified();
    {
      std::lock_guard lock(state->mutex);
      if (state->connections.empty()) break;
    }
    co_await changed.wait();
  }
  abandon_guard.done = true;
  co_return result;
}

ServerStats Server::stats() const {
  std::lock_guard lock(state_->mutex);
  return {state_->connections.size(), state_->streams.load()};
}

}  // namespace ow::httpd
