// ProviderError: why a model-provider attempt failed, as one of twelve kinds, with its
// one-line display text, retry classification and the longer explanation shown to the
// developer. Its reader is open: a kind from a newer peer reads as `Other` with the unknown
// tag as its code, so one unfamiliar error never makes a whole event unreadable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/record/decl.hpp"
#include "core/error/failure_reason.hpp"
#include "core/error/provider_metadata.hpp"

namespace ow::core {

enum class TransportKind { timeout, connection_refused, tls_error, stream_interrupted, other };
OW_RL_DECLARE(TransportKind);

// `Timeout`, `ConnectionRefused`, `TlsError`, `StreamInterrupted`, `Other`.
std::string_view debug_name(TransportKind kind);

namespace provider_error {

struct RateLimited {
  std::optional<std::int64_t> retry_after_seconds;
  friend bool operator==(const RateLimited&, const RateLimited&) = default;
};
struct AuthFailed {
  friend bool operator==(const AuthFailed&, const AuthFailed&) = default;
};
struct LoginRequired {
  std::string profile;
  friend bool operator==(const LoginRequired&, const LoginRequired&) = default;
};
struct ModelNotFound {
  std::optional<ModelNotFoundDetail> detail;
  friend bool operator==(const ModelNotFound&, const ModelNotFound&) = default;
};
struct AccountModelMismatch {
  std::string model;
  std::string detail;
  friend bool operator==(const AccountModelMismatch&, const AccountModelMismatch&) = default;
};
struct ContextTooLarge {
  std::optional<ProviderUpstreamErrorMetadata> upstream;
  friend bool operator==(const ContextTooLarge&, const ContextTooLarge&) = default;
};
struct InstructionsTooLarge {
  std::uint64_t measured_chars = 0;   // Unicode characters
  std::uint64_t limit_chars = 0;
  friend bool operator==(const InstructionsTooLarge&, const InstructionsTooLarge&) = default;
};
struct Transport {
  std::string message;
  TransportKind kind = TransportKind::other;
  // Only for `other`, `timeout` and `stream_interrupted`; never content or prompt data.
  std::optional<std::string> source_detail;
  friend bool operator==(const Transport&, const Transport&) = default;
};
struct ProtocolMalformed {
  std::string detail;
  friend bool operator==(const ProtocolMalformed&, const ProtocolMalformed&) = default;
};
struct Canceled {
  friend bool operator==(const Canceled&, const Canceled&) = default;
};
struct IterationCapReached {
  std::uint32_t max_turns = 0;
  std::optional<PreModelTurnBlockV1> pre_model_block;
  friend bool operator==(const IterationCapReached&, const IterationCapReached&) = default;
};
struct Other {
  std::string code;   // snake_case machine code, or the tag of a kind this program does not know
  std::string message;
  friend bool operator==(const Other&, const Other&) = default;
};

using Kinds = std::variant<RateLimited, AuthFailed, LoginRequired, ModelNotFound, AccountModelMismatch,
                           ContextTooLarge, InstructionsTooLarge, Transport, ProtocolMalformed, Canceled,
                           IterationCapReached, Other>;

}  // namespace provider_error

struct ProviderError {
  using RateLimited = provider_error::RateLimited;
  using AuthFailed = provider_error::AuthFailed;
  using LoginRequired = provider_error::LoginRequired;
  using ModelNotFound = provider_error::ModelNotFound;
  using AccountModelMismatch = provider_error::AccountModelMismatch;
  using ContextTooLarge = provider_error::ContextTooLarge;
  using InstructionsTooLarge = provider_error::InstructionsTooLarge;
  using Transport = provider_error::Transport;
  using ProtocolMalformed = provider_error::ProtocolMalformed;
  using Canceled = provider_error::Canceled;
  using IterationCapReached = provider_error::IterationCapReached;
  using Other = provider_error::Other;

  provider_error::Kinds v;

  // The one-line text for logs, retry summaries and the terminal interface.
  std::string display() const;
  friend bool operator==(const ProviderError&, const ProviderError&) = default;
};
OW_RL_DECLARE(ProviderError);

// The closed twin: the same kinds, read strictly; every value converts one to one.
struct KnownProviderError {
  provider_error::Kinds v;
  ProviderError into_provider_error() &&;
  friend bool operator==(const KnownProviderError&, const KnownProviderError&) = default;
};
OW_RL_DECLARE(KnownProviderError);

bool is_retryable(const ProviderError& error);
// Only "copilot_runtime_probe_timed_out" is retryable.
bool is_retryable_error_code(std::string_view code);
// The explanation shown to the developer; absent only for `Canceled`.
std::optional<std::string> user_facing_detail(const ProviderError& error);
// The remedy of one of the fourteen Copilot codes; absent for any other code.
std::optional<std::string_view> copilot_remedy(std::string_view code);

// The six measured components of the guard's limit, with the model configuration they came from.
struct CapacityComponents {
  std::string model_configuration_name;
  std::uint64_t fixed_overhead_tokens = 0;
  std::uint64_t system_prompt_tokens = 0;
  std::uint64_t tool_schema_tokens = 0;
  std::uint64_t context_window_tokens = 0;
  std::uint64_t output_reserve_tokens = 0;
  std::uint64_t input_safety_margin_tokens = 0;
};

// Rejections the daemon synthesizes before sending: `ContextTooLarge` with phase
// local_pre_send_guard and no status, event type, code or message length.
ProviderError local_pre_send_context_too_large_with_capacity(std::optional<std::uint64_t> last_measured_input_tokens,
                                                             std::uint64_t estimated_input_tokens,
                                                             std::uint64_t effective_input_limit_tokens);
ProviderError local_pre_send_context_too_large_after_compaction_failures(std::uint32_t consecutive_failures,
                                                                         FailureReason last_reason);
ProviderError local_pre_send_context_too_large_after_compaction_failures_with_capacity(
    std::uint32_t consecutive_failures, FailureReason last_reason,
    std::optional<std::uint64_t> last_measured_input_tokens, std::uint64_t estimated_input_tokens,
    std::uint64_t effective_input_limit_tokens);

// Sets the components on a local refusal that has capacity figures; any other error is
// returned unchanged.
ProviderError with_capacity_components(ProviderError error, const CapacityComponents& components);
// Overwrites both recovery fields (absent clears) on any `ContextTooLarge` with capacity figures.
ProviderError with_capacity_recovery_outcome(ProviderError error, std::optional<std::uint32_t> attempts_used,
                                             std::optional<std::uint32_t> budget);

}  // namespace ow::core
