#include "providers/openai_responses/errors.hpp"

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "base/record/api.hpp"
#include "base/utf8.hpp"
#include "providers/bounds.hpp"
#include "providers/error_body.hpp"
#include "providers/openai_responses/request.hpp"
#include "providers/transport.hpp"

namespace ow::providers::openai_responses {

namespace {

using core::ProviderError;
using Result = std::expected<httpc::Response, ProviderError>;

ProviderError transport_other_errors(std::string message, std::optional<std::string> source_detail = std::nullopt) {
  return ProviderError{ProviderError::Transport{std::move(message), core::TransportKind::other, std::move(source_detail)}};
}

std::optional<boost::json::value> parse_json(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(text, ec);
  if (ec) return std::nullopt;
  return value;
}

rt::Task<BodyResult> read_whole(httpc::ByteStream body) {
  auto read = co_await body.read_all();
  if (!read) co_return BodyResult{std::unexpected(read.error().display())};
  co_return BodyResult{base::utf8_lossy(*read)};
}

// A time-out or read failure of the bounded read counts as no body.
rt::Task<std::optional<std::string>> read_bounded(httpc::ByteStream body) {
  auto bounded = co_await read_bounded_error_body(std::move(body));
  if (!bounded) co_return std::nullopt;
  co_return std::move(bounded->text);
}

rt::Task<ProviderError> classify_failed_status(httpc::Response response) {
  const int status = response.status;
  const std::string status_line = response.status_line();
  const auto retry_after = transport::parse_retry_after_header(response.headers);
  if (status == 401 || status == 403) co_return ProviderError{ProviderError::AuthFailed{}};
  if (status == 404) {
    auto text = co_await read_bounded(std::move(response.body));
    if (text && parse_json(*text)) co_return classify_404(BodyResult{std::move(*text)});
    co_return other_error("http_error", status_line);
  }
  if (status == 408) co_return ProviderError{ProviderError::Transport{status_line, core::TransportKind::timeout, std::nullopt}};
  if (status == 429) co_return ProviderError{ProviderError::RateLimited{retry_after}};
  if (status >= 500 && status <= 599) {
    auto text = co_await read_bounded(std::move(response.body));
    if (text && http_body_carries_capacity_code(*text)) co_return ProviderError{ProviderError::RateLimited{retry_after}};
    co_return transport_other_errors(status_line);
  }
  BodyResult body = co_await read_whole(std::move(response.body));
  co_return classify_generic_status(status, status_line, body);
}

std::optional<std::uint64_t> measured_length(std::string_view message) {
  constexpr std::string_view kMarker = "got a string with length ";
  const std::size_t at = message.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = message.substr(at + kMarker.size());
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  if (digits < rest.size() && rest[digits] != ' ' && rest[digits] != ',') return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const std::uint64_t d = static_cast<std::uint64_t>(rest[i] - '0');
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

}  // namespace

rt::Task<Result> stream_responses(httpc::Client client, httpc::Request request) {
  if (auto invalid = transport::invalid_request_header(request))
    co_return Result(std::unexpect, transport::from_http_client_error(*invalid));
  auto sent = co_await client.send(std::move(request));
  if (!sent) co_return Result(std::unexpect, transport::from_http_client_error(sent.error()));
  if (sent->status >= 200 && sent->status <= 299) co_return std::move(*sent);
  ProviderError error = co_await classify_failed_status(std::move(*sent));
  co_return Result(std::unexpect, std::move(error));
}

std::optional<OpenAiErrorBody> parse_openai_http_error_body(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return std::nullopt;
  if (auto envelope = rl::try_from_value<OpenAiHttpErrorEnvelope>(*value)) return std::move(envelope->error);
  if (auto body = rl::try_from_value<OpenAiErrorBody>(*value)) return std::move(*body);
  return std::nullopt;
}

ProviderError classify_404(const BodyResult& body) {
  if (body.text)
    if (auto error = parse_openai_http_error_body(*body.text); error && error->code == "model_not_found")
      return ProviderError{ProviderError::ModelNotFound{std::nullopt}};
  std::string status_line = "404 ";
  status_line.append(httpc::reason_phrase(404));
  return other_error("http_error", http_error_message_from_body_result(status_line, body));
}

std::string http_error_message_from_body_result(const std::string& status_line, const BodyResult& body) {
  std::string out = status_line;
  if (!body.text) return out.append("\n\nFailed to read response body: ").append(body.text.error());
  if (base::trim_unicode_whitespace(*body.text).empty()) return out;
  return out.append("\n\nResponse body:\n").append(*body.text);
}

std::optional<ProviderError> classify_account_model_mismatch_body(std::string_view text) {
  const std::string_view trimmed = base::trim_unicode_whitespace(text);
  auto value = parse_json(trimmed);
  if (!value) {
    constexpr std::string_view kMarker = "Response body:";
    const std::size_t at = trimmed.find(kMarker);
    if (at == std::string_view::npos) return std::nullopt;
    value = parse_json(base::trim_unicode_whitespace(trimmed.substr(at + kMarker.size())));
    if (!value) return std::nullopt;
  }
  if (!value->is_object()) return std::nullopt;
  const auto* detail = value->get_object().if_contains("detail");
  if (!detail || !detail->is_string()) return std::nullopt;
  const std::string_view raw(detail->get_string());
  const std::string normalized = collapse_whitespace(raw, false);
  const std::string lowered = collapse_whitespace(raw, true);
  if (lowered.find("model is not supported") == std::string::npos || lowered.find("account") == std::string::npos)
    return std::nullopt;
  constexpr std::string_view kOpen = "The '";
  constexpr std::string_view kClose = "' model is not supported";
  const std::size_t open = normalized.find(kOpen);
  if (open == std::string::npos) return std::nullopt;
  const std::size_t name_at = open + kOpen.size();
  const std::size_t close = normalized.find(kClose, name_at);
  if (close == std::string::npos || close == name_at) return std::nullopt;
  return ProviderError{ProviderError::AccountModelMismatch{normalized.substr(name_at, close - name_at), std::string(raw)}};
}

ProviderError instructions_too_large_from_openai_error(const OpenAiErrorBody& error) {
  // The vendor's measure when its message states one; 0 stands for "not stated".
  return ProviderError{ProviderError::InstructionsTooLarge{measured_length(error.message).value_or(0), kInstructionsLimitChars}};
}

ProviderError context_too_large_from_openai_error(const OpenAiErrorBody& error, core::ProviderErrorPhase phase,
                                                  std::optional<std::string> event_type,
                                                  std::optional<std::uint16_t> http_status) {
  core::ProviderUpstreamErrorMetadata upstream;
  upstream.phase = phase;
  upstream.event_type = std::move(event_type);
  upstream.code = error.code;
  upstream.message_char_length = char_count(error.message);
  upstream.http_status = http_status;
  return ProviderError{ProviderError::ContextTooLarge{std::move(upstream)}};
}

ProviderError classify_generic_status(int status, const std::string& status_line, const BodyResult& body) {
  if (body.text) {
    if (auto error = parse_openai_http_error_body(*body.text)) {
      if (error->code == "string_above_max_length") return instructions_too_large_from_openai_error(*error);
      if (error->code == "context_length_exceeded" || error->code == "array_above_max_length")
        return context_too_large_from_openai_error(*error, core::ProviderErrorPhase::http_response, std::nullopt,
                                                   static_cast<std::uint16_t>(status));
    }
    if (status == 400)
      if (auto mismatch = classify_account_model_mismatch_body(*body.text)) return std::move(*mismatch);
  }
  return other_error(status == 400 ? "http_400" : "http_error", http_error_message_from_body_result(status_line, body));
}

ProviderError classify_openai_error(const OpenAiErrorBody& error, std::string_view event_type) {
  const std::string code = error.code.value_or("");
  if (code == "model_not_found") return ProviderError{ProviderError::ModelNotFound{std::nullopt}};
  if (code == "rate_limit_exceeded" || code == "server_is_overloaded" || code == "slow_down" || code == "no_capacity")
    return ProviderError{ProviderError::RateLimited{std::nullopt}};
  if (code == "string_above_max_length") return instructions_too_large_from_openai_error(error);
  if (code == "context_length_exceeded" || code == "array_above_max_length")
    return context_too_large_from_openai_error(error, core::ProviderErrorPhase::sse_event, std::string(event_type),
                                               std::nullopt);
  if (code == "server_error") return transport_other_errors(error.message, fmt::format("OpenAI {} event", event_type));
  const bool failed_event = event_type == "response.failed";
  if (failed_event && (code == "authentication_error" || code == "invalid_api_key" || code == "unauthorized"))
    return ProviderError{ProviderError::AuthFailed{}};
  if (!failed_event) return other_error(code, error.message);
  return transport_other_errors(error.message,
                         fmt::format("OpenAI {} event (code: {})", event_type, code.empty() ? "<none>" : code));
}

ProviderError error_from_event_body(const std::optional<OpenAiErrorBody>& error, std::string_view event_type) {
  if (!error) return ProviderError{ProviderError::ProtocolMalformed{"OpenAI error event missing response.error/message"}};
  return classify_openai_error(*error, event_type);
}

}  // namespace ow::providers::openai_responses
