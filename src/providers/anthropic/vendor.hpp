// What the Messages providers of other vendors share: the stream_turn sequence of every Messages
// provider with the vendor's builder, headers and texts, request diagnostics, and the model-list
// GET. A vendor type supplies those three and nothing
// else, so the body is always the one `build_messages_request` makes.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/provider.hpp"
#include "httpc/client.hpp"
#include "providers/anthropic/generic.hpp"
#include "providers/anthropic/wire.hpp"
#include "providers/auth.hpp"
#include "providers/provider.hpp"
#include "providers/transport.hpp"

namespace ow::providers::anthropic {

struct MessagesVendorTexts {
  std::string_view display_name;        // in refusals: "{display_name} provider requires static_key auth"
  std::string_view start_message;       // the debug line a turn starts with
  std::string_view stream_label;        // names the stream in logs and unknown-event notes
  std::string_view diagnostics_family;  // the request diagnostics' provider family
};

// Whether the model's reasoning can be switched off; a model without reasoning control can.
bool model_can_disable(const TurnRequest& request);

class MessagesVendorProvider : public Provider {
 public:
  Task<std::expected<TurnStreamPtr, core::ProviderError>> stream_turn(std::shared_ptr<const TurnRequest> request) override;
  ProviderRequestDiagnostics request_diagnostics(const TurnRequest& request) const override;
  // GET /v1/models with the turn's headers (no identity headers), through fetch_model_list.
  Task<std::expected<std::vector<std::string>, core::ProviderError>> list_models() override;

  // The body a turn sends; the vendor's reasoning plan over the shared builder.
  virtual std::expected<MessagesRequest, core::ProviderError> build_request(const TurnRequest& request) const = 0;
  // The headers after Content-Type (the identity headers follow them on a turn).
  virtual void apply_vendor_headers(httpc::Request& request) const = 0;
  const MessagesVendorTexts& texts() const { return texts_; }

 protected:
  MessagesVendorProvider(MessagesVendorTexts texts, std::string base_url, std::string api_key, httpc::Client client)
      : texts_(texts), base_url_(std::move(base_url)), api_key_(std::move(api_key)), client_(std::move(client)) {}

  MessagesVendorTexts texts_;
  std::string base_url_;
  std::string api_key_;
  httpc::Client client_;
};

// A vendor that takes a bearer key and sends anthropic-version, then Authorization.
class BearerMessagesVendor : public MessagesVendorProvider {
 public:
  void apply_vendor_headers(httpc::Request& request) const override;

 protected:
  using MessagesVendorProvider::MessagesVendorProvider;
};

}  // namespace ow::providers::anthropic
