#include "httpd/server.hpp"

#include "rt/rt.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/system_error.hpp>

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>

namespace ow::httpd {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// A connection's socket is only touched on its task's executor (set when the task starts).
struct Conn {
  explicit Conn(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  std::atomic<bool> idle{true};
  // Guarded by the server's mutex.
  asio::any_io_executor executor;
  rt::AbortHandle task;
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
  // Woken whenever a connection goes away (the drain waits for the set to empty).
  rt::Notify connections_changed;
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

  void abort_connections() {
    std::lock_guard lock(mutex);
    for (const auto& c : connections) c->task.abort();
  }
};

namespace {

// Runs on the stream's own task so the server can wait for "frame, keep-alive due, or client
// gone" with one select: the source is only ever asked for the next frame by this task, and is
// released (with whatever it guards) before the task ends.
Task<void> produce_frames(std::shared_ptr<FrameSource> source_param, rt::mpsc::Sender<std::string> tx) {
  auto source = std::move(source_param);
  for (;;) {
    auto frame = co_await source->next();
    if (!frame) break;
    auto sent = co_await tx.send(std::move(*frame));
    if (!sent) break;
    bool receiver_gone = false;
    while (auto more = source->try_next()) {
      auto sent_more = tx.try_send(std::move(*more));
      if (sent_more) continue;
      if (sent_more.error().is_closed()) {
        receiver_gone = true;
        break;
      }
      auto waited = co_await tx.send(std::move(sent_more.error().value));
      if (!waited) {
        receiver_gone = true;
        break;
      }
    }
    if (receiver_gone) break;
  }
  source.reset();
}

struct ClientWatch {
  char probe = 0;
  rt::Notify gone;
};

// Writes frames and keep-alives until the source ends (true) or the client goes away or a
// write fails (false). Any byte or EOF from an event-stream client means it is gone: a read
// stays outstanding for the whole stream, and its completion is one branch of the select, so a
// vanished client is noticed at once rather than at the next write. The keep-alive deadline
// runs on the runtime's clock and restarts after every write.
Task<bool> pump(std::shared_ptr<Conn> conn, std::shared_ptr<FrameSource> source, std::chrono::milliseconds keep_alive_after,
                std::string keep_alive_text) {
  auto& clock = rt::current_clock();
  auto channel = rt::mpsc::channel<std::string>(16);
  auto frames = std::move(channel.second);
  auto producer = rt::spawn(produce_frames(std::move(source), std::move(channel.first)), "httpd-frames");
  rt::AbortOnDrop stop_producer(producer.abort_handle());

  // The handler holds only the watch, never this frame, so it may complete after we are gone.
  auto watch = std::make_shared<ClientWatch>();
  conn->socket.async_read_some(asio::buffer(&watch->probe, 1), [watch](boost::system::error_code ec, std::size_t) {
    if (ec != asio::error::operation_aborted) watch->gone.notify_one();
  });

  bool ended = false;
  auto deadline = clock.now() + keep_alive_after;
  for (;;) {
    auto gone = watch->gone.notified();
    auto next = frames.on_recv();
    auto keep_alive_due = rt::on_deadline(clock, deadline);
    auto won = co_await rt::select_biased(gone, next, keep_alive_due);
    if (won.index() == 0) break;
    std::string frame;
    if (won.index() == 1) {
      auto& got = std::get<1>(won);
      if (!got) {
        ended = true;
        break;
      }
      frame = std::move(*got);
      while (frame.size() < 64 * 1024) {
        auto more = frames.try_recv();
        if (!more) break;
        frame += *more;
      }
    } else {
      frame = keep_alive_text;
    }
    deadline = clock.now() + keep_alive_after;
    if (frame.empty()) continue;
    char size_line[24];
    int size_length = std::snprintf(size_line, sizeof size_line, "%zx\r\n", frame.size());
    // Plain buffers: Beast's chunk objects hold a shared_ptr, and gcc 12 may destroy the
    // arguments of an awaitable initiation twice.
    std::array<asio::const_buffer, 3> chunk{asio::buffer(size_line, static_cast<std::size_t>(size_length)),
                                            asio::buffer(frame), asio::buffer("\r\n", 2)};
    auto [ec, n] = co_await asio::async_write(conn->socket, chunk, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  producer.abort();
  (void)co_await producer.join();
  stop_producer.release();
  boost::system::error_code ignored;
  conn->socket.cancel(ignored);  // the probe read
  co_return ended;
}

Task<bool> write_stream(std::shared_ptr<Conn> conn, Response response) {
  http::response<http::empty_body> head{static_cast<http::status>(response.status), 11};
  for (const auto& [n, v] : response.headers) head.insert(n, v);
  head.chunked(true);
  head.keep_alive(false);
  http::response_serializer<http::empty_body> serializer(head);
  auto [hec, hn] = co_await http::async_write_header(conn->socket, serializer, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return false;
  // pump() returns only once the source (and whatever it guards) is released, before the last chunk.
  StreamBody stream = std::move(*response.stream);
  response.stream.reset();
  bool ended = co_await pump(conn, std::move(stream.source), stream.keep_alive_after, std::move(stream.keep_alive_text));
  if (ended) {
    static constexpr std::string_view kLastChunk = "0\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(conn->socket, asio::buffer(kLastChunk.data(), kLastChunk.size()),
                                              asio::as_tuple(asio::use_awaitable));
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

void spawn_connection(std::shared_ptr<Conn> conn, std::shared_ptr<Server::State> state) {
  std::lock_guard lock(state->mutex);
  state->connections.insert(conn);
  auto handle = rt::spawn(serve_connection(conn, state), "httpd-connection");
  conn->task = handle.abort_handle();
}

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

bool is_descriptor_shortage(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space;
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
  rt::Runtime* runtime = rt::Runtime::current();
  if (!runtime) throw std::logic_error("httpd::Server::serve must run as a task of an rt runtime");
  auto state = state_;
  auto& clock = rt::current_clock();
  auto ex = co_await asio::this_coro::executor;
  // Sockets live on the plain context: each connection task runs on its own strand.
  auto io = runtime->io_context().get_executor();
  state->serve_executor = ex;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(state->listen_fd, reinterpret_cast<sockaddr*>(&ss), &len);
  state->acceptor = std::make_shared<tcp::acceptor>(ex);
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
