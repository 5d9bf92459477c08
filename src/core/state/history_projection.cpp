#include "core/state/history_projection.hpp"

#include <boost/json.hpp>

#include "base/utf8.hpp"
#include "base/record/meta.hpp"

namespace ow::core {
namespace {

namespace json = boost::json;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Scrubbing and bounding of one message's payloads, in the order they are met.
class Publisher {
 public:
  Publisher(const CredentialInventory& inventory, AttachmentMinter& minter) : inventory_(inventory), minter_(minter) {}

  std::string scrub(std::string_view text) const { return scrub_text(text, inventory_); }
  PublicBoundedTextV1 text(std::string_view text) const { return bound_public_text(scrub(text), minter_); }
  PublicBoundedJsonV1 json_value(const rl::Json& value) const {
    return bound_public_json(scrub_json_value(value, inventory_), minter_);
  }
  PublicAttachmentV1 image(std::string_view media_type, std::span<const std::uint8_t> bytes,
                           std::optional<std::string> text_fallback) const {
    return minter_.mint_image(media_type, bytes, std::move(text_fallback));
  }

 private:
  const CredentialInventory& inventory_;
  AttachmentMinter& minter_;
};

std::optional<PublicBlockV1> block_of(const ContentBlock& block, const Publisher& p) {
  using CB = ContentBlock;
  auto thinking = [&](std::string_view text) { return PublicBlockV1{PublicBlockV1::Thinking{p.text(text)}}; };
  return std::visit(
      [&](const auto& b) -> std::optional<PublicBlockV1> {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, CB::Text>) {
          return PublicBlockV1{PublicBlockV1::Text{p.text(b.text), b.presentation}};
        } else if constexpr (std::is_same_v<T, CB::ToolUse>) {
          // Provider metadata stays behind.
          return PublicBlockV1{PublicBlockV1::ToolUse{b.id, b.name, p.json_value(b.input)}};
        } else if constexpr (std::is_same_v<T, CB::Thinking>) {
          return thinking(b.text);   // the signature stays behind
        } else if constexpr (std::is_same_v<T, CB::RedactedThinking>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, CB::OpenAiReasoningOpaque>) {
          if (b.summary.empty()) return std::nullopt;
          return thinking(b.summary);
        } else {
          static_assert(std::is_same_v<T, CB::CopilotReasoning>);
          if (b.record.reasoning_text.empty()) return std::nullopt;
          return thinking(b.record.reasoning_text);
        }
      },
      block.value);
}

PublicBlockV1 tool_result_of(const ToolResult& result, const Publisher& p) {
  using Piece = PublicToolResultContentV1;
  PublicBlockV1::ToolResult out;
  out.tool_use_id = result.tool_use_id;
  out.is_error = result.is_error;
  const auto& content = result.content.value;
  switch (content.index()) {
    case ToolResultContent::kText:
      out.content.push_back(Piece{Piece::Text{p.text(std::get<ToolResultContent::kText>(content)), std::nullopt}});
      break;
    case ToolResultContent::kBlocks:
      for (const ContentBlock& b : std::get<ToolResultContent::kBlocks>(content)) {
        auto block = block_of(b, p);
        if (!block) continue;
        if (auto* text = std::get_if<PublicBlockV1::Text>(&block->value)) {
          out.content.push_back(Piece{Piece::Text{std::move(text->text), text->presentation}});
        } else {
          // Already bounded piece by piece; the JSON text of the whole block is not bounded again.
          out.content.push_back(Piece{Piece::Text{PublicBoundedTextV1{rl::to_json(*block), false, std::nullopt},
                                                  std::nullopt}});
        }
      }
      break;
    case ToolResultContent::kImage: {
      const auto& image = std::get<ToolResultContent::kImage>(content);
      out.content.push_back(
          Piece{Piece::Image{p.image(image.media_type, image.data.data, p.scrub(image.text_fallback))}});
      break;
    }
  }
  return PublicBlockV1{std::move(out)};
}

// The summary of one notification, whatever record holds it.
std::string notification_summary(const rl::Json& notification) {
  if (const auto* o = notification.if_object())
    if (const auto* s = o->if_contains("summary"); s && s->is_string()) return std::string(s->as_string());
  return {};
}

struct Projected {
  PublicHistoryBodyV1 body;
  std::optional<PromptId> prompt_id;
  std::optional<rl::Timestamp> emitted_at;
};

// The explanation is model-written prose about a tool call and may quote the call's secrets,
// so it is scrubbed like the call itself (not bounded: it is short by construction).
template <class Classifier>
PublicHistoryBodyV1 classifier_body(const Classifier& m, const std::optional<std::string>& explanation,
                                    const Publisher& p) {
  std::optional<std::string> scrubbed;
  if (explanation) scrubbed = p.scrub(*explanation);
  return {public_body::ClassifierDecision{m.tool_name, wire_tag_or_unknown(m.outcome),
                                          wire_tag_or_unknown(m.risk_level),
                                          wire_tag_or_unknown(m.user_permissiveness_level), std::move(scrubbed)}};
}

std::optional<Projected> project_kind(const Message& message, const Publisher& p) {
  using M = Message;
  namespace pb = public_body;
  return std::visit(
      [&](const auto& m) -> std::optional<Projected> {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, M::SessionLifecycle>) {
          return Projected{{pb::SessionLifecycle{wire_tag_or_unknown(m.kind)}}, {}, {}};
        } else if constexpr (std::is_same_v<T, M::User>) {
          return Projected{{pb::UserMessage{p.text(m.content), wire_tag_or_unknown(m.kind), {}}}, m.prompt_id, {}};
        } else if constexpr (std::is_same_v<T, M::Assistant>) {
          pb::AssistantMessage body;
          for (const ContentBlock& b : m.blocks)
            if (auto block = block_of(b, p)) body.blocks.push_back(std::move(*block));
          return Projected{{std::move(body)}, m.prompt_id, {}};
        } else if constexpr (std::is_same_v<T, M::ToolResult>) {
          pb::ToolResult body;
          for (const ToolResult& r : m.results) body.results.push_back(tool_result_of(r, p));
          return Projected{{std::move(body)}, m.prompt_id, {}};
        } else if constexpr (std::is_same_v<T, M::FacetSwitch>) {
          return Projected{{pb::FacetSwitch{m.from_facet, m.to_facet}}, m.prompt_id, {}};
        } else if constexpr (std::is_same_v<T, M::ModelSwitch>) {
          return Projected{{pb::ModelSwitch{m.from_model, m.to_model, wire_tag_or_unknown(m.from_reasoning_effort),
                                            wire_tag_or_unknown(m.to_reasoning_effort)}},
                           {},
                           {}};
        } else if constexpr (std::is_same_v<T, M::ModelSwitchV1> || std::is_same_v<T, M::ModelSwitchV2>) {
          const auto& s = m.selection;
          return Projected{
              {pb::ModelSwitch{s.from_model, s.to_model, std::nullopt, wire_tag_or_unknown(s.reasoning_effort)}}, {}, {}};
        } else if constexpr (std::is_same_v<T, M::ModelOptionsChangedV1>) {
          return Projected{{pb::ModelOptionsChanged{wire_tag_or_unknown(m.action)}}, {}, {}};
        } else if constexpr (std::is_same_v<T, M::McpServerSwitchV1>) {
          return Projected{{pb::McpServerSwitch{m.server_name, m.enabled, m.action_seq}}, {}, m.switched_at};
        } else if constexpr (std::is_same_v<T, M::ContextCleared>) {
          return Projected{{pb::ContextCleared{m.facet}}, {}, {}};   // the plan path is not exported
        } else if constexpr (std::is_same_v<T, M::Notification>) {
          std::string display;
          for (std::size_t i = 0; i < m.notifications.size(); ++i) {
            if (i) display += '\n';
            display += notification_summary(rl::to_value(m.notifications[i]));
          }
          return Projected{{pb::NotificationBatch{p.text(display)}}, {}, {}};
        } else if constexpr (std::is_same_v<T, M::PluginCardV1>) {
          return Projected{{pb::PluginCard{m.plugin, p.text(m.markdown)}}, {}, m.emitted_at};
        } else if constexpr (std::is_same_v<T, M::CompactionFencepost>) {
          return Projected{{pb::Compaction{p.text(m.summary)}}, {}, {}};
        } else if constexpr (std::is_same_v<T, M::ToolExposureReminder>) {
          return Projected{{pb::SystemReminder{"tool_exposure", "Tool exposure", p.text(m.text)}}, {}, {}};
        } else if constexpr (std::is_same_v<T, M::SystemReminder>) {
          const auto& r = m.reminder;
          return Projected{{pb::SystemReminder{wire_tag_or_unknown(r.reason), r.display_name, p.text(r.body)}},
                           {},
                           r.emitted_at};
        } else if constexpr (std::is_same_v<T, M::ClassifierDecision>) {
          return Projected{classifier_body(m, m.explanation, p), {}, {}};
        } else if constexpr (std::is_same_v<T, M::ClassifierDecisionV1>) {
          return Projected{classifier_body(m, m.explanation.as_str(), p), {}, {}};
        } else if constexpr (std::is_same_v<T, M::ImageReference>) {
          return Projected{{pb::ImageReference{m.path, p.image(m.media_type, m.data.data, std::nullopt)}}, m.prompt_id,
                           {}};
        } else if constexpr (std::is_same_v<T, M::SubagentSpawn> || std::is_same_v<T, M::SubagentSpawnV1> ||
                             std::is_same_v<T, M::SubagentSpawnV2>) {
          return Projected{{pb::SubagentSpawn{m.handle, m.subagent_type, m.model}}, {}, {}};
        } else if constexpr (std::is_same_v<T, M::SubagentComplete>) {
          return Projected{{pb::SubagentComplete{m.handle, wire_tag_or_unknown(m.outcome), p.text(m.result_summary)}},
                           {},
                           {}};
        } else if constexpr (std::is_same_v<T, M::LocalCommand>) {
          if (!m.shared_with_agent) return std::nullopt;
          // The command line is scrubbed but never shortened.
          pb::LocalCommand body{p.scrub(m.command), m.exit_code, {}, {}};
          body.stdout = p.text(m.stdout);
          body.stderr = p.text(m.stderr);
          return Projected{{std::move(body)}, {}, {}};
        } else {
          // state_update, permission mode and routing records, rewind disclosures, native
          // compaction and measurement records, inference and turn outcomes: not public.
          return std::nullopt;
        }
      },
      message.value);
}

}  // namespace

PublicAttachmentV1 LegacyAttachmentMinter::mint_image(std::string_view media_type, std::span<const std::uint8_t> bytes,
                                                      std::optional<std::string>) {
  return PublicAttachmentV1{std::string(media_type), bytes.size(), std::nullopt,
                            PublicAttachmentAvailabilityV1{PublicAttachmentAvailabilityV1::UnavailableLegacy{}}};
}

PublicBoundedTextV1 bound_public_text(std::string text, AttachmentMinter& minter) {
  if (text.size() <= PUBLIC_TEXT_CAP_BYTES) return PublicBoundedTextV1{std::move(text), false, std::nullopt};
  PublicAttachmentV1 handle = minter.mint_image(kTextHandleMediaType, bytes_of(text), std::nullopt);
  text.resize(base::floor_char_boundary(text, PUBLIC_TEXT_CAP_BYTES));
  text += kTruncationMarker;
  return PublicBoundedTextV1{std::move(text), true, std::move(handle)};
}

PublicBoundedJsonV1 bound_public_json(rl::Json value, AttachmentMinter& minter) {
  const std::string compact = rl::to_json(value);
  if (compact.size() <= PUBLIC_TEXT_CAP_BYTES) return PublicBoundedJsonV1{std::move(value), false, std::nullopt};
  PublicAttachmentV1 handle = minter.mint_image(kJsonHandleMediaType, bytes_of(compact), std::nullopt);
  return PublicBoundedJsonV1{json::object{{"truncated", true}}, true, std::move(handle)};
}

std::string wire_tag_or_unknown(const rl::Json& value) {
  if (const auto* s = value.if_string()) return std::string(*s);
  if (const auto* o = value.if_object())
    if (const auto* t = o->if_contains("type"); t && t->is_string()) return std::string(t->as_string());
  return "unknown";
}

std::optional<PublicBlockV1> project_block(const ContentBlock& block, const CredentialInventory& inventory,
                                           AttachmentMinter& minter) {
  return block_of(block, Publisher(inventory, minter));
}

PublicBlockV1 project_tool_result(const ToolResult& result, const CredentialInventory& inventory,
                                  AttachmentMinter& minter) {
  return tool_result_of(result, Publisher(inventory, minter));
}

std::optional<PublicHistoryItemV1> project_message(const Message& message, const ProjectionContext& context) {
  auto projected = project_kind(message, Publisher(context.inventory, context.minter));
  if (!projected) return std::nullopt;
  PublicHistoryItemV1 item;
  item.raw_index = context.raw_index;
  item.lineage = context.lineage;
  item.prompt_id = std::move(projected->prompt_id);
  item.emitted_at = projected->emitted_at;
  item.attribution = context.attribution;
  item.body.value = std::move(projected->body);
  return item;
}

}  // namespace ow::core
