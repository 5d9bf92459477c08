// The decision service's transport: the one failure record of a call, the per-call context, the
// checks made before any traffic, the POST under the caller's budget, the status classes, the
// bounded body read and the sanitising of texts that come from the network.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/goal/decision.hpp"
#include "httpc/client.hpp"
#include "rt/task.hpp"

namespace ow::daemon::decision {

inline constexpr std::size_t kResponseBodyBound = 1048576;
inline constexpr std::size_t kSanitizedMaxChars = 500;

using Budget = std::chrono::nanoseconds;

struct DecisionFailure {
  core::DecisionErrorCodeV1 code;
  std::string message;
  std::optional<std::uint64_t> retry_after_seconds;
  std::shared_ptr<const core::DecisionBackendIdentityV1> backend;

  static DecisionFailure of(core::DecisionErrorCodeV1::Known code, std::string message) {
    return DecisionFailure{core::DecisionErrorCodeV1{code}, std::move(message), std::nullopt, nullptr};
  }
};

struct DecisionBackendLimits {
  std::size_t max_questions = 0;
  std::size_t max_choice_options = 0;
  std::size_t max_score_levels = 0;
  std::size_t max_payload_bytes = 0;
};

struct DecisionTransportContext {
  core::DecisionDistributionTolerancePolicyV1 tolerance_policy;
  std::string_view provider;   // "typesafe" or "systemone"
  std::string instance;
  std::string model;
  std::string endpoint;
  std::string key;             // a secret: sent as the bearer credential, never logged
  DecisionBackendLimits limits;
};

std::expected<void, DecisionFailure> preflight(const core::DecisionRequestV1& request, const DecisionBackendLimits& limits);
std::size_t authored_payload_bytes(const core::DecisionRequestV1& request);
core::DecisionBackendIdentityV1 identity(const DecisionTransportContext& context);

// The budget in whole milliseconds.
std::uint64_t budget_ms(Budget budget);
DecisionFailure budget_expired_failure(const DecisionTransportContext& context);

rt::Task<std::expected<httpc::Response, DecisionFailure>> send_request(const DecisionTransportContext& context,
                                                                      std::shared_ptr<const httpc::Client> client,
                                                                      std::string body, Budget budget,
                                                                      bool send_conversation_header,
                                                                      std::string conversation_id);

// Retry-After as trimmed decimal seconds (an optional leading "+"); dates and other forms give none.
std::optional<std::uint64_t> parse_retry_after_seconds(std::string_view value);
std::string status_failure_message(const DecisionTransportContext& context, std::uint16_t status,
                                   std::optional<std::uint64_t> retry_after);
DecisionFailure status_failure(const DecisionTransportContext& context, const httpc::Response& response);

rt::Task<std::expected<std::string, DecisionFailure>> read_bounded_body(const DecisionTransportContext& context,
                                                                       httpc::Response response, Budget budget);
DecisionFailure body_read_failure(const DecisionTransportContext& context, const httpc::TransportError& error,
                                  Budget budget);
DecisionFailure malformed_body(const DecisionTransportContext& context, std::string message);

// Control characters to spaces, whitespace runs to one space, at most 500 characters then "…[truncated]".
std::string sanitize_upstream_message(std::string_view text);

}  // namespace ow::daemon::decision
