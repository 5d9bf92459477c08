// How the Chat Completions stream parser's failures become ProviderErrors: failures of the event
// source (transport, content type, HTTP status with its body), undecodable chunks and an early
// end. Error bodies are bounded (16384 bytes in any message); context-window overflows of 400
// answers are recognised by code and, for the generic provider, by phrase.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/provider_error.hpp"
#include "httpc/client.hpp"
#include "providers/event_source.hpp"
#include "rt/task.hpp"

namespace ow::providers::openai_chat {

inline constexpr std::size_t kErrorBodyByteLimit = 16384;

// Which parser form met the failure: the DeepInfra form differs for 400, 429 and 5xx.
enum class ParserForm : std::uint8_t { generic, deepinfra };

// At most `limit` bytes cut on a character boundary, then "… <truncated after N bytes>".
std::string truncate_for_error(std::string_view text, std::size_t limit);

// The whole body: "Response body:\n" and the cut text, "Response body: <empty>", or
// "Failed to read response body: ...".
rt::Task<std::string> error_body_message(httpc::ByteStream body);
// "{status line}\n\n{error_body_message}".
rt::Task<std::string> http_status_error_message(httpc::Response response);
std::string format_bounded_error_body_message(std::string_view status_line, std::string_view body, bool truncated);

// context_too_large for the codes "context_length_exceeded"/"array_above_max_length", or (with
// `context_phrase_matching`) a message holding one of the four phrase groups.
std::optional<core::ProviderError> classify_chat_http_400(std::string_view body_message, bool context_phrase_matching);
std::optional<std::string> chat_404_upstream_message(std::string_view body_text);
rt::Task<core::ProviderError> model_not_found_from_response(httpc::ByteStream body);
bool deepinfra_body_is_queue_expiry(std::string_view body_message);

rt::Task<core::ProviderError> classify_chat_stream_error(EventSourceError error, ParserForm form,
                                                         bool context_phrase_matching);

// other "chat_completions_parse": the decoder's text, then the data cut at 16384 bytes.
core::ProviderError chat_parse_error(std::string_view decoder_error, std::string_view data);
// transport/other "stream ended before [DONE]".
core::ProviderError chat_stream_ended_early();

}  // namespace ow::providers::openai_chat
