#include "providers/copilot/mapping.hpp"

#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "rt/timeout.hpp"

#include <algorithm>
#include <array>
#include <span>

namespace ow::providers::copilot {
namespace {

namespace cp = ow::copilot;

constexpr std::array<std::string_view, 4> kContextLengthCodes = {"context_length_exceeded", "context_window_exceeded", "prompt_too_long",
                                                                 "request_too_large"};
constexpr std::array<std::string_view, 2> kModelNotFoundCodes = {"model_not_found", "model_not_found_error"};

bool code_among(const std::optional<std::string>& code, std::span<const std::string_view> codes) {
  return code && std::find(codes.begin(), codes.end(), *code) != codes.end();
}

std::uint64_t char_count(std::string_view text) {
  std::uint64_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++count) at += base::decode_utf8_at(text, at).second;
  return count;
}

ProviderError transport(std::string message, core::TransportKind kind) {
  return ProviderError{ProviderError::Transport{std::move(message), kind, std::nullopt}};
}

ProviderError model_not_found(const std::string& message) {
  return ProviderError{ProviderError::ModelNotFound{core::ModelNotFoundDetail::from_message(message)}};
}

ProviderError map_session_error(const cp::CopilotError::SessionError& error, const cp::AttemptRecord* attempt) {
  if (attempt && attempt->failure) return map_upstream_failure(*attempt->failure);
  const bool known = error.status_code && *error.status_code >= 0 && *error.status_code <= 65535;
  const std::int64_t status = known ? *error.status_code : 0;
  if (known) {
    if (status == 401 || status == 403) return ProviderError{ProviderError::AuthFailed{}};
    if (status == 408) return transport("copilot session timed out (" + error.error_type + ")", core::TransportKind::timeout);
    if (status == 429) return ProviderError{ProviderError::RateLimited{}};
    if (status >= 500 && status <= 599)
      return transport("copilot session transient failure (" + error.error_type + ")", core::TransportKind::other);
  }
  const std::string message = cut_detail(error.message);
  if (is_context_length_error(known, status, error.error_code))
    return context_too_large_error(known, status, error.error_code, error.message, core::ProviderErrorPhase::sse_event, error.error_type);
  if (is_model_not_found_error(known, status, error.error_code)) return model_not_found(message);
  if (attempt && attempt->refused != 0)
    return transport("copilot runtime asked to retry a failed model request and Ostrawind refused the redispatch (" + error.error_type +
                         "): " + message,
                     core::TransportKind::other);
  if (attempt && attempt->cancelled_by_runtime != 0)
    return transport("copilot runtime cancelled the model request before a response (" + error.error_type + "): " + message,
                     core::TransportKind::other);
  return typed_error("copilot_session_error", "copilot session error (" + error.error_type + "): " + message);
}

}  // namespace

bool is_context_length_error(bool status_known, std::int64_t status, const std::optional<std::string>& code) {
  return (status_known && status == 413) || code_among(code, kContextLengthCodes);
}

bool is_model_not_found_error(bool status_known, std::int64_t status, const std::optional<std::string>& code) {
  return (status_known && status == 404) || code_among(code, kModelNotFoundCodes);
}

ProviderError context_too_large_error(bool status_known, std::int64_t status, const std::optional<std::string>& code,
                                      std::string_view message, core::ProviderErrorPhase phase, std::optional<std::string> event_type) {
  core::ProviderUpstreamErrorMetadata metadata;
  metadata.phase = phase;
  metadata.event_type = std::move(event_type);
  metadata.code = code;
  metadata.message_char_length = char_count(message);
  if (status_known) metadata.http_status = static_cast<std::uint16_t>(status);
  return ProviderError{ProviderError::ContextTooLarge{std::move(metadata)}};
}

ProviderError map_upstream_failure(const cp::UpstreamFailure& failure) {
  using F = cp::UpstreamFailure;
  if (const auto* auth = std::get_if<F::Auth>(&failure.v)) {
    OW_LOG_WARN(kProviderLogTarget, "Copilot upstream rejected the credential", {"status", auth->status}, {"detail", cut_detail(auth->detail)});
    return ProviderError{ProviderError::AuthFailed{}};
  }
  if (const auto* transient = std::get_if<F::Transient>(&failure.v)) {
    if (transient->status == 408) return transport("copilot upstream timed out: " + cut_detail(transient->detail), core::TransportKind::timeout);
    if (transient->status == 429) return ProviderError{ProviderError::RateLimited{transient->retry_after_seconds}};
    const std::string state = transient->status ? "status " + std::to_string(*transient->status) : std::string("no response");
    return transport("copilot upstream transient failure (" + state + "): " + cut_detail(transient->detail), core::TransportKind::other);
  }
  const auto& rejected = std::get<F::Rejected>(failure.v);
  if (is_context_length_error(true, rejected.status, rejected.error_code))
    return context_too_large_error(true, rejected.status, rejected.error_code, rejected.detail, core::ProviderErrorPhase::http_response,
                                   std::nullopt);
  if (is_model_not_found_error(true, rejected.status, rejected.error_code))
    return model_not_found(cut_detail(rejected.body_excerpt.value_or("")));
  return typed_error("copilot_upstream_rejected",
                     "copilot upstream rejected the request (status " + std::to_string(rejected.status) + "): " + cut_detail(rejected.detail));
}

ProviderError map_copilot_error(const cp::CopilotError& error, const cp::AttemptRecord* attempt) {
  using E = cp::CopilotError;
  if (const auto* runtime = std::get_if<E::Runtime>(&error.kind))
    return typed_error(runtime->code, "copilot runtime acquisition failed: " + cut_detail(runtime->message));
  if (const auto* home = std::get_if<E::HomeUnavailable>(&error.kind))
    return typed_error("copilot_home_unavailable", "copilot cli home unavailable: " + cut_detail(home->text));
  if (const auto* start = std::get_if<E::ClientStart>(&error.kind))
    return typed_error("copilot_client_start_failed", "the Copilot runtime client failed to start: " + cut_detail(start->text));
  if (std::holds_alternative<E::TransportClosed>(error.kind))
    return typed_error("copilot_transport_closed", "the Copilot CLI connection closed during session setup");
  if (const auto* sdk = std::get_if<E::Sdk>(&error.kind)) {
    if (sdk->text.find("Not authenticated") != std::string::npos) return ProviderError{ProviderError::AuthFailed{}};
    return typed_error("copilot_sdk_error", "copilot sdk operation failed: " + cut_detail(sdk->text));
  }
  if (const auto* upstream = std::get_if<E::Upstream>(&error.kind)) return map_upstream_failure(upstream->failure);
  if (const auto* session = std::get_if<E::SessionError>(&error.kind)) return map_session_error(*session, attempt);
  if (std::holds_alternative<E::RuntimeCompaction>(error.kind))
    return typed_error("copilot_runtime_compaction", "the Copilot runtime compacted the imported history; Ostrawind owns compaction");
  const auto& closed = std::get<E::StreamClosed>(error.kind);
  return typed_error("copilot_stream_closed", "the Copilot event stream closed before a terminal outcome: " + cut_detail(closed.text));
}

ProviderError map_runtime_error(const cp::RuntimeError& error) {
  return typed_error(std::string(error.code()), "copilot runtime acquisition failed: " + error.display());
}

Task<void> warn_if_teardown_unclean(cp::TeardownWatch watch) {
  auto waiting = rt::timeout(std::chrono::duration_cast<rt::Duration>(kTeardownObservationLimit), cp::await_teardown(std::move(watch)));
  auto report = co_await std::move(waiting);
  if (!report) {
    OW_LOG_WARN(kProviderLogTarget, "Copilot session teardown observation timed out");
    co_return;
  }
  if (auto failures = report->ensure_clean())
    OW_LOG_WARN(kProviderLogTarget, "Copilot session teardown was not clean", {"failures", std::move(*failures)});
}

}  // namespace ow::providers::copilot
