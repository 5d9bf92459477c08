#include "providers/openai_responses/provider.hpp"

#include "base/log/log.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "providers/body_sizes.hpp"
#include "providers/lowering.hpp"
#include "providers/openai_responses/compaction.hpp"
#include "providers/openai_responses/errors.hpp"
#include "providers/openai_responses/reader.hpp"
#include "providers/openai_responses/request.hpp"
#include "providers/outcome.hpp"
#include "providers/serialize_offload.hpp"

namespace ow::providers::openai_responses {

namespace {

constexpr std::string_view kProviderTarget = "ostrawind_providers::openai::responses";

std::uint64_t add(std::uint64_t a, std::uint64_t b) { return saturating_add(a, b); }

const boost::json::value* member(const rl::Json& value, std::string_view name) {
  return value.is_object() ? value.get_object().if_contains(name) : nullptr;
}

std::uint64_t output_text_bytes(const OpenAiFunctionCallOutputBody& output) {
  if (const auto* text = std::get_if<std::string>(&output.v)) return text->size();
  std::uint64_t n = 0;
  for (const auto& part : std::get<std::vector<ContentPart>>(output.v)) {
    if (const auto* t = std::get_if<ContentPart::InputText>(&part.v)) n = add(n, t->text.size());
    if (const auto* t = std::get_if<ContentPart::OutputText>(&part.v)) n = add(n, t->text.size());
  }
  return n;
}

}  // namespace

std::string normalize_responses_base_url(std::string_view base_url) {
  std::string_view base = base::trim_unicode_whitespace(base_url);
  while (base.ends_with('/')) base.remove_suffix(1);
  if (base.ends_with("/v1")) base.remove_suffix(3);
  return std::string(base);
}

std::expected<std::string, core::ProviderError> responses_url(std::string_view base_url) {
  return transport::provider_endpoint_url(normalize_responses_base_url(base_url), "/v1/responses");
}

ProviderRequestDiagnostics responses_request_diagnostics(std::string family, const OpenAiRequest& body) {
  ProviderRequestDiagnostics d;
  d.provider_family = std::move(family);
  record_whole_body(d, body);
  if (body.instructions) d.instructions_bytes = body.instructions->size();

  std::vector<std::uint64_t> item_lengths;
  std::uint64_t messages = 0, reasoning = 0, calls = 0, outputs = 0, encrypted = 0, output_text = 0;
  for (std::size_t i = 0; i < body.input.size(); ++i) {
    const InputItem& item = body.input[i];
    const std::uint64_t length = json_size(item).value_or(0);
    item_lengths.push_back(length);
    ProviderInputShape shape;
    shape.index = i;
    shape.serialized_bytes = length;
    if (const auto* m = std::get_if<MessageItem>(&item.v)) {
      ++messages;
      shape.kind = "message";
      shape.role = m->role;
      shape.content_part_count = m->content.size();
    } else if (const auto* r = std::get_if<ReasoningItem>(&item.v)) {
      ++reasoning;
      encrypted = add(encrypted, r->encrypted_content.size());
      shape.kind = "reasoning";
      shape.encrypted_content_bytes = r->encrypted_content.size();
    } else if (std::holds_alternative<FunctionCallItem>(item.v)) {
      ++calls;
      shape.kind = "function_call";
    } else if (const auto* o = std::get_if<FunctionCallOutputItem>(&item.v)) {
      ++outputs;
      output_text = add(output_text, output_text_bytes(o->output));
      shape.kind = "function_call_output";
      shape.output_kind = std::holds_alternative<std::string>(o->output.v) ? "text" : "parts";
    } else {
      const rl::Json& raw = std::get<rl::Json>(item.v);
      const auto* type = member(raw, "type");
      const bool compaction = type && type->is_string() && type->get_string() == "compaction";
      shape.kind = type && type->is_string() ? std::string(type->get_string()) : std::string("native_item");
      if (const auto* role = member(raw, "role"); role && role->is_string()) shape.role = std::string(role->get_string());
      if (const auto* content = member(raw, "content"); content && content->is_array())
        shape.content_part_count = content->get_array().size();
      if (const auto* enc = member(raw, "encrypted_content"); enc && enc->is_string()) {
        shape.encrypted_content_bytes = enc->get_string().size();
        if (compaction) encrypted = add(encrypted, enc->get_string().size());
      }
      if (compaction) ++reasoning;
      else ++messages;
    }
    d.provider_input_shapes.push_back(std::move(shape));
  }
  d.input_serialized_bytes = array_bytes(item_lengths);
  d.input_item_count = body.input.size();
  d.message_item_count = messages;
  d.reasoning_item_count = reasoning;
  d.function_call_item_count = calls;
  d.function_call_output_item_count = outputs;
  d.encrypted_content_bytes = encrypted;
  d.function_call_output_text_bytes = output_text;
  if (!item_lengths.empty()) d.largest_input_item_serialized_bytes = *std::max_element(item_lengths.begin(), item_lengths.end());

  if (body.tools) {
    std::vector<std::uint64_t> tool_lengths;
    for (std::size_t i = 0; i < body.tools->size(); ++i) {
      const OpenAiTool& tool = (*body.tools)[i];
      const std::uint64_t length = json_size(tool).value_or(0);
      tool_lengths.push_back(length);
      const std::string* name = tool.name();
      d.tool_schema_shapes.push_back(ToolSchemaShape{i, name ? *name : std::string("tool_search"),
                                                     name ? std::string("function") : std::string("builtin"), length});
    }
    d.tools_serialized_bytes = array_bytes(tool_lengths);
    d.tool_schema_count = body.tools->size();
    if (!tool_lengths.empty())
      d.largest_tool_schema_serialized_bytes = *std::max_element(tool_lengths.begin(), tool_lengths.end());
  }
  std::uint64_t present = 0;
  present += !body.stop.empty();
  present += body.service_tier.has_value();
  present += body.fail_fast.has_value();
  present += body.reasoning.has_value();
  present += !body.include.empty();
  present += body.tool_choice.has_value();
  present += body.prompt_cache_key.has_value();
  present += body.client_metadata.has_value();
  d.omitted_component_count = present;
  return d;
}

std::expected<std::shared_ptr<OpenAiResponsesProvider>, core::ProviderError> OpenAiResponsesProvider::new_with_roots(
    const config::ProviderConfig& config, const transport::ExtraTrustRoots& extra_roots) {
  auto credential = OW_TRY(auth::bearer_or_azure_key(config, "OpenAI Responses"));
  auto client = OW_TRY(transport::build_provider_client(extra_roots, config.headers));
  std::shared_ptr<OpenAiResponsesProvider> provider(new OpenAiResponsesProvider());
  provider->config_ = config;
  provider->credential_ = std::move(credential);
  provider->client_ = std::move(client);
  return provider;
}

std::expected<OpenAiRequest, core::ProviderError> OpenAiResponsesProvider::build_responses_request(
    const TurnRequest& request) const {
  auto lowered = lowering::lower_request_options(request, lowering::Route::openai_responses, config_.api_type);
  if (!lowered) return std::unexpected(lowering::lowering_error(lowered.error()));
  const std::optional<std::uint32_t> cap =
      request.model.max_output_tokens_per_turn ? request.model.max_output_tokens_per_turn : request.model.max_tokens;
  return build_openai_request(request, cap, request.instructions, config_.prompt_cache_key, *lowered);
}

std::expected<httpc::Request, core::ProviderError> OpenAiResponsesProvider::prepare_post(std::string body,
                                                                                        const TurnRequest& request) const {
  auto url = OW_TRY(responses_url(config_.url));
  httpc::Request post = httpc::Request::json("POST", std::move(url), std::move(body));
  auth::apply_auth_headers(post, credential_);
  transport::apply_identity_headers(post, request);
  return post;
}

Task<std::expected<TurnStreamPtr, core::ProviderError>> OpenAiResponsesProvider::stream_turn(std::shared_ptr<const TurnRequest> shared) {
  const TurnRequest& request = *shared;
  using Result = std::expected<TurnStreamPtr, core::ProviderError>;
  OW_CO_TRY(auto built, build_responses_request(request));
  const std::uint64_t estimate = serialize_offload::estimate_serialized_size(request);
  auto serialize = serialize_offload::serialize_offloaded(std::move(built), estimate);
  auto body = co_await std::move(serialize);
  if (!body) co_return Result(std::unexpect, serialize_offload::to_provider_error(std::move(body.error())));
  OW_CO_TRY(auto post, prepare_post(std::move(*body), request));
  auto send = stream_responses(client_, std::move(post));
  OW_CO_TRY(auto response, co_await std::move(send));
  co_return spawn_responses_reader(std::move(response), std::string(kProviderLabel), request.model.provider_name,
                                   resolved_selection_for_turn(request), nullptr);
}

Task<WarmOutcome> OpenAiResponsesProvider::warm_prompt_cache(std::shared_ptr<const TurnRequest> request) {
  OW_CO_TRY(auto built, build_responses_request(*request));
  OpenAiRequest warm = warm_request_body(std::move(built), kWarmMaxOutputTokens);
  const std::uint64_t estimate = serialize_offload::estimate_serialized_size(*request);
  auto serialize = serialize_offload::serialize_offloaded(std::move(warm), estimate);
  auto body = co_await std::move(serialize);
  if (!body) co_return WarmOutcome(std::unexpect, serialize_offload::to_provider_error(std::move(body.error())));
  OW_CO_TRY(auto post, prepare_post(std::move(*body), *request));
  auto send = stream_responses(client_, std::move(post));
  OW_CO_TRY(auto response, co_await std::move(send));
  UsageSlot slot = new_usage_slot();
  TurnStreamPtr stream = spawn_responses_reader(std::move(response), std::string(kProviderLabel),
                                                request->model.provider_name, resolved_selection_for_turn(*request), slot);
  auto drain = send_warm_request(std::move(stream), slot);
  co_return co_await std::move(drain);
}

Task<std::expected<NativeCompactionResult, core::ProviderError>> OpenAiResponsesProvider::native_compact(
    NativeCompactionRequest request) {
  using Result = std::expected<NativeCompactionResult, core::ProviderError>;
  OW_LOG_INFO(kProviderTarget, "native_compact", {"model", request.request.model.provider_name});
  OW_CO_TRY(auto built, build_native_compaction_request(request.request));
  auto [body, retained] = std::move(built);
  const std::uint64_t estimate = serialize_offload::estimate_serialized_size(request.request);
  auto serialize = serialize_offload::serialize_offloaded(std::move(body), estimate);
  auto text = co_await std::move(serialize);
  if (!text) co_return Result(std::unexpect, serialize_offload::to_provider_error(std::move(text.error())));
  OW_CO_TRY(auto post, prepare_post(std::move(*text), request.request));
  auto send = stream_responses(client_, std::move(post));
  OW_CO_TRY(auto response, co_await std::move(send));
  auto read = native_compaction_stream(std::move(response), std::move(retained));
  co_return co_await std::move(read);
}

ProviderRequestDiagnostics OpenAiResponsesProvider::request_diagnostics(const TurnRequest& request) const {
  auto built = build_responses_request(request);
  if (!built) return ProviderRequestDiagnostics::unsupported(std::string(kDiagnosticsFamily));
  return responses_request_diagnostics(std::string(kDiagnosticsFamily), *built);
}

Task<std::expected<std::vector<std::string>, core::ProviderError>> OpenAiResponsesProvider::list_models() {
  using Result = std::expected<std::vector<std::string>, core::ProviderError>;
  auto url = transport::provider_endpoint_url(normalize_responses_base_url(config_.url), "/v1/models");
  if (!url) co_return Result(std::unexpect, std::move(url.error()));
  httpc::Request get;
  get.url = std::move(*url);
  auth::apply_auth_headers(get, credential_);
  auto fetch = transport::fetch_model_list(client_, std::move(get));
  co_return co_await std::move(fetch);
}

}  // namespace ow::providers::openai_responses
