#include "httpd/conn_body_reader.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/system_error.hpp>

#include <string>
#include <string_view>

#include "rt/rt.hpp"

namespace ow::httpd::server_detail {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

Response body_limit_rejection() {
  return Response::text(413, "Failed to buffer the request body: length limit exceeded");
}

}  // namespace

Task<std::expected<std::string, Response>> ConnBodyReader::read(std::size_t limit) {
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
  // Piece by piece, each under the stall deadline: a client that stops sending part-way would
  // otherwise hold the connection and its handler forever.
  auto& clock = rt::current_clock();
  boost::system::error_code ec;
  while (!parser_->is_done()) {
    auto op = std::make_shared<SocketOpState>();
    http::async_read_some(conn_->socket, *buffer_, *parser_,
                          asio::bind_executor(conn_->executor, [op, conn = conn_, buffer = buffer_, parser = parser_](
                                                                   boost::system::error_code e, std::size_t n) {
                            op->complete(e, n);
                          }));
    TimedOp piece = co_await await_socket_op(conn_.get(), op, deadline_after(clock.now(), stall_timeout_));
    if (piece.timed_out) {
      failed_ = true;
      const auto ms = stall_timeout_.count();
      const std::string span = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
      co_return std::unexpected(Response::text(408, "Failed to buffer the request body: no data received for " + span));
    }
    ec = piece.ec;
    if (ec) break;
  }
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

bool ConnBodyReader::consumed() const {
  if (failed_) return false;
  return done_ || parser_->is_done();
}

}  // namespace ow::httpd::server_detail
