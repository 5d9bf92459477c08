#include "providers/copilot/provider.hpp"

#include "base/log/log.hpp"
#include "copilot/stand_in_testing.hpp"
#include "providers/copilot/provider_testing.hpp"
#include "providers/copilot/account.hpp"
#include "providers/copilot/errors.hpp"
#include "rt/runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

namespace ow::providers::copilot {
namespace {

using testing::describe;
using testing::provider_on;

namespace cp = ow::copilot;
using cp::testing::count_events;
using cp::testing::StandIn;


TEST(CopilotAccount, TheSignedInLoginOrTheRefusalOfThePurpose) {
  struct Row {
    std::string scenario;
    AccountCheckPurpose purpose;
    std::string expected;
  };
  const std::string signed_out = "copilot_not_authenticated | GitHub Copilot is not signed in on this machine, so Ostrawind cannot ";
  const std::string no_login =
      "copilot_not_authenticated | GitHub Copilot reported a signed-in session without an account login, so Ostrawind cannot verify ";
  const std::string remedy = ". Install GitHub Copilot CLI and run `/login`.";
  std::vector<Row> rows = {
      {"", AccountCheckPurpose::cached_catalog, "octo"},
      {R"(, "login": null)", AccountCheckPurpose::listing, signed_out + "list its models" + remedy},
      {R"(, "login": null)", AccountCheckPurpose::cached_catalog, signed_out + "list its models" + remedy},
      {R"(, "login": null)", AccountCheckPurpose::turn, signed_out + "verify the model selection for a turn" + remedy},
      {R"(, "login": "")", AccountCheckPurpose::listing, no_login + "which account's models to list" + remedy},
      {R"(, "login": "")", AccountCheckPurpose::turn, no_login + "which account's model a turn would use" + remedy},
      {R"(, "login": "")", AccountCheckPurpose::cached_catalog, no_login + "which account's cached models may be reused" + remedy},
  };
  rt::Runtime runtime({.worker_threads = 2, .thread_name = "ow-test"});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.scenario);
    StandIn stand_in(row.scenario);
    auto provider = provider_on(stand_in);
    auto client = runtime.block_on(provider->client());
    ASSERT_TRUE(client.has_value());
    auto account = runtime.block_on(signed_in_account(*client, row.purpose));
    EXPECT_EQ(account ? account->as_str() : describe(account.error()), row.expected);
    client->reset();
    runtime.block_on(provider->shutdown());
  }
}

TEST(CopilotAccount, AStatusTheCliCannotGiveNamesWhatCouldNotBeVerified) {
  StandIn stand_in(R"(, "initialize": "junk")");
  rt::Runtime runtime({.worker_threads = 2, .thread_name = "ow-test"});
  auto provider = provider_on(stand_in);
  auto client = *runtime.block_on(provider->client());
  auto account = runtime.block_on(signed_in_account(client, AccountCheckPurpose::cached_catalog));
  ASSERT_FALSE(account.has_value());
  EXPECT_EQ(describe(account.error()),
            "copilot_client_start_failed | the Copilot runtime client failed to start: handshake failed: startup negotiation failed");
}

TEST(CopilotProvider, VerifiedAccountLoginStartsOneCliAndShutdownStopsIt) {
  StandIn stand_in;
  rt::Runtime runtime({.worker_threads = 2, .thread_name = "ow-test"});
  auto provider = provider_on(stand_in);
  auto login = runtime.block_on(provider->verified_account_login());
  ASSERT_TRUE(login.has_value()) << login.error().display();
  EXPECT_EQ(*login, std::optional<std::string>("octo"));
  EXPECT_TRUE(runtime.block_on(provider->verified_account_login()).has_value());
  runtime.block_on(provider->shutdown());
  EXPECT_EQ(count_events(stand_in.log, "start"), 1);
  EXPECT_EQ(count_events(stand_in.log, "exit"), 1);
}

TEST(CopilotProvider, ShutdownWithoutAClientStartsNothing) {
  StandIn stand_in;
  rt::Runtime runtime({.worker_threads = 2, .thread_name = "ow-test"});
  auto provider = provider_on(stand_in);
  runtime.block_on(provider->shutdown());
  EXPECT_EQ(count_events(stand_in.log, "start"), 0);
}

TEST(CopilotProvider, ShutdownLeavesAClientSomeoneStillHolds) {
  StandIn stand_in;
  rt::Runtime runtime({.worker_threads = 2, .thread_name = "ow-test"});
  auto provider = provider_on(stand_in);
  auto held = *runtime.block_on(provider->client());
  ASSERT_TRUE(runtime.block_on(held->ensure_started()).has_value());
  runtime.block_on(provider->shutdown());
  EXPECT_FALSE(held->stop_outcome().borrow().has_value());
  EXPECT_TRUE(runtime.block_on(held->shutdown()).has_value());
}

TEST(CopilotProvider, AStopTheCliNeverAnswersIsCutOffAtNineSecondsWithOneWarning) {
  StandIn stand_in(R"(, "shutdown": "hang")");
  base::log::Capture capture;
  rt::Runtime runtime({.worker_threads = 2, .thread_name = "ow-test"});
  auto provider = provider_on(stand_in);
  ASSERT_TRUE(runtime.block_on(provider->verified_account_login()).has_value());
  runtime.block_on(provider->shutdown());
  EXPECT_EQ(capture.lines_with_message("Copilot provider client shutdown timed out").size(), 1u);
  EXPECT_EQ(count_events(stand_in.log, "exit"), 0);  // killed, not stopped
}

// The account question of `auth provider status`, on the single-threaded runtime a command
// builds for it: the default client (home from COPILOT_HOME, the process-wide boundary), one
// CLI started and stopped again.
TEST(CopilotProvider, TheSignInQuestionRunsOnACurrentThreadRuntime) {
  for (const char* login : {R"("octo")", "null"}) {
    SCOPED_TRACE(login);
    StandIn stand_in(std::string(R"(, "login": )") + login);
    ::setenv("COPILOT_HOME", (stand_in.work / "home").c_str(), 1);
    rt::Runtime runtime({.flavor = rt::RuntimeFlavor::current_thread, .thread_name = "ow-test"});
    auto answer = runtime.block_on(copilot_sign_in_login(stand_in.runtime));
    ::unsetenv("COPILOT_HOME");
    if (std::string_view(login) == "null") {
      ASSERT_FALSE(answer.has_value());
      EXPECT_THAT(describe(answer.error()), ::testing::StartsWith("copilot_not_authenticated | "));
    } else {
      ASSERT_TRUE(answer.has_value()) << answer.error().display();
      EXPECT_EQ(*answer, std::optional<std::string>("octo"));
    }
    EXPECT_EQ(count_events(stand_in.log, "start"), 1);
    EXPECT_EQ(count_events(stand_in.log, "exit"), 1);
    EXPECT_THAT(cp::testing::read_text(stand_in.log), ::testing::HasSubstr((stand_in.work / "home").string()));
  }
}

}  // namespace
}  // namespace ow::providers::copilot
