// What the routes share when they read their request: one typed query extractor, and the API's
// JSON answer to a query string that does not parse, in place of the framework's plain-text
// rejection.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "httpd/message.hpp"

namespace ow::daemon::routes {

// A path or query text as a request's span records it: in double quotes, with `"`, `\` and
// control characters escaped (`\n`, `\t`, `\r`, `\0`, else `\u{1b}`).
std::string debug_quoted(std::string_view text);

// 400, `ErrorBody` {"code":"invalid_query","message":"Failed to deserialize query string: <parser_error>"}
// without `retry_after_seconds`.
httpd::Response invalid_query_response(std::string_view parser_error);

// One known key of a query string and where its value goes. Every parameter is optional; a
// key left out keeps its member empty.
struct QuerySlot {
  std::string_view key;
  std::optional<std::string>* text = nullptr;       // the decoded text, "" for `key=`
  std::optional<std::uint64_t>* number = nullptr;   // a decimal unsigned integer
  std::optional<bool>* flag = nullptr;              // "true" or "false"
};

// Form decoding: `+` is a space and `%XX` a byte; nothing for a `%` without two hex digits.
std::optional<std::string> decode_form_text(std::string_view text);

// Reads an `application/x-www-form-urlencoded` query into the slots: `+` is a space, `%XX` is
// decoded, unknown keys are ignored. Fails with the parser's text for a known key given twice,
// a bad escape, a value that is not UTF-8 after decoding, or a number or flag that does not parse
// (the empty value included).
std::expected<void, std::string> parse_query(std::string_view query, std::span<const QuerySlot> slots);

// A query parameter of the route's record `Q`: its key and its member.
template <class Q>
struct QueryField {
  std::string_view key;
  std::optional<std::string> Q::* text = nullptr;
  std::optional<std::uint64_t> Q::* number = nullptr;
  std::optional<bool> Q::* flag = nullptr;
};

// The route's typed query, or the 400 `invalid_query` answer for the request.
template <class Q, std::size_t N>
std::expected<Q, httpd::Response> extract_query(const httpd::Request& request,
                                                const std::array<QueryField<Q>, N>& fields) {
  Q query{};
  std::array<QuerySlot, N> slots;
  for (std::size_t i = 0; i < N; ++i) {
    slots[i].key = fields[i].key;
    if (fields[i].text) slots[i].text = &(query.*(fields[i].text));
    if (fields[i].number) slots[i].number = &(query.*(fields[i].number));
    if (fields[i].flag) slots[i].flag = &(query.*(fields[i].flag));
  }
  if (auto parsed = parse_query(request.query, slots); !parsed) return std::unexpected(invalid_query_response(parsed.error()));
  return query;
}

}  // namespace ow::daemon::routes
