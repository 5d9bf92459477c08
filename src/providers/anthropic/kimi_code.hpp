// The Kimi Code Messages provider: the generic Messages turn with a bearer credential that is a
// static key or the access token of a Kimi Code account profile. For an account the token comes
// from the process's refresh manager before every turn, and a stream whose first item is an
// authentication failure is sent once more with a renewed token.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "config/provider.hpp"
#include "httpc/client.hpp"
#include "providers/anthropic/wire.hpp"
#include "providers/provider.hpp"
#include "providers/transport.hpp"

namespace ow::kimi_auth {
class KimiRefreshManager;
struct RefreshError;
}  // namespace ow::kimi_auth

namespace ow::providers::anthropic {

inline constexpr std::string_view kKimiCodeStreamLabel = "anthropic-kimi-code";

struct KimiCodeAuth {
  struct StaticKey {
    std::string key;
  };
  struct KimiCodeDevice {
    std::string profile;
    std::shared_ptr<kimi_auth::KimiRefreshManager> manager;
  };
  std::variant<StaticKey, KimiCodeDevice> v;
};

namespace kimi_code {
// The generic body; effort maps only for "k3", "k3.1-pro" and "k3.1-pro-highspeed" ("low",
// "high", "max" as adaptive thinking), "none" disables thinking on every model.
std::expected<MessagesRequest, core::ProviderError> build_messages_request(const TurnRequest& request);
}  // namespace kimi_code

// The turn's error for a failed token fetch of `profile`, logged as the table of causes says.
core::ProviderError refresh_error_to_provider(std::string_view profile, const kimi_auth::RefreshError& error);

class AnthropicKimiCodeProvider final : public Provider {
 public:
  // Needs a bearer static key or kimi_code_device authentication.
  static std::expected<std::shared_ptr<AnthropicKimiCodeProvider>, core::ProviderError> new_with_roots(
      const config::ProviderConfig& config, const transport::ExtraTrustRoots& extra_roots,
      std::shared_ptr<kimi_auth::KimiRefreshManager> manager);

  Task<std::expected<TurnStreamPtr, core::ProviderError>> stream_turn(std::shared_ptr<const TurnRequest> request) override;
  ProviderRequestDiagnostics request_diagnostics(const TurnRequest& request) const override;
  Task<std::expected<std::vector<std::string>, core::ProviderError>> list_models() override;

 private:
  AnthropicKimiCodeProvider() = default;

  std::string base_url_;
  KimiCodeAuth auth_;
  httpc::Client client_;
};

}  // namespace ow::providers::anthropic
