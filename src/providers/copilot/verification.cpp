#include "providers/copilot/verification.hpp"

#include "base/log/log.hpp"
#include "providers/copilot/account.hpp"
#include "providers/copilot/errors.hpp"
#include "providers/copilot/provider.hpp"

namespace ow::providers::copilot {
namespace {

namespace cp = ow::copilot;

bool is_typed(const ProviderError& error, std::string_view code) {
  const auto* other = std::get_if<ProviderError::Other>(&error.v);
  return other && other->code == code;
}

}  // namespace

ProviderError selection_account_mismatch_error(const std::string& model_name, const core::CopilotAccountLoginV1& selected,
                                               const core::CopilotAccountLoginV1& signed_in) {
  return typed_error("copilot_selection_account_mismatch",
                     "copilot model '" + model_name + "' is bound to GitHub account `" + selected.as_str() +
                         "`, but the Copilot CLI is signed in as `" + signed_in.as_str() +
                         "` on this machine; reselect the model to use it with the current account");
}

ProviderError replacement_account_mismatch_error(const core::CopilotAccountLoginV1& selected, const core::CopilotAccountLoginV1& signed_in) {
  return typed_error("copilot_selection_account_mismatch", "copilot selection is bound to GitHub account `" + selected.as_str() +
                                                               "`, but the replacement CLI is signed in as `" + signed_in.as_str() +
                                                               "`; reselect the model");
}

ProviderError CopilotProvider::expired_listing_refusal(ProviderError error, const std::string& provider_name) {
  if (is_not_authenticated(error)) return dispatch_account_refusal(std::move(error), provider_name);
  if (is_typed(error, "copilot_account_changed")) return error;
  return selection_unverifiable_error(
      "the Copilot model listing could not be refreshed, so Ostrawind cannot verify the model selection for a turn: " + error.display());
}

Task<std::expected<std::shared_ptr<const VerifiedListing>, ProviderError>> CopilotProvider::check_replacement_client(
    std::shared_ptr<cp::CopilotClient> client, core::CopilotSelectionV1 selection, config::ModelConfig model) {
  auto fetching = fetch_listing(std::move(client), true);
  auto listing = co_await std::move(fetching);
  if (!listing) co_return std::unexpected(std::move(listing.error()));
  const core::CopilotAccountLoginV1& login = (*listing)->account_login;
  if (login != selection.account_login) co_return std::unexpected(replacement_account_mismatch_error(selection.account_login, login));
  if (binding_accepted(**listing, login, selection, model)) co_return std::move(*listing);
  co_return std::unexpected(stale_selection_error(model, selection, login, **listing));
}

Task<std::expected<std::pair<std::shared_ptr<cp::CopilotClient>, std::shared_ptr<const VerifiedListing>>, ProviderError>>
CopilotProvider::replace_closed_client(std::shared_ptr<cp::CopilotClient> closed, core::CopilotSelectionV1 selection,
                                       config::ModelConfig model) {
  auto starting = start_client();
  auto fresh = co_await std::move(starting);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  auto checking = check_replacement_client(*fresh, selection, model);
  auto listing = co_await std::move(checking);
  if (!listing) co_return std::unexpected(std::move(listing.error()));
  std::shared_ptr<cp::CopilotClient> kept = *fresh;
  {
    auto locking = client_.lock();
    auto slot = co_await std::move(locking);
    if (*slot == closed) {
      *slot = kept;
    } else if (*slot) {
      kept = *slot;  // someone else replaced it first: that one serves, the new one is dropped
    }
  }
  if (kept != *fresh) {
    fresh->reset();
    auto rechecking = check_replacement_client(kept, selection, model);
    listing = co_await std::move(rechecking);
    if (!listing) co_return std::unexpected(std::move(listing.error()));
  }
  store_listing(*listing);
  co_return std::pair{std::move(kept), std::move(*listing)};
}

Task<std::shared_ptr<cp::CopilotClient>> CopilotProvider::current_client(std::shared_ptr<cp::CopilotClient> fallback) {
  auto locking = client_.lock();
  auto slot = co_await std::move(locking);
  co_return *slot ? *slot : std::move(fallback);
}

Task<std::expected<std::shared_ptr<const VerifiedListing>, ProviderError>> CopilotProvider::refresh_turn_listing(
    std::shared_ptr<cp::CopilotClient> client) {
  auto fetching = fetch_listing(client, true);
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  auto reconciling = reconcile_listing_client(std::move(*fetched), client);
  auto reconciled = co_await std::move(reconciling);
  if (!reconciled) co_return std::unexpected(std::move(reconciled.error()));
  store_listing(*reconciled);
  co_return std::move(*reconciled);
}

Task<std::expected<std::shared_ptr<cp::CopilotClient>, ProviderError>> CopilotProvider::verify_selection(config::ModelConfig model,
                                                                                                       core::CopilotSelectionV1 selection) {
  auto getting = client();
  auto client = co_await std::move(getting);
  if (!client) co_return std::unexpected(std::move(client.error()));

  if ((*client)->transport_closed()) {
    auto replacing = replace_closed_client(*client, selection, model);
    auto replaced = co_await std::move(replacing);
    if (!replaced) co_return std::unexpected(std::move(replaced.error()));
    auto retiring = retire_client_conversations(*client);
    co_await std::move(retiring);
    co_return std::move(replaced->first);
  }

  auto asking = signed_in_account(*client, AccountCheckPurpose::turn);
  auto account = co_await std::move(asking);
  if (!account && is_typed(account.error(), "copilot_transport_closed")) {
    auto replacing = replace_closed_client(*client, selection, model);
    auto replaced = co_await std::move(replacing);
    if (!replaced) co_return std::unexpected(std::move(replaced.error()));
    auto retiring = retire_client_conversations(*client);
    co_await std::move(retiring);
    *client = std::move(replaced->first);
    auto asking_again = signed_in_account(*client, AccountCheckPurpose::turn);
    account = co_await std::move(asking_again);
  }
  if (!account) co_return std::unexpected(dispatch_account_refusal(std::move(account.error()), model.provider));
  const core::CopilotAccountLoginV1 login = std::move(*account);
  if (login != selection.account_login)
    co_return std::unexpected(selection_account_mismatch_error(model.name, selection.account_login, login));

  std::shared_ptr<const VerifiedListing> listing;
  bool fresh = false;
  {
    auto locking = gate_.lock();
    auto gate = co_await std::move(locking);
    auto reading = current_client(*client);
    auto current = co_await std::move(reading);
    if (auto published = published_listing(); published && published->first->is_for(current, login) && !published->first->expired_at(now())) {
      listing = std::move(published->first);
    } else {
      auto fetching = fetch_listing(current, true);
      auto fetched = co_await std::move(fetching);
      if (!fetched) co_return std::unexpected(expired_listing_refusal(std::move(fetched.error()), model.provider));
      auto reconciling = reconcile_listing_client(std::move(*fetched), current);
      auto reconciled = co_await std::move(reconciling);
      if (!reconciled) co_return std::unexpected(std::move(reconciled.error()));
      listing = std::move(*reconciled);
      store_listing(listing);
      fresh = true;
    }
  }
  if (binding_accepted(*listing, login, selection, model)) co_return listing->client;
  if (fresh) co_return std::unexpected(stale_selection_error(model, selection, login, *listing));

  {
    auto locking = gate_.lock();
    auto gate = co_await std::move(locking);
    auto reading = current_client(*client);
    auto current = co_await std::move(reading);
    if (auto published = published_listing(); published && published->first != listing && published->first->is_for(current, login)) {
      listing = std::move(published->first);
    } else {
      auto refreshing = refresh_turn_listing(current);
      auto refreshed = co_await std::move(refreshing);
      if (refreshed) {
        listing = std::move(*refreshed);
      } else {
        OW_LOG_WARN(kProviderLogTarget,
                    "the Copilot model listing could not be refreshed before a turn was refused; the turn is verified against the "
                    "listing verified earlier",
                    {"provider", model.provider}, {"error", refreshed.error().display()});
      }
    }
  }
  if (binding_accepted(*listing, login, selection, model)) co_return listing->client;
  co_return std::unexpected(stale_selection_error(model, selection, login, *listing));
}

}  // namespace ow::providers::copilot
