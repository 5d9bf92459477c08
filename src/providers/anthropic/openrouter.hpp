// OpenRouter through its Anthropic-compatible Messages endpoint: bearer keys, the X-Title
// attribution header, OpenRouter's routing preferences, a session_id in the body, reasoning from
// the model's configured capability, cache markers for Claude models only, and the service's own
// model list read both as plain identifiers and as a dynamic catalog.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "providers/anthropic/vendor.hpp"

namespace ow::providers::anthropic {

class OpenRouterMessagesProvider;

namespace openrouter {
// The Messages body without its session_id.
std::expected<MessagesRequest, core::ProviderError> build_messages_request(const OpenRouterMessagesProvider& provider,
                                                                           const TurnRequest& request);
// The error of a catalog status outside 200..299.
core::ProviderError map_openrouter_catalog_error(const httpc::Response& response);
}  // namespace openrouter

class OpenRouterMessagesProvider final : public MessagesVendorProvider {
 public:
  static std::expected<std::shared_ptr<OpenRouterMessagesProvider>, core::ProviderError> new_with_roots(
      const config::ProviderConfig& config, const transport::ExtraTrustRoots& extra_roots);

  // The body with session_id: the session and thread of the turn, bounded.
  std::expected<MessagesRequest, core::ProviderError> build_request(const TurnRequest& request) const override;
  // apply_auth, then anthropic-version.
  void apply_vendor_headers(httpc::Request& request) const override;
  // Authorization, then X-Title unless a custom header of that name is configured.
  void apply_auth(httpc::Request& request) const;
  // The catalog's identifiers in response order.
  Task<std::expected<std::vector<std::string>, core::ProviderError>> list_models() override;
  Task<std::expected<DiscoveredCatalogListing, core::ProviderError>> discover_model_catalog() override;
  // GET /v1/models through the catalog client with the auth headers only, 60 s at most.
  Task<std::expected<httpc::Response, core::ProviderError>> send_openrouter_catalog_request() const;

  bool cache_breakpoints() const { return cache_breakpoints_; }
  bool send_title() const { return send_title_; }

 private:
  using MessagesVendorProvider::MessagesVendorProvider;

  // Built without any configured anthropic-version header: the catalog endpoint is not the
  // Messages API and may refuse it.
  httpc::Client catalog_client_;
  bool cache_breakpoints_ = true;
  bool send_title_ = true;
};

}  // namespace ow::providers::anthropic
