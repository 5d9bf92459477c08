// The artifact's JSON form: keys in the order the file shows them; members marked as present
// only sometimes are left out when absent, the others are written as null.
#include "base/record/define.hpp"
#include "daemon/autopsy/provider_autopsy.hpp"

namespace ow::daemon::autopsy {

OW_RL_DEFINE(AutopsyOrigin,
  string_enum<AutopsyOrigin>("AutopsyOrigin",
    value(AutopsyOrigin::agent_loop, "agent_loop"),
    value(AutopsyOrigin::compaction, "compaction"),
    value(AutopsyOrigin::extension_model_query, "extension_model_query"),
    value(AutopsyOrigin::permission_classifier, "permission_classifier")))

OW_RL_DEFINE(AutopsyStage,
  string_enum<AutopsyStage>("AutopsyStage",
    value(AutopsyStage::stream_start, "stream_start"),
    value(AutopsyStage::stream_chunk, "stream_chunk"),
    value(AutopsyStage::unterminated_blocks, "unterminated_blocks"),
    value(AutopsyStage::shutdown, "shutdown")))

using RE = RedactedProviderError;
OW_RL_DEFINE(RedactedProviderError,
  record<RE>("RedactedProviderError",
    field<&RE::error_type>("error_type"),
    field<&RE::code>("code", null_when_absent),
    field<&RE::retry_after_seconds>("retry_after_seconds", null_when_absent),
    field<&RE::transport_kind>("transport_kind", null_when_absent),
    field<&RE::message_char_length>("message_char_length", null_when_absent),
    field<&RE::detail_char_length>("detail_char_length", null_when_absent),
    field<&RE::profile_char_length>("profile_char_length", null_when_absent)))

using BS = BlockShape;
OW_RL_DEFINE(BlockShape,
  record<BS>("BlockShape",
    field<&BS::kind>("kind"),
    field<&BS::serialized_bytes>("serialized_bytes"),
    field<&BS::text_bytes>("text_bytes"),
    field<&BS::reasoning_encrypted_bytes>("reasoning_encrypted_bytes"),
    field<&BS::tool_input_bytes>("tool_input_bytes")))

using RS = ToolResultShape;
OW_RL_DEFINE(ToolResultShape,
  record<RS>("ToolResultShape",
    field<&RS::content_kind>("content_kind"),
    field<&RS::serialized_bytes>("serialized_bytes"),
    field<&RS::text_bytes>("text_bytes"),
    field<&RS::image_raw_bytes>("image_raw_bytes"),
    field<&RS::block_count>("block_count"),
    field<&RS::is_error>("is_error")))

using MS = MessageShape;
OW_RL_DEFINE(MessageShape,
  record<MS>("MessageShape",
    field<&MS::message_type>("message_type"),
    field<&MS::block_count>("block_count", null_when_absent),
    field<&MS::block_types>("block_types", null_when_absent),
    field<&MS::content_char_length>("content_char_length", null_when_absent),
    field<&MS::result_count>("result_count", null_when_absent),
    field<&MS::serialized_bytes>("serialized_bytes"),
    field<&MS::block_shapes>("block_shapes"),
    field<&MS::block_shapes_omitted_count>("block_shapes_omitted_count"),
    field<&MS::result_shapes>("result_shapes"),
    field<&MS::result_shapes_omitted_count>("result_shapes_omitted_count")))

using TO = RecentToolOutputShape;
OW_RL_DEFINE(RecentToolOutputShape,
  record<TO>("RecentToolOutputShape",
    field<&TO::tool_name>("tool_name", null_when_absent),
    field<&TO::output_kind>("output_kind"),
    field<&TO::output_bytes>("output_bytes", null_when_absent),
    field<&TO::is_error>("is_error", null_when_absent),
    field<&TO::tool_use_id_present>("tool_use_id_present")))

// The recent tool outputs are moved to the artifact's top level and not written here.
using RM = RequestMetadata;
OW_RL_DEFINE(RequestMetadata,
  record<RM>("RequestMetadata",
    field<&RM::message_count>("message_count"),
    field<&RM::message_shapes>("message_shapes"),
    field<&RM::message_shapes_omitted_count>("message_shapes_omitted_count"),
    field<&RM::system_prompt_hash>("system_prompt_hash", null_when_absent),
    field<&RM::system_prompt_char_length>("system_prompt_char_length", null_when_absent),
    field<&RM::reasoning_effort>("reasoning_effort", null_when_absent),
    field<&RM::tool_choice>("tool_choice", null_when_absent),
    field<&RM::exposed_tool_names>("exposed_tool_names"),
    field<&RM::deferred_tool_names>("deferred_tool_names"),
    field<&RM::revealed_tool_names>("revealed_tool_names")))

using SZ = RequestSizeSummary;
OW_RL_DEFINE(RequestSizeSummary,
  record<SZ>("RequestSizeSummary",
    field<&SZ::provider_family>("provider_family"),
    field<&SZ::collection_status>("collection_status"),
    field<&SZ::serialized_body_bytes>("serialized_body_bytes"),
    field<&SZ::instructions_bytes>("instructions_bytes"),
    field<&SZ::tools_serialized_bytes>("tools_serialized_bytes"),
    field<&SZ::input_serialized_bytes>("input_serialized_bytes"),
    field<&SZ::input_item_count>("input_item_count"),
    field<&SZ::tool_schema_count>("tool_schema_count"),
    field<&SZ::message_item_count>("message_item_count"),
    field<&SZ::reasoning_item_count>("reasoning_item_count"),
    field<&SZ::function_call_item_count>("function_call_item_count"),
    field<&SZ::function_call_output_item_count>("function_call_output_item_count"),
    field<&SZ::encrypted_content_bytes>("encrypted_content_bytes"),
    field<&SZ::function_call_output_text_bytes>("function_call_output_text_bytes"),
    field<&SZ::largest_input_item_serialized_bytes>("largest_input_item_serialized_bytes"),
    field<&SZ::largest_tool_schema_serialized_bytes>("largest_tool_schema_serialized_bytes"),
    field<&SZ::omitted_component_count>("omitted_component_count"),
    field<&SZ::failed_reason_char_length>("failed_reason_char_length")))

using TS = ArtifactToolSchemaShape;
OW_RL_DEFINE(ArtifactToolSchemaShape,
  record<TS>("ToolSchemaShape",
    field<&TS::index>("index"),
    field<&TS::name>("name", null_when_absent),
    field<&TS::source>("source"),
    field<&TS::serialized_bytes>("serialized_bytes", null_when_absent)))

using PR = PartialResponseState;
OW_RL_DEFINE(PartialResponseState,
  record<PR>("PartialResponseState",
    field<&PR::chunk_count>("chunk_count"),
    field<&PR::open_block_indices>("open_block_indices"),
    field<&PR::block_kinds>("block_kinds"),
    field<&PR::elapsed_ms>("elapsed_ms")))

using PA = ProviderAutopsyArtifact;
OW_RL_DEFINE(ProviderAutopsyArtifact,
  record<PA>("ProviderAutopsyArtifact",
    field<&PA::schema_version>("schema_version"),
    field<&PA::timestamp>("timestamp"),
    field<&PA::session_id>("session_id"),
    field<&PA::prompt_id>("prompt_id"),
    field<&PA::subagent_handle>("subagent_handle", null_when_absent),
    field<&PA::model_name>("model_name"),
    field<&PA::provider>("provider"),
    field<&PA::provider_name>("provider_name"),
    field<&PA::origin>("origin"),
    field<&PA::stage>("stage"),
    field<&PA::error>("error"),
    field<&PA::upstream_error>("upstream_error"),
    field<&PA::request_metadata>("request_metadata", null_when_absent),
    field<&PA::request_size>("request_size"),
    field<&PA::provider_input_shapes>("provider_input_shapes", skip_if_empty),
    field<&PA::provider_input_shapes_omitted_count>("provider_input_shapes_omitted_count"),
    field<&PA::tool_schema_shapes>("tool_schema_shapes", skip_if_empty),
    field<&PA::tool_schema_shapes_omitted_count>("tool_schema_shapes_omitted_count"),
    field<&PA::recent_tool_outputs>("recent_tool_outputs", skip_if_empty),
    field<&PA::recent_tool_outputs_omitted_count>("recent_tool_outputs_omitted_count"),
    field<&PA::partial_response>("partial_response", null_when_absent),
    field<&PA::response_id>("response_id"),
    field<&PA::reasoning_only>("reasoning_only", skip_if_false),
    field<&PA::reasoning_token_count>("reasoning_token_count")))

}  // namespace ow::daemon::autopsy
