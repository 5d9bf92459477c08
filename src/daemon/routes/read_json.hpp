// A handler's JSON request body read as a record, with the framework's answers for what is not:
// 415 without a JSON content type, 413 past the limit, 400 for text that is not JSON and 422 for
// JSON that is not the record, the last two carrying the reader's message.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <utility>

#include "base/record/api.hpp"
#include "base/try.hpp"
#include "httpd/message.hpp"

namespace ow::daemon::routes {

inline httpd::Response json_body_rejection(const rl::ReadError& error) {
  const std::string detail = error.display();
  return error.cls == rl::ReadError::Class::data ? httpd::json_data_rejection(detail)
                                                 : httpd::json_syntax_rejection(detail);
}

// The answer of a failed read is the error, so a handler passes it on as its response:
// OW_CO_TRY_OR(auto body, co_await read_json<T>(request), std::move(error));
template <class T>
httpd::Task<std::expected<T, httpd::Response>> read_json(httpd::Request& request,
                                                         std::size_t limit = httpd::kDefaultBodyLimit) {
  OW_CO_TRY(std::string raw, co_await httpd::read_json_body(request, limit));
  auto body = rl::try_from_json<T>(raw);
  if (!body) co_return std::unexpected(json_body_rejection(body.error()));
  co_return std::move(*body);
}

}  // namespace ow::daemon::routes
