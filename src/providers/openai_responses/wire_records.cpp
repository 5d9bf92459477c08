#include "base/record/define.hpp"
#include "providers/openai_responses/wire.hpp"

namespace ow::providers::openai_responses {

using Part = ContentPart;
OW_RL_DEFINE(ContentPart,
  tagged_union<&Part::v>("ContentPart",
    alt<0>("input_text", "InputText", field<&Part::InputText::text>("text")),
    alt<1>("output_text", "OutputText", field<&Part::OutputText::text>("text")),
    alt<2>("input_image", "InputImage", field<&Part::InputImage::image_url>("image_url"),
           field<&Part::InputImage::detail>("detail"))))

OW_RL_DEFINE(OpenAiFunctionCallOutputBody,
  untagged<&OpenAiFunctionCallOutputBody::v>("OpenAiFunctionCallOutputBody",
    alt<0>("Text", "Text", newtype_of<std::string>),
    alt<1>("Parts", "Parts", newtype_of<std::vector<ContentPart>>)))

OW_RL_DEFINE(MessageItem,
  record<MessageItem>("MessageItem",
    field<&MessageItem::type>("type"), field<&MessageItem::role>("role"), field<&MessageItem::content>("content")))

OW_RL_DEFINE(ReasoningItem,
  record<ReasoningItem>("ReasoningItem",
    field<&ReasoningItem::type>("type"), field<&ReasoningItem::id>("id"),
    field<&ReasoningItem::encrypted_content>("encrypted_content"), field<&ReasoningItem::summary>("summary")))

OW_RL_DEFINE(FunctionCallItem,
  record<FunctionCallItem>("FunctionCallItem",
    field<&FunctionCallItem::type>("type"), field<&FunctionCallItem::call_id>("call_id"),
    field<&FunctionCallItem::name>("name"), field<&FunctionCallItem::arguments>("arguments")))

OW_RL_DEFINE(FunctionCallOutputItem,
  record<FunctionCallOutputItem>("FunctionCallOutputItem",
    field<&FunctionCallOutputItem::type>("type"), field<&FunctionCallOutputItem::call_id>("call_id"),
    field<&FunctionCallOutputItem::output>("output")))

OW_RL_DEFINE(InputItem,
  untagged<&InputItem::v>("InputItem",
    alt<0>("Message", "Message", newtype_of<MessageItem>),
    alt<1>("Reasoning", "Reasoning", newtype_of<ReasoningItem>),
    alt<2>("FunctionCall", "FunctionCall", newtype_of<FunctionCallItem>),
    alt<3>("FunctionCallOutput", "FunctionCallOutput", newtype_of<FunctionCallOutputItem>),
    alt<4>("Raw", "Raw", newtype_of<rl::Json>)))

OW_RL_DEFINE(ReasoningConfig,
  record<ReasoningConfig>("ReasoningConfig",
    field<&ReasoningConfig::effort>("effort"), field<&ReasoningConfig::summary>("summary")))

OW_RL_DEFINE(OpenAiFunctionTool,
  record<OpenAiFunctionTool>("OpenAiFunctionTool",
    field<&OpenAiFunctionTool::name>("name"), field<&OpenAiFunctionTool::description>("description"),
    field<&OpenAiFunctionTool::parameters>("parameters"), field<&OpenAiFunctionTool::defer_loading>("defer_loading"),
    field<&OpenAiFunctionTool::strict>("strict")))

OW_RL_DEFINE(OpenAiFunctionToolEntry,
  record<OpenAiFunctionToolEntry>("OpenAiFunctionToolEntry",
    field<&OpenAiFunctionToolEntry::type>("type"), field<&OpenAiFunctionToolEntry::tool>("tool", flatten)))

OW_RL_DEFINE(OpenAiToolSearch, record<OpenAiToolSearch>("OpenAiToolSearch", field<&OpenAiToolSearch::type>("type")))

OW_RL_DEFINE(OpenAiTool,
  untagged<&OpenAiTool::v>("OpenAiTool",
    alt<0>("Function", "Function", newtype_of<OpenAiFunctionToolEntry>),
    alt<1>("ToolSearch", "ToolSearch", newtype_of<OpenAiToolSearch>)))

OW_RL_DEFINE(OpenAiToolChoiceMode,
  string_enum<OpenAiToolChoiceMode>("OpenAiToolChoiceMode",
    value(OpenAiToolChoiceMode::auto_, "auto"), value(OpenAiToolChoiceMode::none, "none")))

OW_RL_DEFINE(OpenAiNamedToolChoice,
  record<OpenAiNamedToolChoice>("OpenAiNamedToolChoice",
    field<&OpenAiNamedToolChoice::type>("type"), field<&OpenAiNamedToolChoice::name>("name")))

OW_RL_DEFINE(OpenAiToolChoice,
  untagged<&OpenAiToolChoice::v>("OpenAiToolChoice",
    alt<0>("Mode", "Mode", newtype_of<OpenAiToolChoiceMode>),
    alt<1>("Named", "Named", newtype_of<OpenAiNamedToolChoice>)))

using Req = OpenAiRequest;
OW_RL_DEFINE(OpenAiRequest,
  record<Req>("OpenAiRequest",
    field<&Req::model>("model"),
    field<&Req::input>("input"),
    field<&Req::stream>("stream"),
    field<&Req::max_output_tokens>("max_output_tokens"),
    field<&Req::stop>("stop", skip_if_empty),
    field<&Req::service_tier>("service_tier"),
    field<&Req::fail_fast>("fail_fast"),
    field<&Req::reasoning>("reasoning"),
    field<&Req::include>("include", skip_if_empty),
    field<&Req::store>("store"),
    field<&Req::instructions>("instructions"),
    field<&Req::tools>("tools"),
    field<&Req::tool_choice>("tool_choice"),
    field<&Req::prompt_cache_key>("prompt_cache_key"),
    field<&Req::client_metadata>("client_metadata")))

using Native = NativeOpenAiRequest;
OW_RL_DEFINE(NativeOpenAiRequest,
  record<Native>("NativeOpenAiRequest",
    field<&Native::model>("model"),
    field<&Native::input>("input"),
    field<&Native::stream>("stream"),
    field<&Native::store>("store"),
    field<&Native::instructions>("instructions"),
    field<&Native::tools>("tools"),
    field<&Native::reasoning>("reasoning"),
    field<&Native::include>("include", skip_if_empty),
    field<&Native::prompt_cache_key>("prompt_cache_key")))

OW_RL_DEFINE(OpenAiInputTokensDetails,
  record<OpenAiInputTokensDetails>("OpenAiInputTokensDetails",
    field<&OpenAiInputTokensDetails::cached_tokens>("cached_tokens"),
    field<&OpenAiInputTokensDetails::cache_write_tokens>("cache_write_tokens")))

OW_RL_DEFINE(OpenAiOutputTokensDetails,
  record<OpenAiOutputTokensDetails>("OpenAiOutputTokensDetails",
    field<&OpenAiOutputTokensDetails::reasoning_tokens>("reasoning_tokens")))

OW_RL_DEFINE(OpenAiUsage,
  record<OpenAiUsage>("OpenAiUsage",
    field<&OpenAiUsage::input_tokens>("input_tokens"), field<&OpenAiUsage::output_tokens>("output_tokens"),
    field<&OpenAiUsage::input_tokens_details>("input_tokens_details"),
    field<&OpenAiUsage::output_tokens_details>("output_tokens_details")))

OW_RL_DEFINE(OpenAiErrorBody,
  record<OpenAiErrorBody>("OpenAiErrorBody",
    field<&OpenAiErrorBody::code>("code"), field<&OpenAiErrorBody::message>("message")))

OW_RL_DEFINE(OpenAiHttpErrorEnvelope,
  record<OpenAiHttpErrorEnvelope>("OpenAiHttpErrorEnvelope", field<&OpenAiHttpErrorEnvelope::error>("error")))

using Desc = OutputItemDescriptor;
OW_RL_DEFINE(OutputItemDescriptor,
  record<Desc>("OutputItemDescriptor",
    field<&Desc::type>("type"), field<&Desc::id>("id"), field<&Desc::encrypted_content>("encrypted_content"),
    field<&Desc::summary_text>("summary_text"), field<&Desc::call_id>("call_id"), field<&Desc::name>("name"),
    field<&Desc::arguments>("arguments")))

OW_RL_DEFINE(ResponseCreatedPayload,
  record<ResponseCreatedPayload>("ResponseCreatedPayload",
    field<&ResponseCreatedPayload::id>("id"), field<&ResponseCreatedPayload::status>("status")))

using Completed = ResponseCompletedPayload;
OW_RL_DEFINE(ResponseCompletedPayload,
  record<Completed>("ResponseCompletedPayload",
    field<&Completed::usage>("usage"), field<&Completed::id>("id"), field<&Completed::status>("status"),
    field<&Completed::service_tier>("service_tier")))

OW_RL_DEFINE(IncompleteDetails, record<IncompleteDetails>("IncompleteDetails", field<&IncompleteDetails::reason>("reason")))

using Incomplete = ResponseIncompletePayload;
OW_RL_DEFINE(ResponseIncompletePayload,
  record<Incomplete>("ResponseIncompletePayload",
    field<&Incomplete::usage>("usage"), field<&Incomplete::status>("status"), field<&Incomplete::id>("id"),
    field<&Incomplete::incomplete_details>("incomplete_details"), field<&Incomplete::service_tier>("service_tier")))

using FailedPayload = ResponseFailedPayload;
OW_RL_DEFINE(ResponseFailedPayload,
  record<FailedPayload>("ResponseFailedPayload",
    field<&FailedPayload::id>("id"), field<&FailedPayload::usage>("usage"), field<&FailedPayload::error>("error")))

namespace e = event;
OW_RL_DEFINE(OpenAiEvent,
  tagged_union<&OpenAiEvent::v>("OpenAiEvent",
    alt<0>("response.created", "ResponseCreated", field<&e::ResponseCreated::response>("response")),
    alt<1>("response.in_progress", "ResponseInProgress", field<&e::ResponseInProgress::response>("response")),
    alt<2>("response.metadata", "ResponseMetadata", unit),
    alt<3>("response.content_part.added", "ResponseContentPartAdded",
           field<&e::ContentPartAdded::item_id>("item_id"), field<&e::ContentPartAdded::output_index>("output_index"),
           field<&e::ContentPartAdded::content_index>("content_index")),
    alt<4>("response.content_part.done", "ResponseContentPartDone",
           field<&e::ContentPartDone::item_id>("item_id"), field<&e::ContentPartDone::output_index>("output_index"),
           field<&e::ContentPartDone::content_index>("content_index")),
    alt<5>("response.output_text.done", "ResponseOutputTextDone",
           field<&e::OutputTextDone::output_index>("output_index"),
           field<&e::OutputTextDone::content_index>("content_index"), field<&e::OutputTextDone::text>("text")),
    alt<6>("response.reasoning_summary_text.done", "ResponseReasoningSummaryTextDone",
           field<&e::SummaryTextDone::output_index>("output_index"),
           field<&e::SummaryTextDone::summary_index>("summary_index"), field<&e::SummaryTextDone::text>("text")),
    alt<7>("response.output_item.added", "ResponseOutputItemAdded",
           field<&e::OutputItemAdded::output_index>("output_index"), field<&e::OutputItemAdded::item>("item")),
    alt<8>("response.output_text.delta", "ResponseOutputTextDelta",
           field<&e::OutputTextDelta::output_index>("output_index"), field<&e::OutputTextDelta::delta>("delta")),
    alt<9>("response.reasoning_summary_text.delta", "ResponseReasoningSummaryTextDelta",
           field<&e::SummaryTextDelta::output_index>("output_index"), field<&e::SummaryTextDelta::delta>("delta")),
    alt<10>("response.reasoning_summary_part.added", "ResponseReasoningSummaryPartAdded",
            field<&e::SummaryPartAdded::output_index>("output_index"),
            field<&e::SummaryPartAdded::summary_index>("summary_index")),
    alt<11>("response.reasoning_summary_part.done", "ResponseReasoningSummaryPartDone",
            field<&e::SummaryPartDone::output_index>("output_index"),
            field<&e::SummaryPartDone::summary_index>("summary_index"), field<&e::SummaryPartDone::item>("item")),
    alt<12>("response.function_call_arguments.delta", "ResponseFunctionCallArgumentsDelta",
            field<&e::ArgumentsDelta::output_index>("output_index"), field<&e::ArgumentsDelta::delta>("delta")),
    alt<13>("response.function_call_arguments.done", "ResponseFunctionCallArgumentsDone",
            field<&e::ArgumentsDone::output_index>("output_index"), field<&e::ArgumentsDone::arguments>("arguments")),
    alt<14>("response.output_item.done", "ResponseOutputItemDone",
            field<&e::OutputItemDone::output_index>("output_index"), field<&e::OutputItemDone::item>("item")),
    alt<15>("response.completed", "ResponseCompleted", field<&e::ResponseCompleted::response>("response")),
    alt<16>("response.incomplete", "ResponseIncomplete", field<&e::ResponseIncomplete::response>("response")),
    alt<17>("response.failed", "ResponseFailed",
            field<&e::ResponseFailed::error>("error"), field<&e::ResponseFailed::response>("response")),
    alt<18>("error", "Error",
            field<&e::Error::error>("error"), field<&e::Error::code>("code"), field<&e::Error::message>("message"))))

}  // namespace ow::providers::openai_responses
