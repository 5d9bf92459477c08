// A request's body as its handler asks for it: read from the connection up to the handler's
// limit, after a "100 Continue" when the client waits for one. Not for use outside src/httpd.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "httpd/message.hpp"
#include "httpd/server_detail.hpp"

namespace ow::httpd::server_detail {

using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

class ConnBodyReader final : public BodyReader {
 public:
  // A body of which no byte arrives for `stall_timeout` is refused with 408.
  ConnBodyReader(std::shared_ptr<Conn> conn, std::shared_ptr<boost::beast::flat_buffer> buffer, std::shared_ptr<Parser> parser,
                 std::chrono::milliseconds stall_timeout)
      : conn_(std::move(conn)), buffer_(std::move(buffer)), parser_(std::move(parser)), stall_timeout_(stall_timeout) {}

  Task<std::expected<std::string, Response>> read(std::size_t limit) override;

  // Whether the connection is positioned at the next request.
  bool consumed() const;

 private:
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<boost::beast::flat_buffer> buffer_;
  std::shared_ptr<Parser> parser_;
  std::chrono::milliseconds stall_timeout_;
  std::string body_;
  bool done_ = false;
  bool failed_ = false;
};

}  // namespace ow::httpd::server_detail
