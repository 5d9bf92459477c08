#include "providers/openai_chat/generic.hpp"

#include "base/log/log.hpp"
#include "base/random.hpp"
#include "base/try.hpp"
#include "providers/event_source.hpp"
#include "providers/openai_chat/request.hpp"
#include "providers/openai_chat/stream.hpp"
#include "providers/outcome.hpp"
#include "providers/serialize_offload.hpp"

namespace ow::providers::openai_chat {

namespace {

constexpr std::string_view kGenericTarget = "ostrawind_providers::openai_chat::generic";

std::uint64_t random_seed() {
  std::uint8_t bytes[8];
  base::fill_random(bytes);
  std::uint64_t seed = 0;
  for (auto b : bytes) seed = seed << 8 | b;
  return seed;
}

}  // namespace

std::expected<std::string, core::ProviderError> chat_completions_url(std::string_view base_url) {
  return transport::provider_endpoint_url(base_url, "/chat/completions");
}

std::expected<std::shared_ptr<ChatCompletionsGenericProvider>, core::ProviderError>
ChatCompletionsGenericProvider::new_with_roots(const config::ProviderConfig& config,
                                               const transport::ExtraTrustRoots& extra_roots) {
  auto credential = OW_TRY(auth::bearer_or_azure_key(config, "Generic Chat Completions"));
  auto client = OW_TRY(transport::build_provider_client(extra_roots, config.headers));
  std::shared_ptr<ChatCompletionsGenericProvider> provider(new ChatCompletionsGenericProvider());
  provider->config_ = config;
  provider->credential_ = std::move(credential);
  provider->client_ = std::move(client);
  return provider;
}

Task<std::expected<TurnStreamPtr, core::ProviderError>> ChatCompletionsGenericProvider::stream_turn(std::shared_ptr<const TurnRequest> shared) {
  const TurnRequest& request = *shared;
  using Result = std::expected<TurnStreamPtr, core::ProviderError>;
  const std::string model = request.model.provider_name;
  const bool has_tools = request.tools && !request.tools->full_schema.empty();
  OW_LOG_DEBUG(kGenericTarget, "starting generic chat-completions streaming turn", {"provider", config_.name},
               {"provider_url", config_.url}, {"model", model}, {"history_len", request.messages.size()},
               {"has_tools", has_tools}, {"has_tool_choice", request.tool_choice.has_value()});
  OW_CO_TRY(auto built, build_chat_request(request, config_.api_type));
  const std::uint64_t estimate = serialize_offload::estimate_serialized_size(request);
  auto serialize = serialize_offload::serialize_offloaded(std::move(built), estimate);
  auto body = co_await std::move(serialize);
  if (!body) co_return Result(std::unexpect, serialize_offload::to_provider_error(std::move(body.error())));
  OW_CO_TRY(auto url, chat_completions_url(config_.url));
  httpc::Request post = httpc::Request::json("POST", std::move(url), std::move(*body));
  auth::apply_auth_headers(post, credential_);
  transport::apply_identity_headers(post, request);
  EventSource source(client_, std::move(post));
  ChatStreamInputs inputs{config_.name, std::string(kGenericTraceLabel), model, resolved_selection_for_turn(request), true,
                          random_seed()};
  co_return spawn_chat_stream(std::move(source), std::move(inputs));
}

ProviderRequestDiagnostics ChatCompletionsGenericProvider::request_diagnostics(const TurnRequest&) const {
  return ProviderRequestDiagnostics::unsupported(std::string(kDialect));
}

Task<std::expected<std::vector<std::string>, core::ProviderError>> ChatCompletionsGenericProvider::list_models() {
  using Result = std::expected<std::vector<std::string>, core::ProviderError>;
  auto url = transport::provider_endpoint_url(config_.url, "/models");
  if (!url) co_return Result(std::unexpect, std::move(url.error()));
  httpc::Request get;
  get.url = std::move(*url);
  auth::apply_auth_headers(get, credential_);
  auto fetch = transport::fetch_model_list(client_, std::move(get));
  co_return co_await std::move(fetch);
}

}  // namespace ow::providers::openai_chat
