// The Provider of a GitHub Copilot account. It speaks no model protocol itself: it owns one
// Copilot CLI client at a time (built on first need over the process's runtime manager, the CLI
// started on the client's first use), asks it who is signed in and which models the account is
// offered, and publishes that verified listing. Its shutdown stops the CLI within 9 seconds and
// kills it when that stop fails or takes longer.
#pragma once

#include "copilot/client.hpp"
#include "copilot/runtime.hpp"
#include "providers/copilot/conversations.hpp"
#include "providers/copilot/listing.hpp"
#include "providers/copilot/preparation.hpp"
#include "providers/copilot/seeding.hpp"
#include "providers/copilot/working_directory.hpp"
#include "providers/provider.hpp"
#include "rt/mutex.hpp"

#include <atomic>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <memory>
#include <optional>
#include <string>

namespace ow::providers::copilot {

class CopilotProvider final : public Provider {
 public:
  using ClientFactory = std::function<std::shared_ptr<ow::copilot::CopilotClient>(std::shared_ptr<ow::copilot::RuntimeManager>)>;
  static constexpr std::chrono::seconds kShutdownLimit{9};

  CopilotProvider(std::string name, std::shared_ptr<ow::copilot::RuntimeManager> runtime);
  static constexpr std::chrono::seconds kListingTimeout{30};

  // Starts nothing; `name` is the provider entry's name for the texts that name it.
  // Tests build their clients with their own configuration and may set the listing clock.
  CopilotProvider(std::string name, std::shared_ptr<ow::copilot::RuntimeManager> runtime, ClientFactory client_factory,
                  std::shared_ptr<ListingClock> listing_clock = nullptr);

  Task<std::expected<TurnStreamPtr, ProviderError>> stream_turn(std::shared_ptr<const TurnRequest> request) override;
  // The upstream model ids of a freshly discovered catalog, each once, in catalog order.
  Task<std::expected<std::vector<std::string>, ProviderError>> list_models() override;
  // A verified listing's catalog with its raw record ({"account_login", "models"}).
  Task<std::expected<DiscoveredCatalogListing, ProviderError>> discover_model_catalog() override;
  Task<std::expected<std::optional<std::string>, ProviderError>> verified_account_login() override;
  Task<void> shutdown() override;

  // The provider's client, built (not started) on first need after the runtime resolved.
  Task<std::expected<std::shared_ptr<ow::copilot::CopilotClient>, ProviderError>> client();
  // The listing clock's reading.
  rt::Duration now() const;

  // Listing: status, raw model list, status again, all within 30 seconds; nothing is published.
  Task<std::expected<std::shared_ptr<const VerifiedListing>, ProviderError>> fetch_listing(std::shared_ptr<ow::copilot::CopilotClient> client,
                                                                                          bool serves_turn);
  void store_listing(std::shared_ptr<const VerifiedListing> listing);
  std::optional<std::pair<std::shared_ptr<const VerifiedListing>, std::uint64_t>> published_listing() const;
  // A listing that gained models since its client was verified is taken again on a new client,
  // which replaces the old one in the slot; the old client's conversations are retired.
  Task<std::expected<std::shared_ptr<const VerifiedListing>, ProviderError>> reconcile_listing_client(
      std::shared_ptr<const VerifiedListing> listing, std::shared_ptr<ow::copilot::CopilotClient> client);
  // Verify, reconcile and publish a listing under the gate; its catalog with the raw record.
  Task<std::expected<DiscoveredCatalogListing, ProviderError>> discover_catalog();

  // Selection verification (verification.cpp). Proves before a turn that the CLI is reachable,
  // signed in as `selection`'s account, and that a verified listing of that account (reused below
  // 300 s, else fetched) accepts the binding; yields the client the turn runs on. A closed client
  // is replaced once; a binding an older listing refuses is tested again on a fresh one.
  Task<std::expected<std::shared_ptr<ow::copilot::CopilotClient>, ProviderError>> verify_selection(config::ModelConfig model,
                                                                                                  core::CopilotSelectionV1 selection);
  // A fresh listing on a client that replaced a closed one: same account as the selection, the
  // binding accepted ("copilot_selection_account_mismatch" or `stale_selection_error` otherwise).
  Task<std::expected<std::shared_ptr<const VerifiedListing>, ProviderError>> check_replacement_client(
      std::shared_ptr<ow::copilot::CopilotClient> client, core::CopilotSelectionV1 selection, config::ModelConfig model);
  // The refusal of a turn whose listing fetch failed: `login_required` for a signed-out CLI, an
  // account change as it is, anything else "copilot_selection_unverifiable".
  static ProviderError expired_listing_refusal(ProviderError error, const std::string& provider_name);
  // A new client in place of `closed` (when the slot still holds it; a client someone else put
  // there is checked and kept instead), checked with check_replacement_client; its listing is
  // stored. Does not retire the closed client's conversations.
  Task<std::expected<std::pair<std::shared_ptr<ow::copilot::CopilotClient>, std::shared_ptr<const VerifiedListing>>, ProviderError>>
  replace_closed_client(std::shared_ptr<ow::copilot::CopilotClient> closed, core::CopilotSelectionV1 selection, config::ModelConfig model);
  Task<void> retire_client_conversations(std::shared_ptr<ow::copilot::CopilotClient> client);

  // A new session seeded with `events` on `*client`; a CLI that went away under the seed is
  // replaced once (the replacement is left in `*client`) and the seed tried again on it. The
  // closed client's conversations are retired, or handed back through `replaced` when given.
  Task<std::expected<SeededSession, ProviderError>> seed_fresh_session(std::shared_ptr<ow::copilot::CopilotClient>* client,
                                                                      ow::copilot::SessionSpec spec,
                                                                      std::vector<boost::json::object> events,
                                                                      core::CopilotSelectionV1 selection, config::ModelConfig model,
                                                                      std::shared_ptr<ow::copilot::CopilotClient>* replaced = nullptr);

  // A keyed turn: continues the live conversation of its key, or seeds a new one and keeps it.
  Task<std::expected<TurnStreamPtr, ProviderError>> stream_keyed_turn(std::shared_ptr<const TurnRequest> request, PreparedTurn prepared,
                                                                      core::CopilotSelectionV1 selection,
                                                                      std::shared_ptr<ow::copilot::CopilotClient> client,
                                                                      std::shared_ptr<PrivateWorkingDirectory> directory,
                                                                      ow::copilot::SessionSpec spec);
  // Tears a conversation taken out of the table down and waits a bounded time for its report.
  static Task<void> retire_conversation(LiveConversation conversation);

  // The private session working directory, created on first need and again when it is gone.
  std::expected<std::shared_ptr<PrivateWorkingDirectory>, ProviderError> working_directory() { return working_directory_.acquire(); }

 private:
  struct ListingModels {
    std::weak_ptr<ow::copilot::CopilotClient> client;
    std::set<std::string> ids;
  };

  Task<std::expected<std::shared_ptr<ow::copilot::CopilotClient>, ProviderError>> start_client();
  Task<std::expected<std::shared_ptr<const VerifiedListing>, ProviderError>> fetch_listing_unbounded(
      std::shared_ptr<ow::copilot::CopilotClient> client, bool serves_turn);
  // The client slot's content, or `fallback` when it is empty.
  Task<std::shared_ptr<ow::copilot::CopilotClient>> current_client(std::shared_ptr<ow::copilot::CopilotClient> fallback);
  // Fetches, adjusts and stores a listing for a turn (the caller holds the gate).
  Task<std::expected<std::shared_ptr<const VerifiedListing>, ProviderError>> refresh_turn_listing(
      std::shared_ptr<ow::copilot::CopilotClient> client);

  std::string name_;
  std::shared_ptr<ow::copilot::RuntimeManager> runtime_;
  ClientFactory client_factory_;
  rt::Mutex<std::shared_ptr<ow::copilot::CopilotClient>> client_;
  rt::Mutex<std::monostate> gate_;
  // The conversations kept on the CLI between keyed turns.
  ConversationTable conversations_;
  std::shared_ptr<ListingClock> listing_clock_;
  std::mutex listing_models_mutex_;
  ListingModels listing_models_;
  mutable std::shared_mutex published_mutex_;
  std::optional<std::pair<std::shared_ptr<const VerifiedListing>, std::uint64_t>> published_;
  std::atomic<std::uint64_t> listing_generation_{0};
  WorkingDirectorySlot working_directory_;
};

// The signed-in login for `auth provider status`: a provider built on the runtime for this one
// question, asked, and stopped again.
Task<std::expected<std::optional<std::string>, ProviderError>> copilot_sign_in_login(std::shared_ptr<ow::copilot::RuntimeManager> runtime);

}  // namespace ow::providers::copilot
