// Test code only: whole turns through the production iteration phases over a real application
// state on disk, answered by the scripted test provider, with the real shell_exec tool on real
// bash. The turn's cancellation is in the test's hands. The bodies are in tool_turn_testing.cpp
// and tool_turn_runs.cpp, compiled once for every test that uses them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/effective_config.hpp"
#include "core/event/events_of.hpp"
#include "daemon/agent_loop/turn_result.hpp"
#include "daemon/agent_loop/turn_runner_impl/turn_runner_impl_testing.hpp"
#include "rt/runtime.hpp"
#include "rt/watch.hpp"

namespace ow::providers {
class TestProvider;
}

namespace ow::config {
struct TestProviderConfig;
}

namespace ow::daemon::agent_loop::phases::testing {

config::TestProviderConfig provider_script(std::string_view yaml);

class ToolTurnTest : public turn_runner_impl::testing::TurnRunnerImplTest {
 protected:
  ToolTurnTest();
  ~ToolTurnTest() override;

  void SetUp() override;

  // A fresh main-session runner for the next turn, answered by `yaml`.
  void prepare_turn(std::string_view yaml, std::string prompt);

  rt::JoinHandle<TurnResult> start_turn();
  void cancel_now();

  std::vector<core::DaemonEvent> drain_events();
  template <class K>
  static std::vector<K> of(const std::vector<core::DaemonEvent>& events) { return core::events_of<K>(events); }
  // Every tool result the session log holds, in order.
  std::vector<core::ToolResult> logged_results() const;

  std::shared_ptr<const config::EffectiveConfig> config_;
  std::shared_ptr<providers::TestProvider> provider_;
  std::shared_ptr<rt::watch::Sender<std::uint64_t>> cancel_;
};

}  // namespace ow::daemon::agent_loop::phases::testing
