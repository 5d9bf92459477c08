#include "httpd/server_detail.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include <string_view>

namespace ow::httpd::server_detail {

namespace asio = boost::asio;
namespace http = boost::beast::http;

Task<void> write_buffered(std::shared_ptr<Conn> conn, Response response, bool head_only, bool keep_alive,
                          boost::system::error_code* out) {
  const std::size_t length = response.shared_body ? response.shared_body->size() : response.body.size();
  if (head_only || response.shared_body) {
    http::response<http::empty_body> res{static_cast<http::status>(response.status), 11};
    for (const auto& [n, v] : response.headers) res.insert(n, v);
    res.content_length(length);
    res.keep_alive(keep_alive);
    auto [ec, n] = co_await http::async_write(conn->socket, res, asio::as_tuple(asio::use_awaitable));
    *out = ec;
    if (ec || head_only) co_return;
    // The response (and with it the shared bytes) lives in this frame until the write ends.
    const std::string& bytes = *response.shared_body;
    auto [bec, bn] = co_await asio::async_write(conn->socket, asio::buffer(bytes.data(), bytes.size()),
                                                asio::as_tuple(asio::use_awaitable));
    *out = bec;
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

}  // namespace ow::httpd::server_detail
