// How a Messages stream's failures become ProviderErrors: an HTTP error answer (by status,
// with the body cut to 16384 characters in the message), a failure of the event source, and an
// SSE `error` event (by its type).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/provider_error.hpp"
#include "providers/anthropic/wire.hpp"
#include "providers/event_source.hpp"
#include "rt/task.hpp"

namespace ow::providers::anthropic {

inline constexpr std::size_t kErrorBodyCharLimit = 16384;

// The first `limit` characters (Unicode scalar values); a longer text gets "\n...[truncated]".
std::string truncate_for_error(std::string_view text, std::size_t limit);

// 401/403 auth_failed, 404 model_not_found, 408 transport timeout, 413 context_too_large,
// 429/529 rate_limited, other 5xx transport, anything else other "http_{status}". `digits` is the
// status as three ASCII digits.
core::ProviderError map_http_status_with_message(int status, std::string_view digits,
                                                 std::optional<std::string> message,
                                                 std::optional<std::int64_t> retry_after);

core::ProviderError map_anthropic_error(const AnthropicError& error);

// The error item of a failed event source; an error answer's body is read whole first.
rt::Task<core::ProviderError> map_event_source_error(EventSourceError error);

}  // namespace ow::providers::anthropic
