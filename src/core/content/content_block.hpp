// Content blocks: one finished unit of a message (text, a tool call, reasoning in its
// provider-specific forms), the kind a streamed block announces at its start, and the
// optional presentation mark of text.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "base/record/decl.hpp"
#include "core/content/copilot_reasoning.hpp"

namespace ow::core {

enum class TextPresentation { literal };
OW_RL_DECLARE(TextPresentation);

struct ContentBlock {
  struct Text {
    std::string text;
    std::optional<TextPresentation> presentation;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct ToolUse {
    std::string id;
    std::string name;
    rl::Json input;                               // any JSON, null included
    std::optional<rl::Json> provider_metadata;    // never written as null
    friend bool operator==(const ToolUse&, const ToolUse&) = default;
  };
  struct Thinking {
    std::string text;
    std::string signature;   // may be empty
    friend bool operator==(const Thinking&, const Thinking&) = default;
  };
  struct RedactedThinking {
    std::string data;
    friend bool operator==(const RedactedThinking&, const RedactedThinking&) = default;
  };
  struct OpenAiReasoningOpaque {
    std::string id;        // issued upstream ("rs_..."), replayed verbatim
    std::string data;      // encrypted reasoning content
    std::string summary;   // display only; never sent back
    friend bool operator==(const OpenAiReasoningOpaque&, const OpenAiReasoningOpaque&) = default;
  };
  struct CopilotReasoning {
    CopilotReasoningV1 record;
    friend bool operator==(const CopilotReasoning&, const CopilotReasoning&) = default;
  };
  std::variant<Text, ToolUse, Thinking, RedactedThinking, OpenAiReasoningOpaque, CopilotReasoning> value;

  // A copy in which a Copilot reasoning record no longer carries its evidence.
  ContentBlock without_copilot_reasoning_evidence() const;

  friend bool operator==(const ContentBlock&, const ContentBlock&) = default;
};
OW_RL_DECLARE(ContentBlock);

// The kind of a block as announced when it starts streaming, before any content.
struct ContentBlockKind {
  struct Text {
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct ToolUse {
    std::string id;
    std::string name;
    std::optional<rl::Json> provider_metadata;
    friend bool operator==(const ToolUse&, const ToolUse&) = default;
  };
  struct Thinking {
    friend bool operator==(const Thinking&, const Thinking&) = default;
  };
  struct RedactedThinking {
    friend bool operator==(const RedactedThinking&, const RedactedThinking&) = default;
  };
  struct OpenAiReasoningOpaque {
    friend bool operator==(const OpenAiReasoningOpaque&, const OpenAiReasoningOpaque&) = default;
  };
  struct CopilotReasoning {
    friend bool operator==(const CopilotReasoning&, const CopilotReasoning&) = default;
  };
  std::variant<Text, ToolUse, Thinking, RedactedThinking, OpenAiReasoningOpaque, CopilotReasoning> value;

  // Thinking, redacted thinking, opaque and Copilot reasoning.
  bool is_reasoning() const;

  friend bool operator==(const ContentBlockKind&, const ContentBlockKind&) = default;
};
OW_RL_DECLARE(ContentBlockKind);

// The value itself when it is an object, else a new empty object. Nothing is parsed.
rl::Json coerce_tool_use_input_to_object(rl::Json input);

// Each block with Copilot evidence removed; the input is left alone.
std::vector<ContentBlock> without_copilot_reasoning_evidence(const std::vector<ContentBlock>& blocks);

}  // namespace ow::core
