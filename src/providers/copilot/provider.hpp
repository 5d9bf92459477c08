// The Provider of a GitHub Copilot account. It speaks no model protocol itself: it owns one
// Copilot CLI client at a time (built on first need over the process's runtime manager, the CLI
// started on the client's first use) and asks it who is signed in. Its shutdown stops the CLI
// within 9 seconds and kills it when that stop fails or takes longer.
#pragma once

#include "copilot/client.hpp"
#include "copilot/runtime.hpp"
#include "providers/provider.hpp"
#include "rt/mutex.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ow::providers::copilot {

class CopilotProvider final : public Provider {
 public:
  using ClientFactory = std::function<std::shared_ptr<ow::copilot::CopilotClient>(std::shared_ptr<ow::copilot::RuntimeManager>)>;
  static constexpr std::chrono::seconds kShutdownLimit{9};

  // Starts nothing; `name` is the provider entry's name for the texts that name it.
  CopilotProvider(std::string name, std::shared_ptr<ow::copilot::RuntimeManager> runtime);
  // Tests build their clients with their own configuration.
  CopilotProvider(std::string name, std::shared_ptr<ow::copilot::RuntimeManager> runtime, ClientFactory client_factory);

  Task<std::expected<TurnStreamPtr, ProviderError>> stream_turn(std::shared_ptr<const TurnRequest> request) override;
  Task<std::expected<std::optional<std::string>, ProviderError>> verified_account_login() override;
  Task<void> shutdown() override;

  // The provider's client, built (not started) on first need after the runtime resolved.
  Task<std::expected<std::shared_ptr<ow::copilot::CopilotClient>, ProviderError>> client();

 private:
  Task<std::expected<std::shared_ptr<ow::copilot::CopilotClient>, ProviderError>> start_client();

  std::string name_;
  std::shared_ptr<ow::copilot::RuntimeManager> runtime_;
  ClientFactory client_factory_;
  rt::Mutex<std::shared_ptr<ow::copilot::CopilotClient>> client_;
};

// The signed-in login for `auth provider status`: a provider built on the runtime for this one
// question, asked, and stopped again.
Task<std::expected<std::optional<std::string>, ProviderError>> copilot_sign_in_login(std::shared_ptr<ow::copilot::RuntimeManager> runtime);

}  // namespace ow::providers::copilot
