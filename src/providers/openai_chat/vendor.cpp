#include "providers/openai_chat/vendor.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

#include "base/log/log.hpp"
#include "base/random.hpp"
#include "base/try.hpp"
#include "providers/event_source.hpp"
#include "providers/openai_chat/generic.hpp"
#include "providers/openai_chat/request.hpp"
#include "providers/openai_chat/stream.hpp"
#include "providers/outcome.hpp"
#include "providers/serialize_offload.hpp"

namespace ow::providers::openai_chat {

namespace {

using config::ApiType;
using lowering::Route;

// The effort's label, or nothing for a turn without one.
std::optional<std::string_view> effort_label(const TurnRequest& request) {
  if (!request.reasoning_effort) return std::nullopt;
  return request.reasoning_effort->as_str();
}

ChatThinkingConfig thinking_of(std::string type) { return ChatThinkingConfig{std::move(type)}; }

// ---- the reasoning rules, one per profile -------------------------------------------------------

void deepinfra_reasoning(const TurnRequest& request, bool forced, ChatCompletionsRequest& body) {
  const auto level = effort_label(request);
  if (forced || !level || *level == "t") return;
  body.reasoning_effort = std::string(*level);   // "none" included
}

void xiaomi_reasoning(const TurnRequest& request, bool forced, ChatCompletionsRequest& body) {
  if (!forced && effort_label(request) == "none") body.extra_body.thinking = thinking_of("disabled");
}

// "none" has passed the thinking-disable check; there is no field to send it in.
void moonshot_reasoning(const TurnRequest& request, bool forced, ChatCompletionsRequest& body) {
  const auto level = effort_label(request);
  if (forced || !level || *level == "none" || *level == "t") return;
  body.reasoning_effort = std::string(*level);
}

void neuralwatt_reasoning(const TurnRequest& request, bool forced, ChatCompletionsRequest& body) {
  const auto level = effort_label(request);
  if (forced || !level || *level == "t") return;
  if (*level == "none")
    body.extra_body.chat_template_kwargs = ChatTemplateKwargs{false};
  else
    body.reasoning_effort = std::string(*level);
}

// Only models with effort levels take reasoning_effort; every label, "none" and "t" too, as given.
void mistral_reasoning(const TurnRequest& request, bool forced, ChatCompletionsRequest& body) {
  const auto level = effort_label(request);
  const auto* effort = request.model.reasoning ? request.model.reasoning->effort() : nullptr;
  if (forced || !level || !effort || effort->effort_set.empty()) return;
  body.reasoning_effort = std::string(*level);
}

void qwen_reasoning(const TurnRequest& request, bool forced, ChatCompletionsRequest& body) {
  const auto level = effort_label(request);
  if (forced || level == "none") {
    body.extra_body.enable_thinking = false;
    return;
  }
  if (level && *level != "t") body.reasoning_effort = std::string(*level);
}

void google_ai_reasoning(const TurnRequest& request, bool forced, ChatCompletionsRequest& body) {
  const auto level = effort_label(request);
  if (forced || !level || *level == "none") return;
  body.reasoning_effort = std::string(*level);   // "t" included
}

// Data of this release: the GLM models that take no thinking switch on a forced tool, and the one
// that takes none at all.
constexpr std::string_view kOpencodeGoForcedThinkingless[] = {"glm-5.2", "glm-5.3", "glm-5.3-flash"};
constexpr std::string_view kOpencodeGoThinkingless = "glm-5.3-flash";

void opencode_go_reasoning(const TurnRequest& request, bool forced, ChatCompletionsRequest& body) {
  const std::string& model = request.model.provider_name;
  if (forced) {
    if (std::find(std::begin(kOpencodeGoForcedThinkingless), std::end(kOpencodeGoForcedThinkingless), model) ==
        std::end(kOpencodeGoForcedThinkingless))
      body.extra_body.thinking = thinking_of("disabled");
    return;
  }
  const auto level = effort_label(request);
  if (!level) return;
  const bool switchable = model != kOpencodeGoThinkingless;
  if (*level == "none") {
    if (switchable) body.extra_body.thinking = thinking_of("disabled");
    return;
  }
  if (*level != "t") body.reasoning_effort = std::string(*level);
  if (switchable) body.extra_body.thinking = thinking_of("enabled");
}

// ---- the profiles -------------------------------------------------------------------------------

// name, API type, route, image check, thinking-disable check, include_reasoning,
// images_in_tool_results, stripping dialect, max_tokens from the model only, fail_fast,
// include_usage, reasoning rule, trace label, diagnostics family, turn-start text, log target.
const VendorProfile kChatVendorProfiles[] = {
    {"DeepInfra", ApiType::DeepInfraChatCompletions, Route::deepinfra_chat_completions, "", false, true, false, "", false,
     true, false, &deepinfra_reasoning, "chat-deepinfra", "deepinfra_chat_completions",
     "starting DeepInfra chat-completions streaming turn",
     "ostrawind_providers::openai_chat::deepinfra"},
    {"Xiaomi", ApiType::XiaomiChatCompletions, Route::chat_completions_generic, "", false, true, false, "", false, true,
     false, &xiaomi_reasoning, "chat-xiaomi", "openai_chat_completions", "starting Xiaomi chat-completions streaming turn",
     "ostrawind_providers::openai_chat::xiaomi"},
    {"Moonshot", ApiType::MoonshotChatCompletions, Route::chat_completions_generic, "", true, true, false, "", false, true,
     true, &moonshot_reasoning, "chat-moonshot", "moonshot_chat_completions",
     "starting Moonshot chat-completions streaming turn",
     "ostrawind_providers::openai_chat::moonshot"},
    {"Neuralwatt", ApiType::NeuralwattChatCompletions, Route::chat_completions_generic, "the Neuralwatt endpoint", false,
     true, true, "", true, true, false, &neuralwatt_reasoning, "chat-neuralwatt", "neuralwatt_chat_completions",
     "starting Neuralwatt chat-completions streaming turn",
     "ostrawind_providers::openai_chat::neuralwatt"},
    {"Mistral", ApiType::MistralChatCompletions, Route::mistral_chat_completions, "the Mistral endpoint", false, false,
     true, "mistral", false, false, true, &mistral_reasoning, "chat-mistral", "mistral_chat_completions",
     "starting Mistral chat-completions streaming turn",
     "ostrawind_providers::openai_chat::mistral"},
    {"QwenCloud", ApiType::QwenCloudChatCompletions, Route::chat_completions_generic, "", false, true, false, "", false,
     true, true, &qwen_reasoning, "chat-qwen", "qwen_cloud_chat_completions",
     "starting QwenCloud chat-completions streaming turn",
     "ostrawind_providers::openai_chat::qwen"},
    {"Google AI", ApiType::GoogleAiChatCompletions, Route::chat_completions_generic, "", false, false, false, "google_ai",
     false, true, false, &google_ai_reasoning, "chat-google-ai", "openai_chat_completions",
     "starting Google AI chat-completions streaming turn",
     "ostrawind_providers::openai_chat::google_ai"},
    {"OpenCode Go", ApiType::OpencodeGoChatCompletions, Route::chat_completions_generic, "", false, true, false, "", false,
     true, true, &opencode_go_reasoning, "chat-opencode-go", "opencode_go_chat_completions",
     "starting OpenCode Go chat-completions streaming turn",
     "ostrawind_providers::openai_chat::opencode_go"},
};

}  // namespace

std::uint64_t chat_select_seed() {
  std::uint8_t bytes[8];
  base::fill_random(bytes);
  std::uint64_t seed = 0;
  for (auto b : bytes) seed = seed << 8 | b;
  return seed;
}

const VendorProfile& vendor_profile(ChatVendor vendor) { return kChatVendorProfiles[static_cast<std::size_t>(vendor)]; }

VendorProfile generic_profile(config::ApiType api_type) {
  VendorProfile profile;
  profile.name = "Generic Chat Completions";
  profile.api_type = api_type;
  profile.route = Route::chat_completions_generic;
  profile.thinking_disable_check = true;
  profile.include_reasoning = false;
  profile.stripping_dialect = "generic";
  profile.trace_label = kGenericTraceLabel;
  profile.diagnostics_family = kDialect;
  profile.log_target = kLogTarget;
  return profile;
}

std::expected<ChatCompletionsRequest, core::ProviderError> build_profiled_chat_request(const VendorProfile& profile,
                                                                                       const TurnRequest& request) {
  if (!profile.image_endpoint.empty() && !request.model.supports_vision && history_has_tool_result_image(request.messages))
    return std::unexpected(other_error(
        "image_requires_vision",
        "model '" + request.model.provider_name +
            "' is configured with supports_vision: false, but its request history carries image content from a tool "
            "result. Ostrawind refuses to send it because " +
            std::string(profile.image_endpoint) +
            " silently drops images for text-only models. Switch to a vision-capable model or clear the image-bearing "
            "history."));
  if (profile.thinking_disable_check)
    OW_TRY(check_thinking_disable_supported(request));
  auto lowered = lowering::lower_request_options(request, profile.route, profile.api_type);
  if (!lowered) return std::unexpected(lowering::lowering_error(lowered.error()));
  ChatConversion conversion = to_chat_messages(request.messages, request.instructions.value_or(""),
                                               profile.include_reasoning, profile.images_in_tool_results);
  if (!profile.stripping_dialect.empty() && conversion.thinking_messages_stripped > 0)
    OW_LOG_WARN(kLogTarget, "stripped thinking blocks from assistant chat history", {"dialect", profile.stripping_dialect},
                {"messages_considered", conversion.messages_considered},
                {"thinking_messages_stripped", conversion.thinking_messages_stripped});
  ChatCompletionsRequest body;
  body.model = request.model.provider_name;
  body.messages = std::move(conversion.messages);
  body.stream = true;
  body.max_tokens = profile.max_tokens_model_only || !request.model.max_output_tokens_per_turn
                        ? request.model.max_tokens
                        : request.model.max_output_tokens_per_turn;
  body.stop = request.model.stop_sequences;
  const bool forced = request.tool_choice && std::holds_alternative<core::ToolChoice::Tool>(request.tool_choice->v);
  if (!forced) {
    body.service_tier = lowered->service_tier;
    if (profile.send_fail_fast) body.fail_fast = lowered->fail_fast;
  }
  body.tools = chat_tools_from_plan(request);
  if (request.tool_choice) body.tool_choice = ChatToolChoice::from(*request.tool_choice);
  if (profile.reasoning) profile.reasoning(request, forced, body);
  if (profile.include_usage) body.stream_options = ChatStreamOptions{true};
  return body;
}

void ChatVendorProvider::log_turn_start(const TurnRequest& request,
                                        const std::optional<std::string>* requested_service_tier) const {
  if (!base::log::enabled(base::log::Level::debug, profile_.log_target)) return;
  std::vector<base::log::Field> fields;
  fields.emplace_back("provider", config_.name);
  fields.emplace_back("provider_url", config_.url);
  fields.emplace_back("model", request.model.provider_name);
  fields.emplace_back("history_len", request.messages.size());
  if (requested_service_tier && *requested_service_tier)
    fields.emplace_back("requested_service_tier", **requested_service_tier);
  fields.emplace_back("has_tools", request.tools.has_value() && !request.tools->full_schema.empty());
  fields.emplace_back("has_tool_choice", request.tool_choice.has_value());
  base::log::emit(base::log::Level::debug, profile_.log_target, profile_.start_message, fields);
}

void ChatVendorProvider::apply_turn_headers(httpc::Request& post, const TurnRequest& request) const {
  transport::set_header(post, "Authorization", "Bearer " + key_);
  transport::apply_identity_headers(post, request);
}

Task<std::expected<TurnStreamPtr, core::ProviderError>> ChatVendorProvider::stream_turn(std::shared_ptr<const TurnRequest> shared) {
  const TurnRequest& request = *shared;
  using Result = std::expected<TurnStreamPtr, core::ProviderError>;
  log_turn_start(request, nullptr);
  OW_CO_TRY(auto built, build_chat_request(request));
  const std::uint64_t estimate = serialize_offload::estimate_serialized_size(request);
  auto serialize = serialize_offload::serialize_offloaded(std::move(built), estimate);
  auto body = co_await std::move(serialize);
  if (!body) co_return Result(std::unexpect, serialize_offload::to_provider_error(std::move(body.error())));
  OW_CO_TRY(auto url, chat_completions_url(config_.url));
  httpc::Request post = httpc::Request::json("POST", std::move(url), std::move(*body));
  apply_turn_headers(post, request);
  EventSource source(client_, std::move(post));
  ChatStreamInputs inputs{config_.name, std::string(profile_.trace_label), request.model.provider_name,
                          resolved_selection_for_turn(request), false, chat_select_seed()};
  co_return spawn_chat_stream(std::move(source), std::move(inputs));
}

ProviderRequestDiagnostics ChatVendorProvider::request_diagnostics(const TurnRequest&) const {
  return ProviderRequestDiagnostics::unsupported(std::string(profile_.diagnostics_family));
}

Task<std::expected<std::vector<std::string>, core::ProviderError>> ChatVendorProvider::fetch_models() const {
  using Result = std::expected<std::vector<std::string>, core::ProviderError>;
  auto url = transport::provider_endpoint_url(config_.url, "/models");
  if (!url) co_return Result(std::unexpect, std::move(url.error()));
  httpc::Request get;
  get.url = std::move(*url);
  transport::set_header(get, "Authorization", "Bearer " + key_);
  auto fetch = transport::fetch_model_list(client_, std::move(get));
  co_return co_await std::move(fetch);
}

Task<std::expected<std::vector<std::string>, core::ProviderError>> ChatVendorProvider::list_models() { return fetch_models(); }

}  // namespace ow::providers::openai_chat
