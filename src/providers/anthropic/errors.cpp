#include "providers/anthropic/errors.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "core/options/text_quote.hpp"
#include "providers/bounds.hpp"
#include "providers/transport.hpp"

namespace ow::providers::anthropic {

namespace {

using core::ProviderError;

ProviderError transport_error(std::string message, core::TransportKind kind, std::optional<std::string> detail = {}) {
  return ProviderError{ProviderError::Transport{std::move(message), kind, std::move(detail)}};
}

ProviderError context_too_large(core::ProviderErrorPhase phase, std::optional<std::string> event_type,
                                std::optional<std::string> code, std::optional<std::uint64_t> chars,
                                std::optional<std::uint16_t> status) {
  core::ProviderUpstreamErrorMetadata upstream;
  upstream.phase = phase;
  upstream.event_type = std::move(event_type);
  upstream.code = std::move(code);
  upstream.message_char_length = chars;
  upstream.http_status = status;
  return ProviderError{ProviderError::ContextTooLarge{std::move(upstream)}};
}

}  // namespace

std::string truncate_for_error(std::string_view text, std::size_t limit) {
  const std::string_view kept = first_chars(text, limit);
  if (kept.size() == text.size()) return std::string(text);
  std::string out(kept);
  out.append("\n...[truncated]");
  return out;
}

ProviderError map_http_status_with_message(int status, std::string_view digits, std::optional<std::string> message,
                                           std::optional<std::int64_t> retry_after) {
  using K = core::TransportKind;
  if (status == 401 || status == 403) return ProviderError{ProviderError::AuthFailed{}};
  if (status == 404) return ProviderError{ProviderError::ModelNotFound{}};
  if (status == 408) return transport_error(std::string(digits), K::timeout);
  if (status == 413) {
    std::optional<std::uint64_t> chars;
    if (message) chars = char_count(*message);
    return context_too_large(core::ProviderErrorPhase::http_response, std::nullopt, "request_too_large", chars, 413);
  }
  if (status == 429 || status == 529) return ProviderError{ProviderError::RateLimited{retry_after}};
  if (status >= 500 && status <= 599) return transport_error(std::string(digits), K::other);
  return other_error(fmt::format("http_{}", status), message ? std::move(*message) : fmt::format("unexpected HTTP status {}", status));
}

ProviderError map_anthropic_error(const AnthropicError& error) {
  const std::string& type = error.type;
  if (type == "authentication_error" || type == "permission_error") return ProviderError{ProviderError::AuthFailed{}};
  if (type == "request_too_large")
    return context_too_large(core::ProviderErrorPhase::sse_event, "error", type, char_count(error.message), std::nullopt);
  if (type == "rate_limit_error" || type == "overloaded_error") return ProviderError{ProviderError::RateLimited{}};
  if (type == "api_error") return transport_error(error.message, core::TransportKind::other, "Anthropic api_error");
  if (type == "not_found_error") return ProviderError{ProviderError::ModelNotFound{}};
  return other_error(type, error.message);
}

rt::Task<ProviderError> map_event_source_error(EventSourceError error) {
  if (auto* status = std::get_if<EventSourceError::InvalidStatus>(&error.v)) {
    httpc::Response& response = status->response;
    const auto retry_after = transport::parse_retry_after_header(response.headers);
    auto read = co_await response.body.read_all();
    const std::string body = read ? base::utf8_lossy(*read) : std::string();
    std::string message = response.status_line();
    if (!base::trim_unicode_whitespace(body).empty()) {
      message.append("\n\nResponse body:\n");
      message.append(truncate_for_error(body, kErrorBodyCharLimit));
    }
    const std::string digits = fmt::format("{:03}", response.status);
    co_return map_http_status_with_message(response.status, digits, std::move(message), retry_after);
  }
  if (auto* failure = std::get_if<EventSourceError::Transport>(&error.v))
    co_return transport::from_http_client_error(failure->error);
  co_return transport_error(error.display(), core::TransportKind::other);
}

}  // namespace ow::providers::anthropic
