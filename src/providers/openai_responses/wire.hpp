// The OpenAI Responses protocol as this program speaks it: the bodies posted to /v1/responses
// (written only, compact, members in protocol order, absent members left out) and the payloads
// of the server-sent events and error bodies that come back (read only; unknown members are
// ignored, integers are unsigned 32-bit counts).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "base/record/decl.hpp"
#include "core/event/event_types.hpp"

namespace ow::providers::openai_responses {

// ---- request ------------------------------------------------------------------------------

struct ContentPart {
  struct InputText {
    std::string text;
    friend bool operator==(const InputText&, const InputText&) = default;
  };
  struct OutputText {
    std::string text;
    friend bool operator==(const OutputText&, const OutputText&) = default;
  };
  struct InputImage {
    std::string image_url;   // "data:<media type>;base64,<data>"
    std::string detail;      // "auto" as built
    friend bool operator==(const InputImage&, const InputImage&) = default;
  };
  std::variant<InputText, OutputText, InputImage> v;
  friend bool operator==(const ContentPart&, const ContentPart&) = default;
};
OW_RL_DECLARE(ContentPart);

// A bare string, or a list of parts (a tool result that carries an image).
struct OpenAiFunctionCallOutputBody {
  std::variant<std::string, std::vector<ContentPart>> v;
  friend bool operator==(const OpenAiFunctionCallOutputBody&, const OpenAiFunctionCallOutputBody&) = default;
};
OW_RL_DECLARE(OpenAiFunctionCallOutputBody);

struct MessageItem {
  std::string type = "message";
  std::string role;
  std::vector<ContentPart> content;
  friend bool operator==(const MessageItem&, const MessageItem&) = default;
};
OW_RL_DECLARE(MessageItem);

struct ReasoningItem {
  std::string type = "reasoning";
  std::string id;
  std::string encrypted_content;
  std::vector<rl::Json> summary;   // always sent empty
  friend bool operator==(const ReasoningItem&, const ReasoningItem&) = default;
};
OW_RL_DECLARE(ReasoningItem);

struct FunctionCallItem {
  std::string type = "function_call";
  std::string call_id;
  std::string name;
  std::string arguments;   // the call's input as compact JSON text
  friend bool operator==(const FunctionCallItem&, const FunctionCallItem&) = default;
};
OW_RL_DECLARE(FunctionCallItem);

struct FunctionCallOutputItem {
  std::string type = "function_call_output";
  std::string call_id;
  OpenAiFunctionCallOutputBody output;
  friend bool operator==(const FunctionCallOutputItem&, const FunctionCallOutputItem&) = default;
};
OW_RL_DECLARE(FunctionCallOutputItem);

// The last kind is a raw item: an object the vendor returned earlier (a native compaction item),
// written back as stored.
struct InputItem {
  std::variant<MessageItem, ReasoningItem, FunctionCallItem, FunctionCallOutputItem, rl::Json> v;
  // A raw item with the stored members, its "type" first and the others in stored order.
  static InputItem raw(const rl::Json& stored);
  friend bool operator==(const InputItem&, const InputItem&) = default;
};
OW_RL_DECLARE(InputItem);

struct ReasoningConfig {
  std::string effort;
  std::optional<std::string> summary;
  friend bool operator==(const ReasoningConfig&, const ReasoningConfig&) = default;
};
OW_RL_DECLARE(ReasoningConfig);

struct OpenAiFunctionTool {
  std::string name;
  std::string description;
  rl::Json parameters;
  std::optional<bool> defer_loading;
  std::optional<bool> strict;
  friend bool operator==(const OpenAiFunctionTool&, const OpenAiFunctionTool&) = default;
};
OW_RL_DECLARE(OpenAiFunctionTool);

// A function entry: "type" "function", then the function's members.
struct OpenAiFunctionToolEntry {
  std::string type = "function";
  OpenAiFunctionTool tool;   // flattened after "type"
  friend bool operator==(const OpenAiFunctionToolEntry&, const OpenAiFunctionToolEntry&) = default;
};
OW_RL_DECLARE(OpenAiFunctionToolEntry);

// The built-in tool-search entry; it carries nothing else.
struct OpenAiToolSearch {
  std::string type = "tool_search";
  friend bool operator==(const OpenAiToolSearch&, const OpenAiToolSearch&) = default;
};
OW_RL_DECLARE(OpenAiToolSearch);

struct OpenAiTool {
  std::variant<OpenAiFunctionToolEntry, OpenAiToolSearch> v;
  // The function's name, or nothing for the tool-search entry.
  const std::string* name() const;
  friend bool operator==(const OpenAiTool&, const OpenAiTool&) = default;
};
OW_RL_DECLARE(OpenAiTool);

enum class OpenAiToolChoiceMode : std::uint8_t { auto_, none };
OW_RL_DECLARE(OpenAiToolChoiceMode);

struct OpenAiNamedToolChoice {
  std::string type = "function";
  std::string name;
  friend bool operator==(const OpenAiNamedToolChoice&, const OpenAiNamedToolChoice&) = default;
};
OW_RL_DECLARE(OpenAiNamedToolChoice);

struct OpenAiToolChoice {
  std::variant<OpenAiToolChoiceMode, OpenAiNamedToolChoice> v;
  static OpenAiToolChoice from(const core::ToolChoice& choice);
  friend bool operator==(const OpenAiToolChoice&, const OpenAiToolChoice&) = default;
};
OW_RL_DECLARE(OpenAiToolChoice);

struct OpenAiRequest {
  std::string model;
  std::vector<InputItem> input;
  bool stream = true;
  std::optional<std::uint32_t> max_output_tokens;
  std::vector<std::string> stop;
  std::optional<std::string> service_tier;
  std::optional<bool> fail_fast;
  std::optional<ReasoningConfig> reasoning;
  std::vector<std::string> include;
  std::optional<bool> store;
  std::optional<std::string> instructions;
  std::optional<std::vector<OpenAiTool>> tools;
  std::optional<OpenAiToolChoice> tool_choice;
  std::optional<std::string> prompt_cache_key;
  std::optional<rl::Json> client_metadata;
  friend bool operator==(const OpenAiRequest&, const OpenAiRequest&) = default;
};
OW_RL_DECLARE(OpenAiRequest);

struct NativeOpenAiRequest {
  std::string model;
  std::vector<rl::Json> input;
  bool stream = true;
  bool store = false;
  std::optional<std::string> instructions;
  std::optional<std::vector<OpenAiTool>> tools;
  std::optional<ReasoningConfig> reasoning;
  std::vector<std::string> include;
  std::optional<std::string> prompt_cache_key;
  friend bool operator==(const NativeOpenAiRequest&, const NativeOpenAiRequest&) = default;
};
OW_RL_DECLARE(NativeOpenAiRequest);

// ---- events -------------------------------------------------------------------------------

struct OpenAiInputTokensDetails {
  std::optional<std::uint32_t> cached_tokens;
  std::optional<std::uint32_t> cache_write_tokens;
  friend bool operator==(const OpenAiInputTokensDetails&, const OpenAiInputTokensDetails&) = default;
};
OW_RL_DECLARE(OpenAiInputTokensDetails);

struct OpenAiOutputTokensDetails {
  std::optional<std::uint32_t> reasoning_tokens;
  friend bool operator==(const OpenAiOutputTokensDetails&, const OpenAiOutputTokensDetails&) = default;
};
OW_RL_DECLARE(OpenAiOutputTokensDetails);

struct OpenAiUsage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::optional<OpenAiInputTokensDetails> input_tokens_details;
  std::optional<OpenAiOutputTokensDetails> output_tokens_details;
  friend bool operator==(const OpenAiUsage&, const OpenAiUsage&) = default;
};
OW_RL_DECLARE(OpenAiUsage);

struct OpenAiErrorBody {
  std::optional<std::string> code;
  std::string message;
  friend bool operator==(const OpenAiErrorBody&, const OpenAiErrorBody&) = default;
};
OW_RL_DECLARE(OpenAiErrorBody);

struct OpenAiHttpErrorEnvelope {
  OpenAiErrorBody error;
  friend bool operator==(const OpenAiHttpErrorEnvelope&, const OpenAiHttpErrorEnvelope&) = default;
};
OW_RL_DECLARE(OpenAiHttpErrorEnvelope);

struct OutputItemDescriptor {
  std::string type;
  std::optional<std::string> id;
  std::optional<std::string> encrypted_content;
  std::optional<std::string> summary_text;
  std::optional<std::string> call_id;
  std::optional<std::string> name;
  std::optional<std::string> arguments;
  friend bool operator==(const OutputItemDescriptor&, const OutputItemDescriptor&) = default;
};
OW_RL_DECLARE(OutputItemDescriptor);

struct ResponseCreatedPayload {
  std::optional<std::string> id;
  std::optional<std::string> status;
  friend bool operator==(const ResponseCreatedPayload&, const ResponseCreatedPayload&) = default;
};
OW_RL_DECLARE(ResponseCreatedPayload);

struct ResponseCompletedPayload {
  std::optional<OpenAiUsage> usage;
  std::optional<std::string> id;
  std::optional<std::string> status;
  std::optional<std::string> service_tier;
  friend bool operator==(const ResponseCompletedPayload&, const ResponseCompletedPayload&) = default;
};
OW_RL_DECLARE(ResponseCompletedPayload);

struct IncompleteDetails {
  std::optional<std::string> reason;
  friend bool operator==(const IncompleteDetails&, const IncompleteDetails&) = default;
};
OW_RL_DECLARE(IncompleteDetails);

struct ResponseIncompletePayload {
  std::optional<OpenAiUsage> usage;
  std::optional<std::string> status;
  std::optional<std::string> id;
  std::optional<IncompleteDetails> incomplete_details;
  std::optional<std::string> service_tier;
  friend bool operator==(const ResponseIncompletePayload&, const ResponseIncompletePayload&) = default;
};
OW_RL_DECLARE(ResponseIncompletePayload);

struct ResponseFailedPayload {
  std::optional<std::string> id;
  std::optional<OpenAiUsage> usage;
  std::optional<OpenAiErrorBody> error;
  friend bool operator==(const ResponseFailedPayload&, const ResponseFailedPayload&) = default;
};
OW_RL_DECLARE(ResponseFailedPayload);

// The nineteen known event kinds, in their fixed order (the variant index is the kind's index).
// Members are declared without initialisers so the alternatives stay default-constructible.
namespace event {
struct ResponseCreated { std::optional<ResponseCreatedPayload> response; friend bool operator==(const ResponseCreated&, const ResponseCreated&) = default; };
struct ResponseInProgress { std::optional<ResponseCreatedPayload> response; friend bool operator==(const ResponseInProgress&, const ResponseInProgress&) = default; };
struct ResponseMetadata { friend bool operator==(const ResponseMetadata&, const ResponseMetadata&) = default; };
struct ContentPartAdded { std::string item_id; std::uint32_t output_index; std::uint32_t content_index; friend bool operator==(const ContentPartAdded&, const ContentPartAdded&) = default; };
struct ContentPartDone { std::string item_id; std::uint32_t output_index; std::uint32_t content_index; friend bool operator==(const ContentPartDone&, const ContentPartDone&) = default; };
struct OutputTextDone { std::uint32_t output_index; std::uint32_t content_index; std::string text; friend bool operator==(const OutputTextDone&, const OutputTextDone&) = default; };
struct SummaryTextDone { std::uint32_t output_index; std::uint32_t summary_index; std::string text; friend bool operator==(const SummaryTextDone&, const SummaryTextDone&) = default; };
struct OutputItemAdded { std::uint32_t output_index; OutputItemDescriptor item; friend bool operator==(const OutputItemAdded&, const OutputItemAdded&) = default; };
struct OutputTextDelta { std::uint32_t output_index; std::string delta; friend bool operator==(const OutputTextDelta&, const OutputTextDelta&) = default; };
struct SummaryTextDelta { std::uint32_t output_index; std::string delta; friend bool operator==(const SummaryTextDelta&, const SummaryTextDelta&) = default; };
struct SummaryPartAdded { std::uint32_t output_index; std::optional<std::uint32_t> summary_index; friend bool operator==(const SummaryPartAdded&, const SummaryPartAdded&) = default; };
struct SummaryPartDone { std::uint32_t output_index; std::optional<std::uint32_t> summary_index; std::optional<rl::Json> item; friend bool operator==(const SummaryPartDone&, const SummaryPartDone&) = default; };
struct ArgumentsDelta { std::uint32_t output_index; std::string delta; friend bool operator==(const ArgumentsDelta&, const ArgumentsDelta&) = default; };
struct ArgumentsDone { std::uint32_t output_index; std::optional<std::string> arguments; friend bool operator==(const ArgumentsDone&, const ArgumentsDone&) = default; };
struct OutputItemDone { std::uint32_t output_index; std::optional<OutputItemDescriptor> item; friend bool operator==(const OutputItemDone&, const OutputItemDone&) = default; };
struct ResponseCompleted { std::optional<ResponseCompletedPayload> response; friend bool operator==(const ResponseCompleted&, const ResponseCompleted&) = default; };
struct ResponseIncomplete { std::optional<ResponseIncompletePayload> response; friend bool operator==(const ResponseIncomplete&, const ResponseIncomplete&) = default; };
struct ResponseFailed { std::optional<OpenAiErrorBody> error; std::optional<ResponseFailedPayload> response; friend bool operator==(const ResponseFailed&, const ResponseFailed&) = default; };
struct Error { std::optional<OpenAiErrorBody> error; std::optional<std::string> code; std::optional<std::string> message; friend bool operator==(const Error&, const Error&) = default; };
}  // namespace event

struct OpenAiEvent {
  std::variant<event::ResponseCreated, event::ResponseInProgress, event::ResponseMetadata, event::ContentPartAdded,
               event::ContentPartDone, event::OutputTextDone, event::SummaryTextDone, event::OutputItemAdded,
               event::OutputTextDelta, event::SummaryTextDelta, event::SummaryPartAdded, event::SummaryPartDone,
               event::ArgumentsDelta, event::ArgumentsDone, event::OutputItemDone, event::ResponseCompleted,
               event::ResponseIncomplete, event::ResponseFailed, event::Error>
      v;
  friend bool operator==(const OpenAiEvent&, const OpenAiEvent&) = default;
};
OW_RL_DECLARE(OpenAiEvent);

// The "type" values of the known kinds, by kind index.
inline constexpr std::array<std::string_view, 19> kEventTypes = {
    "response.created",
    "response.in_progress",
    "response.metadata",
    "response.content_part.added",
    "response.content_part.done",
    "response.output_text.done",
    "response.reasoning_summary_text.done",
    "response.output_item.added",
    "response.output_text.delta",
    "response.reasoning_summary_text.delta",
    "response.reasoning_summary_part.added",
    "response.reasoning_summary_part.done",
    "response.function_call_arguments.delta",
    "response.function_call_arguments.done",
    "response.output_item.done",
    "response.completed",
    "response.incomplete",
    "response.failed",
    "error",
};
// The kind index of a "type" value; nothing for an unknown one.
std::optional<std::size_t> event_kind_index(std::string_view type);

}  // namespace ow::providers::openai_responses
