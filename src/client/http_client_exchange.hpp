// What HttpClient's files share: the endpoint one call copies, sending its request, and reading
// the answer into a record or an error. Only the client's own files include it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/record/api.hpp"
#include "client/http_client.hpp"
#include "client/http_error.hpp"
#include "core/wire/status_bodies.hpp"
#include "httpc/client.hpp"
#include "httpc/transport_error.hpp"
#include "rt/task.hpp"

namespace ow::client {
// Shared by the client's three files only.
namespace detail {

using httpc::TransportError;

// What one call needs, copied into its coroutine so that the call outlives nothing it uses.
struct Endpoint {
  std::string base_url;
  httpc::Client connection;
};

std::uint16_t status_of(const httpc::Response& response);
bool is_success(int status);

// The engine's description of a failure, with what was being done and to which URL; the
// bearer token lives only in a header and so never reaches this text.
TransportError in_context(std::string_view what, const std::string& url, const TransportError& error);

httpc::Request bodiless(std::string method, std::string url);
std::expected<httpc::Request, TransportError> post(const std::string& url);
std::expected<httpc::Request, TransportError> get(const std::string& url);
std::string segment(std::string_view text);
// The query part: "?k=v&..." with every value encoded, or nothing when there are no pairs.
std::string query(const std::vector<std::pair<std::string_view, std::string>>& pairs);

template <class R>
std::expected<httpc::Request, TransportError> with_json(std::string method, std::string url, const R& record) {
  auto text = rl::try_to_json(record);
  if (!text) return std::unexpected(TransportError{.message = fmt::format("builder error for url ({}): {}", url,
                                                                          text.error().what())});
  return httpc::Request::json(std::move(method), std::move(url), std::move(*text));
}

Task<std::expected<httpc::Response, TransportError>> send(httpc::Client connection, httpc::Request request);

template <class T>
Task<std::expected<T, TransportError>> decode_body(httpc::Response response, std::string url) {
  auto body = co_await response.body.read_all();
  if (!body) co_return std::unexpected(in_context("error reading response body", url, body.error()));
  auto decoded = rl::try_from_json<T>(*body);
  if (!decoded)
    co_return std::unexpected(TransportError{
        .is_decode = true,
        .message = fmt::format("error decoding response body for url ({}): {}", url, decoded.error().display())});
  co_return std::move(*decoded);
}

// The whole body as text, invalid UTF-8 replaced; empty when the read fails.
Task<std::string> read_error_text(httpc::Response response);

std::optional<core::ErrorBody> parse_error_body(std::string_view text);

// The standard case of a status an operation recognises.
HttpError standard_case(std::uint16_t status, const core::ErrorBody& body);

// An operation's recognised error answers: the case for a status and its ErrorBody, or nothing
// when the operation does not list the status.
using Recognise = std::optional<HttpError> (*)(std::uint16_t status, const core::ErrorBody& body);

std::optional<HttpError> recognise_none(std::uint16_t, const core::ErrorBody&);

Task<ClientError> status_error(httpc::Response response);

HttpError transport(TransportError error);

// One ClientError exchange: any 2xx decodes its body into T.
template <class T>
Task<std::expected<T, ClientError>> client_exchange(Endpoint endpoint, httpc::Request request) {
  std::string url = request.url;
  auto response = co_await send(std::move(endpoint.connection), std::move(request));
  if (!response) co_return std::unexpected(ClientError{ClientError::Request{std::move(response.error())}});
  if (!is_success(response->status)) {
    ClientError error = co_await status_error(std::move(*response));
    co_return std::unexpected(std::move(error));
  }
  auto decoded = co_await decode_body<T>(std::move(*response), std::move(url));
  if (!decoded) co_return std::unexpected(ClientError{ClientError::Request{std::move(decoded.error())}});
  co_return std::move(*decoded);
}

// A status an operation lists, read the standard way.
template <int... S>
std::optional<HttpError> listed(std::uint16_t status, const core::ErrorBody& body) {
  if (((status == S) || ...)) return standard_case(status, body);
  return std::nullopt;
}

// An answer the standard reading cannot classify: given the status, the body text and the
// URL, the error, or nothing to fall back to the standard reading.
using Special = std::optional<HttpError> (*)(std::uint16_t status, const std::string& text, const std::string& url);

// One request and its classification. An answer of status `success` is decoded as T (or taken
// as done for void); every other status is read by `special` first (when given), then by
// `recognise`.
template <class T>
Task<std::expected<T, HttpError>> call(Endpoint endpoint, std::expected<httpc::Request, TransportError> request,
                                       int success, Recognise recognise, Special special = nullptr) {
  if (!request) co_return std::unexpected(transport(std::move(request.error())));
  std::string url = request->url;
  auto response = co_await send(std::move(endpoint.connection), std::move(*request));
  if (!response) co_return std::unexpected(transport(std::move(response.error())));
  if (response->status != success) {
    const std::uint16_t status = status_of(*response);
    std::string text = co_await read_error_text(std::move(*response));
    if (special) {
      if (auto error = special(status, text, url)) co_return std::unexpected(std::move(*error));
    }
    if (auto body = parse_error_body(text)) {
      if (auto error = recognise(status, *body)) co_return std::unexpected(std::move(*error));
    }
    co_return std::unexpected(HttpError{HttpError::Unexpected{status, std::move(text)}});
  }
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, HttpError>();
  } else {
    auto decoded = co_await decode_body<T>(std::move(*response), std::move(url));
    if (!decoded) co_return std::unexpected(transport(std::move(decoded.error())));
    co_return std::move(*decoded);
  }
}

}  // namespace detail
}  // namespace ow::client
