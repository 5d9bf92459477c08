// Verified model listings: the signed-in account's models as the CLI reports them, normalised,
// bound to the client they were taken on and to the login seen before and after. One listing is
// published at a time and reused for less than 300 seconds; the time base is injected.
#pragma once

#include "copilot/client.hpp"
#include "config/dynamic_catalog.hpp"
#include "config/model.hpp"
#include "core/options/copilot_selection.hpp"
#include "providers/provider.hpp"
#include "rt/clock.hpp"

#include <boost/json/value.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ow::providers::copilot {

// A monotonic reading; listing expiry is measured only through it.
class ListingClock {
 public:
  virtual ~ListingClock() = default;
  virtual rt::Duration now() const = 0;
};

// The time elapsed on `clock` since this object was built (the system clock in production; tests
// pass an rt::ManualClock).
class ElapsedListingClock final : public ListingClock {
 public:
  explicit ElapsedListingClock(std::shared_ptr<rt::Clock> clock = rt::system_clock());
  rt::Duration now() const override;

 private:
  std::shared_ptr<rt::Clock> clock_;
  rt::Instant start_;
};

struct VerifiedListing {
  core::CopilotAccountLoginV1 account_login;
  config::DiscoveredProviderCatalog catalog;
  std::vector<boost::json::value> raw_models;
  rt::Duration verified_at{};
  std::shared_ptr<ow::copilot::CopilotClient> client;

  static constexpr std::chrono::seconds kReuseLimit{300};
  // The very client object, and the same login.
  bool is_for(const std::shared_ptr<ow::copilot::CopilotClient>& other, const core::CopilotAccountLoginV1& login) const;
  // A reading before `verified_at` counts as expired.
  bool expired_at(rt::Duration reading) const;
};

// The upstream model ids of every catalog model that carries a Copilot selection.
std::set<std::string> listing_model_ids(const std::vector<config::DiscoveredModel>& models);

ProviderError account_changed_error(const core::CopilotAccountLoginV1& before, const std::optional<core::CopilotAccountLoginV1>& after,
                                    bool turn_waiting);
bool is_not_authenticated(const ProviderError& error);
// `login_required` for a CLI that is not signed in (with a WARN), else the error unchanged.
ProviderError dispatch_account_refusal(ProviderError error, const std::string& provider_name);
// Some catalog model carries `selection`'s binding for `login`, and the model's own selection,
// if any, names the same binding.
bool binding_accepted(const VerifiedListing& listing, const core::CopilotAccountLoginV1& login, const core::CopilotSelectionV1& selection,
                      const config::ModelConfig& model);
ProviderError stale_selection_error(const config::ModelConfig& model, const core::CopilotSelectionV1& selection,
                                    const core::CopilotAccountLoginV1& login, const VerifiedListing& listing);

}  // namespace ow::providers::copilot
