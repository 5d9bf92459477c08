#include "base/record/define.hpp"
#include "providers/openai_chat/wire.hpp"

namespace ow::providers::openai_chat {

OW_RL_DEFINE(ChatImageUrlPayload,
  record<ChatImageUrlPayload>("ChatImageUrlPayload",
    field<&ChatImageUrlPayload::url>("url"), field<&ChatImageUrlPayload::detail>("detail")))

using Part = ChatContentPart;
OW_RL_DEFINE(ChatContentPart,
  tagged_union<&Part::v>("ChatContentPart",
    alt<0>("text", "Text", field<&Part::Text::text>("text")),
    alt<1>("image_url", "ImageUrl", field<&Part::ImageUrl::image_url>("image_url"))))

OW_RL_DEFINE(ChatContent,
  untagged<&ChatContent::v>("ChatContent",
    alt<0>("Text", "Text", newtype_of<std::string>),
    alt<1>("Parts", "Parts", newtype_of<std::vector<ChatContentPart>>)))

OW_RL_DEFINE(ChatToolCallFunctionMessage,
  record<ChatToolCallFunctionMessage>("ChatToolCallFunctionMessage",
    field<&ChatToolCallFunctionMessage::name>("name"), field<&ChatToolCallFunctionMessage::arguments>("arguments")))

using Call = ChatToolCallMessage;
OW_RL_DEFINE(ChatToolCallMessage,
  record<Call>("ChatToolCallMessage",
    field<&Call::id>("id"), field<&Call::type>("type"), field<&Call::extra_content>("extra_content"),
    field<&Call::function>("function")))

using Msg = ChatMessage;
OW_RL_DEFINE(ChatMessage,
  record<Msg>("ChatMessage",
    field<&Msg::role>("role"),
    field<&Msg::content>("content"),
    field<&Msg::reasoning_content>("reasoning_content"),
    field<&Msg::tool_calls>("tool_calls", skip_if_empty),
    field<&Msg::tool_call_id>("tool_call_id")))

OW_RL_DEFINE(ChatFunction,
  record<ChatFunction>("ChatFunction",
    field<&ChatFunction::name>("name"), field<&ChatFunction::description>("description"),
    field<&ChatFunction::parameters>("parameters"), field<&ChatFunction::strict>("strict")))

OW_RL_DEFINE(ChatTool, record<ChatTool>("ChatTool", field<&ChatTool::type>("type"), field<&ChatTool::function>("function")))

OW_RL_DEFINE(ChatToolChoiceMode,
  string_enum<ChatToolChoiceMode>("ChatToolChoiceMode",
    value(ChatToolChoiceMode::auto_, "auto"), value(ChatToolChoiceMode::none, "none")))

OW_RL_DEFINE(ChatToolChoiceFunction,
  record<ChatToolChoiceFunction>("ChatToolChoiceFunction", field<&ChatToolChoiceFunction::name>("name")))

OW_RL_DEFINE(ChatToolChoiceFunctionForm,
  record<ChatToolChoiceFunctionForm>("ChatToolChoiceFunctionForm",
    field<&ChatToolChoiceFunctionForm::type>("type"), field<&ChatToolChoiceFunctionForm::function>("function")))

OW_RL_DEFINE(ChatToolChoice,
  untagged<&ChatToolChoice::v>("ChatToolChoice",
    alt<0>("Mode", "Mode", newtype_of<ChatToolChoiceMode>),
    alt<1>("Function", "Function", newtype_of<ChatToolChoiceFunctionForm>)))

OW_RL_DEFINE(ChatStreamOptions,
  record<ChatStreamOptions>("ChatStreamOptions", field<&ChatStreamOptions::include_usage>("include_usage")))

OW_RL_DEFINE(ChatThinkingConfig, record<ChatThinkingConfig>("ChatThinkingConfig", field<&ChatThinkingConfig::type>("type")))

OW_RL_DEFINE(ChatTemplateKwargs,
  record<ChatTemplateKwargs>("ChatTemplateKwargs", field<&ChatTemplateKwargs::enable_thinking>("enable_thinking")))

OW_RL_DEFINE(ChatExtraBody,
  record<ChatExtraBody>("ChatExtraBody",
    field<&ChatExtraBody::thinking>("thinking"),
    field<&ChatExtraBody::chat_template_kwargs>("chat_template_kwargs"),
    field<&ChatExtraBody::enable_thinking>("enable_thinking")))

using Req = ChatCompletionsRequest;
OW_RL_DEFINE(ChatCompletionsRequest,
  record<Req>("ChatCompletionsRequest",
    field<&Req::model>("model"),
    field<&Req::messages>("messages"),
    field<&Req::stream>("stream"),
    field<&Req::max_tokens>("max_tokens"),
    field<&Req::stop>("stop", skip_if_empty),
    field<&Req::service_tier>("service_tier"),
    field<&Req::fail_fast>("fail_fast"),
    field<&Req::tools>("tools"),
    field<&Req::tool_choice>("tool_choice"),
    field<&Req::reasoning_effort>("reasoning_effort"),
    field<&Req::extra_body>("extra_body", flatten),
    field<&Req::stream_options>("stream_options")))

OW_RL_DEFINE(ChatThinkingText, record<ChatThinkingText>("ChatThinkingText", field<&ChatThinkingText::text>("text")))

using Element = ChatDeltaContentElement;
OW_RL_DEFINE(ChatDeltaContentElement,
  tagged_union<&Element::v>("ChatDeltaContentElement",
    alt<0>("thinking", "Thinking", field<&Element::Thinking::thinking>("thinking")),
    alt<1>("text", "Text", field<&Element::Text::text>("text")),
    alt<2>("unknown", "Unknown", unit, catch_all)))

OW_RL_DEFINE(ChatDeltaContent,
  untagged<&ChatDeltaContent::v>("ChatDeltaContent",
    alt<0>("Text", "Text", newtype_of<std::string>),
    alt<1>("Elements", "Elements", newtype_of<std::vector<ChatDeltaContentElement>>)))

OW_RL_DEFINE(ChatToolCallFunctionDelta,
  record<ChatToolCallFunctionDelta>("ChatToolCallFunctionDelta",
    field<&ChatToolCallFunctionDelta::name>("name"), field<&ChatToolCallFunctionDelta::arguments>("arguments")))

using CallDelta = ChatToolCallDelta;
OW_RL_DEFINE(ChatToolCallDelta,
  record<CallDelta>("ChatToolCallDelta",
    field<&CallDelta::index>("index"), field<&CallDelta::id>("id"), field<&CallDelta::type>("type"),
    field<&CallDelta::extra_content>("extra_content"), field<&CallDelta::function>("function")))

using Fields = ChatDeltaFields;
OW_RL_DEFINE(ChatDeltaFields,
  record<Fields>("ChatDeltaFields",
    field<&Fields::content>("content"), field<&Fields::reasoning_content>("reasoning_content"),
    field<&Fields::reasoning>("reasoning"), field<&Fields::tool_calls>("tool_calls")))

OW_RL_DEFINE(ChatChoice,
  record<ChatChoice>("ChatChoice", field<&ChatChoice::delta>("delta"), field<&ChatChoice::finish_reason>("finish_reason")))

OW_RL_DEFINE(ChatPromptTokensDetails,
  record<ChatPromptTokensDetails>("ChatPromptTokensDetails", field<&ChatPromptTokensDetails::cached_tokens>("cached_tokens")))

OW_RL_DEFINE(ChatUsage,
  record<ChatUsage>("ChatUsage",
    field<&ChatUsage::prompt_tokens>("prompt_tokens"), field<&ChatUsage::completion_tokens>("completion_tokens"),
    field<&ChatUsage::prompt_tokens_details>("prompt_tokens_details")))

using Chunk = ChatCompletionsChunk;
OW_RL_DEFINE(ChatCompletionsChunk,
  record<Chunk>("ChatCompletionsChunk",
    field<&Chunk::choices>("choices", default_on_read), field<&Chunk::usage>("usage"),
    field<&Chunk::service_tier>("service_tier")))

OW_RL_DEFINE(ChatHttpErrorBody,
  record<ChatHttpErrorBody>("ChatHttpErrorBody",
    field<&ChatHttpErrorBody::code>("code"), field<&ChatHttpErrorBody::message>("message")))

OW_RL_DEFINE(ChatHttpErrorEnvelope,
  record<ChatHttpErrorEnvelope>("ChatHttpErrorEnvelope", field<&ChatHttpErrorEnvelope::error>("error")))

}  // namespace ow::providers::openai_chat
