// What the Chat Completions providers of other vendors share: the request profile each vendor's
// body is built by (one table, read by the one builder the generic provider uses too), the turn
// sequence with a bearer key, and the model-list GET. A vendor type supplies only its profile and
// the few operations it does differently.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/try.hpp"
#include "config/provider.hpp"
#include "httpc/client.hpp"
#include "providers/auth.hpp"
#include "providers/lowering.hpp"
#include "providers/openai_chat/wire.hpp"
#include "providers/provider.hpp"
#include "providers/transport.hpp"

namespace ow::providers::openai_chat {

// How a profile writes the turn's reasoning effort (and, for some, a thinking switch on a forced
// tool) into the body.
using ReasoningRule = void (*)(const TurnRequest& request, bool forced, ChatCompletionsRequest& body);

struct VendorProfile {
  std::string_view name;          // in refusals and the turn-start text
  config::ApiType api_type;       // the options are lowered for it
  lowering::Route route;
  // Checks, in this order, before anything is lowered.
  std::string_view image_endpoint;   // non-empty: refuse tool-result images on a text-only model
  bool thinking_disable_check = false;
  // The conversion's switches.
  bool include_reasoning = true;
  bool images_in_tool_results = false;
  std::string_view stripping_dialect;   // non-empty: WARN when reasoning was left out
  bool max_tokens_model_only = false;   // else the per-turn limit first
  bool send_fail_fast = true;
  bool include_usage = false;
  ReasoningRule reasoning = nullptr;
  // The provider's texts.
  std::string_view trace_label;
  std::string_view diagnostics_family;
  std::string_view start_message;
  std::string_view log_target;   // the vendor's module path
};

enum class ChatVendor : std::uint8_t { deepinfra, xiaomi, moonshot, neuralwatt, mistral, qwen, google_ai, opencode_go };
const VendorProfile& vendor_profile(ChatVendor vendor);
// The generic dialect's profile: the thinking-disable check, no reasoning fields, no usage.
VendorProfile generic_profile(config::ApiType api_type);

// The body of a turn by a profile: checks, lowering, conversion, the stripping warning, the
// scalar members, the reasoning rule, stream_options.
std::expected<ChatCompletionsRequest, core::ProviderError> build_profiled_chat_request(const VendorProfile& profile,
                                                                                       const TurnRequest& request);

// Seeds the random order of a stream's races.
std::uint64_t chat_select_seed();

class ChatVendorProvider : public Provider {
 public:
  ChatVendorProvider(const VendorProfile& profile, config::ProviderConfig config, std::string key, httpc::Client client)
      : profile_(profile), config_(std::move(config)), key_(std::move(key)), client_(std::move(client)) {}

  Task<std::expected<TurnStreamPtr, core::ProviderError>> stream_turn(std::shared_ptr<const TurnRequest> request) override;
  // Always unsupported with the profile's family: the vendor dialects do not describe their bodies.
  ProviderRequestDiagnostics request_diagnostics(const TurnRequest& request) const override;
  // GET /models with the bearer key through fetch_model_list.
  Task<std::expected<std::vector<std::string>, core::ProviderError>> list_models() override;

  const VendorProfile& profile() const { return profile_; }
  std::expected<ChatCompletionsRequest, core::ProviderError> build_chat_request(const TurnRequest& request) const {
    return build_profiled_chat_request(profile_, request);
  }

 protected:  // The headers after Content-Type: Authorization, then the identity headers.
  virtual void apply_turn_headers(httpc::Request& post, const TurnRequest& request) const;
  void log_turn_start(const TurnRequest& request, const std::optional<std::string>* requested_service_tier) const;
  Task<std::expected<std::vector<std::string>, core::ProviderError>> fetch_models() const;

  const VendorProfile& profile_;
  config::ProviderConfig config_;
  std::string key_;
  httpc::Client client_;
};

// A vendor provider of type P for the profile, or the refusal of its key or client.
template <class P>
std::expected<std::shared_ptr<P>, core::ProviderError> make_chat_vendor(const VendorProfile& profile,
                                                                        const config::ProviderConfig& config,
                                                                        const transport::ExtraTrustRoots& extra_roots) {
  auto key = OW_TRY(auth::bearer_vendor_key(config, profile.name));
  auto client = OW_TRY(transport::build_provider_client(extra_roots, config.headers));
  return std::make_shared<P>(profile, config, std::move(key), std::move(client));
}

}  // namespace ow::providers::openai_chat
