// The Anthropic Messages protocol as this program speaks it: the request body posted to
// /v1/messages (written only; member order and omissions are the protocol) and the server-sent
// events read back (read only; unknown members ignored, counts unsigned 32-bit).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "base/record/decl.hpp"
#include "core/event/event_types.hpp"

namespace ow::providers::anthropic {

// ---- request ------------------------------------------------------------------------------

struct CacheControl {
  std::string type = "ephemeral";
  std::string ttl = "1h";
  friend bool operator==(const CacheControl&, const CacheControl&) = default;
};
OW_RL_DECLARE(CacheControl);

struct AnthropicImageSource {
  std::string type = "base64";
  std::string media_type;
  std::string data;   // standard base64
  friend bool operator==(const AnthropicImageSource&, const AnthropicImageSource&) = default;
};
OW_RL_DECLARE(AnthropicImageSource);

struct AnthropicToolResultBody;

namespace block {
struct Text {
  std::string text;
  std::optional<CacheControl> cache_control;
  friend bool operator==(const Text&, const Text&) = default;
};
struct ToolUse {
  std::string id;
  std::string name;
  rl::Json input;
  std::optional<CacheControl> cache_control;
  friend bool operator==(const ToolUse&, const ToolUse&) = default;
};
struct ToolResult {
  std::string tool_use_id;
  rl::Box<AnthropicToolResultBody> content;
  bool is_error = false;
  std::optional<CacheControl> cache_control;
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};
struct Image {
  AnthropicImageSource source;
  std::optional<CacheControl> cache_control;
  friend bool operator==(const Image&, const Image&) = default;
};
struct Thinking {
  std::string thinking;
  std::string signature;
  friend bool operator==(const Thinking&, const Thinking&) = default;
};
struct RedactedThinking {
  std::string data;
  friend bool operator==(const RedactedThinking&, const RedactedThinking&) = default;
};
}  // namespace block

struct AnthropicBlock {
  using Text = block::Text;
  using ToolUse = block::ToolUse;
  using ToolResult = block::ToolResult;
  using Image = block::Image;
  using Thinking = block::Thinking;
  using RedactedThinking = block::RedactedThinking;
  std::variant<Text, ToolUse, ToolResult, Image, Thinking, RedactedThinking> v;
  // The marker slot of the kinds that may carry one; null for thinking kinds.
  std::optional<CacheControl>* cache_control_slot();
  friend bool operator==(const AnthropicBlock&, const AnthropicBlock&) = default;
};
OW_RL_DECLARE(AnthropicBlock);

// A plain string (text form) or a list of blocks (block form).
struct AnthropicToolResultBody {
  std::variant<std::string, std::vector<AnthropicBlock>> v;
  friend bool operator==(const AnthropicToolResultBody&, const AnthropicToolResultBody&) = default;
};
OW_RL_DECLARE(AnthropicToolResultBody);

struct AnthropicMessage {
  std::string role;   // "user" or "assistant"
  std::vector<AnthropicBlock> content;
  friend bool operator==(const AnthropicMessage&, const AnthropicMessage&) = default;
};
OW_RL_DECLARE(AnthropicMessage);

struct SystemBlock {
  std::string type = "text";
  std::string text;
  std::optional<CacheControl> cache_control;
  friend bool operator==(const SystemBlock&, const SystemBlock&) = default;
};
OW_RL_DECLARE(SystemBlock);

// A plain string (text form) or a list of blocks (block form).
struct SystemPrompt {
  std::variant<std::string, std::vector<SystemBlock>> v;
  friend bool operator==(const SystemPrompt&, const SystemPrompt&) = default;
};
OW_RL_DECLARE(SystemPrompt);

struct AnthropicTool {
  std::string name;
  std::string description;
  rl::Json input_schema;
  std::optional<bool> defer_loading;
  std::optional<CacheControl> cache_control;
  friend bool operator==(const AnthropicTool&, const AnthropicTool&) = default;
};
OW_RL_DECLARE(AnthropicTool);

// "auto", "none", or "tool" with a `name`: the core ToolChoice one to one, on the wire too.
using AnthropicToolChoice = core::ToolChoice;

struct ThinkingBlockBinding {
  std::string prefix_mismatch_behavior;
  friend bool operator==(const ThinkingBlockBinding&, const ThinkingBlockBinding&) = default;
};
OW_RL_DECLARE(ThinkingBlockBinding);

struct ThinkingConfig {
  std::string type;   // "adaptive" or "disabled"
  std::optional<std::string> display;
  std::optional<ThinkingBlockBinding> block_binding;
  friend bool operator==(const ThinkingConfig&, const ThinkingConfig&) = default;
};
OW_RL_DECLARE(ThinkingConfig);

struct AnthropicOutputConfig {
  std::string effort;
  friend bool operator==(const AnthropicOutputConfig&, const AnthropicOutputConfig&) = default;
};
OW_RL_DECLARE(AnthropicOutputConfig);

// OpenRouter's routing preferences; absent as a whole when every member is absent.
struct OpenRouterProviderSteering {
  std::optional<std::string> data_collection;
  std::optional<bool> zdr;
  std::optional<bool> require_parameters;
  std::optional<bool> allow_fallbacks;
  std::optional<std::string> sort;
  friend bool operator==(const OpenRouterProviderSteering&, const OpenRouterProviderSteering&) = default;
};
OW_RL_DECLARE(OpenRouterProviderSteering);

struct MessagesRequest {
  std::string model;
  std::uint32_t max_tokens = 0;
  std::optional<OpenRouterProviderSteering> provider;
  std::optional<std::string> session_id;
  std::optional<std::string> service_tier;
  std::vector<std::string> stop_sequences;
  std::optional<std::string> speed;
  bool stream = true;
  std::vector<AnthropicMessage> messages;
  std::optional<SystemPrompt> system;
  std::optional<ThinkingConfig> thinking;
  std::optional<AnthropicOutputConfig> output_config;
  std::optional<std::vector<AnthropicTool>> tools;
  std::optional<AnthropicToolChoice> tool_choice;
  friend bool operator==(const MessagesRequest&, const MessagesRequest&) = default;
};
OW_RL_DECLARE(MessagesRequest);

// ---- events -------------------------------------------------------------------------------

struct AnthropicUsage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::optional<std::uint32_t> cache_creation_input_tokens;
  std::optional<std::uint32_t> cache_read_input_tokens;
  std::optional<std::string> speed;
  friend bool operator==(const AnthropicUsage&, const AnthropicUsage&) = default;
};
OW_RL_DECLARE(AnthropicUsage);
// message_delta carries the same members.
using AnthropicDeltaUsage = AnthropicUsage;

struct MessageStartPayload {
  AnthropicUsage usage;
  std::vector<rl::Json> input_transformations;
  friend bool operator==(const MessageStartPayload&, const MessageStartPayload&) = default;
};
OW_RL_DECLARE(MessageStartPayload);

struct ContentBlockStartPayload {
  struct Text {
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct ToolUse {
    std::string id;
    std::string name;
    friend bool operator==(const ToolUse&, const ToolUse&) = default;
  };
  struct ServerToolUse {
    friend bool operator==(const ServerToolUse&, const ServerToolUse&) = default;
  };
  struct Thinking {
    friend bool operator==(const Thinking&, const Thinking&) = default;
  };
  struct RedactedThinking {
    friend bool operator==(const RedactedThinking&, const RedactedThinking&) = default;
  };
  struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };
  std::variant<Text, ToolUse, ServerToolUse, Thinking, RedactedThinking, Unknown> v;
  friend bool operator==(const ContentBlockStartPayload&, const ContentBlockStartPayload&) = default;
};
OW_RL_DECLARE(ContentBlockStartPayload);

struct ContentBlockDeltaPayload {
  struct TextDelta {
    std::string text;
    friend bool operator==(const TextDelta&, const TextDelta&) = default;
  };
  struct InputJsonDelta {
    std::string partial_json;
    friend bool operator==(const InputJsonDelta&, const InputJsonDelta&) = default;
  };
  struct ThinkingDelta {
    std::string thinking;
    friend bool operator==(const ThinkingDelta&, const ThinkingDelta&) = default;
  };
  struct SignatureDelta {
    std::string signature;
    friend bool operator==(const SignatureDelta&, const SignatureDelta&) = default;
  };
  struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };
  std::variant<TextDelta, InputJsonDelta, ThinkingDelta, SignatureDelta, Unknown> v;
  friend bool operator==(const ContentBlockDeltaPayload&, const ContentBlockDeltaPayload&) = default;
};
OW_RL_DECLARE(ContentBlockDeltaPayload);

struct AnthropicStopDetails {
  std::optional<std::string> category;
  friend bool operator==(const AnthropicStopDetails&, const AnthropicStopDetails&) = default;
};
OW_RL_DECLARE(AnthropicStopDetails);

struct AnthropicMessageDelta {
  std::optional<std::string> stop_reason;
  std::optional<AnthropicStopDetails> stop_details;
  friend bool operator==(const AnthropicMessageDelta&, const AnthropicMessageDelta&) = default;
};
OW_RL_DECLARE(AnthropicMessageDelta);

struct AnthropicError {
  std::string type;
  std::string message;
  friend bool operator==(const AnthropicError&, const AnthropicError&) = default;
};
OW_RL_DECLARE(AnthropicError);

namespace event {
struct MessageStart {
  MessageStartPayload message;
  friend bool operator==(const MessageStart&, const MessageStart&) = default;
};
struct ContentBlockStart {
  std::uint32_t index = 0;
  ContentBlockStartPayload content_block;
  friend bool operator==(const ContentBlockStart&, const ContentBlockStart&) = default;
};
struct ContentBlockDelta {
  std::uint32_t index = 0;
  ContentBlockDeltaPayload delta;
  friend bool operator==(const ContentBlockDelta&, const ContentBlockDelta&) = default;
};
struct ContentBlockStop {
  std::uint32_t index = 0;
  friend bool operator==(const ContentBlockStop&, const ContentBlockStop&) = default;
};
struct MessageDelta {
  std::optional<AnthropicMessageDelta> delta;
  AnthropicDeltaUsage usage;
  friend bool operator==(const MessageDelta&, const MessageDelta&) = default;
};
struct MessageStop {
  friend bool operator==(const MessageStop&, const MessageStop&) = default;
};
struct Ping {
  friend bool operator==(const Ping&, const Ping&) = default;
};
struct Error {
  AnthropicError error;
  friend bool operator==(const Error&, const Error&) = default;
};
struct Unknown {
  friend bool operator==(const Unknown&, const Unknown&) = default;
};
}  // namespace event

struct AnthropicEvent {
  using MessageStart = event::MessageStart;
  using ContentBlockStart = event::ContentBlockStart;
  using ContentBlockDelta = event::ContentBlockDelta;
  using ContentBlockStop = event::ContentBlockStop;
  using MessageDelta = event::MessageDelta;
  using MessageStop = event::MessageStop;
  using Ping = event::Ping;
  using Error = event::Error;
  using Unknown = event::Unknown;
  std::variant<MessageStart, ContentBlockStart, ContentBlockDelta, ContentBlockStop, MessageDelta, MessageStop, Ping,
               Error, Unknown>
      v;
  friend bool operator==(const AnthropicEvent&, const AnthropicEvent&) = default;
};
OW_RL_DECLARE(AnthropicEvent);

}  // namespace ow::providers::anthropic
