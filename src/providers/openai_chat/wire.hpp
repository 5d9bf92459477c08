// The Chat Completions protocol as this program speaks it: the request body posted to
// /chat/completions (written only; member order and omissions are the protocol) and the chunk
// carried by each server-sent event of the answer (read only; unknown members ignored).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "base/record/decl.hpp"
#include "core/event/event_types.hpp"

namespace ow::providers::openai_chat {

// ---- request ------------------------------------------------------------------------------

struct ChatImageUrlPayload {
  std::string url;   // "data:<media type>;base64,<data>"
  std::string detail = "auto";
  friend bool operator==(const ChatImageUrlPayload&, const ChatImageUrlPayload&) = default;
};
OW_RL_DECLARE(ChatImageUrlPayload);

struct ChatContentPart {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct ImageUrl {
    ChatImageUrlPayload image_url;
    friend bool operator==(const ImageUrl&, const ImageUrl&) = default;
  };
  std::variant<Text, ImageUrl> v;
  friend bool operator==(const ChatContentPart&, const ChatContentPart&) = default;
};
OW_RL_DECLARE(ChatContentPart);

// A JSON string (text form) or a list of parts.
struct ChatContent {
  std::variant<std::string, std::vector<ChatContentPart>> v;
  friend bool operator==(const ChatContent&, const ChatContent&) = default;
};
OW_RL_DECLARE(ChatContent);

struct ChatToolCallFunctionMessage {
  std::string name;
  std::string arguments;   // the input as compact JSON text
  friend bool operator==(const ChatToolCallFunctionMessage&, const ChatToolCallFunctionMessage&) = default;
};
OW_RL_DECLARE(ChatToolCallFunctionMessage);

struct ChatToolCallMessage {
  std::string id;
  std::string type = "function";
  std::optional<rl::Json> extra_content;
  ChatToolCallFunctionMessage function;
  friend bool operator==(const ChatToolCallMessage&, const ChatToolCallMessage&) = default;
};
OW_RL_DECLARE(ChatToolCallMessage);

struct ChatMessage {
  std::string role;   // "system", "user", "assistant" or "tool"
  std::optional<ChatContent> content;
  std::optional<std::string> reasoning_content;
  std::vector<ChatToolCallMessage> tool_calls;
  std::optional<std::string> tool_call_id;
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};
OW_RL_DECLARE(ChatMessage);

struct ChatFunction {
  std::string name;
  std::string description;
  rl::Json parameters;
  std::optional<bool> strict;
  friend bool operator==(const ChatFunction&, const ChatFunction&) = default;
};
OW_RL_DECLARE(ChatFunction);

struct ChatTool {
  std::string type = "function";
  ChatFunction function;
  friend bool operator==(const ChatTool&, const ChatTool&) = default;
};
OW_RL_DECLARE(ChatTool);

enum class ChatToolChoiceMode : std::uint8_t { auto_, none };
OW_RL_DECLARE(ChatToolChoiceMode);

struct ChatToolChoiceFunction {
  std::string name;
  friend bool operator==(const ChatToolChoiceFunction&, const ChatToolChoiceFunction&) = default;
};
OW_RL_DECLARE(ChatToolChoiceFunction);

struct ChatToolChoiceFunctionForm {
  std::string type = "function";
  ChatToolChoiceFunction function;
  friend bool operator==(const ChatToolChoiceFunctionForm&, const ChatToolChoiceFunctionForm&) = default;
};
OW_RL_DECLARE(ChatToolChoiceFunctionForm);

// A bare "auto"/"none", or {"type":"function","function":{"name":...}}.
struct ChatToolChoice {
  std::variant<ChatToolChoiceMode, ChatToolChoiceFunctionForm> v;
  static ChatToolChoice from(const core::ToolChoice& choice);
  friend bool operator==(const ChatToolChoice&, const ChatToolChoice&) = default;
};
OW_RL_DECLARE(ChatToolChoice);

struct ChatStreamOptions {
  bool include_usage = false;
  friend bool operator==(const ChatStreamOptions&, const ChatStreamOptions&) = default;
};
OW_RL_DECLARE(ChatStreamOptions);

struct ChatThinkingConfig {
  std::string type;
  friend bool operator==(const ChatThinkingConfig&, const ChatThinkingConfig&) = default;
};
OW_RL_DECLARE(ChatThinkingConfig);

struct ChatTemplateKwargs {
  bool enable_thinking = false;
  friend bool operator==(const ChatTemplateKwargs&, const ChatTemplateKwargs&) = default;
};
OW_RL_DECLARE(ChatTemplateKwargs);

// Vendor switches written as members of the request object itself; every member absent means
// no extra body.
struct ChatExtraBody {
  std::optional<ChatThinkingConfig> thinking;
  std::optional<ChatTemplateKwargs> chat_template_kwargs;
  std::optional<bool> enable_thinking;
  friend bool operator==(const ChatExtraBody&, const ChatExtraBody&) = default;
};
OW_RL_DECLARE(ChatExtraBody);

struct ChatCompletionsRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  bool stream = true;
  std::optional<std::uint32_t> max_tokens;
  std::vector<std::string> stop;
  std::optional<std::string> service_tier;
  std::optional<bool> fail_fast;
  std::optional<std::vector<ChatTool>> tools;
  std::optional<ChatToolChoice> tool_choice;
  std::optional<std::string> reasoning_effort;
  ChatExtraBody extra_body;
  std::optional<ChatStreamOptions> stream_options;
  friend bool operator==(const ChatCompletionsRequest&, const ChatCompletionsRequest&) = default;
};
OW_RL_DECLARE(ChatCompletionsRequest);

// ---- chunks -------------------------------------------------------------------------------

struct ChatThinkingText {
  std::string text;
  friend bool operator==(const ChatThinkingText&, const ChatThinkingText&) = default;
};
OW_RL_DECLARE(ChatThinkingText);

struct ChatDeltaContentElement {
  struct Thinking {
    std::vector<ChatThinkingText> thinking;
    friend bool operator==(const Thinking&, const Thinking&) = default;
  };
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };
  std::variant<Thinking, Text, Unknown> v;
  friend bool operator==(const ChatDeltaContentElement&, const ChatDeltaContentElement&) = default;
};
OW_RL_DECLARE(ChatDeltaContentElement);

// A string, or a list of elements.
struct ChatDeltaContent {
  std::variant<std::string, std::vector<ChatDeltaContentElement>> v;
  // (text, thinking): a string as it is; the elements' texts and thinking texts concatenated,
  // each absent when empty.
  std::pair<std::optional<std::string>, std::optional<std::string>> into_parts() &&;
  friend bool operator==(const ChatDeltaContent&, const ChatDeltaContent&) = default;
};
OW_RL_DECLARE(ChatDeltaContent);

struct ChatToolCallFunctionDelta {
  std::optional<std::string> name;
  std::optional<std::string> arguments;
  friend bool operator==(const ChatToolCallFunctionDelta&, const ChatToolCallFunctionDelta&) = default;
};
OW_RL_DECLARE(ChatToolCallFunctionDelta);

struct ChatToolCallDelta {
  std::optional<std::uint32_t> index;
  std::optional<std::string> id;
  std::optional<std::string> type;
  std::optional<rl::Json> extra_content;
  std::optional<ChatToolCallFunctionDelta> function;
  friend bool operator==(const ChatToolCallDelta&, const ChatToolCallDelta&) = default;
};
OW_RL_DECLARE(ChatToolCallDelta);

// The raw members of a delta object.
struct ChatDeltaFields {
  std::optional<ChatDeltaContent> content;
  std::optional<std::string> reasoning_content;
  std::optional<std::string> reasoning;
  std::optional<std::vector<ChatToolCallDelta>> tool_calls;
  friend bool operator==(const ChatDeltaFields&, const ChatDeltaFields&) = default;
};
OW_RL_DECLARE(ChatDeltaFields);

// What the parser receives for a choice: the content split into text and thinking, the content
// thinking appended to `reasoning_content`.
struct ChatDelta {
  std::optional<std::string> content;
  std::optional<std::string> reasoning_content;
  std::optional<std::string> reasoning;
  std::optional<std::vector<ChatToolCallDelta>> tool_calls;
  static ChatDelta from_fields(ChatDeltaFields fields);
  // `reasoning_content` when present, else `reasoning`; the taken field is left empty.
  std::optional<std::string> take_reasoning();
  friend bool operator==(const ChatDelta&, const ChatDelta&) = default;
};

struct ChatChoice {
  ChatDeltaFields delta;
  std::optional<std::string> finish_reason;
  friend bool operator==(const ChatChoice&, const ChatChoice&) = default;
};
OW_RL_DECLARE(ChatChoice);

struct ChatPromptTokensDetails {
  std::optional<std::uint32_t> cached_tokens;
  friend bool operator==(const ChatPromptTokensDetails&, const ChatPromptTokensDetails&) = default;
};
OW_RL_DECLARE(ChatPromptTokensDetails);

struct ChatUsage {
  std::optional<std::uint32_t> prompt_tokens;
  std::optional<std::uint32_t> completion_tokens;
  std::optional<ChatPromptTokensDetails> prompt_tokens_details;
  friend bool operator==(const ChatUsage&, const ChatUsage&) = default;
};
OW_RL_DECLARE(ChatUsage);

struct ChatCompletionsChunk {
  std::vector<ChatChoice> choices;
  std::optional<ChatUsage> usage;
  std::optional<std::string> service_tier;
  friend bool operator==(const ChatCompletionsChunk&, const ChatCompletionsChunk&) = default;
};
OW_RL_DECLARE(ChatCompletionsChunk);

// ---- error bodies -------------------------------------------------------------------------

// `code`: only a number or a string is used; absent when missing or null, as is `message`.
struct ChatHttpErrorBody {
  std::optional<rl::Json> code;
  std::optional<std::string> message;
  friend bool operator==(const ChatHttpErrorBody&, const ChatHttpErrorBody&) = default;
};
OW_RL_DECLARE(ChatHttpErrorBody);

struct ChatHttpErrorEnvelope {
  ChatHttpErrorBody error;
  friend bool operator==(const ChatHttpErrorEnvelope&, const ChatHttpErrorEnvelope&) = default;
};
OW_RL_DECLARE(ChatHttpErrorEnvelope);

}  // namespace ow::providers::openai_chat
