// Field tables of the session history page and its items.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "core/state/history_snapshot.hpp"
#include "core/state/named_ops.hpp"
#include "core/wire/session_history_item_ops.hpp"

namespace ow::core {
namespace {

namespace json = boost::json;

// The generated union lists each kind as one object with its tag; the API description wants
// each as the item metadata, the kind's own members and the tag object, combined with allOf.
json::value split_item_alternatives(rl::SchemaGen& g, const rl::TypeOps& inner) {
  json::value s = inner.schema(g);
  const json::value meta = g.ref_or_inline(rl::ops_of<HistoryItemMeta>());
  for (json::value& alt : s.at("oneOf").as_array()) {
    json::object own = alt.as_object();
    json::value tag_schema = own.at("properties").at("type");
    own["properties"].as_object().erase("type");
    if (own["properties"].as_object().empty()) own.erase("properties");
    if (auto* required = own.if_contains("required")) {
      json::array rest;
      for (const auto& r : required->as_array())
        if (r != "type") rest.push_back(r);
      if (rest.empty()) own.erase("required");
      else *required = std::move(rest);
    }
    json::object tag{{"type", "object"}, {"required", json::array{"type"}}, {"properties", {{"type", tag_schema}}}};
    if (const auto* d = own.if_contains("description")) tag["description"] = *d;
    const json::value* tag_value = tag_schema.as_object().if_contains("enum");
    const bool native = tag_value ? tag_value->as_array()[0] == "native_compaction_boundary_v1"
                                  : tag_schema.at("const") == "native_compaction_boundary_v1";
    json::value middle = native ? g.ref_or_inline(rl::ops_of<NativeCompactionHistoryProjectionV1>())
                                : json::value(std::move(own));
    alt = json::object{{"allOf", json::array{meta, std::move(middle), std::move(tag)}}};
  }
  return s;
}

}  // namespace

using I = KnownSessionHistoryItem;

namespace {
const rl::TypeOps& item_union() {
  using namespace rl::dsl;
  static const auto table = tagged_union<&I::value>("KnownSessionHistoryItem",
    alt<0>("session_lifecycle", "SessionLifecycle",
      field<&I::SessionLifecycle::meta>("meta", flatten),
      field<&I::SessionLifecycle::kind>("kind"),
      field<&I::SessionLifecycle::session_id>("session_id"),
      field<&I::SessionLifecycle::text>("text"),
      field<&I::SessionLifecycle::emitted_at>("emitted_at")),
    alt<1>("user", "User",
      field<&I::User::meta>("meta", flatten),
      field<&I::User::prompt_id>("prompt_id"),
      field<&I::User::content>("content"),
      field<&I::User::kind>("kind", skip_if_equal<MessageUserKind::human>,
        doc("Whether a person typed the message (`human`) or the daemon injected it (`reiterated`).\n"
            "Absent in older histories, which means a normal human-authored message.")),
      field<&I::User::emitted_at>("emitted_at", default_on_read)),
    alt<2>("assistant", "Assistant",
      field<&I::Assistant::meta>("meta", flatten),
      field<&I::Assistant::prompt_id>("prompt_id"),
      field<&I::Assistant::blocks>("blocks"),
      field<&I::Assistant::emitted_at>("emitted_at", default_on_read),
      field<&I::Assistant::thinking_run_durations>("thinking_run_durations")),
    alt<3>("tool_result", "ToolResult",
      field<&I::ToolResult::meta>("meta", flatten),
      field<&I::ToolResult::prompt_id>("prompt_id"),
      field<&I::ToolResult::call_id>("call_id"),
      field<&I::ToolResult::content>("content", null_when_absent),
      field<&I::ToolResult::is_error>("is_error", null_when_absent),
      field<&I::ToolResult::live_display>("live_display",
        doc("Bounded display content stored with the result so that a client can rebuild its expanded\n"
            "rendering after reloading history; never sent to model providers.")),
      field<&I::ToolResult::write_target>("write_target"),
      field<&I::ToolResult::emitted_at>("emitted_at", default_on_read)),
    alt<4>("state_update", "StateUpdate",
      field<&I::StateUpdate::meta>("meta", flatten),
      field<&I::StateUpdate::delta>("delta"),
      field<&I::StateUpdate::emitted_at>("emitted_at")),
    alt<5>("facet_switch", "FacetSwitch",
      field<&I::FacetSwitch::meta>("meta", flatten),
      field<&I::FacetSwitch::from_facet>("from_facet"),
      field<&I::FacetSwitch::to_facet>("to_facet"),
      field<&I::FacetSwitch::prompt_id>("prompt_id"),
      field<&I::FacetSwitch::emitted_at>("emitted_at", default_on_read)),
    alt<6>("model_switch", "ModelSwitch",
      field<&I::ModelSwitch::meta>("meta", flatten),
      field<&I::ModelSwitch::from_model>("from_model"),
      field<&I::ModelSwitch::from_reasoning_effort>("from_reasoning_effort"),
      field<&I::ModelSwitch::to_model>("to_model"),
      field<&I::ModelSwitch::to_reasoning_effort>("to_reasoning_effort"),
      field<&I::ModelSwitch::emitted_at>("emitted_at")),
    alt<7>("model_switch_v1", "ModelSwitchV1",
      field<&I::ModelSwitchV1::meta>("meta", flatten),
      field<&I::ModelSwitchV1::selection>("selection"),
      field<&I::ModelSwitchV1::emitted_at>("emitted_at")),
    alt<8>("model_switch_v2", "ModelSwitchV2",
      field<&I::ModelSwitchV2::meta>("meta", flatten),
      field<&I::ModelSwitchV2::selection>("selection"),
      field<&I::ModelSwitchV2::edit_format_snapshot>("edit_format_snapshot"),
      field<&I::ModelSwitchV2::facet_from>("facet_from"),
      field<&I::ModelSwitchV2::facet_to>("facet_to"),
      field<&I::ModelSwitchV2::emitted_at>("emitted_at")),
    alt<9>("model_options_changed_v1", "ModelOptionsChangedV1",
      field<&I::ModelOptionsChangedV1::meta>("meta", flatten),
      field<&I::ModelOptionsChangedV1::action>("action"),
      field<&I::ModelOptionsChangedV1::selection>("selection"),
      field<&I::ModelOptionsChangedV1::emitted_at>("emitted_at")),
    alt<10>("model_routing_v1", "ModelRoutingV1",
      field<&I::ModelRoutingV1::meta>("meta", flatten),
      field<&I::ModelRoutingV1::snapshot>("snapshot"),
      field<&I::ModelRoutingV1::emitted_at>("emitted_at")),
    alt<11>("rewind_reask_disclosure_v1", "RewindReaskDisclosureV1",
      doc("A durable disclosure that a rewind re-asks a question the rewind discarded; projected so a\n"
          "fresh client can rebuild the note and the marker on the replayed question card, never sent to\n"
          "model providers."),
      field<&I::RewindReaskDisclosureV1::meta>("meta", flatten),
      field<&I::RewindReaskDisclosureV1::rewound_to_index>("rewound_to_index", with(rl::usize_ops)),
      field<&I::RewindReaskDisclosureV1::rewound_to_prompt_id>("rewound_to_prompt_id"),
      field<&I::RewindReaskDisclosureV1::question_call_id>("question_call_id"),
      field<&I::RewindReaskDisclosureV1::correlation_id>("correlation_id"),
      field<&I::RewindReaskDisclosureV1::emitted_at>("emitted_at")),
    alt<12>("subagent_spawn_v1", "SubagentSpawnV1",
      field<&I::SubagentSpawnV1::meta>("meta", flatten),
      field<&I::SubagentSpawnV1::handle>("handle"),
      field<&I::SubagentSpawnV1::subagent_type>("subagent_type"),
      field<&I::SubagentSpawnV1::model>("model"),
      field<&I::SubagentSpawnV1::selection>("selection"),
      field<&I::SubagentSpawnV1::emitted_at>("emitted_at")),
    alt<13>("subagent_spawn_v2", "SubagentSpawnV2",
      field<&I::SubagentSpawnV2::meta>("meta", flatten),
      field<&I::SubagentSpawnV2::handle>("handle"),
      field<&I::SubagentSpawnV2::subagent_type>("subagent_type"),
      field<&I::SubagentSpawnV2::model>("model"),
      field<&I::SubagentSpawnV2::selection>("selection"),
      field<&I::SubagentSpawnV2::launch>("launch"),
      field<&I::SubagentSpawnV2::emitted_at>("emitted_at")),
    alt<14>("subagent_complete_v1", "SubagentCompleteV1",
      field<&I::SubagentCompleteV1::meta>("meta", flatten),
      field<&I::SubagentCompleteV1::handle>("handle"),
      field<&I::SubagentCompleteV1::outcome>("outcome"),
      field<&I::SubagentCompleteV1::result_summary>("result_summary"),
      field<&I::SubagentCompleteV1::emitted_at>("emitted_at")),
    alt<15>("subagent_spawn_v0", "SubagentSpawnV0",
      field<&I::SubagentSpawnV0::meta>("meta", flatten),
      field<&I::SubagentSpawnV0::handle>("handle"),
      field<&I::SubagentSpawnV0::subagent_type>("subagent_type"),
      field<&I::SubagentSpawnV0::model>("model"),
      field<&I::SubagentSpawnV0::emitted_at>("emitted_at")),
    alt<16>("inference_outcome_v1", "InferenceOutcomeV1",
      field<&I::InferenceOutcomeV1::meta>("meta", flatten),
      field<&I::InferenceOutcomeV1::prompt_id>("prompt_id"),
      field<&I::InferenceOutcomeV1::outcome>("outcome"),
      field<&I::InferenceOutcomeV1::emitted_at>("emitted_at"),
      field<&I::InferenceOutcomeV1::subagent_handle>("subagent_handle")),
    alt<17>("turn_outcome_v1", "TurnOutcomeV1",
      field<&I::TurnOutcomeV1::meta>("meta", flatten),
      field<&I::TurnOutcomeV1::prompt_id>("prompt_id"),
      field<&I::TurnOutcomeV1::outcome>("outcome"),
      field<&I::TurnOutcomeV1::ended_at>("ended_at"),
      field<&I::TurnOutcomeV1::superseded_by>("superseded_by"),
      field<&I::TurnOutcomeV1::error>("error",
        doc("The text form of the error that ended an errored turn; absent in older histories."))),
    alt<18>("plugin_card_v1", "PluginCardV1",
      field<&I::PluginCardV1::meta>("meta", flatten),
      field<&I::PluginCardV1::plugin>("plugin"),
      field<&I::PluginCardV1::markdown>("markdown"),
      field<&I::PluginCardV1::id>("id"),
      field<&I::PluginCardV1::emitted_at>("emitted_at")),
    alt<19>("compaction_fencepost", "CompactionFencepost",
      field<&I::CompactionFencepost::meta>("meta", flatten),
      field<&I::CompactionFencepost::compaction_id>("compaction_id"),
      field<&I::CompactionFencepost::summary>("summary"),
      field<&I::CompactionFencepost::reattachment>("reattachment"),
      field<&I::CompactionFencepost::emitted_at>("emitted_at"),
      field<&I::CompactionFencepost::compaction_prompt>("compaction_prompt"),
      field<&I::CompactionFencepost::continuation_prompt>("continuation_prompt"),
      field<&I::CompactionFencepost::compaction_projection>("compaction_projection")),
    alt<20>("native_compaction_boundary_v1", "NativeCompactionBoundaryV1",
      field<&I::NativeCompactionBoundaryV1::meta>("meta", flatten),
      field<&I::NativeCompactionBoundaryV1::projection>("projection", flatten)),
    alt<21>("system_reminder", "SystemReminder",
      field<&I::SystemReminder::meta>("meta", flatten),
      field<&I::SystemReminder::slug>("slug"),
      field<&I::SystemReminder::display_name>("display_name"),
      field<&I::SystemReminder::body>("body"),
      field<&I::SystemReminder::reason>("reason"),
      field<&I::SystemReminder::emitted_at>("emitted_at")),
    alt<22>("classifier_decision", "ClassifierDecision",
      field<&I::ClassifierDecision::meta>("meta", flatten),
      field<&I::ClassifierDecision::prompt_id>("prompt_id"),
      field<&I::ClassifierDecision::call_id>("call_id"),
      field<&I::ClassifierDecision::tool_name>("tool_name"),
      field<&I::ClassifierDecision::command>("command"),
      field<&I::ClassifierDecision::outcome>("outcome"),
      field<&I::ClassifierDecision::risk_level>("risk_level", lenient_level),
      field<&I::ClassifierDecision::user_permissiveness_level>("user_permissiveness_level", lenient_level,
        alias("user_authorization_level")),
      field<&I::ClassifierDecision::explanation>("explanation", alias("reason")),
      field<&I::ClassifierDecision::emitted_at>("emitted_at"),
      field<&I::ClassifierDecision::subagent_handle>("subagent_handle")),
    alt<23>("context_cleared", "ContextCleared",
      doc("The non-destructive fencepost appended when the daemon clears provider context while the\n"
          "session stays open."),
      field<&I::ContextCleared::meta>("meta", flatten),
      field<&I::ContextCleared::facet>("facet"),
      field<&I::ContextCleared::plan_path>("plan_path"),
      field<&I::ContextCleared::emitted_at>("emitted_at")),
    alt<24>("image_reference", "ImageReference",
      field<&I::ImageReference::meta>("meta", flatten),
      field<&I::ImageReference::path>("path"),
      field<&I::ImageReference::media_type>("media_type"),
      field<&I::ImageReference::file_size_bytes>("file_size_bytes"),
      field<&I::ImageReference::prompt_id>("prompt_id"),
      field<&I::ImageReference::emitted_at>("emitted_at")),
    alt<25>("local_command", "LocalCommand",
      field<&I::LocalCommand::meta>("meta", flatten),
      field<&I::LocalCommand::command>("command"),
      field<&I::LocalCommand::stdout>("stdout"),
      field<&I::LocalCommand::stderr>("stderr"),
      field<&I::LocalCommand::exit_code>("exit_code", null_when_absent),
      field<&I::LocalCommand::shared_with_agent>("shared_with_agent"),
      field<&I::LocalCommand::prompt_id>("prompt_id"),
      field<&I::LocalCommand::emitted_at>("emitted_at")));
  return *table;
}
}  // namespace

const rl::TypeOps& ow_rl_ops(rl::tag_t<KnownSessionHistoryItem>) {
  static const PatchedOps ops(item_union(), &split_item_alternatives);
  return ops;
}

OW_WIRE_DEFINE_SESSION_HISTORY_ITEM(KnownSessionHistoryItem)

OW_RL_DEFINE(SessionHistorySnapshot,
  record<SessionHistorySnapshot>("SessionHistorySnapshot",
    field<&SessionHistorySnapshot::session_id>("session_id"),
    field<&SessionHistorySnapshot::history_revision>("history_revision"),
    field<&SessionHistorySnapshot::total_projected_items>("total_projected_items", with(rl::usize_ops)),
    field<&SessionHistorySnapshot::offset>("offset", with(rl::usize_ops)),
    field<&SessionHistorySnapshot::limit>("limit", null_when_absent,
      openapi_schema(R"({"type":["integer","null"],"minimum":0})")),
    field<&SessionHistorySnapshot::items>("items")))

}  // namespace ow::core
