// The Messages provider for any endpoint that speaks the Anthropic Messages protocol (the
// vendor's first-party API or a gateway), and what every Messages provider shares: the request
// builder, the cache breakpoints and the stream_turn sequence.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/provider.hpp"
#include "httpc/client.hpp"
#include "providers/anthropic/wire.hpp"
#include "providers/lowering.hpp"
#include "providers/provider.hpp"
#include "providers/transport.hpp"

namespace ow::providers::anthropic {

inline constexpr std::string_view kAnthropicVersion = "2023-06-01";
inline constexpr std::string_view kBetaOauth = "oauth-2025-04-20";
inline constexpr std::string_view kBetaFastMode = "fast-mode-2026-02-01";
inline constexpr std::string_view kBetaThinkingBinding = "thinking-binding-controls-2026-08-01";
inline constexpr std::uint32_t kDefaultMaxTokens = 8192;
inline constexpr std::string_view kDialect = "anthropic_messages";
inline constexpr std::string_view kGenericStreamLabel = "anthropic-generic";

// The vendor's first-party API host decides the default cache strategy, fast mode, the
// thinking-binding controls and the beta header. A setting, so tests can let a local server
// play first-party.
struct AnthropicSettings {
  std::string first_party_host = "api.anthropic.com";
};

// How `thinking` is filled; no type gives no `thinking`.
struct ThinkingPlan {
  std::optional<std::string> type;
  std::string display;
  std::optional<std::string> prefix_mismatch_behavior;
};

enum class FastModeClass : std::uint8_t { supported_with_beta, supported_without_beta, speed_dropped, unsupported };
FastModeClass fast_mode_class(std::string_view model);

// The whole host, lower-cased, equals the first-party host; an unparsable URL is not first-party.
bool is_anthropic_api_host(std::string_view url, std::string_view first_party_host);

std::expected<std::string, core::ProviderError> messages_url(std::string_view base_url);

// Markers (ephemeral, 1 h) on the last tool not deferred, on the system prompt (made a block) and
// on the last markable block of the history, thinking passed over: at most three.
void apply_cache_breakpoints(std::vector<AnthropicMessage>& messages, std::optional<std::vector<AnthropicTool>>& tools,
                             std::optional<SystemPrompt>& system);

// The request every Messages provider sends. A forced named tool travels without options,
// output configuration and thinking (thinking "disabled" when `disable_thinking_for_forced_tool`).
MessagesRequest build_messages_request(const TurnRequest& request, const ThinkingPlan& plan,
                                       std::optional<std::string> effort, bool disable_thinking_for_forced_tool,
                                       bool cache_breakpoints, const lowering::LoweredRequestOptions& lowered);

class AnthropicGenericProvider final : public Provider {
 public:
  // Needs a static key in the AnthropicXApiKey or BearerToken format.
  static std::expected<std::shared_ptr<AnthropicGenericProvider>, core::ProviderError> new_with_roots(
      const config::ProviderConfig& config, const transport::ExtraTrustRoots& extra_roots, AnthropicSettings settings = {});

  Task<std::expected<TurnStreamPtr, core::ProviderError>> stream_turn(std::shared_ptr<const TurnRequest> request) override;
  ProviderRequestDiagnostics request_diagnostics(const TurnRequest& request) const override;
  Task<std::expected<std::vector<std::string>, core::ProviderError>> list_models() override;

  std::expected<MessagesRequest, core::ProviderError> build_generic_messages_request(const TurnRequest& request) const;
  bool supports_thinking_binding(const TurnRequest& request) const;
  // anthropic-version, the beta values (first-party only), the key, then anthropic-beta.
  void apply_generic_headers(httpc::Request& request, bool fast, bool binding) const;
  bool cache_breakpoints() const { return cache_breakpoints_; }

 private:
  AnthropicGenericProvider() = default;
  bool first_party() const { return is_anthropic_api_host(base_url_, settings_.first_party_host); }

  std::string base_url_;
  std::string api_key_;
  config::AuthFormat key_format_ = config::AuthFormat::anthropic_x_api_key;
  config::ApiType api_type_ = config::ApiType::Anthropic;
  httpc::Client client_;
  bool cache_breakpoints_ = false;
  AnthropicSettings settings_;
};

}  // namespace ow::providers::anthropic
