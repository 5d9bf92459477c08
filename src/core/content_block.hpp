// ContentBlock: one finished unit of a message (text, a tool call, reasoning in its
// provider-specific forms). Tool results may carry a list of them.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include <boost/json/value.hpp>

#include "base/record/decl.hpp"

namespace ow::core {

enum class TextPresentation { Literal };

struct ContentBlock {
  struct Text {
    std::string text;
    std::optional<TextPresentation> presentation;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct ToolUse {
    std::string id;
    std::string name;
    rl::Json input;
    std::optional<rl::Json> provider_metadata;
    friend bool operator==(const ToolUse&, const ToolUse&) = default;
  };
  struct Thinking {
    std::string text;
    std::string signature;
    friend bool operator==(const Thinking&, const Thinking&) = default;
  };
  struct RedactedThinking {
    std::string data;
    friend bool operator==(const RedactedThinking&, const RedactedThinking&) = default;
  };
  struct OpenAiReasoningOpaque {
    std::string id;
    std::string data;
    std::string summary;
    friend bool operator==(const OpenAiReasoningOpaque&, const OpenAiReasoningOpaque&) = default;
  };
  std::variant<Text, ToolUse, Thinking, RedactedThinking, OpenAiReasoningOpaque> value;
  friend bool operator==(const ContentBlock&, const ContentBlock&) = default;
};

}  // namespace ow::core
