// How a Responses request fails: the one send step every Responses request goes through
// (stream_responses classifies a failed status before the caller sees a response), and the
// classifier of the error objects that arrive inside the event stream.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/provider_error.hpp"
#include "httpc/client.hpp"
#include "providers/openai_responses/wire.hpp"
#include "rt/task.hpp"

namespace ow::providers::openai_responses {

// The body of a failed answer as read: the text (invalid UTF-8 replaced), or the read failure.
struct BodyResult {
  std::expected<std::string, std::string> text;
};

// Sends the request. A 2xx answer comes back unread; any other status becomes its error
// (401/403 without reading the body, 404 and 5xx after a bounded read, others after a whole read).
rt::Task<std::expected<httpc::Response, core::ProviderError>> stream_responses(httpc::Client client,
                                                                               httpc::Request request);

// The envelope's error, else the body as a bare error object.
std::optional<OpenAiErrorBody> parse_openai_http_error_body(std::string_view text);
core::ProviderError classify_404(const BodyResult& body);
// The status line; with a body, a blank line, "Response body:" and the body as read.
std::string http_error_message_from_body_result(const std::string& status_line, const BodyResult& body);
std::optional<core::ProviderError> classify_account_model_mismatch_body(std::string_view text);
core::ProviderError instructions_too_large_from_openai_error(const OpenAiErrorBody& error);
core::ProviderError context_too_large_from_openai_error(const OpenAiErrorBody& error, core::ProviderErrorPhase phase,
                                                        std::optional<std::string> event_type,
                                                        std::optional<std::uint16_t> http_status);
// The generic rule for statuses without a rule of their own.
core::ProviderError classify_generic_status(int status, const std::string& status_line, const BodyResult& body);

// For "response.failed" and "error" events.
core::ProviderError classify_openai_error(const OpenAiErrorBody& error, std::string_view event_type);
// protocol_malformed when no error object was found.
core::ProviderError error_from_event_body(const std::optional<OpenAiErrorBody>& error, std::string_view event_type);

}  // namespace ow::providers::openai_responses
