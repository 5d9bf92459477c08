#include "httpd/server_detail.hpp"

#include "rt/rt.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdio>

namespace ow::httpd {

namespace asio = boost::asio;

using server_detail::Conn;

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

}  // namespace

namespace server_detail {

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

}  // namespace server_detail

}  // namespace ow::httpd
