// The sanitized records a provider failure carries: the capacity figures and compaction
// streak of a local pre-send refusal, where an upstream failure came from, and the bounded
// excerpts of a blocking hook's output and of a provider's "model not found" message.
// They hold codes, counts and normalized excerpts only, never request content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/record/decl.hpp"
#include "core/error/failure_reason.hpp"

namespace ow::core {

// Figures of a rejection by the local pre-send capacity guard. The estimate and the limit are
// always set; the daemon sets the component group (fixed overhead .. model configuration
// name) as a whole, and the recovery group through with_capacity_recovery_outcome.
struct ContextCapacityMetadata {
  std::optional<std::uint64_t> last_measured_input_tokens;
  std::uint64_t estimated_input_tokens = 0;
  std::uint64_t effective_input_limit_tokens = 0;
  std::optional<std::uint64_t> fixed_overhead_tokens;
  std::optional<std::uint64_t> system_prompt_tokens;
  std::optional<std::uint64_t> tool_schema_tokens;
  std::optional<std::uint64_t> context_window_tokens;
  std::optional<std::uint64_t> output_reserve_tokens;
  std::optional<std::uint64_t> input_safety_margin_tokens;
  std::optional<std::string> model_configuration_name;
  std::optional<std::uint32_t> capacity_recovery_attempts_used;
  std::optional<std::uint32_t> capacity_recovery_budget;
  friend bool operator==(const ContextCapacityMetadata&, const ContextCapacityMetadata&) = default;
};
OW_RL_DECLARE(ContextCapacityMetadata);

// The streak of failed compactions before a local refusal; a count and a classified reason only.
struct CompactionFailureMetadata {
  std::uint32_t consecutive_failures = 0;
  FailureReason last_reason;
  friend bool operator==(const CompactionFailureMetadata&, const CompactionFailureMetadata&) = default;
};
OW_RL_DECLARE(CompactionFailureMetadata);

enum class ProviderErrorPhase { http_response, sse_event, local_pre_send_guard };
OW_RL_DECLARE(ProviderErrorPhase);

// "HTTP response", "SSE event", "local pre-send guard".
std::string_view phase_label(ProviderErrorPhase phase);

struct ProviderUpstreamErrorMetadata {
  ProviderErrorPhase phase = ProviderErrorPhase::http_response;
  std::optional<rl::Box<CompactionFailureMetadata>> compaction_failure;
  std::optional<std::string> event_type;
  std::optional<std::string> code;
  std::optional<std::uint64_t> message_char_length;   // the message itself is never carried
  std::optional<std::uint16_t> http_status;
  std::optional<rl::Box<ContextCapacityMetadata>> capacity;
  friend bool operator==(const ProviderUpstreamErrorMetadata&, const ProviderUpstreamErrorMetadata&) = default;
};
OW_RL_DECLARE(ProviderUpstreamErrorMetadata);

inline constexpr std::size_t MODEL_NOT_FOUND_DETAIL_MAX_CHARS = 300;

// Control characters become spaces, white-space runs one space (no leading or trailing),
// at most 300 characters; nothing when no word is left.
std::optional<std::string> normalize_detail_text(std::string_view text);

// A bounded, sanitized excerpt of a blocking hook's output. Only create() (and reading, which
// runs it again) makes one, so the text always holds the invariants of normalize_detail_text.
class HookBlockDetailV1 {
 public:
  HookBlockDetailV1() = default;   // for readers only; holds no valid text
  static std::optional<HookBlockDetailV1> create(std::string_view text);
  const std::string& as_str() const { return text_; }
  friend bool operator==(const HookBlockDetailV1&, const HookBlockDetailV1&) = default;

 private:
  std::string text_;
};
OW_RL_DECLARE(HookBlockDetailV1);

// A bounded, sanitized excerpt of a provider's own explanation of an unavailable model.
class ModelNotFoundDetail {
 public:
  ModelNotFoundDetail() = default;   // for readers only; holds no valid text
  static std::optional<ModelNotFoundDetail> create(std::string_view text);
  static std::optional<ModelNotFoundDetail> from_message(const std::optional<std::string>& message);
  const std::string& as_str() const { return text_; }
  friend bool operator==(const ModelNotFoundDetail&, const ModelNotFoundDetail&) = default;

 private:
  std::string text_;
};
OW_RL_DECLARE(ModelNotFoundDetail);

// A pre-model-turn hook that blocked the turn (exit code 2 for a blocking hook).
struct PreModelTurnBlockV1 {
  std::string hook_name;
  std::int32_t exit_code = 0;
  std::optional<HookBlockDetailV1> detail;
  friend bool operator==(const PreModelTurnBlockV1&, const PreModelTurnBlockV1&) = default;
};
OW_RL_DECLARE(PreModelTurnBlockV1);

}  // namespace ow::core
