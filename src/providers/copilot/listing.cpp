#include "providers/copilot/listing.hpp"

#include "base/log/log.hpp"
#include "providers/copilot/account.hpp"
#include "providers/copilot/discovery.hpp"
#include "providers/copilot/errors.hpp"
#include "providers/copilot/mapping.hpp"
#include "providers/copilot/provider.hpp"
#include "rt/timeout.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace ow::providers::copilot {
namespace {

namespace cp = ow::copilot;

std::string_view tier_words(core::CopilotContextTier tier) {
  return tier == core::CopilotContextTier::LongContext ? "long-context" : "default";
}

bool listing_offers(const VerifiedListing& listing, const core::CopilotAccountLoginV1& login, const core::CopilotModelBindingV1& binding) {
  return std::any_of(listing.catalog.models.begin(), listing.catalog.models.end(), [&](const config::DiscoveredModel& model) {
    return model.config.copilot && model.config.copilot->account_login == login && model.config.copilot->binding == binding;
  });
}

}  // namespace

ElapsedListingClock::ElapsedListingClock(std::shared_ptr<rt::Clock> clock) : clock_(std::move(clock)), start_(clock_->now()) {}

rt::Duration ElapsedListingClock::now() const { return clock_->now() - start_; }

bool VerifiedListing::is_for(const std::shared_ptr<cp::CopilotClient>& other, const core::CopilotAccountLoginV1& login) const {
  return client == other && account_login == login;
}

bool VerifiedListing::expired_at(rt::Duration reading) const {
  if (reading < verified_at) return true;
  return reading - verified_at >= std::chrono::duration_cast<rt::Duration>(kReuseLimit);
}

std::set<std::string> listing_model_ids(const std::vector<config::DiscoveredModel>& models) {
  std::set<std::string> ids;
  for (const config::DiscoveredModel& model : models)
    if (model.config.copilot) ids.insert(model.config.copilot->binding.upstream_model_id.as_str());
  return ids;
}

ProviderError account_changed_error(const core::CopilotAccountLoginV1& before, const std::optional<core::CopilotAccountLoginV1>& after,
                                    bool turn_waiting) {
  const std::string second = after ? fmt::format("`{}`", after->as_str()) : std::string("no account");
  const std::string_view ending = turn_waiting ? "so the turn was not sent; retry the turn"
                                               : "so Ostrawind published nothing; refresh the model list to try again";
  return typed_error("copilot_account_changed", fmt::format("the GitHub Copilot account changed from `{}` to {} while its models were being listed, {}",
                                                            before.as_str(), second, ending));
}

bool is_not_authenticated(const ProviderError& error) {
  const auto* other = std::get_if<ProviderError::Other>(&error.v);
  return other && other->code == "copilot_not_authenticated";
}

ProviderError dispatch_account_refusal(ProviderError error, const std::string& provider_name) {
  if (!is_not_authenticated(error)) return error;
  const auto& other = std::get<ProviderError::Other>(error.v);
  OW_LOG_WARN(kProviderLogTarget, fmt::format("the Copilot CLI is not signed in, so the turn was refused before inference; {}", kSignInRemedy),
              {"provider", provider_name}, {"reason", other.message});
  return ProviderError{ProviderError::LoginRequired{provider_name}};
}

bool binding_accepted(const VerifiedListing& listing, const core::CopilotAccountLoginV1& login, const core::CopilotSelectionV1& selection,
                      const config::ModelConfig& model) {
  if (!listing_offers(listing, login, selection.binding)) return false;
  return !model.copilot || model.copilot->binding == selection.binding;
}

ProviderError stale_selection_error(const config::ModelConfig& model, const core::CopilotSelectionV1& selection,
                                    const core::CopilotAccountLoginV1& login, const VerifiedListing& listing) {
  const auto& wanted = selection.binding;
  if (model.copilot && listing_offers(listing, login, wanted)) {
    const auto& now_bound = model.copilot->binding;
    return typed_error("copilot_selection_stale",
                       fmt::format("copilot model '{}' is now bound to `{}` on the {} context tier, but this session's selection still "
                                   "names `{}` on the {} context tier; reselect the model to use its current binding",
                                   model.name, now_bound.upstream_model_id.as_str(), tier_words(now_bound.tier),
                                   wanted.upstream_model_id.as_str(), tier_words(wanted.tier)));
  }
  return typed_error("copilot_selection_stale",
                     fmt::format("copilot model '{}' is bound to `{}` on the {} context tier, which the model listing verified for GitHub "
                                 "account `{}` no longer offers; reselect the model to bind it to a model this account can use",
                                 model.name, wanted.upstream_model_id.as_str(), tier_words(wanted.tier), login.as_str()));
}

// ---- the provider's listing state ------------------------------------------------------------

rt::Duration CopilotProvider::now() const { return listing_clock_->now(); }

Task<std::expected<std::shared_ptr<const VerifiedListing>, ProviderError>> CopilotProvider::fetch_listing_unbounded(
    std::shared_ptr<cp::CopilotClient> client, bool serves_turn) {
  auto checking = signed_in_account(client, AccountCheckPurpose::listing);
  auto first = co_await std::move(checking);
  if (!first) co_return std::unexpected(std::move(first.error()));
  auto listing = client->list_models_raw();
  auto raw = co_await std::move(listing);
  if (!raw) co_return std::unexpected(map_copilot_error(raw.error()));
  auto rechecking = signed_in_account(client, AccountCheckPurpose::listing);
  auto second = co_await std::move(rechecking);
  if (!second) {
    if (is_not_authenticated(second.error())) co_return std::unexpected(account_changed_error(*first, std::nullopt, serves_turn));
    co_return std::unexpected(std::move(second.error()));
  }
  if (second->as_str() != first->as_str()) co_return std::unexpected(account_changed_error(*first, *second, serves_turn));
  auto catalog = copilot_catalog_from_listing("copilot", *first, *raw);
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  auto verified = std::make_shared<VerifiedListing>();
  verified->account_login = std::move(*first);
  verified->catalog = std::move(*catalog);
  verified->raw_models = std::move(*raw);
  verified->verified_at = now();
  verified->client = std::move(client);
  co_return std::shared_ptr<const VerifiedListing>(std::move(verified));
}

Task<std::expected<std::shared_ptr<const VerifiedListing>, ProviderError>> CopilotProvider::fetch_listing(
    std::shared_ptr<cp::CopilotClient> client, bool serves_turn) {
  auto bounded = rt::timeout(std::chrono::duration_cast<rt::Duration>(kListingTimeout), fetch_listing_unbounded(std::move(client), serves_turn));
  auto fetched = co_await std::move(bounded);
  if (!fetched)
    co_return std::unexpected(typed_error("copilot_listing_timeout", fmt::format("the Copilot model listing did not answer within {} seconds",
                                                                                 kListingTimeout.count())));
  co_return std::move(*fetched);
}

void CopilotProvider::store_listing(std::shared_ptr<const VerifiedListing> listing) {
  std::set<std::string> ids = listing_model_ids(listing->catalog.models);
  {
    std::lock_guard lock(listing_models_mutex_);
    auto recorded = listing_models_.client.lock();
    if (!recorded || recorded != listing->client) {
      listing_models_.client = listing->client;
      listing_models_.ids = std::move(ids);
    }
  }
  const std::uint64_t generation = listing_generation_.fetch_add(1) + 1;
  std::unique_lock lock(published_mutex_);
  published_ = std::make_pair(std::move(listing), generation);
}

std::optional<std::pair<std::shared_ptr<const VerifiedListing>, std::uint64_t>> CopilotProvider::published_listing() const {
  std::shared_lock lock(published_mutex_);
  return published_;
}

Task<std::expected<std::shared_ptr<const VerifiedListing>, ProviderError>> CopilotProvider::reconcile_listing_client(
    std::shared_ptr<const VerifiedListing> listing, std::shared_ptr<cp::CopilotClient> client) {
  std::set<std::string> ids = listing_model_ids(listing->catalog.models);
  std::optional<std::set<std::string>> taken;
  {
    std::lock_guard lock(listing_models_mutex_);
    if (auto recorded = listing_models_.client.lock(); recorded && recorded == client) {
      taken = listing_models_.ids;
    } else {
      listing_models_.client = client;
      listing_models_.ids = ids;
    }
  }
  if (!taken || std::includes(taken->begin(), taken->end(), ids.begin(), ids.end())) co_return listing;

  // The account was offered models since this client was verified: the CLI may keep serving its
  // old list, so a new client takes over.
  OW_LOG_INFO(kProviderLogTarget, "the Copilot account gained models; starting a new CLI client", {"provider", name_});
  auto starting = start_client();
  auto fresh = co_await std::move(starting);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  auto fetching = fetch_listing(*fresh, true);
  auto renewed = co_await std::move(fetching);
  if (!renewed) co_return std::unexpected(std::move(renewed.error()));
  {
    std::lock_guard lock(listing_models_mutex_);
    listing_models_.client = *fresh;
    listing_models_.ids = listing_model_ids((*renewed)->catalog.models);
  }
  {
    auto locking = client_.lock();
    auto slot = co_await std::move(locking);
    if (*slot == client) *slot = *fresh;
  }
  auto retiring = retire_client_conversations(client);
  co_await std::move(retiring);
  co_return std::move(*renewed);
}

Task<void> CopilotProvider::retire_client_conversations(std::shared_ptr<cp::CopilotClient> client) {
  auto retiring = conversations_.retire_bound_to(std::move(client), &CopilotProvider::retire_conversation);
  co_await std::move(retiring);
}

}  // namespace ow::providers::copilot
