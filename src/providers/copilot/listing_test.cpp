// Verified listings and catalog discovery against the CLI stand-in.
#include "providers/copilot/listing.hpp"

#include "base/log/log.hpp"
#include "copilot/stand_in_testing.hpp"
#include "providers/copilot/provider_testing.hpp"
#include "providers/copilot/errors.hpp"
#include "providers/copilot/provider.hpp"
#include "rt/runtime.hpp"

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace ow::providers::copilot {
namespace {

using testing::describe;
using testing::provider_on;

namespace cp = ow::copilot;
using ::testing::ElementsAre;
using cp::testing::count_events;
using cp::testing::received;
using cp::testing::StandIn;
using namespace std::chrono_literals;



struct Fixture {
  explicit Fixture(std::string scenario = "", std::shared_ptr<ListingClock> clock = nullptr)
      : stand_in(std::move(scenario)), provider(provider_on(stand_in, std::move(clock))) {}
  ~Fixture() { runtime.block_on(provider->shutdown()); }
  StandIn stand_in;
  rt::Runtime runtime{{.worker_threads = 2, .thread_name = "ow-test"}};
  std::shared_ptr<CopilotProvider> provider;
};

TEST(CopilotDiscoverCatalog, AVerifiedListingIsPublishedAndItsCatalogComesWithTheRawRecord) {
  Fixture f(R"(, "models": [{"id": "m", "capabilities": {"limits": {"max_context_window_tokens": 64000}}}, {"id": "helper", "utility": true}])");
  auto discovered = f.runtime.block_on(f.provider->discover_model_catalog());
  ASSERT_TRUE(discovered.has_value()) << discovered.error().display();
  ASSERT_EQ(discovered->catalog.models.size(), 1u);
  EXPECT_EQ(discovered->catalog.models[0].config.name, "copilot/m");
  EXPECT_EQ(discovered->catalog.models[0].config.copilot->account_login.as_str(), "octo");
  EXPECT_EQ(boost::json::serialize(discovered->raw),
            R"({"account_login":"octo","models":[{"id":"m","capabilities":{"limits":{"max_context_window_tokens":64000}}},{"id":"helper","utility":true}]})");
  auto published = f.provider->published_listing();
  ASSERT_TRUE(published.has_value());
  EXPECT_EQ(published->second, 1u);
  EXPECT_EQ(published->first->account_login.as_str(), "octo");
  // Status, the probe, status again.
  const auto methods = received(f.stand_in.log);
  EXPECT_EQ(methods[2], "auth.getStatus");
  EXPECT_EQ(methods[methods.size() - 2], "models.list");
  EXPECT_EQ(methods.back(), "auth.getStatus");

  ASSERT_TRUE(f.runtime.block_on(f.provider->discover_model_catalog()).has_value());
  EXPECT_EQ(f.provider->published_listing()->second, 2u);
  f.runtime.block_on(f.provider->shutdown());
  EXPECT_FALSE(f.provider->published_listing().has_value());
}

TEST(CopilotDiscoverCatalog, ListModelsGivesEachUpstreamIdOnceInCatalogOrder) {
  Fixture f(R"(, "models": [{"id": "b", "supportedContextTiers": ["long_context"]}, {"id": "a"}, {"id": "b-long"}])");
  auto ids = f.runtime.block_on(f.provider->list_models());
  ASSERT_TRUE(ids.has_value()) << ids.error().display();
  EXPECT_THAT(*ids, ElementsAre("b", "a", "b-long"));
}

TEST(CopilotDiscoverCatalog, AnAccountThatChangesOrSignsOutDuringTheListingPublishesNothing) {
  struct Row {
    const char* scenario;
    const char* error;
  } rows[] = {
      {R"(, "logins": ["octo", "other"])",
       "copilot_account_changed | the GitHub Copilot account changed from `octo` to `other` while its models were being listed, so "
       "Ostrawind published nothing; refresh the model list to try again"},
      {R"(, "logins": ["octo", null])",
       "copilot_account_changed | the GitHub Copilot account changed from `octo` to no account while its models were being listed, so "
       "Ostrawind published nothing; refresh the model list to try again"},
      {R"(, "login": "")",
       "copilot_not_authenticated | GitHub Copilot reported a signed-in session without an account login, so Ostrawind cannot verify "
       "which account's models to list. Install GitHub Copilot CLI and run `/login`."},
      {R"(, "models_list": "fail")", "copilot_sdk_error | copilot sdk operation failed: models.list refused by the scenario"},
      {R"(, "models": [{"id": "helper", "utility": true}])",
       "copilot_catalog_empty | GitHub Copilot signed in as octo published no model this account can use, so Ostrawind has no Copilot "
       "model to offer"},
  };
  for (const Row& row : rows) {
    Fixture f(row.scenario);
    auto discovered = f.runtime.block_on(f.provider->discover_model_catalog());
    ASSERT_FALSE(discovered.has_value()) << row.scenario;
    EXPECT_EQ(describe(discovered.error()), row.error);
    EXPECT_FALSE(f.provider->published_listing().has_value());
  }
}

TEST(CopilotDiscoverCatalog, TheRefusalsOfATurnNameTheirCause) {
  const auto octo = *core::CopilotAccountLoginV1::make("octo");
  EXPECT_EQ(describe(account_changed_error(octo, *core::CopilotAccountLoginV1::make("other"), true)),
            "copilot_account_changed | the GitHub Copilot account changed from `octo` to `other` while its models were being listed, so the "
            "turn was not sent; retry the turn");
  base::log::Capture capture;
  EXPECT_EQ(dispatch_account_refusal(typed_error("copilot_not_authenticated", "signed out. Install"), "gh"),
            ProviderError{ProviderError::LoginRequired{"gh"}});
  EXPECT_EQ(capture.lines_with_message("the Copilot CLI is not signed in, so the turn was refused before inference; Install GitHub Copilot "
                                       "CLI and run `/login`.")
                .size(),
            1u);
  const ProviderError other = typed_error("copilot_sdk_error", "x");
  EXPECT_EQ(dispatch_account_refusal(other, "gh"), other);
}

TEST(CopilotListing, AListingIsReusedForLessThanThreeHundredSeconds) {
  VerifiedListing listing;
  listing.verified_at = 100s;
  struct Row {
    rt::Duration reading;
    bool expired;
  } rows[] = {{399'900ms, false}, {400s, true}, {100s, false}, {99s, true}, {0s, true}};
  for (const Row& row : rows) EXPECT_EQ(listing.expired_at(row.reading), row.expired) << row.reading.count();

  auto clock = std::make_shared<rt::ManualClock>();
  Fixture f("", std::make_shared<ElapsedListingClock>(clock));
  clock->advance(5s);
  ASSERT_TRUE(f.runtime.block_on(f.provider->discover_model_catalog()).has_value());
  auto published = f.provider->published_listing()->first;
  EXPECT_EQ(published->verified_at, 5s);
  clock->advance(299'900ms);
  EXPECT_FALSE(published->expired_at(f.provider->now()));
  clock->advance(100ms);
  EXPECT_TRUE(published->expired_at(f.provider->now()));
}

TEST(CopilotListing, AListingIsForTheVeryClientItWasTakenOn) {
  Fixture f;
  ASSERT_TRUE(f.runtime.block_on(f.provider->discover_model_catalog()).has_value());
  auto listing = f.provider->published_listing()->first;
  const auto octo = *core::CopilotAccountLoginV1::make("octo");
  auto client = *f.runtime.block_on(f.provider->client());
  EXPECT_TRUE(listing->is_for(client, octo));
  EXPECT_FALSE(listing->is_for(client, *core::CopilotAccountLoginV1::make("other")));
  StandIn other;
  auto twin = std::make_shared<cp::CopilotClient>(other.runtime, other.config());
  EXPECT_FALSE(listing->is_for(twin, octo));
}

void write_models(const std::filesystem::path& file, std::string_view models) { std::ofstream(file) << models; }

TEST(CopilotListing, AnAccountThatGainedModelsMovesToANewClientOneThatLostModelsKeepsIt) {
  StandIn probe;  // for the models file's directory
  const auto models = probe.work / "models.json";
  Fixture f(R"(, "models_file": ")" + models.string() + "\"");
  write_models(models, R"([{"id": "a"}, {"id": "b"}])");
  ASSERT_TRUE(f.runtime.block_on(f.provider->discover_model_catalog()).has_value());
  auto first = *f.runtime.block_on(f.provider->client());

  write_models(models, R"([{"id": "a"}])");
  ASSERT_TRUE(f.runtime.block_on(f.provider->discover_model_catalog()).has_value());
  EXPECT_EQ(*f.runtime.block_on(f.provider->client()), first);
  EXPECT_EQ(count_events(f.stand_in.log, "start"), 1);

  write_models(models, R"([{"id": "a"}, {"id": "c"}])");
  auto discovered = f.runtime.block_on(f.provider->discover_model_catalog());
  ASSERT_TRUE(discovered.has_value()) << discovered.error().display();
  EXPECT_EQ(count_events(f.stand_in.log, "start"), 2);
  auto second = *f.runtime.block_on(f.provider->client());
  EXPECT_NE(second, first);
  EXPECT_EQ(f.provider->published_listing()->first->client, second);
  ASSERT_EQ(discovered->catalog.models.size(), 2u);
  EXPECT_EQ(discovered->catalog.models[1].config.name, "copilot/c");
  first.reset();  // the old client was only ours: it stops in the background
}

TEST(CopilotListing, TwoConcurrentListingsRunOneAfterTheOther) {
  Fixture f;
  auto both = [](CopilotProvider* provider) -> rt::Task<bool> {
    auto a = rt::spawn(provider->list_models());
    auto b = rt::spawn(provider->list_models());
    auto first = co_await a.join();
    auto second = co_await b.join();
    co_return first && first->has_value() && second && second->has_value();
  };
  EXPECT_TRUE(f.runtime.block_on(both(f.provider.get())));
  const auto methods = received(f.stand_in.log);
  // After the first listing's models: its closing status check, then the second's first request.
  const auto first_listing = std::find(methods.begin(), methods.end(), "models.list");
  ASSERT_NE(first_listing, methods.end());
  EXPECT_THAT(std::vector<std::string>(first_listing, methods.end()),
              ElementsAre("models.list", "auth.getStatus", "auth.getStatus", "session.create", "session.mcp.list", "session.model.list",
                          "session.detach", "session.delete", "models.list", "auth.getStatus"));
}

}  // namespace
}  // namespace ow::providers::copilot
