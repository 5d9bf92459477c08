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

namespace ow::kimi_auth {
class KimiRefreshManager;
}  // namespace ow::kimi_auth
namespace ow::codex_auth {
class RefreshManager;
}  // namespace ow::codex_auth
namespace ow::copilot {
class RuntimeManager;
}  // namespace ow::copilot

namespace ow::providers {

// Process-level resources some implementations need beside their entry: the one manager of the
// pinned Copilot CLI, and the process-wide account token refresh managers.
using CopilotRuntime = ::ow::copilot::RuntimeManager;
using CodexAccountHandle = std::shared_ptr<codex_auth::RefreshManager>;
using KimiCodeAccountHandle = std::shared_ptr<kimi_auth::KimiRefreshManager>;
using CopilotRuntimeHandle = std::shared_ptr<CopilotRuntime>;
using transport::ExtraTrustRoots;

// The process-wide Copilot runtime, created on first use; every factory holds the same one.
CopilotRuntimeHandle shared_copilot_runtime();

// The process-wide Kimi Code refresh manager, created on first use: one per process, since the
// factory is rebuilt by every reload and provider rebuild, and a manager per factory would
// forget the tokens it handed out and let two instances renew one profile twice. Whichever call
// comes first makes it: from the given host (none: stored current tokens only) and client, or,
// in the plain form, from the built-in auth host and an authentication client without extra roots.
KimiCodeAccountHandle shared_kimi_code_refresh_manager(const std::optional<std::string>& auth_host_url,
                                                       const httpc::Client& client);
KimiCodeAccountHandle shared_kimi_code_refresh_manager();
// The same for Codex accounts: from the given issuer (none: no refresh configuration) and client,
// or from the built-in issuer.
CodexAccountHandle shared_codex_refresh_manager(const std::optional<std::string>& issuer_url, const httpc::Client& client);
CodexAccountHandle shared_codex_refresh_manager();

class ProviderFactory {
 public:
  virtual ~ProviderFactory() = default;
  virtual std::expected<ProviderHandle, ProviderError> construct(const config::ProviderConfig& entry) const = 0;
};

class DefaultProviderFactory final : public ProviderFactory {
 public:
  // The shared account managers, no extra roots, the shared Copilot runtime.
  DefaultProviderFactory();
  DefaultProviderFactory(CodexAccountHandle codex, KimiCodeAccountHandle kimi_code, ExtraTrustRoots extra_trust_roots);

  std::expected<ProviderHandle, ProviderError> construct(const config::ProviderConfig& entry) const override;

  const CopilotRuntimeHandle& copilot_runtime() const { return copilot_; }
  const KimiCodeAccountHandle& kimi_code_refresh_manager() const { return kimi_code_; }
  const CodexAccountHandle& codex_refresh_manager() const { return codex_; }

 private:
  CodexAccountHandle codex_;
  KimiCodeAccountHandle kimi_code_;
  ExtraTrustRoots extra_trust_roots_;
  CopilotRuntimeHandle copilot_;
};

}  // namespace ow::providers
