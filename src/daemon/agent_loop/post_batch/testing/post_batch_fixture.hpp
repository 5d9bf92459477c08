// The post-batch step's fixture: a turn loop frame, a batch's state and the step's services over
// the turn runner services' fixture, with scripted compaction and a counting reminder drain; and
// the messages and deferred items its tests build. Test code only; the bodies are in
// post_batch_fixture.cpp, compiled once.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/content/content_block.hpp"
#include "daemon/agent_loop/post_batch/post_batch.hpp"
#include "daemon/agent_loop/post_batch/testing/post_batch_testing.hpp"
#include "daemon/agent_loop/tool_batch/tool_batch_state.hpp"
#include "daemon/agent_loop/turn_loop/turn_invocation.hpp"
#include "daemon/agent_loop/turn_runner_impl/turn_runner_impl_testing.hpp"
#include "providers/provider.hpp"

namespace ow::daemon::agent_loop::post_batch::testing {

// A system reminder of that slug.
core::Message reminder(std::string slug);
tool_batch::DeferredBatchItem item(std::optional<std::string> message_slug, std::vector<core::StateDelta> deltas,
                                   std::optional<std::string> event_slug);
// A session scratch write of `key`.
core::StateDelta scratch(std::string key);
std::optional<std::string> slug_of(const core::Message& message);
// The log as kinds: reminders by slug, state updates by their scratch key, everything else by kind.
std::vector<std::string> shape(const std::vector<core::Message>& log);

class CountingDrain final : public PendingDaemonMessages {
 public:
  CountingDrain();
  ~CountingDrain() override;
  rt::Task<void> drain_pending_daemon_messages(std::shared_ptr<state::AppState>) override;
  int drained = 0;
};

// Every turn fails as too large for the context.
class IdleProvider final : public providers::Provider {
 public:
  IdleProvider();
  ~IdleProvider() override;
  providers::Task<std::expected<providers::TurnStreamPtr, providers::ProviderError>> stream_turn(
      std::shared_ptr<const providers::TurnRequest>) override;
};

class PostBatchTest : public turn_runner_impl::testing::TurnRunnerImplTest {
 protected:
  using Use = core::ContentBlock::ToolUse;

  PostBatchTest();
  ~PostBatchTest() override;

  void SetUp() override;

  std::expected<void, TurnError> run(std::shared_ptr<turn_runner::TurnRunner> runner, std::vector<Use> calls = {});
  std::vector<std::string> reminder_events();
  static std::vector<std::string> tail(std::vector<std::string> all, std::size_t from);

  TurnLoopFrame frame_;
  tool_batch::ToolBatchState state_;
  std::shared_ptr<AnsweringStrategy> strategy_;
  std::shared_ptr<ScriptedCompaction> compaction_;
  std::shared_ptr<CountingDrain> drain_;
  PostBatchServices services_;
};

}  // namespace ow::daemon::agent_loop::post_batch::testing
