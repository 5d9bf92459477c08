#include "providers/anthropic/umans.hpp"

#include "base/try.hpp"
#include "providers/auth.hpp"
#include "providers/dynamic_catalog/catalog.hpp"
#include "providers/dynamic_catalog/fetch.hpp"

namespace ow::providers::anthropic {

namespace umans {

namespace {
constexpr MessagesVendorTexts kUmansTexts{"Umans", "starting Umans streaming turn", "umans-messages", "anthropic_messages"};
}  // namespace

std::expected<MessagesRequest, core::ProviderError> build_messages_request(const TurnRequest& request) {
  auto lowered = lowering::lower_request_options(request, lowering::Route::anthropic_messages, config::ApiType::UmansMessages);
  if (!lowered) return std::unexpected(lowering::lowering_error(lowered.error()));
  // "none" sends no reasoning fields: the service has no "disabled" thinking type.
  ThinkingPlan plan;
  std::optional<std::string> effort;
  if (request.reasoning_effort && !request.reasoning_effort->is_none_level()) {
    plan = ThinkingPlan{"adaptive", "summarized", std::nullopt};
    effort = std::string(request.reasoning_effort->as_str());
  }
  return anthropic::build_messages_request(request, plan, std::move(effort), false, false, *lowered);
}

}  // namespace umans

std::expected<std::shared_ptr<UmansMessagesProvider>, core::ProviderError> UmansMessagesProvider::new_with_roots(
    const config::ProviderConfig& config, const transport::ExtraTrustRoots& extra_roots) {
  auto key = config.static_key_auth();
  if (!key) return std::unexpected(other_error("auth_kind_mismatch", "Umans provider requires static_key auth"));
  if (key->second == config::AuthFormat::azure_api_key)
    return std::unexpected(other_error("auth_format_mismatch",
                                       std::string("Umans provider expected AnthropicXApiKey or BearerToken, got ")
                                           .append(auth::auth_format_name(key->second))));
  auto client = OW_TRY(transport::build_provider_client(extra_roots, config.headers));
  std::shared_ptr<UmansMessagesProvider> provider(
      new UmansMessagesProvider(umans::kUmansTexts, config.url, std::move(key->first), std::move(client)));
  provider->x_api_key_ = key->second == config::AuthFormat::anthropic_x_api_key;
  return provider;
}

void UmansMessagesProvider::apply_umans_headers(httpc::Request& request) const {
  transport::set_header(request, "anthropic-version", std::string(kAnthropicVersion));
  transport::set_header(request, "X-Umans-Websearch-Provider", "none");
  if (x_api_key_)
    transport::set_header(request, "x-api-key", api_key_);
  else
    transport::set_header(request, "Authorization", "Bearer " + api_key_);
}

Task<std::expected<DiscoveredCatalogListing, core::ProviderError>> UmansMessagesProvider::discover_model_catalog() {
  using Result = std::expected<DiscoveredCatalogListing, core::ProviderError>;
  auto url = transport::provider_endpoint_url(base_url_, "/v1/models/info");
  if (!url) co_return Result(std::unexpect, std::move(url.error()));
  httpc::Request get;
  get.url = std::move(*url);
  apply_umans_headers(get);
  auto send = dynamic_catalog::send_catalog_request(client_, std::move(get), "Umans", false);
  OW_CO_TRY(auto response, co_await std::move(send));
  auto read = dynamic_catalog::read_catalog_document(std::move(response), "umans_catalog_parse", "Umans /v1/models/info");
  OW_CO_TRY(auto document, co_await std::move(read));
  co_return dynamic_catalog::listing_of(dynamic_catalog::parse_umans_catalog("umans", document.root()), document.root());
}

}  // namespace ow::providers::anthropic
