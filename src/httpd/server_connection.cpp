#include "httpd/conn_body_reader.hpp"
#include "httpd/server_detail.hpp"

#include "rt/rt.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <string_view>

namespace ow::httpd {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

using server_detail::Conn;
using server_detail::ConnBodyReader;
using server_detail::Parser;
using server_detail::write_buffered;
using server_detail::write_stream;

namespace {

Task<Response> run_handler(std::shared_ptr<Server::State> state, Request& request) {
  if (state->layer) {
    const Router* router = &state->router;
    Next next = [router](Request& r) { return router->dispatch(r); };
    co_return co_await state->layer(request, next);
  }
  co_return co_await state->router.dispatch(request);
}

// Removes the connection from the server's set however its task ends (done, aborted, or
// destroyed with its runtime).
struct ConnectionGuard {
  std::shared_ptr<Conn> conn;
  std::shared_ptr<Server::State> state;
  ~ConnectionGuard() {
    {
      std::lock_guard lock(state->mutex);
      state->connections.erase(conn);
    }
    state->connections_changed.notify_waiters();
  }
};

struct LingerRead {
  std::array<char, 16 * 1024> scratch;
  rt::Notify done;
  boost::system::error_code ec;
  std::size_t bytes = 0;
};

// After an answer sent without reading the request body (413, or a handler that ignored it),
// the client may still be sending that body. Closing with unread input resets the connection,
// which can destroy the answer before the client has read it; so, with our side already shut
// down, read and drop what still arrives for a bounded time.
Task<void> discard_unread_input(Conn* conn) {
  constexpr std::chrono::seconds kMaxTime{2};
  auto& clock = rt::current_clock();
  auto deadline = clock.now() + kMaxTime;
  for (;;) {
    // The handler owns its state, so the read may complete after we have stopped waiting.
    auto read = std::make_shared<LingerRead>();
    conn->socket.async_read_some(asio::buffer(read->scratch), [read](boost::system::error_code ec, std::size_t n) {
      read->ec = ec;
      read->bytes = n;
      read->done.notify_one();
    });
    auto done = read->done.notified();
    auto too_late = rt::on_deadline(clock, deadline);
    auto won = co_await rt::select_biased(done, too_late);
    if (won.index() == 1) {
      boost::system::error_code ignored;
      conn->socket.cancel(ignored);
      co_return;
    }
    if (read->ec) co_return;
  }
}

constexpr std::size_t kHeaderLimit = 64 * 1024;

bool evicted(const std::shared_ptr<Conn>& conn, Server::State& state) {
  std::lock_guard lock(state.mutex);
  return conn->evicted;
}

// Waits for the first byte of the next request into `buffer` (unless one is buffered already):
// false when the connection closed, failed or stayed silent until `deadline`.
// The handlers hold the connection and the buffer: an aborted task must not free what a
// pending read still writes to.
Task<bool> await_request_start(std::shared_ptr<Conn> conn, std::shared_ptr<boost::beast::flat_buffer> buffer,
                               std::optional<rt::Instant> deadline) {
  if (buffer->size() > 0) co_return true;
  auto op = std::make_shared<server_detail::SocketOpState>();
  auto space = buffer->prepare(16 * 1024);
  conn->socket.async_read_some(
      space, asio::bind_executor(conn->executor, [op, conn, buffer](boost::system::error_code ec, std::size_t n) {
        op->complete(ec, n);
      }));
  server_detail::TimedOp read = co_await server_detail::await_socket_op(conn.get(), op, deadline);
  buffer->commit(read.bytes);
  co_return !read.ec && read.bytes > 0;
}

// The answer to a request head the parser refused: 414 when the request line alone is over
// the limit (the parser has not taken a target yet: it consumes the start line and each whole
// field as it goes, so the buffer cannot tell), 431 for the rest of an oversized head, 400 for
// a malformed one.
Response refused_head(const boost::system::error_code& ec, const Parser& parser) {
  if (ec == http::error::header_limit) {
    if (parser.get().target().empty()) return Response::text(414, "URI Too Long: the request line is too long");
    return Response::text(431, "Request Header Fields Too Large");
  }
  return Response::text(400, "Bad Request: " + ec.message());
}

// Errors of the connection itself, which get no answer: it is gone, or was closed under us.
bool is_connection_error(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
         ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::bad_descriptor || ec == asio::error::not_connected;
}

Task<void> serve_connection(std::shared_ptr<Conn> conn, std::shared_ptr<Server::State> state) {
  ConnectionGuard guard{conn, state};
  {
    auto executor = co_await asio::this_coro::executor;
    std::lock_guard lock(state->mutex);
    conn->executor = executor;
  }
  auto& clock = rt::current_clock();
  const ServerLimits limits = state->limits;
  auto buffer = std::make_shared<boost::beast::flat_buffer>();
  bool unread_body = false;
  bool first = true;
  // The first head is due from the connection's start: a client that connects and sends
  // nothing is closed as soon as one that sends part of a head.
  std::optional<rt::Instant> head_due = server_detail::deadline_after(clock.now(), limits.request_head_timeout);
  for (;;) {
    if (!first) state->note_idle(*conn);
    if (state->draining || evicted(conn, *state)) break;
    if (!first) {
      const bool started =
          co_await await_request_start(conn, buffer, server_detail::deadline_after(clock.now(), limits.keep_alive_idle_timeout));
      if (!started) break;
      head_due = server_detail::deadline_after(clock.now(), limits.request_head_timeout);
    }
    first = false;
    auto parser = std::make_shared<Parser>();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(boost::none);
    auto op = std::make_shared<server_detail::SocketOpState>();
    http::async_read_header(
        conn->socket, *buffer, *parser,
        asio::bind_executor(conn->executor, [op, conn, buffer, parser](boost::system::error_code ec, std::size_t n) {
          op->complete(ec, n);
        }));
    server_detail::TimedOp read = co_await server_detail::await_socket_op(conn.get(), op, head_due);
    if (read.ec) {
      if (!read.timed_out && !is_connection_error(read.ec)) {
        conn->idle = false;
        boost::system::error_code wec;
        Response refusal = refused_head(read.ec, *parser);
        co_await write_buffered(conn, std::move(refusal), false, false, &wec);
        unread_body = !wec;
      }
      break;
    }
    conn->idle = false;

    auto& head = parser->get();
    Request request;
    request.method = std::string(head.method_string());
    request.target = std::string(head.target());
    auto q = request.target.find('?');
    request.path = request.target.substr(0, q);
    if (q != std::string::npos) request.query = request.target.substr(q + 1);
    for (const auto& f : head) request.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    auto reader = std::make_shared<ConnBodyReader>(conn, buffer, parser, limits.body_stall_timeout);
    request.body_reader = reader;
    const bool head_only = request.method == "HEAD";
    const bool client_keep_alive = head.keep_alive();

    Response response;
    std::exception_ptr failure;
    try {
      response = co_await run_handler(state, request);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      rt::rethrow_if_cancellation(failure);
      response = Response::empty(500);
    }
    request.body_reader.reset();

    if (response.stream && !head_only) {
      state->streams.fetch_add(1);
      co_await write_stream(conn, std::move(response));
      state->streams.fetch_sub(1);
      break;
    }
    const bool keep_alive = client_keep_alive && reader->consumed() && !state->draining;
    boost::system::error_code wec;
    co_await write_buffered(conn, std::move(response), head_only, keep_alive, &wec);
    if (wec || !keep_alive) {
      unread_body = !wec && !reader->consumed();
      break;
    }
  }
  boost::system::error_code ignored;
  conn->socket.shutdown(tcp::socket::shutdown_send, ignored);
  if (unread_body) co_await discard_unread_input(conn.get());
  conn->socket.close(ignored);
}

}  // namespace

namespace server_detail {

Task<TimedOp> await_socket_op(Conn* conn, std::shared_ptr<SocketOpState> op, std::optional<rt::Instant> deadline) {
  auto& clock = rt::current_clock();
  bool timed_out = false;
  for (;;) {
    auto woken = op->done.notified();
    if (op->finished.load(std::memory_order_acquire)) break;
    if (timed_out || !deadline) {
      co_await woken.wait();
      continue;
    }
    auto too_late = rt::on_deadline(clock, *deadline);
    auto won = co_await rt::select_biased(woken, too_late);
    if (won.index() == 1) {
      timed_out = true;
      boost::system::error_code ignored;
      conn->socket.cancel(ignored);
    }
  }
  co_return TimedOp{op->ec, op->bytes, timed_out};
}

void spawn_connection(std::shared_ptr<Conn> conn, std::shared_ptr<Server::State> state) {
  std::lock_guard lock(state->mutex);
  conn->idle_order = ++state->next_idle_order;
  state->connections.insert(conn);
  auto handle = rt::spawn(serve_connection(conn, state), "httpd-connection");
  conn->task = handle.abort_handle();
}

}  // namespace server_detail

}  // namespace ow::httpd
