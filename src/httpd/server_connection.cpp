#include "httpd/conn_body_reader.hpp"
#include "httpd/server_detail.hpp"

#include "rt/rt.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/system_error.hpp>

#include <array>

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

Task<void> serve_connection(std::shared_ptr<Conn> conn, std::shared_ptr<Server::State> state) {
  ConnectionGuard guard{conn, state};
  {
    auto executor = co_await asio::this_coro::executor;
    std::lock_guard lock(state->mutex);
    conn->executor = executor;
  }
  boost::beast::flat_buffer buffer;
  bool unread_body = false;
  for (;;) {
    conn->idle = true;
    if (state->draining) break;
    auto parser = std::make_shared<Parser>();
    parser->header_limit(64 * 1024);
    parser->body_limit(boost::none);
    auto [ec, n] = co_await http::async_read_header(conn->socket, buffer, *parser, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    conn->idle = false;

    auto& head = parser->get();
    Request request;
    request.method = std::string(head.method_string());
    request.target = std::string(head.target());
    auto q = request.target.find('?');
    request.path = request.target.substr(0, q);
    if (q != std::string::npos) request.query = request.target.substr(q + 1);
    for (const auto& f : head) request.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    auto reader = std::make_shared<ConnBodyReader>(conn, &buffer, parser);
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

void spawn_connection(std::shared_ptr<Conn> conn, std::shared_ptr<Server::State> state) {
  std::lock_guard lock(state->mutex);
  state->connections.insert(conn);
  auto handle = rt::spawn(serve_connection(conn, state), "httpd-connection");
  conn->task = handle.abort_handle();
}

}  // namespace server_detail

}  // namespace ow::httpd
