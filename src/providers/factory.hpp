// The one place that knows which implementation serves which dialect: one effective provider
// entry in, a ready provider handle out. A factory is immutable and shared read-only; the
// providers it builds share its trust roots and account handles.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "config/provider.hpp"
#include "providers/provider.hpp"
#include "providers/transport.hpp"

namespace ow::copilot {
class RuntimeManager;
}  // namespace ow::copilot

namespace ow::providers {

// Process-level resources some implementations need beside their entry. The account logins
// arrive with their own modules; until then these are empty holders the factory clones into
// the providers that take them. The Copilot runtime is the one manager of the pinned CLI.
class CodexAccountStore {};
class KimiCodeAccountStore {};
using CopilotRuntime = copilot::RuntimeManager;
using CodexAccountHandle = std::shared_ptr<CodexAccountStore>;
using KimiCodeAccountHandle = std::shared_ptr<KimiCodeAccountStore>;
using CopilotRuntimeHandle = std::shared_ptr<CopilotRuntime>;
using transport::ExtraTrustRoots;

// The process-wide Copilot runtime, created on first use; every factory holds the same one.
CopilotRuntimeHandle shared_copilot_runtime();

class ProviderFactory {
 public:
  virtual ~ProviderFactory() = default;
  virtual std::expected<ProviderHandle, ProviderError> construct(const config::ProviderConfig& entry) const = 0;
};

class DefaultProviderFactory final : public ProviderFactory {
 public:
  // Fresh account handles that hold no account, no extra roots, the shared Copilot runtime.
  DefaultProviderFactory();
  DefaultProviderFactory(CodexAccountHandle codex, KimiCodeAccountHandle kimi_code, ExtraTrustRoots extra_trust_roots);

  std::expected<ProviderHandle, ProviderError> construct(const config::ProviderConfig& entry) const override;

  const CopilotRuntimeHandle& copilot_runtime() const { return copilot_; }

 private:
  CodexAccountHandle codex_;
  KimiCodeAccountHandle kimi_code_;
  ExtraTrustRoots extra_trust_roots_;
  CopilotRuntimeHandle copilot_;
};

}  // namespace ow::providers
