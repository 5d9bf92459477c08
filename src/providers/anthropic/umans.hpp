// Umans through its Anthropic-compatible Messages endpoint: an x-api-key or bearer key, the
// vendor's server-side web search always switched off, reasoning as adaptive thinking with the
// level unchanged, and a dynamic catalog read from /v1/models/info.
#pragma once

#include <expected>
#include <memory>

#include "providers/anthropic/vendor.hpp"

namespace ow::providers::anthropic {

namespace umans {
std::expected<MessagesRequest, core::ProviderError> build_messages_request(const TurnRequest& request);
}  // namespace umans

class UmansMessagesProvider final : public MessagesVendorProvider {
 public:
  static std::expected<std::shared_ptr<UmansMessagesProvider>, core::ProviderError> new_with_roots(
      const config::ProviderConfig& config, const transport::ExtraTrustRoots& extra_roots);

  std::expected<MessagesRequest, core::ProviderError> build_request(const TurnRequest& request) const override {
    return umans::build_messages_request(request);
  }
  // apply_umans_headers: on every Messages POST and every GET.
  void apply_vendor_headers(httpc::Request& request) const override { apply_umans_headers(request); }
  // anthropic-version, X-Umans-Websearch-Provider "none", then the key by its scheme.
  void apply_umans_headers(httpc::Request& request) const;
  Task<std::expected<DiscoveredCatalogListing, core::ProviderError>> discover_model_catalog() override;

 private:
  using MessagesVendorProvider::MessagesVendorProvider;
  bool x_api_key_ = false;
};

}  // namespace ow::providers::anthropic
