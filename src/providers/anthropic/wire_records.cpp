#include "base/record/define.hpp"
#include "providers/anthropic/wire.hpp"

namespace ow::providers::anthropic {

OW_RL_DEFINE(CacheControl,
  record<CacheControl>("CacheControl", field<&CacheControl::type>("type"), field<&CacheControl::ttl>("ttl")))

using Source = AnthropicImageSource;
OW_RL_DEFINE(AnthropicImageSource,
  record<Source>("AnthropicImageSource",
    field<&Source::type>("type"), field<&Source::media_type>("media_type"), field<&Source::data>("data")))

using B = AnthropicBlock;
OW_RL_DEFINE(AnthropicBlock,
  tagged_union<&B::v>("AnthropicBlock",
    alt<0>("text", "Text", field<&B::Text::text>("text"), field<&B::Text::cache_control>("cache_control")),
    alt<1>("tool_use", "ToolUse",
      field<&B::ToolUse::id>("id"), field<&B::ToolUse::name>("name"), field<&B::ToolUse::input>("input"),
      field<&B::ToolUse::cache_control>("cache_control")),
    alt<2>("tool_result", "ToolResult",
      field<&B::ToolResult::tool_use_id>("tool_use_id"), field<&B::ToolResult::content>("content"),
      field<&B::ToolResult::is_error>("is_error"), field<&B::ToolResult::cache_control>("cache_control")),
    alt<3>("image", "Image", field<&B::Image::source>("source"), field<&B::Image::cache_control>("cache_control")),
    alt<4>("thinking", "Thinking",
      field<&B::Thinking::thinking>("thinking"), field<&B::Thinking::signature>("signature")),
    alt<5>("redacted_thinking", "RedactedThinking", field<&B::RedactedThinking::data>("data"))))

OW_RL_DEFINE(AnthropicToolResultBody,
  untagged<&AnthropicToolResultBody::v>("AnthropicToolResultBody",
    alt<0>("Text", "Text", newtype_of<std::string>),
    alt<1>("Blocks", "Blocks", newtype_of<std::vector<AnthropicBlock>>)))

OW_RL_DEFINE(AnthropicMessage,
  record<AnthropicMessage>("AnthropicMessage",
    field<&AnthropicMessage::role>("role"), field<&AnthropicMessage::content>("content")))

OW_RL_DEFINE(SystemBlock,
  record<SystemBlock>("SystemBlock",
    field<&SystemBlock::type>("type"), field<&SystemBlock::text>("text"),
    field<&SystemBlock::cache_control>("cache_control")))

OW_RL_DEFINE(SystemPrompt,
  untagged<&SystemPrompt::v>("SystemPrompt",
    alt<0>("Text", "Text", newtype_of<std::string>),
    alt<1>("Blocks", "Blocks", newtype_of<std::vector<SystemBlock>>)))

OW_RL_DEFINE(AnthropicTool,
  record<AnthropicTool>("AnthropicTool",
    field<&AnthropicTool::name>("name"), field<&AnthropicTool::description>("description"),
    field<&AnthropicTool::input_schema>("input_schema"), field<&AnthropicTool::defer_loading>("defer_loading"),
    field<&AnthropicTool::cache_control>("cache_control")))

OW_RL_DEFINE(ThinkingBlockBinding,
  record<ThinkingBlockBinding>("ThinkingBlockBinding",
    field<&ThinkingBlockBinding::prefix_mismatch_behavior>("prefix_mismatch_behavior")))

OW_RL_DEFINE(ThinkingConfig,
  record<ThinkingConfig>("ThinkingConfig",
    field<&ThinkingConfig::type>("type"), field<&ThinkingConfig::display>("display"),
    field<&ThinkingConfig::block_binding>("block_binding")))

OW_RL_DEFINE(AnthropicOutputConfig,
  record<AnthropicOutputConfig>("AnthropicOutputConfig", field<&AnthropicOutputConfig::effort>("effort")))

using Steer = OpenRouterProviderSteering;
OW_RL_DEFINE(OpenRouterProviderSteering,
  record<Steer>("OpenRouterProviderSteering",
    field<&Steer::data_collection>("data_collection"), field<&Steer::zdr>("zdr"),
    field<&Steer::require_parameters>("require_parameters"), field<&Steer::allow_fallbacks>("allow_fallbacks"),
    field<&Steer::sort>("sort")))

using MR = MessagesRequest;
OW_RL_DEFINE(MessagesRequest,
  record<MR>("MessagesRequest",
    field<&MR::model>("model"),
    field<&MR::max_tokens>("max_tokens"),
    field<&MR::provider>("provider"),
    field<&MR::session_id>("session_id"),
    field<&MR::service_tier>("service_tier"),
    field<&MR::stop_sequences>("stop_sequences", skip_if_empty),
    field<&MR::speed>("speed"),
    field<&MR::stream>("stream"),
    field<&MR::messages>("messages"),
    field<&MR::system>("system"),
    field<&MR::thinking>("thinking"),
    field<&MR::output_config>("output_config"),
    field<&MR::tools>("tools"),
    field<&MR::tool_choice>("tool_choice")))

using U = AnthropicUsage;
OW_RL_DEFINE(AnthropicUsage,
  record<U>("AnthropicUsage",
    field<&U::input_tokens>("input_tokens", default_on_read),
    field<&U::output_tokens>("output_tokens", default_on_read),
    field<&U::cache_creation_input_tokens>("cache_creation_input_tokens"),
    field<&U::cache_read_input_tokens>("cache_read_input_tokens"),
    field<&U::speed>("speed")))

OW_RL_DEFINE(MessageStartPayload,
  record<MessageStartPayload>("MessageStartPayload",
    field<&MessageStartPayload::usage>("usage"),
    field<&MessageStartPayload::input_transformations>("input_transformations", default_on_read)))

using Start = ContentBlockStartPayload;
OW_RL_DEFINE(ContentBlockStartPayload,
  tagged_union<&Start::v>("ContentBlockStartPayload",
    alt<0>("text", "Text", unit),
    alt<1>("tool_use", "ToolUse", field<&Start::ToolUse::id>("id"), field<&Start::ToolUse::name>("name")),
    alt<2>("server_tool_use", "ServerToolUse", unit),
    alt<3>("thinking", "Thinking", unit),
    alt<4>("redacted_thinking", "RedactedThinking", unit),
    alt<5>("unknown", "Unknown", unit, catch_all)))

using Delta = ContentBlockDeltaPayload;
OW_RL_DEFINE(ContentBlockDeltaPayload,
  tagged_union<&Delta::v>("ContentBlockDeltaPayload",
    alt<0>("text_delta", "TextDelta", field<&Delta::TextDelta::text>("text")),
    alt<1>("input_json_delta", "InputJsonDelta", field<&Delta::InputJsonDelta::partial_json>("partial_json")),
    alt<2>("thinking_delta", "ThinkingDelta", field<&Delta::ThinkingDelta::thinking>("thinking")),
    alt<3>("signature_delta", "SignatureDelta", field<&Delta::SignatureDelta::signature>("signature")),
    alt<4>("unknown", "Unknown", unit, catch_all)))

OW_RL_DEFINE(AnthropicStopDetails,
  record<AnthropicStopDetails>("AnthropicStopDetails", field<&AnthropicStopDetails::category>("category")))

OW_RL_DEFINE(AnthropicMessageDelta,
  record<AnthropicMessageDelta>("AnthropicMessageDelta",
    field<&AnthropicMessageDelta::stop_reason>("stop_reason"),
    field<&AnthropicMessageDelta::stop_details>("stop_details")))

OW_RL_DEFINE(AnthropicError,
  record<AnthropicError>("AnthropicError", field<&AnthropicError::type>("type"), field<&AnthropicError::message>("message")))

using E = AnthropicEvent;
OW_RL_DEFINE(AnthropicEvent,
  tagged_union<&E::v>("AnthropicEvent",
    alt<0>("message_start", "MessageStart", field<&E::MessageStart::message>("message")),
    alt<1>("content_block_start", "ContentBlockStart",
      field<&E::ContentBlockStart::index>("index"), field<&E::ContentBlockStart::content_block>("content_block")),
    alt<2>("content_block_delta", "ContentBlockDelta",
      field<&E::ContentBlockDelta::index>("index"), field<&E::ContentBlockDelta::delta>("delta")),
    alt<3>("content_block_stop", "ContentBlockStop", field<&E::ContentBlockStop::index>("index")),
    alt<4>("message_delta", "MessageDelta",
      field<&E::MessageDelta::delta>("delta"), field<&E::MessageDelta::usage>("usage")),
    alt<5>("message_stop", "MessageStop", unit),
    alt<6>("ping", "Ping", unit),
    alt<7>("error", "Error", field<&E::Error::error>("error")),
    alt<8>("unknown", "Unknown", unit, catch_all)))

}  // namespace ow::providers::anthropic
