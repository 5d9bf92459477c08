#include "daemon/decision/transport.hpp"

#include <charconv>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/utf8.hpp"
#include "core/options/text_quote.hpp"
#include "providers/provider.hpp"
#include "providers/transport.hpp"
#include "rt/timeout.hpp"

namespace ow::daemon::decision {

namespace {

using Known = core::DecisionErrorCodeV1::Known;

DecisionFailure with_backend(const DecisionTransportContext& context, Known code, std::string message) {
  DecisionFailure failure = DecisionFailure::of(code, std::move(message));
  failure.backend = std::make_shared<const core::DecisionBackendIdentityV1>(identity(context));
  return failure;
}

}  // namespace

std::expected<void, DecisionFailure> preflight(const core::DecisionRequestV1& request, const DecisionBackendLimits& limits) {
  const auto& questions = request.questions().questions();
  if (questions.size() > limits.max_questions)
    return std::unexpected(DecisionFailure::of(
        Known::unsupported_capability,
        fmt::format("{} questions exceed the {}-question limit", questions.size(), limits.max_questions)));
  for (const core::DecisionQuestionV1& question : questions) {
    if (const auto* choice = std::get_if<core::DecisionQuestionKindV1::Choice>(&question.kind.v)) {
      if (choice->options.size() > limits.max_choice_options)
        return std::unexpected(DecisionFailure::of(
            Known::unsupported_capability,
            fmt::format("choice question `{}` offers {} options, above the {}-option limit", question.name.as_str(),
                        choice->options.size(), limits.max_choice_options)));
    } else if (const auto* score = std::get_if<core::DecisionQuestionKindV1::Score>(&question.kind.v)) {
      if (score->levels.size() > limits.max_score_levels)
        return std::unexpected(DecisionFailure::of(
            Known::unsupported_capability,
            fmt::format("score question `{}` offers {} levels, above the {}-level limit", question.name.as_str(),
                        score->levels.size(), limits.max_score_levels)));
    }
  }
  const std::size_t bytes = authored_payload_bytes(request);
  if (bytes > limits.max_payload_bytes)
    return std::unexpected(DecisionFailure::of(
        Known::unsupported_capability,
        fmt::format("authored payload is {} bytes, above the {}-byte limit", bytes, limits.max_payload_bytes)));
  return {};
}

std::size_t authored_payload_bytes(const core::DecisionRequestV1& request) {
  boost::json::array list;
  for (const core::DecisionQuestionV1& question : request.questions().questions()) list.push_back(question.to_wire_value());
  const std::optional<std::string_view> text = request.input().as_text();
  return (text ? text->size() : 0) + boost::json::serialize(list).size();
}

core::DecisionBackendIdentityV1 identity(const DecisionTransportContext& context) {
  return core::DecisionBackendIdentityV1{context.instance, std::string(context.provider), context.model, std::nullopt};
}

std::uint64_t budget_ms(Budget budget) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(budget);
  const auto nanos = budget - seconds;
  return static_cast<std::uint64_t>(seconds.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1000000;
}

DecisionFailure budget_expired_failure(const DecisionTransportContext& context) {
  return with_backend(context, Known::deadline_exceeded,
                      fmt::format("{} request budget expired before the request was sent", context.provider));
}

rt::Task<std::expected<httpc::Response, DecisionFailure>> send_request(const DecisionTransportContext& context,
                                                                      std::shared_ptr<const httpc::Client> client,
                                                                      std::string body, Budget budget,
                                                                      bool send_conversation_header,
                                                                      std::string conversation_id) {
  httpc::Request request = httpc::Request::json("POST", context.endpoint, std::move(body));
  request.headers.emplace_back("Authorization", "Bearer " + context.key);
  // The client's own time-out covers connecting, sending and the whole body; never below 1 ms.
  request.timeout = std::max(std::chrono::milliseconds(1), std::chrono::ceil<std::chrono::milliseconds>(budget));
  if (send_conversation_header) {
    request.headers.emplace_back("X-Ostrawind-Conversation",
                                 providers::transport::compose_one_shot_conversation_header_value(
                                     conversation_id, providers::EphemeralId::generate()));
  }
  auto sent = co_await rt::timeout_joined(budget, client->send(std::move(request)));
  if (!sent)
    co_return std::unexpected(with_backend(
        context, Known::deadline_exceeded,
        sanitize_upstream_message(fmt::format("{} request exceeded its {} ms budget", context.provider, budget_ms(budget)))));
  if (!*sent) {
    const httpc::TransportError& error = sent->error();
    if (error.is_timeout)
      co_return std::unexpected(with_backend(
          context, Known::deadline_exceeded,
          sanitize_upstream_message(fmt::format("{} request timed out: {}", context.provider, error.display()))));
    co_return std::unexpected(with_backend(
        context, Known::transport,
        sanitize_upstream_message(fmt::format("{} transport error: {}", context.provider, error.display()))));
  }
  httpc::Response response = std::move(**sent);
  if (response.status < 200 || response.status > 299) co_return std::unexpected(status_failure(context, response));
  co_return std::move(response);
}

std::optional<std::uint64_t> parse_retry_after_seconds(std::string_view value) {
  std::string_view digits = base::trim_unicode_whitespace(value);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return seconds;
}

std::string status_failure_message(const DecisionTransportContext& context, std::uint16_t status,
                                   std::optional<std::uint64_t> retry_after) {
  std::string message = fmt::format("{} backend {} returned HTTP {} for model {}", context.provider,
                                    core::debug_quote(context.instance), status, core::debug_quote(context.model));
  if (retry_after) message += fmt::format("; retry after {} s", *retry_after);
  return message;
}

DecisionFailure status_failure(const DecisionTransportContext& context, const httpc::Response& response) {
  std::optional<std::uint64_t> retry_after;
  if (const auto header = response.header("Retry-After"); header && base::is_valid_utf8(*header))
    retry_after = parse_retry_after_seconds(*header);
  const int status = response.status;
  const Known code = status == 401                    ? Known::authentication
                     : status == 429                  ? Known::rate_limited
                     : status >= 400 && status <= 499 ? Known::upstream_rejected
                                                      : Known::upstream_unavailable;
  DecisionFailure failure =
      with_backend(context, code, status_failure_message(context, static_cast<std::uint16_t>(status), retry_after));
  failure.retry_after_seconds = retry_after;
  return failure;
}

rt::Task<std::expected<std::string, DecisionFailure>> read_bounded_body(const DecisionTransportContext& context,
                                                                       httpc::Response response, Budget budget) {
  if (const auto declared = response.header("Content-Length")) {
    const std::string_view text = base::trim_unicode_whitespace(*declared);
    std::uint64_t length = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (ec == std::errc() && end == text.data() + text.size() && length > kResponseBodyBound)
      co_return std::unexpected(malformed_body(
          context, fmt::format("{} response declares {} body bytes, above the {}-byte read bound", context.provider,
                               length, kResponseBodyBound)));
  }
  std::string body;
  for (;;) {
    auto frame = co_await response.body.next();
    if (!frame) co_return std::unexpected(body_read_failure(context, frame.error(), budget));
    if (!*frame) break;
    if ((*frame)->empty()) continue;
    if (body.size() + (*frame)->size() > kResponseBodyBound)
      co_return std::unexpected(malformed_body(
          context, fmt::format("{} response body exceeded the {}-byte read bound while streaming", context.provider,
                               kResponseBodyBound)));
    body += **frame;
  }
  co_return body;
}

DecisionFailure body_read_failure(const DecisionTransportContext& context, const httpc::TransportError& error,
                                  Budget budget) {
  if (error.is_timeout)
    return with_backend(context, Known::deadline_exceeded,
                        fmt::format("{} response body did not arrive within the {} ms budget", context.provider,
                                    budget_ms(budget)));
  return with_backend(context, Known::transport,
                      sanitize_upstream_message(fmt::format("{} transport error reading the response body: {}",
                                                            context.provider, error.display())));
}

DecisionFailure malformed_body(const DecisionTransportContext& context, std::string message) {
  return with_backend(context, Known::malformed_response, std::move(message));
}

std::string sanitize_upstream_message(std::string_view text) {
  std::string out;
  std::size_t chars = 0;
  bool pending_space = false;
  bool truncated = false;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = core::next_code_point(text, i);
    if (core::is_control_code_point(c)) c = U' ';
    if (base::is_unicode_whitespace(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      if (chars == kSanitizedMaxChars) {
        truncated = true;
        break;
      }
      out += ' ';
      ++chars;
      pending_space = false;
    }
    if (chars == kSanitizedMaxChars) {
      truncated = true;
      break;
    }
    base::append_utf8(out, c);
    ++chars;
  }
  if (truncated) out += "\u2026[truncated]";
  return out;
}

}  // namespace ow::daemon::decision
