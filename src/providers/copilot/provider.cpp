#include "providers/copilot/provider.hpp"

#include "base/log/log.hpp"
#include "base/try.hpp"
#include "providers/copilot/account.hpp"
#include "providers/copilot/errors.hpp"
#include "rt/timeout.hpp"

namespace ow::providers::copilot {
namespace {

namespace cp = ow::copilot;
constexpr std::string_view kProviderLogTarget = "ostrawind_providers::copilot";

// Force-stops the client unless a clean stop disarmed it, including when the shutdown that
// holds it is abandoned mid-stop.
class ForceStopOnProviderShutdown {
 public:
  explicit ForceStopOnProviderShutdown(std::shared_ptr<cp::CopilotClient> client) : client_(std::move(client)) {}
  ~ForceStopOnProviderShutdown() {
    if (client_) client_->force_stop();
  }
  void disarm() { client_.reset(); }

 private:
  std::shared_ptr<cp::CopilotClient> client_;
};

}  // namespace

CopilotProvider::CopilotProvider(std::string name, std::shared_ptr<cp::RuntimeManager> runtime)
    : CopilotProvider(std::move(name), std::move(runtime),
                      [](std::shared_ptr<cp::RuntimeManager> manager) { return std::make_shared<cp::CopilotClient>(std::move(manager)); }) {}

CopilotProvider::CopilotProvider(std::string name, std::shared_ptr<cp::RuntimeManager> runtime, ClientFactory client_factory)
    : name_(std::move(name)), runtime_(std::move(runtime)), client_factory_(std::move(client_factory)) {}

Task<std::expected<TurnStreamPtr, ProviderError>> CopilotProvider::stream_turn(std::shared_ptr<const TurnRequest>) {
  co_return std::unexpected(typed_error("copilot_turns_unavailable",
                                        "provider '" + name_ + "' is a GitHub Copilot account, whose turns this build cannot run yet"));
}

Task<std::expected<std::shared_ptr<cp::CopilotClient>, ProviderError>> CopilotProvider::start_client() {
  auto resolving = runtime_->resolve();
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(map_runtime_error(resolved.error()));
  co_return client_factory_(runtime_);
}

Task<std::expected<std::shared_ptr<cp::CopilotClient>, ProviderError>> CopilotProvider::client() {
  auto locking = client_.lock();
  auto slot = co_await std::move(locking);
  if (*slot) co_return *slot;
  auto starting = start_client();
  OW_CO_TRY(auto started, co_await std::move(starting));
  *slot = started;
  co_return std::move(started);
}

Task<std::expected<std::optional<std::string>, ProviderError>> CopilotProvider::verified_account_login() {
  auto getting = client();
  OW_CO_TRY(auto client, co_await std::move(getting));
  auto asking = signed_in_account(std::move(client), AccountCheckPurpose::cached_catalog);
  OW_CO_TRY(auto account, co_await std::move(asking));
  co_return std::optional<std::string>(account.as_str());
}

Task<void> CopilotProvider::shutdown() {
  std::shared_ptr<cp::CopilotClient> client;
  {
    auto locking = client_.lock();
    auto slot = co_await std::move(locking);
    // A client a conversation or a turn still holds keeps running.
    if (!*slot || slot->use_count() != 1) co_return;
    client = std::move(*slot);
  }
  ForceStopOnProviderShutdown guard(client);
  auto stopping = rt::timeout(std::chrono::duration_cast<rt::Duration>(kShutdownLimit), client->shutdown());
  auto stopped = co_await std::move(stopping);
  if (!stopped) {
    OW_LOG_WARN(kProviderLogTarget, "Copilot provider client shutdown timed out");
  } else if (!*stopped) {
    OW_LOG_WARN(kProviderLogTarget, "Copilot provider client shutdown failed", {"error", stopped->error().display()});
  } else {
    guard.disarm();
  }
}

Task<std::expected<std::optional<std::string>, ProviderError>> copilot_sign_in_login(std::shared_ptr<cp::RuntimeManager> runtime) {
  auto provider = std::make_shared<CopilotProvider>("copilot", std::move(runtime));
  auto asking = provider->verified_account_login();
  auto login = co_await std::move(asking);
  auto stopping = provider->shutdown();
  co_await std::move(stopping);
  co_return login;
}

}  // namespace ow::providers::copilot
