#include "httpd/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/system_error.hpp>

#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <set>

namespace ow::httpd {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

struct Conn {
  explicit Conn(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  std::atomic<bool> idle{true};
};

using Parser = http::request_parser<http::string_body>;

Response body_limit_rejection() {
  return Response::text(413, "Failed to buffer the request body: length limit exceeded");
}

class ConnBodyReader final : public BodyReader {
 public:
  ConnBodyReader(std::shared_ptr<Conn> conn, boost::beast::flat_buffer* buffer, std::shared_ptr<Parser> parser)
      : conn_(std::move(conn)), buffer_(buffer), parser_(std::move(parser)) {}

  Task<std::expected<std::string, Response>> read(std::size_t limit) override {
    if (done_) co_return body_;
    if (failed_) co_return std::unexpected(Response::text(400, "Failed to buffer the request body: already consumed"));
    if (parser_->is_done()) {
      done_ = true;
      body_ = std::move(parser_->get().body());
      co_return body_;
    }
    auto length = parser_->content_length();
    if (length && *length > limit) {
      failed_ = true;
      co_return std::unexpected(body_limit_rejection());
    }
    auto& req = parser_->get();
    if (auto expect = req.find(http::field::expect);
        expect != req.end() && boost::beast::iequals(expect->value(), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [wec, wn] = co_await asio::async_write(conn_->socket, asio::buffer(kContinue.data(), kContinue.size()),
                                                  asio::as_tuple(asio::use_awaitable));
      if (wec) {
        failed_ = true;
        co_return std::unexpected(Response::text(400, "Failed to buffer the request body: " + wec.message()));
      }
    }
    parser_->body_limit(limit);
    auto [ec, n] = co_await http::async_read(conn_->socket, *buffer_, *parser_, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec == http::error::body_limit) {
      failed_ = true;
      co_return std::unexpected(body_limit_rejection());
    }
    if (ec) {
      failed_ = true;
      co_return std::unexpected(Response::text(400, "Failed to buffer the request body: " + ec.message()));
    }
    done_ = true;
    body_ = std::move(parser_->get().body());
    co_return body_;
  }

  // Whether the connection is positioned at the next request.
  bool consumed() const {
    if (failed_) return false;
    return done_ || parser_->is_done();
  }

 private:
  std::shared_ptr<Conn> conn_;
  boost::beast::flat_buffer* buffer_;
  std::shared_ptr<Parser> parser_;
  std::string body_;
  bool done_ = false;
  bool failed_ = false;
};

}  // namespace

struct Server::State {
  Router router;
  Layer layer;
  int listen_fd = -1;
  std::mutex mutex;
  std::set<std::shared_ptr<Conn>> connections;
  std::vector<std::pair<std::shared_ptr<Conn>, asio::any_io_executor>> executors;
  std::atomic<bool> draining{false};
  std::atomic<std::size_t> streams{0};
  std::shared_ptr<tcp::acceptor> acceptor;
  asio::any_io_executor serve_executor;

  void begin_drain() {
    if (draining.exchange(true)) return;
    asio::post(serve_executor, [a = acceptor] {
      boost::system::error_code ignored;
      a->close(ignored);
    });
    std::lock_guard lock(mutex);
    for (const auto& c : connections)
      asio::post(c->socket.get_executor(), [c] {
        if (c->idle) {
          boost::system::error_code ignored;
          c->socket.close(ignored);
        }
      });
  }
};

namespace {

struct ClientWatch {
  bool gone = false;
  bool done = false;
  char probe = 0;
};

// Writes frames and keep-alives until the source ends (true) or the client goes away or a
// write fails (false). Any byte or EOF from an event-stream client means it is gone: a read
// stays outstanding for the whole stream and, when it completes, cancels the keep-alive timer
// the pump is waiting on (both run on the connection's strand), so a vanished client is noticed
// at once rather than at the next write.
Task<bool> pump(Conn* conn, FrameSource* source, std::chrono::milliseconds keep_alive_after,
                std::string keep_alive_text) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto watch = std::make_shared<ClientWatch>();
  conn->socket.async_read_some(asio::buffer(&watch->probe, 1), [watch, &timer](boost::system::error_code ec, std::size_t) {
    watch->done = true;
    if (ec == asio::error::operation_aborted) return;
    watch->gone = true;
    timer.cancel();
  });
  bool ended = false;
  for (;;) {
    timer.expires_after(keep_alive_after);
    auto next = co_await (source->next() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (watch->gone) break;
    std::string frame;
    if (next.index() == 0) {
      auto& got = std::get<0>(next);
      if (!got) {
        ended = true;
        break;
      }
      frame = std::move(*got);
      while (frame.size() < 64 * 1024) {
        auto more = source->try_next();
        if (!more) break;
        frame += *more;
      }
    } else {
      frame = keep_alive_text;
    }
    if (frame.empty()) continue;
    auto [ec, n] = co_await asio::async_write(conn->socket, http::make_chunk(asio::buffer(frame)),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  // The probe refers to the timer: wait until it has completed before the frame goes away.
  boost::system::error_code ignored;
  conn->socket.cancel(ignored);
  while (!watch->done) {
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return ended && !watch->gone;
}

Task<bool> write_stream(std::shared_ptr<Conn> conn, Response response) {
  http::response<http::empty_body> head{static_cast<http::status>(response.status), 11};
  for (const auto& [n, v] : response.headers) head.insert(n, v);
  head.chunked(true);
  head.keep_alive(false);
  http::response_serializer<http::empty_body> serializer(head);
  auto [hec, hn] = co_await http::async_write_header(conn->socket, serializer, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return false;
  bool ended = co_await pump(conn.get(), response.stream->source.get(), response.stream->keep_alive_after,
                             response.stream->keep_alive_text);
  response.stream.reset();  // releases whatever the source guards before the last chunk
  if (ended) {
    auto [ec, n] = co_await asio::async_write(conn->socket, http::make_chunk_last(), asio::as_tuple(asio::use_awaitable));
    ended = !ec;
  }
  co_return ended;
}

Task<void> write_buffered(std::shared_ptr<Conn> conn, Response response, bool head_only, bool keep_alive,
                          boost::system::error_code* out) {
  if (head_only) {
    http::response<http::empty_body> res{static_cast<http::status>(response.status), 11};
    for (const auto& [n, v] : response.headers) res.insert(n, v);
    res.content_length(response.body.size());
    res.keep_alive(keep_alive);
    auto [ec, n] = co_await http::async_write(conn->socket, res, asio::as_tuple(asio::use_awaitable));
    *out = ec;
    co_return;
  }
  http::response<http::string_body> res{static_cast<http::status>(response.status), 11};
  for (const auto& [n, v] : response.headers) res.insert(n, v);
  res.body() = std::move(response.body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(conn->socket, res, asio::as_tuple(asio::use_awaitable));
  *out = ec;
}

Task<Response> run_handler(std::shared_ptr<Server::State> state, Request& request) {
  if (state->layer) {
    const Router* router = &state->router;
    Next next = [router](Request& r) { return router->dispatch(r); };
    co_return co_await state->layer(request, next);
  }
  co_return co_await state->router.dispatch(request);
}

Task<void> serve_connection(std::shared_ptr<Conn> conn, std::shared_ptr<Server::State> state) {
  boost::beast::flat_buffer buffer;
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
    bool failed = false;
    try {
      response = co_await run_handler(state, request);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      failed = true;
    } catch (const std::exception&) {
      failed = true;
    }
    if (failed) response = Response::empty(500);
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
    if (wec || !keep_alive) break;
  }
  boost::system::error_code ignored;
  conn->socket.shutdown(tcp::socket::shutdown_send, ignored);
  conn->socket.close(ignored);
}

void spawn_connection(std::shared_ptr<Conn> conn, std::shared_ptr<Server::State> state) {
  {
    std::lock_guard lock(state->mutex);
    state->connections.insert(conn);
  }
  auto ex = conn->socket.get_executor();
  asio::co_spawn(ex, serve_connection(conn, state), [conn, state](std::exception_ptr) {
    std::lock_guard lock(state->mutex);
    state->connections.erase(conn);
  });
}

Task<void> watch_graceful(Task<void> graceful, std::shared_ptr<Server::State> state) {
  try {
    co_await std::move(graceful);
  } catch (...) {
    // A failing or cancelled signal still means "stop".
  }
  state->begin_drain();
}

Task<std::expected<void, std::error_code>> serve_on_strand(std::shared_ptr<Server::State> state, Task<void> graceful,
                                                         asio::any_io_executor connection_context) {
  auto ex = co_await asio::this_coro::executor;
  state->serve_executor = ex;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(state->listen_fd, reinterpret_cast<sockaddr*>(&ss), &len);
  state->acceptor = std::make_shared<tcp::acceptor>(ex);
  boost::system::error_code aec;
  state->acceptor->assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), std::exchange(state->listen_fd, -1), aec);
  if (aec) co_return std::unexpected(std::error_code(aec.value(), std::system_category()));
  asio::co_spawn(ex, watch_graceful(std::move(graceful), state), asio::detached);

  std::expected<void, std::error_code> result;
  asio::steady_timer timer(ex);
  for (;;) {
    auto [ec, socket] = co_await state->acceptor->async_accept(asio::make_strand(connection_context),
                                                              asio::as_tuple(asio::use_awaitable));
    if (state->draining) break;
    if (ec) {
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
          ec == asio::error::connection_aborted) {
        // Out of descriptors: wait for some to free up rather than spin.
        timer.expires_after(std::chrono::seconds(ec == asio::error::connection_aborted ? 0 : 1));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      result = std::unexpected(std::error_code(ec.value(), std::system_category()));
      state->begin_drain();
      break;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    spawn_connection(std::make_shared<Conn>(std::move(socket)), state);
  }
  // No time limit: in-flight requests and streams finish on their own.
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      if (state->connections.empty()) break;
    }
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return result;
}

}  // namespace

Server::Server(Listener listener, Router router, Layer layer) : state_(std::make_shared<State>()) {
  state_->router = std::move(router);
  state_->layer = std::move(layer);
  state_->listen_fd = listener.release();
}

Server::~Server() {
  if (state_->listen_fd >= 0) ::close(state_->listen_fd);
}

Task<std::expected<void, std::error_code>> Server::serve(Task<void> graceful) {
  auto ex = co_await asio::this_coro::executor;
  // Connections get strands on the underlying context so they run in parallel even when the
  // caller itself runs on a strand.
  asio::any_io_executor connection_context = ex;
  using IoExecutor = asio::io_context::executor_type;
  if (auto* strand = ex.target<asio::strand<IoExecutor>>()) connection_context = strand->get_inner_executor();
  else if (auto* strand_any = ex.target<asio::strand<asio::any_io_executor>>())
    connection_context = strand_any->get_inner_executor();
  co_return co_await asio::co_spawn(asio::make_strand(ex), serve_on_strand(state_, std::move(graceful), connection_context),
                                    asio::use_awaitable);
}

ServerStats Server::stats() const {
  std::lock_guard lock(state_->mutex);
  return {state_->connections.size(), state_->streams.load()};
}

}  // namespace ow::httpd
