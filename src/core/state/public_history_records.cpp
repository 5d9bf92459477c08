// Field tables of the public history item, its bodies, the page and the attachment chunk.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "core/state/named_ops.hpp"
#include "core/state/public_history.hpp"

namespace ow::core {
namespace {

bool bounded_empty(const void* f) { return bounded_text_is_empty(*static_cast<const PublicBoundedTextV1*>(f)); }

// Left out when empty; a missing member reads as the empty bounded text.
rl::FieldMeta skip_if_bounded_empty(rl::FieldMeta f) {
  f.presence = rl::Presence::skip_if;
  f.skip = &bounded_empty;
  return f;
}

}  // namespace

using B = PublicHistoryBodyV1;

OW_RL_DEFINE(PublicHistoryBodyV1,
  tagged_union<&B::value>("PublicHistoryBodyV1",
    alt<0>("user_message", "UserMessage",
      field<&B::UserMessage::content>("content"),
      field<&B::UserMessage::kind>("kind"),
      field<&B::UserMessage::attachments>("attachments", default_on_read)),
    alt<1>("assistant_message", "AssistantMessage",
      field<&B::AssistantMessage::blocks>("blocks")),
    alt<2>("tool_result", "ToolResult",
      field<&B::ToolResult::results>("results")),
    alt<3>("facet_switch", "FacetSwitch",
      field<&B::FacetSwitch::from>("from"),
      field<&B::FacetSwitch::to>("to")),
    alt<4>("model_switch", "ModelSwitch",
      field<&B::ModelSwitch::from_model>("from_model"),
      field<&B::ModelSwitch::to_model>("to_model"),
      field<&B::ModelSwitch::from_effort>("from_effort"),
      field<&B::ModelSwitch::to_effort>("to_effort")),
    alt<5>("mcp_server_switch", "McpServerSwitch",
      field<&B::McpServerSwitch::server_name>("server_name"),
      field<&B::McpServerSwitch::enabled>("enabled"),
      field<&B::McpServerSwitch::action_seq>("action_seq")),
    alt<6>("model_options_changed", "ModelOptionsChanged",
      field<&B::ModelOptionsChanged::action>("action")),
    alt<7>("context_cleared", "ContextCleared",
      field<&B::ContextCleared::facet>("facet")),
    alt<8>("compaction", "Compaction",
      field<&B::Compaction::summary>("summary")),
    alt<9>("system_reminder", "SystemReminder",
      field<&B::SystemReminder::reason>("reason"),
      field<&B::SystemReminder::display_name>("display_name"),
      field<&B::SystemReminder::body>("body")),
    alt<10>("notification_batch", "NotificationBatch",
      field<&B::NotificationBatch::display>("display")),
    alt<11>("subagent_spawn", "SubagentSpawn",
      field<&B::SubagentSpawn::handle>("handle"),
      field<&B::SubagentSpawn::subagent_type>("subagent_type"),
      field<&B::SubagentSpawn::model>("model")),
    alt<12>("subagent_complete", "SubagentComplete",
      field<&B::SubagentComplete::handle>("handle"),
      field<&B::SubagentComplete::outcome>("outcome"),
      field<&B::SubagentComplete::result_summary>("result_summary")),
    alt<13>("session_lifecycle", "SessionLifecycle",
      field<&B::SessionLifecycle::kind>("kind")),
    alt<14>("plugin_card", "PluginCard",
      field<&B::PluginCard::plugin>("plugin"),
      field<&B::PluginCard::markdown>("markdown")),
    alt<15>("classifier_decision", "ClassifierDecision",
      field<&B::ClassifierDecision::tool_name>("tool_name"),
      field<&B::ClassifierDecision::outcome>("outcome"),
      field<&B::ClassifierDecision::risk_level>("risk_level"),
      field<&B::ClassifierDecision::permissiveness>("permissiveness"),
      field<&B::ClassifierDecision::explanation>("explanation")),
    alt<16>("image_reference", "ImageReference",
      field<&B::ImageReference::path>("path"),
      field<&B::ImageReference::attachment>("attachment")),
    alt<17>("local_command", "LocalCommand",
      field<&B::LocalCommand::command>("command"),
      field<&B::LocalCommand::exit_code>("exit_code"),
      skip_if_bounded_empty(field<&B::LocalCommand::stdout>("stdout")),
      skip_if_bounded_empty(field<&B::LocalCommand::stderr>("stderr")))))

const rl::TypeOps& ow_rl_ops(rl::tag_t<PublicHistoryBody>) {
  // The API description does not enumerate the body kinds.
  static const NamedOps<PublicHistoryBody, &PublicHistoryBody::value> ops(
      "PublicHistoryBody", [](rl::SchemaGen&, const rl::TypeOps&) -> boost::json::value {
        return boost::json::object{
            {"type", "object"},
            {"description", "Known-or-unknown public history item body; future kinds round-trip losslessly."}};
      });
  return ops;
}

OW_RL_DEFINE(PublicHistoryItemV1,
  record<PublicHistoryItemV1>("PublicHistoryItemV1",
    doc("One projected public history item with stable identity and attribution."),
    field<&PublicHistoryItemV1::raw_index>("raw_index", doc("Stable raw index within the lineage.")),
    field<&PublicHistoryItemV1::lineage>("lineage",
      doc("Lineage that namespaces this raw index across rewind/clear/compaction.")),
    field<&PublicHistoryItemV1::prompt_id>("prompt_id", doc("Prompt the record belongs to, when applicable.")),
    field<&PublicHistoryItemV1::emitted_at>("emitted_at", doc("Emission time, when the record carries one.")),
    field<&PublicHistoryItemV1::attribution>("attribution", doc("Per-record attribution.")),
    field<&PublicHistoryItemV1::body>("body", doc("Typed-or-unknown body."))))

OW_RL_DEFINE(PublicHistoryPageV1,
  record<PublicHistoryPageV1>("PublicHistoryPageV1",
    doc("One immutable, bounded page of a captured history snapshot."),
    field<&PublicHistoryPageV1::checkpoint_id>("checkpoint_id", doc("Checkpoint the page belongs to.")),
    field<&PublicHistoryPageV1::expires_at>("expires_at", doc("When the checkpoint (and this page token) expires.")),
    field<&PublicHistoryPageV1::items>("items", doc("Items in this page (bounded by count and serialized size).")),
    field<&PublicHistoryPageV1::next_page>("next_page",
      doc("Continuation token for the next page, when more items remain.")),
    field<&PublicHistoryPageV1::total_items>("total_items", doc("Total items in the captured snapshot.")),
    field<&PublicHistoryPageV1::truncated>("truncated",
      doc("True when an item or block payload was moved to an attachment or dropped from this page\n"
          "because of the page bounds; a page is never cut short without this flag."))))

OW_RL_DEFINE(PublicAttachmentChunkV1,
  record<PublicAttachmentChunkV1>("PublicAttachmentChunkV1",
    doc("One bounded chunk of a captured attachment payload. A payload larger than one chunk is\n"
        "delivered as successive chunks with explicit offsets, never cut short."),
    field<&PublicAttachmentChunkV1::artifact_id>("artifact_id", doc("The artifact this chunk belongs to.")),
    field<&PublicAttachmentChunkV1::media_type>("media_type", doc("MIME type of the captured bytes.")),
    field<&PublicAttachmentChunkV1::total_length>("total_length", doc("Total captured byte length.")),
    field<&PublicAttachmentChunkV1::offset>("offset", doc("Byte offset of this chunk within the payload.")),
    field<&PublicAttachmentChunkV1::data_base64>("data_base64", doc("Chunk bytes, base64 (standard alphabet, padded)."))))

}  // namespace ow::core
