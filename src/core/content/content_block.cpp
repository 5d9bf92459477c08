#include "core/content/content_block.hpp"

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/json_writer.hpp"
#include "core/content/block_delta.hpp"

namespace ow::core {

// ---- Copilot reasoning ------------------------------------------------------------------------

std::optional<CopilotReasoningProviderIdV1> CopilotReasoningProviderIdV1::make(std::string name) {
  if (name.empty()) return std::nullopt;
  return CopilotReasoningProviderIdV1(std::move(name));
}

CopilotReasoningPayloadV1 CopilotReasoningPayloadV1::tagged(std::optional<std::string> provider, rl::Json evidence) {
  if (provider) {
    if (auto id = CopilotReasoningProviderIdV1::make(std::move(*provider)))
      return {ProviderTagged{std::move(*id), std::move(evidence)}};
  }
  return {Unattributed{std::move(evidence)}};
}

namespace {
std::size_t compact_len(const rl::Json& v) {
  std::string text;
  rl::JsonWriter w(text);
  rl::serialize_dom(v, w);
  return text.size();
}
}  // namespace

std::size_t CopilotReasoningPayloadV1::opaque_len() const {
  if (const auto* s = std::get_if<SessionBound>(&value)) return s->data.size();
  if (const auto* p = std::get_if<ProviderTagged>(&value)) return compact_len(p->evidence);
  return compact_len(std::get<Unattributed>(value).evidence);
}

std::string CopilotReasoningPayloadV1::debug_string() const {
  const std::string bytes = std::to_string(opaque_len());
  if (std::holds_alternative<SessionBound>(value)) return "SessionBound { data_bytes: " + bytes + " }";
  if (const auto* p = std::get_if<ProviderTagged>(&value)) {
    std::string out = "ProviderTagged { provider_id: CopilotReasoningProviderIdV1(";
    rl::append_json_string(out, p->provider_id.as_str());
    return out + "), evidence_bytes: " + bytes + " }";
  }
  return "Unattributed { evidence_bytes: " + bytes + " }";
}

// ---- blocks ------------------------------------------------------------------------------------

ContentBlock ContentBlock::without_copilot_reasoning_evidence() const {
  ContentBlock copy = *this;
  if (auto* c = std::get_if<CopilotReasoning>(&copy.value)) c->record.payload.reset();
  return copy;
}

std::vector<ContentBlock> without_copilot_reasoning_evidence(const std::vector<ContentBlock>& blocks) {
  std::vector<ContentBlock> out;
  out.reserve(blocks.size());
  for (const auto& b : blocks) out.push_back(b.without_copilot_reasoning_evidence());
  return out;
}

bool ContentBlockKind::is_reasoning() const {
  return !std::holds_alternative<Text>(value) && !std::holds_alternative<ToolUse>(value);
}

rl::Json coerce_tool_use_input_to_object(rl::Json input) {
  if (input.is_object()) return input;
  return boost::json::object{};
}

// ---- assembling streamed blocks ---------------------------------------------------------------

BlockAccumulator::BlockAccumulator(ContentBlockKind kind) : kind_(std::move(kind)) {}

void BlockAccumulator::apply(const BlockDeltaPayload& delta) {
  using D = BlockDeltaPayload;
  using K = ContentBlockKind;
  const auto& k = kind_.value;
  std::visit(
      [&](const auto& d) {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, D::Text>) {
          if (std::holds_alternative<K::Text>(k)) text_ += d.text;
        } else if constexpr (std::is_same_v<T, D::ToolUseInput>) {
          if (std::holds_alternative<K::ToolUse>(k)) text_ += d.partial_json;
        } else if constexpr (std::is_same_v<T, D::Thinking>) {
          if (std::holds_alternative<K::Thinking>(k)) text_ += d.text;
        } else if constexpr (std::is_same_v<T, D::SignatureDelta>) {
          if (std::holds_alternative<K::Thinking>(k)) secondary_ = d.signature;
        } else if constexpr (std::is_same_v<T, D::RedactedThinking>) {
          if (std::holds_alternative<K::RedactedThinking>(k)) text_ += d.data;
        } else if constexpr (std::is_same_v<T, D::OpenAiReasoningOpaque>) {
          if (std::holds_alternative<K::OpenAiReasoningOpaque>(k)) {
            if (!opaque_id_) opaque_id_ = d.id;
            text_ += d.data;
          }
        } else if constexpr (std::is_same_v<T, D::OpenAiReasoningSummary>) {
          if (std::holds_alternative<K::OpenAiReasoningOpaque>(k)) secondary_ += d.text;
        } else if constexpr (std::is_same_v<T, D::CopilotReasoningEvidence>) {
          if (std::holds_alternative<K::CopilotReasoning>(k)) copilot_payload_ = d.payload;
        } else if constexpr (std::is_same_v<T, D::CopilotReasoningText>) {
          if (std::holds_alternative<K::CopilotReasoning>(k)) text_ += d.text;
        }
      },
      delta.value);
}

ContentBlock BlockAccumulator::finish() const { return finish(rl::Json{}); }

ContentBlock BlockAccumulator::finish(rl::Json tool_input) const {
  using B = ContentBlock;
  using K = ContentBlockKind;
  switch (kind_.value.index()) {
    case 0: return {B::Text{text_, std::nullopt}};
    case 1: {
      const auto& t = std::get<K::ToolUse>(kind_.value);
      return {B::ToolUse{t.id, t.name, std::move(tool_input), t.provider_metadata}};
    }
    case 2: return {B::Thinking{text_, secondary_}};
    case 3: return {B::RedactedThinking{text_}};
    case 4: return {B::OpenAiReasoningOpaque{opaque_id_.value_or(std::string{}), text_, secondary_}};
    default: return {B::CopilotReasoning{CopilotReasoningV1{copilot_payload_, text_}}};
  }
}

}  // namespace ow::core
