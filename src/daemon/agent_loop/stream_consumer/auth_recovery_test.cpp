#include "daemon/agent_loop/stream_consumer/auth_recovery.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "daemon/agent_loop/stream_consumer/stream_start.hpp"
#include "daemon/agent_loop/stream_consumer/terminal_attempt.hpp"
#include "daemon/agent_loop/stream_consumer/testing/stream_consumer_testing.hpp"
#include "providers/test/test_provider.hpp"

namespace ow::daemon::agent_loop {
namespace {

using namespace providers::testing;
using testing::ConsumerTest;
using testing::count_lines;
using testing::Feed;
using D = StreamStartDisposition;
using O = StreamConsumeOutcome;
using provider_setup::ProviderRebuild;
using provider_setup::ProviderRebuildError;

constexpr std::string_view kStarted = "auth-classified stream-start failure; rebuilding provider from its sources";
constexpr std::string_view kRebuilt =
    "provider rebuilt from its sources; retrying the stream attempt on the new instance";

const core::ProviderError kAuthFailed{core::ProviderError::AuthFailed{}};

std::shared_ptr<providers::Provider> a_provider() {
  return providers::TestProvider::make(config::TestProviderConfig{}).value();
}

class AuthRecoveryTest : public ConsumerTest {
 protected:
  void SetUp() override {
    ConsumerTest::SetUp();
    retry_config_.max_retries = 0;   // what the recovery does not mend goes straight on
  }
  // A fresh row whose runner (main session or sub-agent) runs on provider "p", the session's
  // map holding `old_` under that name.
  std::shared_ptr<turn_runner::TurnRunner> row_runner(bool subagent) {
    next_row();
    old_ = a_provider();
    app_->models.providers.store(state::ProviderMap{{"p", old_}});
    std::shared_ptr<turn_runner::TurnRunner> runner = subagent ? subagent_runner("sa") : runner_;
    runner->model.model.provider = "p";
    runner->model.provider = old_;
    retry_.iteration = 4;
    return runner;
  }
  std::shared_ptr<const state::ProviderMap> map() const { return app_->models.providers.load(); }

  std::shared_ptr<providers::Provider> old_;
};

// What the test's rebuild job does.
enum class Job : std::uint8_t { rebuilds, rebuilds_from_snapshot, fails, throws, swap_lost };

std::shared_ptr<const ProviderRebuildHooks> hooks(Job job, std::shared_ptr<providers::Provider> fresh,
                                                  std::shared_ptr<state::AppState> app, std::atomic<int>* calls) {
  auto out = std::make_shared<ProviderRebuildHooks>();
  out->job = [job, fresh, calls]() -> ProviderRebuildResult {
    ++*calls;
    if (job == Job::throws) throw std::runtime_error("worker lost");
    if (job == Job::fails)
      return std::unexpected(ProviderRebuildError{ProviderRebuildError::Kind::no_longer_present, "p", {}});
    return ProviderRebuild{fresh, job == Job::rebuilds_from_snapshot};
  };
  // A writer that dropped the provider between the swap and the lookup.
  if (job == Job::swap_lost) out->after_swap = [app] { app->models.providers.store(state::ProviderMap{}); };
  return out;
}

TEST_F(AuthRecoveryTest, AStreamStartAuthFailureRebuildsTheProviderOnceAndRetriesOnIt) {
  struct Row {
    const char* name;
    core::ProviderError error;
    Job job;
    bool subagent = false;
    bool already_tried = false;
    bool retried = false;
    const char* log = nullptr;     // the recovery's closing line
    const char* field = nullptr;   // held by that line
  };
  const std::vector<Row> rows = {
      {"rebuilt from the files", kAuthFailed, Job::rebuilds, false, false, true, kRebuilt.data(), "\"source\":\"ConfigFiles\""},
      {"rebuilt from the in-memory snapshot", kAuthFailed, Job::rebuilds_from_snapshot, false, false, true, kRebuilt.data(),
       "\"source\":\"InMemorySnapshot\""},
      {"login required", core::ProviderError{core::ProviderError::LoginRequired{}}, Job::rebuilds, false, false, true,
       kRebuilt.data(), "\"outcome\":\"rebuilt\""},
      {"the rebuild fails", kAuthFailed, Job::fails, false, false, false,
       "provider rebuild failed; surfacing the original auth error",
       "\"error\":\"provider 'p' is no longer present in the config\""},
      {"the rebuild task cannot be joined", kAuthFailed, Job::throws, false, false, false,
       "provider rebuild blocking task failed; surfacing the original auth error", "worker lost"},
      {"the provider is gone from the map after the swap", kAuthFailed, Job::swap_lost, false, false, false,
       "rebuilt provider missing from the providers map after swap", "\"outcome\":\"failed\""},
      {"already tried in this turn", kAuthFailed, Job::rebuilds, false, true, false, nullptr, nullptr},
      {"a sub-agent has no application state", kAuthFailed, Job::rebuilds, true, false, false,
       "auth recovery skipped: turn has no AppState handle", "\"reason\":\"no_app_state\""},
      {"not an authentication error", core::ProviderError{core::ProviderError::ModelNotFound{}}, Job::rebuilds, false,
       false, false, nullptr, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::shared_ptr<turn_runner::TurnRunner> runner = row_runner(row.subagent);
    retry_.auth_recovery_tried = row.already_tried;
    const std::shared_ptr<providers::Provider> fresh = a_provider();
    std::atomic<int> calls{0};
    base::log::Capture logs;
    StreamStartFailureContext context;
    context.attempt_start = rt::current_clock().now();
    context.retry_config = retry_config_;
    context.retry = &retry_;
    context.random = &random_;
    context.rebuild_hooks = hooks(row.job, fresh, app_, &calls);
    const D answer = block_on(handle_stream_start_error(runner, row.error, context));
    drain_events();

    const bool attempted = !row.subagent && !row.already_tried && is_auth_error(row.error);
    EXPECT_EQ(calls.load(), attempted ? 1 : 0);
    EXPECT_EQ(count_lines(logs, kStarted, "\"phase\":\"stream_start\""), attempted ? 1u : 0u);
    EXPECT_EQ(retry_.auth_recovery_tried, is_auth_error(row.error));
    if (row.log) {
      EXPECT_EQ(count_lines(logs, row.log, row.field), 1u) << row.log;
    }
    if (row.retried) {
      ASSERT_TRUE(std::holds_alternative<D::Retry>(answer.value));
      EXPECT_EQ(retry_.iteration, 3u) << "the retried attempt gives its iteration back";
      EXPECT_EQ(runner->model.provider, fresh) << "the running turn goes on with the rebuilt instance";
      EXPECT_EQ(map()->at("p"), fresh) << "and so does every later turn";
      continue;
    }
    // The error goes on unchanged to the candidate switch.
    ASSERT_TRUE(std::holds_alternative<D::SwitchCandidate>(answer.value));
    EXPECT_EQ(std::get<D::SwitchCandidate>(answer.value).attempt.error, row.error);
    EXPECT_EQ(retry_.iteration, 4u);
    if (row.job != Job::swap_lost) {
      EXPECT_EQ(runner->model.provider, old_);
      if (row.job != Job::rebuilds || !attempted) {
        EXPECT_EQ(map()->at("p"), old_);
      }
    }
  }
}

TEST_F(AuthRecoveryTest, AMidStreamAuthFailureRebuildsOnlyBeforeAnyOutput) {
  struct Row {
    const char* name;
    std::vector<providers::TurnStreamItem> before;
    bool rebuilt;
  };
  const std::vector<Row> rows = {
      {"first item", {}, true},
      {"after a usage chunk", {providers::testing::usage(5, 0)}, false},
      {"after a text delta", {start_text(0), text_delta(0, "so far")}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::shared_ptr<turn_runner::TurnRunner> runner = row_runner(false);
    const std::shared_ptr<providers::Provider> fresh = a_provider();
    std::atomic<int> calls{0};
    base::log::Capture logs;
    Feed feed = Feed::make();
    feed.push(row.before);
    feed.push(failure(kAuthFailed));
    feed.close();
    StreamConsumeInputs in = inputs();
    in.rebuild_hooks = hooks(Job::rebuilds, fresh, app_, &calls);
    auto handle = runtime_.spawn(consume_provider_stream(runner, std::move(feed.stream), std::move(in)));
    const O outcome = finish(handle);
    drain_events();
    EXPECT_EQ(calls.load(), row.rebuilt ? 1 : 0);
    EXPECT_EQ(count_lines(logs, kRebuilt, "\"phase\":\"stream_chunk\""), row.rebuilt ? 1u : 0u);
    if (row.rebuilt) {
      EXPECT_TRUE(std::holds_alternative<O::Retry>(outcome.value));
      EXPECT_EQ(runner->model.provider, fresh);
      EXPECT_EQ(retry_.iteration, 3u);
    } else {
      EXPECT_TRUE(std::holds_alternative<O::ProviderError>(outcome.value));
      EXPECT_EQ(runner->model.provider, old_);
      EXPECT_FALSE(retry_.auth_recovery_tried) << "the latch stays open for a failure before output";
    }
  }
}

}  // namespace
}  // namespace ow::daemon::agent_loop
