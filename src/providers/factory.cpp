#include "providers/factory.hpp"

#include <mutex>

#include "base/try.hpp"
#include "build_settings/build_settings.hpp"
#include "codex_auth/refresh.hpp"
#include "kimi_auth/refresh.hpp"
#include "copilot/runtime.hpp"
#include "providers/anthropic/deepseek.hpp"
#include "providers/anthropic/fireworks.hpp"
#include "providers/anthropic/generic.hpp"
#include "providers/anthropic/kimi_code.hpp"
#include "providers/anthropic/ollama.hpp"
#include "providers/anthropic/openrouter.hpp"
#include "providers/anthropic/umans.hpp"
#include "providers/anthropic/zai.hpp"
#include "providers/copilot/provider.hpp"
#include "providers/openai_chat/deepinfra.hpp"
#include "providers/openai_chat/generic.hpp"
#include "providers/openai_chat/google_ai.hpp"
#include "providers/openai_chat/mistral.hpp"
#include "providers/openai_chat/moonshot.hpp"
#include "providers/openai_chat/neuralwatt.hpp"
#include "providers/openai_chat/opencode_go.hpp"
#include "providers/openai_chat/qwen.hpp"
#include "providers/openai_chat/xiaomi.hpp"
#include "providers/openai_responses/codex.hpp"
#include "providers/openai_responses/provider.hpp"
#include "providers/test/test_provider.hpp"

namespace ow::providers {

namespace {

// An api_type value outside the enumeration: only a corrupted entry can carry one.
ProviderError unknown_dialect(const config::ProviderConfig& entry) {
  return other_error("provider_dialect_unsupported", "provider '" + entry.name + "' has an api_type this program does not know");
}

template <class P>
std::expected<ProviderHandle, ProviderError> as_handle(std::expected<std::shared_ptr<P>, ProviderError> provider) {
  if (!provider) return std::unexpected(std::move(provider.error()));
  return ProviderHandle(std::move(*provider));
}

}  // namespace

CopilotRuntimeHandle shared_copilot_runtime() {
  static std::once_flag once;
  // Never destroyed: the chosen pin stays locked until the process ends, and no clean-up or log
  // line runs during static destruction.
  static CopilotRuntimeHandle* runtime = nullptr;
  std::call_once(once, [] { runtime = new CopilotRuntimeHandle(std::make_shared<CopilotRuntime>(::ow::copilot::default_runtime_root())); });
  return *runtime;
}

namespace {

std::mutex& kimi_manager_mutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}
KimiCodeAccountHandle& kimi_manager_slot() {
  static KimiCodeAccountHandle* slot = new KimiCodeAccountHandle();
  return *slot;
}

}  // namespace

KimiCodeAccountHandle shared_kimi_code_refresh_manager(const std::optional<std::string>& auth_host_url,
                                                       const httpc::Client& client) {
  std::lock_guard lock(kimi_manager_mutex());
  KimiCodeAccountHandle& slot = kimi_manager_slot();
  if (!slot)
    slot = std::make_shared<kimi_auth::KimiRefreshManager>(
        kimi_auth::KimiDeviceAuthService{auth_host_url, std::string(build_settings::kimi_client_id()), client});
  return slot;
}

KimiCodeAccountHandle shared_kimi_code_refresh_manager() {
  std::optional<std::string> host;
  if (const std::string_view built_in = build_settings::kimi_auth_host_url(); !built_in.empty()) host = std::string(built_in);
  auto client = transport::build_provider_auth_client(std::make_shared<const std::vector<std::string>>());
  return shared_kimi_code_refresh_manager(host, client ? *client : httpc::Client());
}

namespace {

std::mutex& codex_manager_mutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}
CodexAccountHandle& codex_manager_slot() {
  static CodexAccountHandle* slot = new CodexAccountHandle();
  return *slot;
}

}  // namespace

CodexAccountHandle shared_codex_refresh_manager(const std::optional<std::string>& issuer_url, const httpc::Client& client) {
  std::lock_guard lock(codex_manager_mutex());
  CodexAccountHandle& slot = codex_manager_slot();
  if (!slot)
    slot = std::make_shared<codex_auth::RefreshManager>(codex_auth::DeviceAuthService{
        issuer_url, std::string(build_settings::codex_client_id()), std::string(build_settings::codex_claim_url()), client});
  return slot;
}

CodexAccountHandle shared_codex_refresh_manager() {
  std::optional<std::string> issuer;
  if (const std::string_view built_in = build_settings::codex_issuer_url(); !built_in.empty()) issuer = std::string(built_in);
  auto client = transport::build_provider_auth_client(std::make_shared<const std::vector<std::string>>());
  return shared_codex_refresh_manager(issuer, client ? *client : httpc::Client());
}

DefaultProviderFactory::DefaultProviderFactory()
    : DefaultProviderFactory(shared_codex_refresh_manager(), shared_kimi_code_refresh_manager(),
                             std::make_shared<const std::vector<std::string>>()) {}

DefaultProviderFactory::DefaultProviderFactory(CodexAccountHandle codex, KimiCodeAccountHandle kimi_code,
                                               ExtraTrustRoots extra_trust_roots)
    : codex_(std::move(codex)),
      kimi_code_(std::move(kimi_code)),
      extra_trust_roots_(std::move(extra_trust_roots)),
      copilot_(shared_copilot_runtime()) {}

std::expected<ProviderHandle, ProviderError> DefaultProviderFactory::construct(const config::ProviderConfig& entry) const {
  using A = config::ApiType;
  switch (entry.api_type) {
    // minimax_messages has no provider of its own: the generic Messages provider serves it.
    case A::Anthropic:
    case A::MinimaxMessages: {
      auto provider = OW_TRY(anthropic::AnthropicGenericProvider::new_with_roots(entry, extra_trust_roots_));
      return ProviderHandle(std::move(provider));
    }
    case A::OpenAiChatCompletions: {
      auto provider = OW_TRY(openai_chat::ChatCompletionsGenericProvider::new_with_roots(entry, extra_trust_roots_));
      return ProviderHandle(std::move(provider));
    }
    case A::OpenAi: {
      auto provider = OW_TRY(openai_responses::OpenAiResponsesProvider::new_with_roots(entry, extra_trust_roots_));
      return ProviderHandle(std::move(provider));
    }
    case A::KimiCodeMessages: {
      auto provider = OW_TRY(anthropic::AnthropicKimiCodeProvider::new_with_roots(entry, extra_trust_roots_, kimi_code_));
      return ProviderHandle(std::move(provider));
    }
    case A::CodexResponses: {
      auto provider = OW_TRY(openai_responses::CodexResponsesProvider::new_with_roots(entry, extra_trust_roots_, codex_));
      return ProviderHandle(std::move(provider));
    }
    case A::DeepseekMessages: return as_handle(anthropic::AnthropicDeepseekProvider::new_with_roots(entry, extra_trust_roots_));
    case A::ZaiMessages: return as_handle(anthropic::AnthropicZaiProvider::new_with_roots(entry, extra_trust_roots_));
    case A::OllamaMessages: return as_handle(anthropic::AnthropicOllamaProvider::new_with_roots(entry, extra_trust_roots_));
    case A::FireworksMessages: return as_handle(anthropic::FireworksMessagesProvider::new_with_roots(entry, extra_trust_roots_));
    case A::OpenRouterMessages:
      return as_handle(anthropic::OpenRouterMessagesProvider::new_with_roots(entry, extra_trust_roots_));
    case A::UmansMessages: return as_handle(anthropic::UmansMessagesProvider::new_with_roots(entry, extra_trust_roots_));
    case A::DeepInfraChatCompletions:
      return as_handle(openai_chat::DeepInfraChatCompletionsProvider::new_with_roots(entry, extra_trust_roots_));
    case A::XiaomiChatCompletions:
      return as_handle(openai_chat::XiaomiChatCompletionsProvider::new_with_roots(entry, extra_trust_roots_));
    case A::MoonshotChatCompletions:
      return as_handle(openai_chat::MoonshotChatCompletionsProvider::new_with_roots(entry, extra_trust_roots_));
    case A::NeuralwattChatCompletions:
      return as_handle(openai_chat::NeuralwattChatCompletionsProvider::new_with_roots(entry, extra_trust_roots_));
    case A::MistralChatCompletions:
      return as_handle(openai_chat::MistralChatCompletionsProvider::new_with_roots(entry, extra_trust_roots_));
    case A::QwenCloudChatCompletions:
      return as_handle(openai_chat::QwenCloudChatCompletionsProvider::new_with_roots(entry, extra_trust_roots_));
    case A::GoogleAiChatCompletions:
      return as_handle(openai_chat::GoogleAiChatCompletionsProvider::new_with_roots(entry, extra_trust_roots_));
    case A::OpencodeGoChatCompletions:
      return as_handle(openai_chat::OpencodeGoChatCompletionsProvider::new_with_roots(entry, extra_trust_roots_));
    case A::Test: {
      if (!entry.test)
        return std::unexpected(other_error("test_provider_config_missing",
                                           "provider '" + entry.name + "' has api_type=test but no test config"));
      auto provider = OW_TRY(TestProvider::make(*entry.test));
      return ProviderHandle(std::move(provider));
    }
    case A::Copilot: return ProviderHandle(std::make_shared<copilot::CopilotProvider>(entry.name, copilot_));
  }
  return std::unexpected(unknown_dialect(entry));
}

}  // namespace ow::providers
