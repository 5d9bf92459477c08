// What one step of a Copilot session yields: the items of its inference stream (text, reasoning,
// usage, then one outcome), the per-inference bookkeeping that reconciles the CLI's final messages
// with what was already streamed, and the rules that turn the loop's end state into an outcome.
#pragma once

#include "copilot/boundary.hpp"
#include "copilot/error.hpp"
#include "copilot/inference_input.hpp"
#include "rt/mpsc.hpp"
#include "rt/task.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ow::copilot {

// The text a resumption without new input says when the session has run no inference yet.
inline constexpr std::string_view kContinuationPrompt =
    "Continue from where this conversation ends: make the tool call that is still needed, or give the final answer.";

// The "session.send" parameters of an input (without "sessionId"): "prompt", then "mode",
// "maxToolTurns", "agentAuthored" and "attachments" only when they apply.
boost::json::object input_message(const InferenceInput& input, std::optional<std::string> delivery_mode, bool limit_tool_turns);

struct ModelToolRequest {
  std::string call_id;
  std::string name;
  boost::json::value arguments;  // always an object
  friend bool operator==(const ModelToolRequest&, const ModelToolRequest&) = default;
};

struct UsageReport {
  std::string model;
  std::optional<std::uint64_t> input_tokens, output_tokens, cache_read_tokens, cache_write_tokens, reasoning_tokens;
  std::optional<double> cost;
  std::optional<std::int64_t> duration;
  std::optional<std::string> finish_reason, api_call_id;
  boost::json::value raw;
  std::optional<boost::json::value> decoded;  // present only when the typed decoding succeeded

  // The payload's typed reading; nothing when a member has the wrong type or "model" is missing.
  static std::optional<UsageReport> from_typed(const boost::json::value& raw);
  // Each member read for itself; a count as a non-negative signed or an unsigned 64-bit integer.
  static UsageReport from_raw_fallback(const boost::json::value& raw);
};

struct ReasoningRecord {
  std::string provider;
  std::vector<boost::json::value> blocks;
  std::vector<boost::json::value> ordered_blocks;
};

struct FinalMessageRecord {
  std::optional<std::uint64_t> chunk_index, chunk_count;
  std::optional<std::string> message_id, turn_id, api_call_id;
};

// The fields a completed or tool-requesting inference carries.
struct InferenceResult {
  std::string text;
  std::vector<FinalMessageRecord> final_messages;
  std::vector<ReasoningRecord> reasoning_records;
  std::vector<std::string> reasoning_opaques;
  std::optional<std::string> provider_id;
  std::optional<std::string> reasoning_text;
  bool bounds_exceeded = false;
  std::optional<FinalMessageRecord> last_final_message;
  AttemptRecord attempt;
  bool runtime_ran_tool = false;
};

struct InferenceOutcome {
  struct ToolRequests {
    std::vector<ModelToolRequest> requests;
    InferenceResult result;
  };
  struct Completed {
    InferenceResult result;
  };
  struct Failed {
    CopilotError error;
    AttemptRecord attempt;
    bool runtime_ran_tool = false;
  };
  std::variant<ToolRequests, Completed, Failed> v;
  const Failed* failed() const { return std::get_if<Failed>(&v); }
};

struct InferenceEvent {
  struct TextDelta {
    std::string message_id, text;
  };
  struct ReasoningDelta {
    std::string reasoning_id, text;
  };
  struct Usage {
    UsageReport report;
  };
  struct Outcome {
    InferenceOutcome outcome;
  };
  std::variant<TextDelta, ReasoningDelta, Usage, Outcome> v;
};

// The decoded "assistant.message" payload.
struct AssistantMessage {
  std::string message_id;
  std::string content;
  FinalMessageRecord record;
  std::optional<std::string> provider_id;
  std::optional<std::string> reasoning_text;
  std::optional<std::string> reasoning_opaque;
  const boost::json::object* reasoning_blocks = nullptr;  // into the decoded payload
  std::vector<ModelToolRequest> tool_requests;
};
// Nothing when the payload is not a message; `category` then names the decoder's error kind.
std::optional<AssistantMessage> decode_assistant_message(const boost::json::value& data, std::string* category = nullptr);

// One inference's accumulation.
class StreamState {
 public:
  static constexpr std::size_t kMaxReasoningRecords = 16;
  static constexpr std::size_t kMaxReasoningValues = 256;
  static constexpr std::size_t kMaxReasoningOpaques = 256;
  static constexpr std::size_t kMaxReasoningBytes = 1'048'576;

  void record_text_delta(const std::string& message_id, const std::string& delta);
  void record_reasoning_delta(const std::string& reasoning_id, const std::string& delta);
  // The text still to stream, if any.
  std::optional<std::string> reconcile_reasoning(const std::string& reasoning_id, const std::string& full);
  std::optional<std::string> reconcile_message(const AssistantMessage& message);

  InferenceResult result;
  std::vector<ModelToolRequest> tool_requests;
  std::map<std::string, std::string> streamed_text;
  std::map<std::string, std::string> streamed_reasoning;
  bool tool_requests_seen = false;
  bool turn_started = false;
  bool runtime_compacted = false;
  // How the loop ended.
  bool idle = false;
  std::optional<CopilotError> transport_error;
  std::optional<CopilotError> event_error;

 private:
  std::size_t recorded_bytes() const;
  void merge_reasoning_blocks(const boost::json::object& blocks);
};

// The step's outcome from the loop's end state, its attempt record and the calls parked now.
InferenceOutcome resolve_outcome(StreamState state, AttemptRecord attempt, std::size_t parked_calls);

// What a step hands its caller: the items in order, then the end. Dropping it closes the channel
// and raises the cancel signal once; the step task then abandons the step.
class InferenceStream {
 public:
  InferenceStream(rt::mpsc::Receiver<InferenceEvent> items, std::shared_ptr<CancelSignal> cancel, rt::JoinHandle<void> task)
      : items_(std::move(items)), cancel_(std::move(cancel)), task_(std::move(task)) {}
  InferenceStream(InferenceStream&&) noexcept = default;
  InferenceStream& operator=(InferenceStream&&) = delete;
  ~InferenceStream();

  rt::Task<std::optional<InferenceEvent>> next() { return items_.recv(); }
  // Selectable form of next().
  rt::mpsc::Receiver<InferenceEvent>::Branch on_next() { return items_.on_recv(); }

 private:
  rt::mpsc::Receiver<InferenceEvent> items_;
  std::shared_ptr<CancelSignal> cancel_;
  rt::JoinHandle<void> task_;
};

}  // namespace ow::copilot
