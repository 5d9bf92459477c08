// Selection verification before a turn, against the CLI stand-in.
#include "providers/copilot/verification.hpp"

#include "base/log/log.hpp"
#include "copilot/stand_in_testing.hpp"
#include "providers/copilot/errors.hpp"
#include "providers/copilot/provider.hpp"
#include "providers/copilot/provider_testing.hpp"
#include "rt/runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace ow::providers::copilot {
namespace {

namespace cp = ow::copilot;
using cp::testing::count_events;
using cp::testing::received;
using cp::testing::StandIn;
using testing::describe;
using testing::provider_on;
using namespace std::chrono_literals;

const char* const kRefreshWarning =
    "the Copilot model listing could not be refreshed before a turn was refused; the turn is verified against the listing verified "
    "earlier";

core::CopilotSelectionV1 selection_of(std::string model, std::string login = "octo") {
  return core::CopilotModelBindingV1{*core::CopilotUpstreamModelIdV1::make(std::move(model))}.with_account(
      *core::CopilotAccountLoginV1::make(std::move(login)));
}

config::ModelConfig turn_model() {
  config::ModelConfig model;
  model.name = "copilot/gpt-5";
  model.provider = "gh";
  return model;
}

struct Fixture {
  explicit Fixture(std::string scenario = "", std::shared_ptr<ListingClock> clock = nullptr)
      : stand_in(std::move(scenario)), provider(provider_on(stand_in, std::move(clock))) {}
  ~Fixture() { runtime.block_on(provider->shutdown()); }

  std::expected<std::shared_ptr<cp::CopilotClient>, ProviderError> verify(const std::string& model, const std::string& login = "octo") {
    return runtime.block_on(provider->verify_selection(turn_model(), selection_of(model, login)));
  }
  std::shared_ptr<cp::CopilotClient> current_client() { return *runtime.block_on(provider->client()); }
  std::vector<std::string> methods_since(std::size_t from) const {
    auto all = received(stand_in.log);
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
  }
  // Replaces the scenario the next CLI process reads.
  void rewrite_scenario(const std::string& extra) const {
    std::ofstream(stand_in.work / "scenario.json") << R"({"log":")" << stand_in.log.string() << "\"" << extra << "}";
  }
  // Kills the running CLI and waits until its client sees the connection gone.
  void kill_cli() {
    auto client = current_client();
    ASSERT_TRUE(client->pid());
    ASSERT_EQ(::kill(*client->pid(), SIGKILL), 0);
    for (int i = 0; i < 1000 && !client->transport_closed(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(client->transport_closed());
  }

  StandIn stand_in;
  rt::Runtime runtime{{.worker_threads = 2, .thread_name = "ow-test"}};
  std::shared_ptr<CopilotProvider> provider;
};

TEST(CopilotSelectionVerification, APublishedListingServesWithOnlyTheAccountStatus) {
  Fixture f;
  ASSERT_TRUE(f.runtime.block_on(f.provider->discover_model_catalog()).has_value());
  const auto before = received(f.stand_in.log).size();
  auto client = f.verify("gpt-5");
  ASSERT_TRUE(client.has_value()) << describe(client.error());
  EXPECT_EQ(*client, f.current_client());
  EXPECT_THAT(f.methods_since(before), ::testing::ElementsAre("auth.getStatus"));
  EXPECT_EQ(f.provider->published_listing()->second, 1u);
}

TEST(CopilotSelectionVerification, AnExpiredListingIsFetchedAgainFirst) {
  auto clock = std::make_shared<rt::ManualClock>();
  Fixture f("", std::make_shared<ElapsedListingClock>(clock));
  ASSERT_TRUE(f.runtime.block_on(f.provider->discover_model_catalog()).has_value());
  clock->advance(300s);
  const auto before = received(f.stand_in.log).size();
  ASSERT_TRUE(f.verify("gpt-5").has_value());
  const auto methods = f.methods_since(before);
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "models.list"), 1);
  EXPECT_EQ(f.provider->published_listing()->second, 2u);
}

TEST(CopilotSelectionVerification, ABindingAnOlderListingRefusesIsTestedOnAFreshOne) {
  StandIn holder;
  const auto models = holder.work / "models.json";
  Fixture f(R"(, "models_file": ")" + models.string() + "\"");
  std::ofstream(models) << R"([{"id": "gpt-5"}])";
  ASSERT_TRUE(f.runtime.block_on(f.provider->discover_model_catalog()).has_value());
  std::ofstream(models, std::ios::trunc) << R"([{"id": "gpt-5"}, {"id": "o4-mini"}])";
  auto client = f.verify("o4-mini");
  ASSERT_TRUE(client.has_value()) << describe(client.error());
  // The account gained a model: the listing was taken again on a new client, which serves.
  EXPECT_EQ(count_events(f.stand_in.log, "start"), 2);
  EXPECT_EQ(*client, f.current_client());
  EXPECT_EQ(f.provider->published_listing()->first->client, *client);
}

TEST(CopilotSelectionVerification, RefusalsNameTheirCause) {
  const std::string stale_gone =
      "copilot_selection_stale | copilot model 'copilot/gpt-5' is bound to `zzz` on the default context tier, which the model listing "
      "verified for GitHub account `octo` no longer offers; reselect the model to bind it to a model this account can use";
  struct Row {
    const char* name;
    std::string scenario;
    std::string model;
    std::string expected;
    int listings;  // "models.list" requests the verification sent
  };
  const Row rows[] = {
      {"other account", R"(, "login": "other")", "gpt-5",
       "copilot_selection_account_mismatch | copilot model 'copilot/gpt-5' is bound to GitHub account `octo`, but the Copilot CLI is "
       "signed in as `other` on this machine; reselect the model to use it with the current account",
       0},
      {"signed out", R"(, "login": null)", "gpt-5", ProviderError{ProviderError::LoginRequired{"gh"}}.display(), 0},
      {"fresh listing without the model", "", "zzz", stale_gone, 1},
      {"listing refused", R"(, "models_list": "fail")", "gpt-5",
       "copilot_selection_unverifiable | the Copilot model listing could not be refreshed, so Ostrawind cannot verify the model "
       "selection for a turn: " + typed_error("copilot_sdk_error", "copilot sdk operation failed: models.list refused by the scenario").display(),
       1},
  };
  for (const Row& row : rows) {
    Fixture f(row.scenario);
    auto client = f.verify(row.model);
    ASSERT_FALSE(client.has_value()) << row.name;
    EXPECT_EQ(describe(client.error()), row.expected) << row.name;
    const auto methods = received(f.stand_in.log);
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "models.list"), row.listings) << row.name;
  }
}

TEST(CopilotSelectionVerification, AFailedSecondPassWarnsOnceAndKeepsTheEarlierListing) {
  // Two status checks for discovery, one for the turn's account, then the second pass's fetch
  // sees the account change between its own two.
  Fixture f(R"(, "logins": ["octo", "octo", "octo", "octo", "other"])");
  ASSERT_TRUE(f.runtime.block_on(f.provider->discover_model_catalog()).has_value());
  base::log::Capture capture;
  auto client = f.verify("zzz");
  ASSERT_FALSE(client.has_value());
  EXPECT_THAT(describe(client.error()), ::testing::StartsWith("copilot_selection_stale | copilot model 'copilot/gpt-5' is bound to `zzz`"));
  const auto warnings = capture.lines_with_message(kRefreshWarning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("\"provider\":\"gh\""), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("copilot_account_changed"), std::string::npos) << warnings[0];
  EXPECT_EQ(f.provider->published_listing()->second, 1u);  // nothing stored
}

TEST(CopilotSelectionVerification, AClosedClientIsReplacedOnceAndTheReplacementChecked) {
  {
    Fixture f;
    ASSERT_TRUE(f.runtime.block_on(f.provider->discover_model_catalog()).has_value());
    auto closed = f.current_client();
    f.kill_cli();
    auto client = f.verify("gpt-5");
    ASSERT_TRUE(client.has_value()) << describe(client.error());
    EXPECT_NE(*client, closed);
    EXPECT_EQ(*client, f.current_client());
    EXPECT_EQ(count_events(f.stand_in.log, "start"), 2);
    EXPECT_EQ(f.provider->published_listing()->first->client, *client);
  }
  {
    Fixture f;
    ASSERT_TRUE(f.runtime.block_on(f.provider->discover_model_catalog()).has_value());
    f.rewrite_scenario(R"(, "login": "other")");
    f.kill_cli();
    auto client = f.verify("gpt-5");
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(describe(client.error()),
              "copilot_selection_account_mismatch | copilot selection is bound to GitHub account `octo`, but the replacement CLI is "
              "signed in as `other`; reselect the model");
  }
}

TEST(CopilotSelectionVerification, TheRefusalOfAFailedTurnListing) {
  base::log::Capture capture;
  EXPECT_EQ(CopilotProvider::expired_listing_refusal(typed_error("copilot_not_authenticated", "signed out"), "gh"),
            ProviderError{ProviderError::LoginRequired{"gh"}});
  EXPECT_EQ(capture.lines().size(), 1u);  // dispatch_account_refusal's warning
  const ProviderError changed = typed_error("copilot_account_changed", "moved");
  EXPECT_EQ(CopilotProvider::expired_listing_refusal(changed, "gh"), changed);
  EXPECT_EQ(describe(CopilotProvider::expired_listing_refusal(typed_error("copilot_listing_timeout", "slow"), "gh")),
            "copilot_selection_unverifiable | the Copilot model listing could not be refreshed, so Ostrawind cannot verify the model "
            "selection for a turn: " +
                typed_error("copilot_listing_timeout", "slow").display());
}

}  // namespace
}  // namespace ow::providers::copilot
