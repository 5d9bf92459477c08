#include "providers/anthropic/vendor.hpp"

#include "base/log/log.hpp"
#include "base/try.hpp"
#include "providers/anthropic/diagnostics.hpp"
#include "providers/anthropic/stream.hpp"
#include "providers/auth.hpp"
#include "providers/outcome.hpp"
#include "providers/serialize_offload.hpp"

namespace ow::providers::anthropic {

namespace {
constexpr std::string_view kVendorTarget = "ostrawind_providers::anthropic::vendor";
}  // namespace

bool model_can_disable(const TurnRequest& request) {
  return !request.model.reasoning || request.model.reasoning->can_disable();
}

Task<std::expected<TurnStreamPtr, core::ProviderError>> MessagesVendorProvider::stream_turn(
    std::shared_ptr<const TurnRequest> shared) {
  const TurnRequest& request = *shared;
  using Result = std::expected<TurnStreamPtr, core::ProviderError>;
  const std::string model = request.model.provider_name;
  OW_CO_TRY(auto url, messages_url(base_url_));
  OW_CO_TRY(auto built, build_request(request));
  OW_LOG_DEBUG(kVendorTarget, texts_.start_message, {"provider_url", base_url_}, {"model", model},
               {"history_len", request.messages.size()}, {"has_tools", built.tools.has_value()},
               {"has_tool_choice", request.tool_choice.has_value()});
  const std::uint64_t estimate = serialize_offload::estimate_serialized_size(request);
  auto serialize = serialize_offload::serialize_offloaded(std::move(built), estimate);
  auto body = co_await std::move(serialize);
  if (!body) co_return Result(std::unexpect, serialize_offload::to_provider_error(std::move(body.error())));
  httpc::Request post = httpc::Request::json("POST", std::move(url), std::move(*body));
  apply_vendor_headers(post);
  transport::apply_identity_headers(post, request);
  co_return open_messages_stream(client_, std::move(post), std::string(texts_.stream_label), model,
                                 resolved_selection_for_turn(request));
}

ProviderRequestDiagnostics MessagesVendorProvider::request_diagnostics(const TurnRequest& request) const {
  auto built = build_request(request);
  if (!built) return ProviderRequestDiagnostics::unsupported(std::string(texts_.diagnostics_family));
  return messages_request_diagnostics(std::string(texts_.diagnostics_family), *built);
}

Task<std::expected<std::vector<std::string>, core::ProviderError>> MessagesVendorProvider::list_models() {
  using Result = std::expected<std::vector<std::string>, core::ProviderError>;
  auto url = transport::provider_endpoint_url(base_url_, "/v1/models");
  if (!url) co_return Result(std::unexpect, std::move(url.error()));
  httpc::Request get;
  get.url = std::move(*url);
  apply_vendor_headers(get);
  auto fetch = transport::fetch_model_list(client_, std::move(get));
  co_return co_await std::move(fetch);
}

void BearerMessagesVendor::apply_vendor_headers(httpc::Request& request) const {
  transport::set_header(request, "anthropic-version", std::string(kAnthropicVersion));
  transport::set_header(request, "Authorization", "Bearer " + api_key_);
}

}  // namespace ow::providers::anthropic
