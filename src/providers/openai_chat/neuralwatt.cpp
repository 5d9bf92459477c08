#include "providers/openai_chat/neuralwatt.hpp"

#include "base/try.hpp"
#include "providers/dynamic_catalog/catalog.hpp"
#include "providers/dynamic_catalog/fetch.hpp"

namespace ow::providers::openai_chat {

std::expected<ChatCompletionsRequest, core::ProviderError> neuralwatt::build_chat_request(const TurnRequest& request) {
  return build_profiled_chat_request(vendor_profile(ChatVendor::neuralwatt), request);
}

std::expected<std::shared_ptr<NeuralwattChatCompletionsProvider>, core::ProviderError> NeuralwattChatCompletionsProvider::new_with_roots(
    const config::ProviderConfig& config, const transport::ExtraTrustRoots& extra_roots) {
  return make_chat_vendor<NeuralwattChatCompletionsProvider>(vendor_profile(ChatVendor::neuralwatt), config, extra_roots);
}

Task<std::expected<DiscoveredCatalogListing, core::ProviderError>>
NeuralwattChatCompletionsProvider::discover_model_catalog() {
  using Result = std::expected<DiscoveredCatalogListing, core::ProviderError>;
  auto url = transport::provider_endpoint_url(config_.url, "/models");
  if (!url) co_return Result(std::unexpect, std::move(url.error()));
  httpc::Request get;
  get.url = std::move(*url);
  transport::set_header(get, "Authorization", "Bearer " + key_);
  auto send = dynamic_catalog::send_catalog_request(client_, std::move(get), "Neuralwatt", false);
  OW_CO_TRY(auto response, co_await std::move(send));
  auto read = dynamic_catalog::read_catalog_document(std::move(response), "neuralwatt_catalog_parse", "Neuralwatt /v1/models");
  OW_CO_TRY(auto document, co_await std::move(read));
  co_return dynamic_catalog::listing_of(dynamic_catalog::parse_neuralwatt_catalog("neuralwatt", document.root()), document.root());
}

}  // namespace ow::providers::openai_chat
