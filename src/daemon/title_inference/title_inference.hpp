// Naming a session from its conversation: the pieces of one inference episode that need no
// daemon around them. When an episode may start (back-off and circuit), what of the history it
// sends, the one-shot request to the mini model, how its stream is read, which titles are
// accepted and the fallback title cut from the first prompt.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/effective_config.hpp"
#include "core/error/provider_error.hpp"
#include "core/ids/session_id.hpp"
#include "core/message/message.hpp"
#include "core/ids/turn_chunk.hpp"
#include "daemon/state/state_records.hpp"
#include "providers/provider.hpp"
#include "rt/clock.hpp"

namespace ow::daemon::title_inference {

inline constexpr std::string_view kTarget = "ostrawind_daemon::title_inference";
inline constexpr std::string_view kToolName = "_infer_title";
inline constexpr std::string_view kTier = "mini";
inline constexpr std::string_view kPromptCacheContext = "title-inference";
inline constexpr std::uint32_t kCircuitOpensAt = 5;
inline constexpr std::size_t kContextBudgetChars = 12000;
inline constexpr std::size_t kMaxWords = 5;
inline constexpr std::size_t kMaxCharsExclusive = 30;
inline constexpr std::uint32_t kRejectionsPerEpisode = 3;

// Whole seconds since the epoch; 0 for a clock that reads earlier.
std::uint64_t epoch_seconds(rt::UtcTime now);

struct TitleRetryDecision {
  enum class Kind { proceed, skip_backoff, skip_circuit_open };
  Kind kind = Kind::proceed;
  std::uint64_t remaining_secs = 0;   // skip_backoff only
  friend bool operator==(const TitleRetryDecision&, const TitleRetryDecision&) = default;
};

// 30 s after one failure, doubling, at most 600 s.
std::uint64_t backoff_window_secs(std::uint32_t failures);
// Nothing while a title exists or an episode is in flight. Proceed sets the in-flight flag.
std::optional<TitleRetryDecision> retry_decision(state::SessionTitleState& state, std::uint64_t now_secs);
// The in-flight flag stays set: once a title is applied no episode starts again.
void record_title_success(state::SessionTitleState& state, std::string title);
// Returns the new failure count.
std::uint32_t record_title_failure(state::SessionTitleState& state, std::uint64_t now_secs);

struct CandidateRejection {
  enum class Kind { empty, control_character, too_many_words, too_long };
  Kind kind = Kind::empty;
  std::size_t count = 0;   // words or characters
  std::string reason() const;
  friend bool operator==(const CandidateRejection&, const CandidateRejection&) = default;
};

// The trimmed title, or why it is refused.
std::expected<std::string, CandidateRejection> validate_inferred_title(std::string_view title);

// User text and assistant text only, newest first within the character budget (the newest
// message always), oldest first in the result; "Continue." follows a final assistant message.
std::vector<core::Message> extract_title_context(std::span<const core::Message> history, rt::UtcTime now);

// The leading words of the first human prompt that fit the title limits, or nothing.
std::optional<std::string> generate_fallback_title(std::span<const core::Message> history);

// "Your previous title {quoted} was rejected: {reason}. Please try again ..."
std::string rejection_feedback(std::string_view rejected_title, const CandidateRejection& rejection);
std::string title_system_prompt(std::string_view working_directory, bool forced, std::string_view tool_name_prefix,
                                const std::optional<std::string>& feedback);
core::ToolDefinition infer_title_tool();

struct TitleRequestInput {
  std::vector<core::Message> context;
  config::ModelConfig candidate;
  std::optional<std::string> catalog_name;
  bool forced = false;
  std::optional<std::string> feedback;
  std::string working_directory;
  core::SessionId session_id;
  bool send_session_header = true;
  std::optional<std::string> root_conversation_id;
  providers::EphemeralId one_shot;
};
providers::TurnRequest build_turn_request_with_session(TitleRequestInput input);

struct TitleInferenceError {
  enum class Kind {
    tier_unresolved,
    provider_missing,
    provider_stream,
    no_tool_call,
    unexpected_tool,
    input_not_json,
    missing_title,
    rejected,
  };
  Kind kind = Kind::no_tool_call;
  std::string text;   // what the display text names beyond its fixed words
  std::string model;  // provider_missing: the model's name
  std::optional<core::ProviderError> provider_error;   // provider_stream only
  std::string display() const;

  static TitleInferenceError of(Kind kind, std::string text = {}) { return {kind, std::move(text), {}, std::nullopt}; }
  static TitleInferenceError provider_failed(core::ProviderError error);
};

// One attempt's stream, chunk by chunk. A failure is final: the caller stops reading.
class TitleStreamReader {
 public:
  explicit TitleStreamReader(bool forced) : forced_(forced) {}
  std::optional<TitleInferenceError> read(const core::TurnChunk& chunk);
  // At the end of the stream: the proposed title as received.
  std::expected<std::string, TitleInferenceError> finish() const;

 private:
  bool forced_;
  std::optional<std::uint32_t> title_block_;
  std::string input_;
};

}  // namespace ow::daemon::title_inference
