#include "providers/openai_chat/deepinfra.hpp"

#include "base/try.hpp"
#include "providers/event_source.hpp"
#include "providers/lowering.hpp"
#include "providers/openai_chat/generic.hpp"
#include "providers/openai_chat/stream.hpp"
#include "providers/serialize_offload.hpp"

namespace ow::providers::openai_chat {

std::expected<ChatCompletionsRequest, core::ProviderError> deepinfra::build_chat_request(const TurnRequest& request) {
  return build_profiled_chat_request(vendor_profile(ChatVendor::deepinfra), request);
}

std::expected<std::shared_ptr<DeepInfraChatCompletionsProvider>, core::ProviderError> DeepInfraChatCompletionsProvider::new_with_roots(
    const config::ProviderConfig& config, const transport::ExtraTrustRoots& extra_roots) {
  return make_chat_vendor<DeepInfraChatCompletionsProvider>(vendor_profile(ChatVendor::deepinfra), config, extra_roots);
}

Task<std::expected<TurnStreamPtr, core::ProviderError>> DeepInfraChatCompletionsProvider::stream_turn(
    std::shared_ptr<const TurnRequest> shared) {
  const TurnRequest& request = *shared;
  using Result = std::expected<TurnStreamPtr, core::ProviderError>;
  // Lowered first: a refused option ends the turn before it is announced. Only the tier is kept.
  auto lowered = lowering::lower_request_options(request, lowering::Route::deepinfra_chat_completions,
                                                 config::ApiType::DeepInfraChatCompletions);
  if (!lowered) co_return Result(std::unexpect, lowering::lowering_error(lowered.error()));
  const std::optional<std::string> requested_tier = lowered->service_tier;
  log_turn_start(request, &requested_tier);
  OW_CO_TRY(auto built, build_chat_request(request));
  const std::uint64_t estimate = serialize_offload::estimate_serialized_size(request);
  auto serialize = serialize_offload::serialize_offloaded(std::move(built), estimate);
  auto body = co_await std::move(serialize);
  if (!body) co_return Result(std::unexpect, serialize_offload::to_provider_error(std::move(body.error())));
  OW_CO_TRY(auto url, chat_completions_url(config_.url));
  httpc::Request post = httpc::Request::json("POST", std::move(url), std::move(*body));
  apply_turn_headers(post, request);
  EventSource source(client_, std::move(post));
  // Without a resolved selection there is nothing to report the served tier against.
  std::optional<DeepInfraOutcomeContext> context;
  if (request.resolved_selection) context = DeepInfraOutcomeContext{*request.resolved_selection, requested_tier, std::nullopt, false};
  co_return spawn_deepinfra_chat_stream(std::move(source), config_.name, request.model.provider_name, std::move(context),
                                        chat_select_seed());
}

}  // namespace ow::providers::openai_chat
