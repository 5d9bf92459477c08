#include "base/record/define.hpp"
#include "core/sync/text_codec.hpp"
#include "providers/provider.hpp"

namespace ow::providers {

const rl::TypeOps& ow_rl_ops(rl::tag_t<EphemeralId>) {
  static const core::TextCodecOps ops({
      "EphemeralId",
      [](const void* v) { return static_cast<const EphemeralId*>(v)->as_str(); },
      [](void* v, std::string_view text) -> std::optional<std::string> {
        *static_cast<EphemeralId*>(v) = EphemeralId(std::string(text));
        return std::nullopt;
      },
      [](rl::SchemaGen&) -> boost::json::value { return core::string_schema({}, {}, {}); },
  });
  return ops;
}

using TI = ProviderTurnIdentity;
OW_RL_DEFINE(ProviderTurnIdentity,
  record<TI>("ProviderTurnIdentity",
    field<&TI::session_id>("session_id"),
    field<&TI::thread_id>("thread_id"),
    field<&TI::conversation_id>("conversation_id"),
    field<&TI::prompt_cache_context>("prompt_cache_context"),
    field<&TI::subagent_chain>("subagent_chain"),
    field<&TI::one_shot>("one_shot", null_when_absent)))

OW_RL_DEFINE(NativeCompactionProtocol,
  string_enum<NativeCompactionProtocol>("NativeCompactionProtocol",
    value(NativeCompactionProtocol::responses_trigger_v1, "responses_trigger_v1")))

OW_RL_DEFINE(RequestDiagnosticsCollectionStatus,
  string_enum<RequestDiagnosticsCollectionStatus>("RequestDiagnosticsCollectionStatus",
    value(RequestDiagnosticsCollectionStatus::collected, "collected"),
    value(RequestDiagnosticsCollectionStatus::unsupported, "unsupported"),
    value(RequestDiagnosticsCollectionStatus::failed, "failed")))

using IS = ProviderInputShape;
OW_RL_DEFINE(ProviderInputShape,
  record<IS>("ProviderInputShape",
    field<&IS::index>("index"), field<&IS::kind>("kind"), field<&IS::role>("role"),
    field<&IS::serialized_bytes>("serialized_bytes"), field<&IS::content_part_count>("content_part_count"),
    field<&IS::encrypted_content_bytes>("encrypted_content_bytes"), field<&IS::output_kind>("output_kind")))

using TS = ToolSchemaShape;
OW_RL_DEFINE(ToolSchemaShape,
  record<TS>("ToolSchemaShape",
    field<&TS::index>("index"), field<&TS::name>("name"), field<&TS::source>("source"),
    field<&TS::serialized_bytes>("serialized_bytes")))

using RD = ProviderRequestDiagnostics;
OW_RL_DEFINE(ProviderRequestDiagnostics,
  record<RD>("ProviderRequestDiagnostics",
    field<&RD::serialized_body_bytes>("serialized_body_bytes"),
    field<&RD::instructions_bytes>("instructions_bytes"),
    field<&RD::tools_serialized_bytes>("tools_serialized_bytes"),
    field<&RD::input_serialized_bytes>("input_serialized_bytes"),
    field<&RD::input_item_count>("input_item_count"),
    field<&RD::tool_schema_count>("tool_schema_count"),
    field<&RD::message_item_count>("message_item_count"),
    field<&RD::reasoning_item_count>("reasoning_item_count"),
    field<&RD::function_call_item_count>("function_call_item_count"),
    field<&RD::function_call_output_item_count>("function_call_output_item_count"),
    field<&RD::encrypted_content_bytes>("encrypted_content_bytes"),
    field<&RD::function_call_output_text_bytes>("function_call_output_text_bytes"),
    field<&RD::largest_input_item_serialized_bytes>("largest_input_item_serialized_bytes"),
    field<&RD::largest_tool_schema_serialized_bytes>("largest_tool_schema_serialized_bytes"),
    field<&RD::omitted_component_count>("omitted_component_count"),
    field<&RD::failed_reason_char_length>("failed_reason_char_length"),
    field<&RD::provider_family>("provider_family"),
    field<&RD::collection_status>("collection_status"),
    field<&RD::provider_input_shapes>("provider_input_shapes"),
    field<&RD::tool_schema_shapes>("tool_schema_shapes")))

}  // namespace ow::providers
