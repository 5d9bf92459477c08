#include "providers/copilot/provider.hpp"

#include "base/log/log.hpp"
#include "base/try.hpp"
#include "providers/copilot/account.hpp"
#include "providers/copilot/discovery.hpp"
#include "providers/copilot/errors.hpp"
#include "providers/copilot/mapping.hpp"
#include "rt/timeout.hpp"

#include <algorithm>

namespace ow::providers::copilot {
namespace {

namespace cp = ow::copilot;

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

CopilotProvider::CopilotProvider(std::string name, std::shared_ptr<cp::RuntimeManager> runtime, ClientFactory client_factory,
                                 std::shared_ptr<ListingClock> listing_clock)
    : name_(std::move(name)),
      runtime_(std::move(runtime)),
      client_factory_(std::move(client_factory)),
      listing_clock_(listing_clock ? std::move(listing_clock) : std::make_shared<ElapsedListingClock>()) {}

Task<std::expected<DiscoveredCatalogListing, ProviderError>> CopilotProvider::discover_catalog() {
  auto getting = client();
  auto client = co_await std::move(getting);
  if (!client) co_return std::unexpected(std::move(client.error()));
  std::shared_ptr<const VerifiedListing> listing;
  {
    auto locking = gate_.lock();
    auto gate = co_await std::move(locking);
    auto fetching = fetch_listing(*client, false);
    auto fetched = co_await std::move(fetching);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    auto reconciling = reconcile_listing_client(std::move(*fetched), *client);
    auto reconciled = co_await std::move(reconciling);
    if (!reconciled) co_return std::unexpected(std::move(reconciled.error()));
    listing = std::move(*reconciled);
    store_listing(listing);
  }
  co_return DiscoveredCatalogListing{listing->catalog, copilot_raw_record(listing->account_login, listing->raw_models)};
}

Task<std::expected<DiscoveredCatalogListing, ProviderError>> CopilotProvider::discover_model_catalog() {
  auto discovering = discover_catalog();
  co_return co_await std::move(discovering);
}

Task<std::expected<std::vector<std::string>, ProviderError>> CopilotProvider::list_models() {
  auto discovering = discover_catalog();
  auto discovered = co_await std::move(discovering);
  if (!discovered) co_return std::unexpected(std::move(discovered.error()));
  std::vector<std::string> ids;
  for (const config::DiscoveredModel& model : discovered->catalog.models) {
    if (!model.config.copilot) continue;
    const std::string& id = model.config.copilot->binding.upstream_model_id.as_str();
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  co_return ids;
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
  {
    std::unique_lock lock(published_mutex_);
    published_.reset();
  }
  // Kept conversations end with the provider, so that their sessions are deleted on the CLI.
  auto retiring = conversations_.retire_all(&CopilotProvider::retire_conversation);
  co_await std::move(retiring);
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
