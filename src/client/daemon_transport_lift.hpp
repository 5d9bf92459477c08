// The client's calls turned into the transport's results, for the transport's own files.
#pragma once

#include <expected>
#include <type_traits>
#include <utility>

#include "client/daemon_transport.hpp"
#include "client/http_error.hpp"
#include "rt/task.hpp"

namespace ow::client {

inline TuiTransportError wrap(HttpError error) { return {TuiTransportError::Http{std::move(error)}}; }
inline TuiTransportError wrap(ClientError error) { return {TuiTransportError::Client{std::move(error)}}; }

// The client's call, its error carried unchanged.
template <class T, class E>
ProductionDaemonTransport::Result<T> lift(rt::Task<std::expected<T, E>> call) {
  auto result = co_await std::move(call);
  if (!result) co_return std::unexpected(wrap(std::move(result.error())));
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, TuiTransportError>();
  } else {
    co_return std::move(*result);
  }
}

}  // namespace ow::client
