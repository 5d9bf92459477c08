#include "providers/openai_chat/errors.hpp"

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "base/record/api.hpp"
#include "base/utf8.hpp"
#include "core/options/text_quote.hpp"
#include "providers/bounds.hpp"
#include "providers/error_body.hpp"
#include "providers/openai_chat/wire.hpp"
#include "providers/transport.hpp"

namespace ow::providers::openai_chat {

namespace {

using core::ProviderError;

constexpr std::string_view kBodyPrefix = "Response body:\n";

std::string_view strip_body_prefix(std::string_view text) {
  if (text.starts_with(kBodyPrefix)) text.remove_prefix(kBodyPrefix.size());
  return text;
}

ProviderError transport_other(std::string message) {
  return ProviderError{ProviderError::Transport{std::move(message), core::TransportKind::other, std::nullopt}};
}

std::string normalize(std::string_view text) { return collapse_whitespace(text, true); }

bool contains_all(std::string_view text, std::initializer_list<std::string_view> phrases) {
  for (auto p : phrases)
    if (text.find(p) == std::string_view::npos) return false;
  return true;
}

bool context_phrases(std::string_view m) {
  return (contains_all(m, {"maximum context length", "tokens", "requested"}) &&
          (m.find("messages") != std::string_view::npos || m.find("completion") != std::string_view::npos)) ||
         contains_all(m, {"input length", "exceeds", "model's maximum context length", "tokens"}) ||
         contains_all(m, {"the input", "tokens", "is longer than the model's context length"}) ||
         contains_all(m, {"requested token count exceeds the model's maximum context length", "input messages",
                          "completion"});
}

std::optional<std::string> code_text(const std::optional<rl::Json>& code) {
  if (!code) return std::nullopt;
  if (code->is_string()) return std::string(code->get_string());
  if (code->is_number()) return rl::to_json(*code);
  return std::nullopt;
}

// The envelope's error when the value is one; else the value itself as a bare body.
std::optional<ChatHttpErrorBody> error_body_of(const boost::json::value& value) {
  if (auto envelope = rl::try_from_value<ChatHttpErrorEnvelope>(value)) return std::move(envelope->error);
  if (auto body = rl::try_from_value<ChatHttpErrorBody>(value)) return std::move(*body);
  return std::nullopt;
}

std::optional<boost::json::value> parse_json(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(text, ec);
  if (ec) return std::nullopt;
  return value;
}

rt::Task<ProviderError> classify_status(httpc::Response response, ParserForm form, bool context_phrase_matching) {
  const int status = response.status;
  const std::string status_line = response.status_line();
  const auto retry_after = transport::parse_retry_after_header(response.headers);
  const bool deepinfra = form == ParserForm::deepinfra;
  if (status == 400) {
    std::string body = co_await error_body_message(std::move(response.body));
    if (auto context = classify_chat_http_400(body, deepinfra || context_phrase_matching)) co_return std::move(*context);
    co_return other_error("http_400", std::string(status_line).append("\n\n").append(body));
  }
  if (status == 401 || status == 403) co_return ProviderError{ProviderError::AuthFailed{}};
  if (status == 404) {
    ProviderError missing = co_await model_not_found_from_response(std::move(response.body));
    co_return missing;
  }
  if (status == 408) co_return ProviderError{ProviderError::Transport{status_line, core::TransportKind::timeout, std::nullopt}};
  if (status == 429) {
    if (deepinfra) {
      std::string body = co_await error_body_message(std::move(response.body));
      if (deepinfra_body_is_queue_expiry(body))
        co_return other_error("deepinfra_flex_queue_expiry",
                              std::string("DeepInfra rejected the request because capacity was unavailable (flex queue "
                                          "expiry or fail_fast)\n\n")
                                  .append(body));
    }
    co_return ProviderError{ProviderError::RateLimited{retry_after}};
  }
  if (status >= 500 && status <= 599) {
    auto bounded = co_await read_bounded_error_body(std::move(response.body));
    if (!bounded) co_return transport_other(status_line);
    if (!deepinfra && http_body_carries_capacity_code(bounded->text))
      co_return ProviderError{ProviderError::RateLimited{retry_after}};
    co_return transport_other(format_bounded_error_body_message(status_line, bounded->text, bounded->truncated));
  }
  std::string message = co_await http_status_error_message(std::move(response));
  co_return other_error("chat_completions_sse", std::move(message));
}

}  // namespace

std::string truncate_for_error(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  const std::size_t cut = base::floor_char_boundary(text, limit);
  std::string out(text.substr(0, cut));
  out.append(fmt::format("\u2026 <truncated after {} bytes>", cut));
  return out;
}

rt::Task<std::string> error_body_message(httpc::ByteStream body) {
  auto read = co_await body.read_all();
  if (!read) co_return std::string("Failed to read response body: ").append(read.error().display());
  if (read->empty()) co_return std::string("Response body: <empty>");
  co_return std::string(kBodyPrefix).append(truncate_for_error(base::utf8_lossy(*read), kErrorBodyByteLimit));
}

rt::Task<std::string> http_status_error_message(httpc::Response response) {
  std::string message = response.status_line();
  std::string body = co_await error_body_message(std::move(response.body));
  message.append("\n\n").append(body);
  co_return message;
}

std::string format_bounded_error_body_message(std::string_view status_line, std::string_view body, bool truncated) {
  std::string out(status_line);
  out.append("\n\nResponse body:\n").append(body);
  if (truncated) out.append("\u2026 (truncated)");
  return out;
}

std::optional<ProviderError> classify_chat_http_400(std::string_view body_message, bool context_phrase_matching) {
  auto value = parse_json(strip_body_prefix(body_message));
  if (!value) return std::nullopt;
  auto body = error_body_of(*value);
  if (!body) return std::nullopt;
  const std::string message = body->message.value_or("");
  const std::optional<std::string> code = code_text(body->code);
  const bool code_matches = code == "context_length_exceeded" || code == "array_above_max_length";
  if (!code_matches && !(context_phrase_matching && context_phrases(normalize(message)))) return std::nullopt;
  core::ProviderUpstreamErrorMetadata upstream;
  upstream.phase = core::ProviderErrorPhase::http_response;
  upstream.http_status = 400;
  upstream.code = code;
  upstream.message_char_length = char_count(message);
  return ProviderError{ProviderError::ContextTooLarge{std::move(upstream)}};
}

std::optional<std::string> chat_404_upstream_message(std::string_view body_text) {
  auto value = parse_json(body_text);
  if (!value) return std::nullopt;
  const boost::json::value* target = &*value;
  if (value->is_array()) {
    if (value->get_array().empty()) return std::nullopt;
    target = &value->get_array().front();
  }
  auto body = error_body_of(*target);
  if (!body) return std::nullopt;
  return std::move(body->message);
}

rt::Task<ProviderError> model_not_found_from_response(httpc::ByteStream body) {
  auto bounded = co_await read_bounded_error_body(std::move(body));
  std::optional<std::string> message;
  if (bounded) message = chat_404_upstream_message(bounded->text);
  co_return ProviderError{ProviderError::ModelNotFound{core::ModelNotFoundDetail::from_message(message)}};
}

bool deepinfra_body_is_queue_expiry(std::string_view body_message) {
  auto value = parse_json(strip_body_prefix(body_message));
  if (!value || !value->is_object()) return false;
  const auto* error = value->get_object().if_contains("error");
  if (!error || !error->is_object()) return false;
  const auto* code = error->get_object().if_contains("code");
  return code && code->is_string() && code->get_string() == "engine_overloaded";
}

rt::Task<ProviderError> classify_chat_stream_error(EventSourceError error, ParserForm form, bool context_phrase_matching) {
  if (auto* failure = std::get_if<EventSourceError::Transport>(&error.v))
    co_return transport::from_http_client_error(failure->error);
  if (auto* wrong = std::get_if<EventSourceError::InvalidContentType>(&error.v)) {
    std::string message = "invalid content-type ";
    message.append(core::debug_quote(wrong->header_value)).append(" for HTTP ").append(wrong->response.status_line());
    std::string body = co_await error_body_message(std::move(wrong->response.body));
    message.append("\n\n").append(body);
    co_return transport_other(std::move(message));
  }
  if (auto* status = std::get_if<EventSourceError::InvalidStatus>(&error.v)) {
    ProviderError classified = co_await classify_status(std::move(status->response), form, context_phrase_matching);
    co_return classified;
  }
  co_return transport_other(error.display());
}

ProviderError chat_parse_error(std::string_view decoder_error, std::string_view data) {
  std::string message(decoder_error);
  message.append("\n\nSSE data:\n").append(truncate_for_error(data, kErrorBodyByteLimit));
  return other_error("chat_completions_parse", std::move(message));
}

ProviderError chat_stream_ended_early() { return transport_other("stream ended before [DONE]"); }

}  // namespace ow::providers::openai_chat
