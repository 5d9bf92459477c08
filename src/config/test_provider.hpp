// The script of the scripted test provider, held in the `test` block of a provider entry:
// rules (a matcher over the request and a scripted response) and a default for turns no rule
// matches. Kinds are externally tagged: a data-less kind is its bare name, a kind with data a
// one-key map from the kind to the data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "base/record/decl.hpp"
#include "core/error/provider_error.hpp"
#include "core/ids/turn_chunk.hpp"
#include "core/options/resolved_selection.hpp"

namespace ow::config {

struct TestMatcher {
  enum class Kind : std::uint8_t {
    exact, substring, regex, history_contains, system_prompt_contains, system_prompt_regex, tool_exposed, model
  };
  // One pattern text per kind, in the kinds' declaration order.
  std::variant<std::string, std::string, std::string, std::string, std::string, std::string, std::string, std::string> v;

  static TestMatcher make(Kind kind, std::string pattern);
  Kind kind() const { return static_cast<Kind>(v.index()); }
  const std::string& pattern() const;
  // The kind followed by the pattern in parentheses, as written: "substring(list the files)".
  std::string label() const;
  friend bool operator==(const TestMatcher&, const TestMatcher&) = default;
};
OW_RL_DECLARE(TestMatcher);
std::string_view as_str(TestMatcher::Kind kind);

enum class TestErrorPhase : std::uint8_t {
  stream_start, mid_stream, mid_stream_pre_content, mid_stream_after_reasoning, mid_stream_after_delta,
  mid_stream_after_usage
};
// Read from its name, or from a one-key map from the name to null.
OW_RL_DECLARE(TestErrorPhase);

struct TestToolCall {
  std::string id;
  std::string name;
  boost::json::value input;   // streamed as its compact JSON text, members in written order
  friend bool operator==(const TestToolCall& a, const TestToolCall& b) {
    return a.id == b.id && a.name == b.name && a.input == b.input;
  }
};
OW_RL_DECLARE(TestToolCall);

// A tool call whose input is streamed exactly as written (typically cut-off JSON).
struct TestMalformedToolCall {
  std::string id;
  std::string name;
  std::string partial_json;
  friend bool operator==(const TestMalformedToolCall&, const TestMalformedToolCall&) = default;
};
OW_RL_DECLARE(TestMalformedToolCall);

// The data of the response kinds that carry a record.
namespace test_response {

struct TextWithUsage {
  std::string text;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::optional<std::uint32_t> cache_creation_input_tokens;
  std::optional<std::uint32_t> cache_read_input_tokens;
  friend bool operator==(const TextWithUsage&, const TextWithUsage&) = default;
};
struct Thinking {
  std::string thinking;
  std::optional<std::string> text;
  std::optional<TestMalformedToolCall> malformed_tool;
  friend bool operator==(const Thinking&, const Thinking&) = default;
};
struct ScriptedError {
  std::string message;
  friend bool operator==(const ScriptedError&, const ScriptedError&) = default;
};
struct MalformedAndToolUse {
  TestMalformedToolCall malformed_tool;
  std::vector<TestToolCall> calls;
  friend bool operator==(const MalformedAndToolUse&, const MalformedAndToolUse&) = default;
};
struct ToolUse {
  std::vector<TestToolCall> calls;
  friend bool operator==(const ToolUse&, const ToolUse&) = default;
};
struct ToolUseWithUsage {
  std::vector<TestToolCall> calls;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::optional<std::uint32_t> cache_creation_input_tokens;
  std::optional<std::uint32_t> cache_read_input_tokens;
  friend bool operator==(const ToolUseWithUsage&, const ToolUseWithUsage&) = default;
};
struct ToolUseThenError {
  std::vector<TestToolCall> calls;
  bool complete = false;
  std::optional<std::string> release_file;
  friend bool operator==(const ToolUseThenError&, const ToolUseThenError&) = default;
};
struct ProviderErrorAt {
  core::ProviderError error;
  TestErrorPhase phase = TestErrorPhase::stream_start;
  friend bool operator==(const ProviderErrorAt&, const ProviderErrorAt&) = default;
};
struct IdleStall {
  std::vector<core::TurnChunk> initial_chunks;
  friend bool operator==(const IdleStall&, const IdleStall&) = default;
};
struct Refusal {
  std::optional<std::string> reason;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};
struct Usage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::optional<std::uint32_t> cache_creation_input_tokens;
  std::optional<std::uint32_t> cache_read_input_tokens;
  friend bool operator==(const Usage&, const Usage&) = default;
};
struct InferenceOutcome {
  core::InferenceCompletionStatus status =
      core::make_inference_completion_status(core::InferenceCompletionStatusKnown::Completed);
  core::BoundedRawProviderValueMap raw_provider_values;
  core::NormalizedInterpretation normalized_interpretation;
  friend bool operator==(const InferenceOutcome&, const InferenceOutcome&) = default;
};
struct NativeCompaction {
  std::vector<boost::json::value> retained_items;
  boost::json::value opaque_item;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::optional<std::uint32_t> cache_read_input_tokens;
  std::optional<std::string> response_id;
  friend bool operator==(const NativeCompaction&, const NativeCompaction&) = default;
};
struct NativeCompactionError {
  core::ProviderError error;
  friend bool operator==(const NativeCompactionError&, const NativeCompactionError&) = default;
};
// The kinds without data.
struct StreamStartHang {
  friend bool operator==(const StreamStartHang&, const StreamStartHang&) = default;
};
struct Hang {
  friend bool operator==(const Hang&, const Hang&) = default;
};
struct NativeCompactionHang {
  friend bool operator==(const NativeCompactionHang&, const NativeCompactionHang&) = default;
};
struct NativeCompactionIncomplete {
  friend bool operator==(const NativeCompactionIncomplete&, const NativeCompactionIncomplete&) = default;
};
struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};
// Throws inside the turn with `message`: an exception escaping the turn's task.
struct Panic {
  std::string message;
  friend bool operator==(const Panic&, const Panic&) = default;
};

}  // namespace test_response

struct FlexQueueEntry;

// The kinds allowed inside a flex queue, each with the data of the TestResponse kind of the
// same name.
struct NonQueueTestResponse {
  enum class Kind : std::uint8_t {
    text, text_chunks, error, tool_use, raw_tool_use, provider_error, refusal, usage, inference_outcome, empty
  };
  std::variant<std::string, std::vector<std::string>, test_response::ScriptedError, test_response::ToolUse,
               TestMalformedToolCall, test_response::ProviderErrorAt, test_response::Refusal, test_response::Usage,
               test_response::InferenceOutcome, test_response::Empty>
      v;
  Kind kind() const { return static_cast<Kind>(v.index()); }
  friend bool operator==(const NonQueueTestResponse&, const NonQueueTestResponse&) = default;
};
OW_RL_DECLARE(NonQueueTestResponse);

struct FlexQueueEntry {
  std::uint64_t first_chunk_delay_ms = 0;
  NonQueueTestResponse response;
  friend bool operator==(const FlexQueueEntry&, const FlexQueueEntry&) = default;
};
OW_RL_DECLARE(FlexQueueEntry);

namespace test_response {
struct FlexQueue {
  std::vector<FlexQueueEntry> entries;
  friend bool operator==(const FlexQueue&, const FlexQueue&) = default;
};
}  // namespace test_response

struct TestResponse {
  enum class Kind : std::uint8_t {
    text, text_with_usage, text_chunks, thinking, error, stream_start_hang, hang, malformed_and_tool_use, tool_use,
    tool_use_with_usage, tool_use_then_error, raw_tool_use, provider_error, idle_stall, refusal, usage,
    inference_outcome, flex_queue, native_compaction, native_compaction_error, native_compaction_hang,
    native_compaction_incomplete, empty, panic
  };
  std::variant<std::string, test_response::TextWithUsage, std::vector<std::string>, test_response::Thinking,
               test_response::ScriptedError, test_response::StreamStartHang, test_response::Hang,
               test_response::MalformedAndToolUse, test_response::ToolUse, test_response::ToolUseWithUsage,
               test_response::ToolUseThenError, TestMalformedToolCall, test_response::ProviderErrorAt,
               test_response::IdleStall, test_response::Refusal, test_response::Usage,
               test_response::InferenceOutcome, test_response::FlexQueue, test_response::NativeCompaction,
               test_response::NativeCompactionError, test_response::NativeCompactionHang,
               test_response::NativeCompactionIncomplete, test_response::Empty, test_response::Panic>
      v;
  Kind kind() const { return static_cast<Kind>(v.index()); }
  bool is_native_compaction() const;
  friend bool operator==(const TestResponse&, const TestResponse&) = default;
};
OW_RL_DECLARE(TestResponse);

struct TestRule {
  TestMatcher matcher;
  TestResponse response;
  std::optional<std::uint32_t> count;   // absent: no limit; 0: never
  friend bool operator==(const TestRule&, const TestRule&) = default;
};
OW_RL_DECLARE(TestRule);

// What answers a turn no rule matches: a text, or the "test_default_error" failure.
struct DefaultBehavior {
  struct Ignore {
    std::string text;
    friend bool operator==(const Ignore&, const Ignore&) = default;
  };
  struct Error {
    friend bool operator==(const Error&, const Error&) = default;
  };
  std::variant<Ignore, Error> v;
  friend bool operator==(const DefaultBehavior&, const DefaultBehavior&) = default;
};
OW_RL_DECLARE(DefaultBehavior);

struct TestProviderConfig {
  std::vector<TestRule> rules;
  DefaultBehavior default_;
  friend bool operator==(const TestProviderConfig&, const TestProviderConfig&) = default;
};
OW_RL_DECLARE(TestProviderConfig);

}  // namespace ow::config
