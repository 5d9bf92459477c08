// Field tables of content blocks, block kinds, block deltas and the Copilot reasoning records.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "core/content/block_delta.hpp"
#include "core/content/content_block.hpp"
#include "core/content/copilot_reasoning.hpp"
#include "core/sync/text_codec.hpp"

namespace ow::core {

const rl::TypeOps& ow_rl_ops(rl::tag_t<CopilotReasoningProviderIdV1>) {
  static const TextCodecOps ops({
      "CopilotReasoningProviderIdV1",
      [](const void* v) { return std::string(static_cast<const CopilotReasoningProviderIdV1*>(v)->as_str()); },
      [](void* v, std::string_view text) -> std::optional<std::string> {
        auto id = CopilotReasoningProviderIdV1::make(std::string(text));
        if (!id) return "copilot reasoning provider id is empty";
        *static_cast<CopilotReasoningProviderIdV1*>(v) = std::move(*id);
        return std::nullopt;
      },
      [](rl::SchemaGen& g) { return string_schema({}, g.openapi() ? ".+" : "", {}); },
  });
  return ops;
}

using Payload = CopilotReasoningPayloadV1;

OW_RL_DEFINE(CopilotReasoningPayloadV1,
  tagged_union<&Payload::value>("CopilotReasoningPayloadV1", tag("kind"), deny_unknown_fields,
    alt<0>("session_bound", "SessionBound",
      field<&Payload::SessionBound::data>("data")),
    alt<1>("provider_tagged", "ProviderTagged",
      field<&Payload::ProviderTagged::provider_id>("provider_id"),
      field<&Payload::ProviderTagged::evidence>("evidence")),
    alt<2>("unattributed", "Unattributed",
      field<&Payload::Unattributed::evidence>("evidence"))))

OW_RL_DEFINE(CopilotReasoningV1,
  record<CopilotReasoningV1>("CopilotReasoningV1", deny_unknown_fields,
    field<&CopilotReasoningV1::payload>("payload"),
    field<&CopilotReasoningV1::reasoning_text>("reasoning_text", skip_if_empty)))

OW_RL_DEFINE(TextPresentation,
  string_enum<TextPresentation>("TextPresentation",
    value(TextPresentation::literal, "literal")))

using Block = ContentBlock;

OW_RL_DEFINE(ContentBlock,
  tagged_union<&Block::value>("ContentBlock",
    doc("A fully-formed content block emitted during a turn."),
    alt<0>("text", "Text",
      field<&Block::Text::text>("text"),
      field<&Block::Text::presentation>("presentation")),
    alt<1>("tool_use", "ToolUse",
      field<&Block::ToolUse::id>("id"),
      field<&Block::ToolUse::name>("name"),
      field<&Block::ToolUse::input>("input"),
      field<&Block::ToolUse::provider_metadata>("provider_metadata", skip_if_json_null)),
    alt<2>("thinking", "Thinking",
      field<&Block::Thinking::text>("text"),
      field<&Block::Thinking::signature>("signature")),
    alt<3>("redacted_thinking", "RedactedThinking",
      field<&Block::RedactedThinking::data>("data")),
    alt<4>("open_ai_reasoning_opaque", "OpenAiReasoningOpaque",
      field<&Block::OpenAiReasoningOpaque::id>("id",
        doc("Upstream-minted identifier (always `rs_`-prefixed). The\n"
            "OpenAI Responses API ties an encrypted-content blob to\n"
            "the exact id it issued on the producing turn; replaying a\n"
            "reasoning item on a follow-up turn requires echoing that\n"
            "id verbatim \u2014 a freshly-generated id produces\n"
            "`invalid_encrypted_content`. We therefore carry the id on\n"
            "the block type rather than synthesize one at serialize\n"
            "time.")),
      field<&Block::OpenAiReasoningOpaque::data>("data"),
      field<&Block::OpenAiReasoningOpaque::summary>("summary", skip_if_empty,
        doc("Readable summary text extracted from\n"
            "`reasoning_summary_text.delta` events that the API sends\n"
            "alongside the encrypted blob. This is display-only content;\n"
            "it is never serialized into the outbound replay request (the\n"
            "wire always sends an empty `summary` array). Old history\n"
            "without this field deserializes with an empty string."))),
    alt<5>("copilot_reasoning_v1", "CopilotReasoningV1",
      field<&Block::CopilotReasoning::record>("record"))))

using Kind = ContentBlockKind;

OW_RL_DEFINE(ContentBlockKind,
  tagged_union<&Kind::value>("ContentBlockKind",
    doc("The kind-label of a content block \u2014 the discriminator emitted by\n"
        "`ContentBlockStart` before any delta bytes flow. Tagged with\n"
        "`type` like the finished block, so every kind is written as an object\n"
        "(`{\"type\":\"text\"}`, `{\"type\":\"tool_use\",\"id\":\"...\",\"name\":\"...\"}`).\n"
        "`ToolUse` carries `id`, `name`, and optional opaque provider metadata so that `finalize_blocks` can\n"
        "reconstruct a fully-formed `ContentBlock::ToolUse` without empty\n"
        "strings. All other variants are unit variants and produce `{\"type\":\"<name>\"}`."),
    alt<0>("text", "Text", unit),
    alt<1>("tool_use", "ToolUse",
      field<&Kind::ToolUse::id>("id"),
      field<&Kind::ToolUse::name>("name"),
      field<&Kind::ToolUse::provider_metadata>("provider_metadata", skip_if_json_null)),
    alt<2>("thinking", "Thinking", unit),
    alt<3>("redacted_thinking", "RedactedThinking", unit),
    alt<4>("open_ai_reasoning_opaque", "OpenAiReasoningOpaque", unit),
    alt<5>("copilot_reasoning_v1", "CopilotReasoningV1", unit)))

using Delta = BlockDeltaPayload;

OW_RL_DEFINE(BlockDeltaPayload,
  tagged_union<&Delta::value>("BlockDeltaPayload",
    doc("An incremental update to a content block, emitted by\n"
        "`ContentBlockDelta`.\n"
        "\n"
        "For text-like blocks the payload carries the new bytes; for\n"
        "`tool_use` it carries partial JSON (the provider streams tool input\n"
        "as unvalidated chunks). `SignatureDelta` is a distinct variant\n"
        "carrying the opaque Anthropic signature for a thinking block; it\n"
        "arrives as a separate `content_block_delta` event with delta type\n"
        "`signature_delta` and must be preserved verbatim for turn-2 replay."),
    alt<0>("text", "Text", field<&Delta::Text::text>("text")),
    alt<1>("tool_use_input", "ToolUseInput", field<&Delta::ToolUseInput::partial_json>("partial_json")),
    alt<2>("thinking", "Thinking", field<&Delta::Thinking::text>("text")),
    alt<3>("signature_delta", "SignatureDelta",
      doc("Opaque signature for an Anthropic thinking block. Anthropic\n"
          "emits this as a separate `content_block_delta` event with delta\n"
          "type `signature_delta` near the end of the thinking block. There\n"
          "is exactly one per thinking block; `finalize_blocks` takes the\n"
          "last observed value. Preserve verbatim \u2014 do not derive, truncate,\n"
          "or summarize. (TD-2 contract.)"),
      field<&Delta::SignatureDelta::signature>("signature")),
    alt<4>("redacted_thinking", "RedactedThinking", field<&Delta::RedactedThinking::data>("data")),
    alt<5>("open_ai_reasoning_opaque", "OpenAiReasoningOpaque",
      field<&Delta::OpenAiReasoningOpaque::id>("id",
        doc("Upstream-minted reasoning item id (always `rs_`-prefixed).\n"
            "See `ContentBlock::OpenAiReasoningOpaque::id` for why we\n"
            "propagate it through every delta rather than regenerating.")),
      field<&Delta::OpenAiReasoningOpaque::data>("data")),
    alt<6>("open_ai_reasoning_summary", "OpenAiReasoningSummary",
      doc("Readable summary text from a `reasoning_summary_text.delta`\n"
          "event for an opaque reasoning block. The OpenAI Responses API\n"
          "sends these alongside the encrypted-content deltas; routing them\n"
          "into this separate variant keeps display text isolated from the\n"
          "encrypted blob, preventing replay corruption."),
      field<&Delta::OpenAiReasoningSummary::text>("text")),
    alt<7>("copilot_reasoning_evidence_v1", "CopilotReasoningEvidenceV1",
      field<&Delta::CopilotReasoningEvidence::payload>("payload")),
    alt<8>("copilot_reasoning_text_v1", "CopilotReasoningTextV1",
      field<&Delta::CopilotReasoningText::text>("text"))))

}  // namespace ow::core
