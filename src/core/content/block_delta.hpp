// Streamed block deltas: one increment of the block being built, and the accumulator that
// turns a block's announced kind and its deltas (in arrival order) into the finished block.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "base/record/decl.hpp"
#include "core/content/content_block.hpp"
#include "core/content/copilot_reasoning.hpp"

namespace ow::core {

struct BlockDeltaPayload {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct ToolUseInput {
    std::string partial_json;   // need not be valid JSON on its own
    friend bool operator==(const ToolUseInput&, const ToolUseInput&) = default;
  };
  struct Thinking {
    std::string text;
    friend bool operator==(const Thinking&, const Thinking&) = default;
  };
  struct SignatureDelta {
    std::string signature;
    friend bool operator==(const SignatureDelta&, const SignatureDelta&) = default;
  };
  struct RedactedThinking {
    std::string data;
    friend bool operator==(const RedactedThinking&, const RedactedThinking&) = default;
  };
  struct OpenAiReasoningOpaque {
    std::string id;
    std::string data;
    friend bool operator==(const OpenAiReasoningOpaque&, const OpenAiReasoningOpaque&) = default;
  };
  struct OpenAiReasoningSummary {
    std::string text;
    friend bool operator==(const OpenAiReasoningSummary&, const OpenAiReasoningSummary&) = default;
  };
  struct CopilotReasoningEvidence {
    CopilotReasoningPayloadV1 payload;
    friend bool operator==(const CopilotReasoningEvidence&, const CopilotReasoningEvidence&) = default;
  };
  struct CopilotReasoningText {
    std::string text;
    friend bool operator==(const CopilotReasoningText&, const CopilotReasoningText&) = default;
  };
  std::variant<Text, ToolUseInput, Thinking, SignatureDelta, RedactedThinking, OpenAiReasoningOpaque,
               OpenAiReasoningSummary, CopilotReasoningEvidence, CopilotReasoningText>
      value;
  friend bool operator==(const BlockDeltaPayload&, const BlockDeltaPayload&) = default;
};
OW_RL_DECLARE(BlockDeltaPayload);

// Builds one block from its start kind and its deltas. Texts, argument text and opaque data
// accumulate; a signature and a Copilot payload are replaced by each newer delta; the opaque
// reasoning id is taken from the first delta carrying one. Deltas that do not feed the
// block's kind are ignored.
class BlockAccumulator {
 public:
  explicit BlockAccumulator(ContentBlockKind kind);

  void apply(const BlockDeltaPayload& delta);

  const ContentBlockKind& kind() const { return kind_; }
  // The concatenated argument text of a tool-use block, to be parsed by the caller.
  const std::string& tool_input_text() const { return text_; }

  // The finished block. A tool-use block takes `tool_input` as its `input`: parsing and
  // coercing the argument text is the caller's decision.
  ContentBlock finish(rl::Json tool_input) const;
  ContentBlock finish() const;

 private:
  ContentBlockKind kind_;
  std::string text_;        // text, thinking text, argument text, redacted or opaque data
  std::string secondary_;   // signature, or opaque summary
  std::optional<std::string> opaque_id_;
  std::optional<CopilotReasoningPayloadV1> copilot_payload_;
};

}  // namespace ow::core
