// Test code only: whole turns through the production iteration phases over a real application
// state on disk, answered by the scripted test provider, with the real shell_exec tool on real
// bash. The turn's cancellation is in the test's hands.
#pragma once

#include <gtest/gtest.h>

#include "config/document/readers.hpp"
#include "daemon/agent_loop/phases/session_iteration_phases.hpp"
#include "daemon/agent_loop/turn_lifecycle/compaction_strategy.hpp"
#include "daemon/agent_loop/turn_loop/run_with_compaction.hpp"
#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"
#include "daemon/agent_loop/turn_runner_impl/turn_runner_impl_testing.hpp"
#include "daemon/services/facet_registry.hpp"
#include "daemon/shell_exec/shell_exec.hpp"
#include "providers/test/test_provider.hpp"

namespace ow::daemon::agent_loop::phases::testing {

inline config::TestProviderConfig provider_script(std::string_view yaml) {
  auto doc = config::parse_yaml(yaml);
  EXPECT_TRUE(doc) << yaml;
  auto parsed = config::read_document<config::TestProviderConfig>(doc ? *doc : config::DocumentValue());
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().display());
  return parsed ? *parsed : config::TestProviderConfig{};
}

class ToolTurnTest : public turn_runner_impl::testing::TurnRunnerImplTest {
 protected:
  void SetUp() override {
    TurnRunnerImplTest::SetUp();
    services::FacetDefinition facet;
    facet.name = "execute";
    facet.tools = {"shell_exec"};
    app_->services.facet_registry.exchange(std::make_shared<const services::InMemoryFacetRegistry>(
        std::vector<services::FacetDefinition>{std::move(facet)}));
    core::ToolMap tools;
    tools.emplace("shell_exec", std::make_shared<shell_exec::ShellExecTool>(
                                    app_->sessions_dir(), app_->session_id(),
                                    shell_process::ShellBehavior::from_process_env()));
    app_->services.tool_registry.exchange(std::make_shared<const core::ToolMap>(std::move(tools)));
    app_->permission_state.permission_monitor->store(core::PermissionMonitor{core::PermissionMonitor::Bypass{}});
    app_->session.shell_env.with([](core::SessionShellEnv& env) {
      env.env_vars = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", "/root"}};
    });
    config::ProviderConfig entry;
    entry.name = "scripted";
    entry.api_type = config::ApiType::Test;
    config::EffectiveConfig effective;
    effective.config.providers.push_back(entry);
    config_ = std::make_shared<const config::EffectiveConfig>(std::move(effective));
    app_->models.config.exchange(config_);
  }

  // A fresh main-session runner for the next turn, answered by `yaml`.
  void prepare_turn(std::string_view yaml, std::string prompt) {
    prompt_ = core::PromptId::new_v7();
    runner_ = main_runner();
    runner_->identity.project_dir = tmp_.path();
    runner_->identity.max_tool_turns = 10;
    runner_->session.config = config_;
    runner_->session.phases = session_iteration_phases();
    runner_->model.model.name = "m-1";
    runner_->model.model.provider_name = "m-1";
    runner_->model.model.provider = "scripted";
    auto provider = providers::TestProvider::make(provider_script(yaml));
    ASSERT_TRUE(provider) << provider.error().display();
    provider_ = *provider;
    runner_->model.provider = provider_;
    cancel_ = std::make_shared<rt::watch::Sender<std::uint64_t>>(rt::watch::channel<std::uint64_t>(0).first);
    runner_->signals.turn_cancel.emplace(cancel_->subscribe());
    rt::watch::Receiver<bool> shutdown = app_->events.shutdown_receiver;
    shutdown.mark_unchanged();
    runner_->signals.shutdown = std::move(shutdown);
    core::Message user{core::Message::User{std::move(prompt), prompt_, core::MessageUserKind::human, base::now_utc()}};
    ASSERT_TRUE(block_on(turn_runner_impl::append_message(runner_, std::move(user))));
  }

  rt::JoinHandle<TurnResult> start_turn() {
    return runtime_.spawn(run_with_compaction(runner_, std::make_shared<FailClosedCompaction>()));
  }
  void cancel_now() { cancel_->send_modify([](std::uint64_t& v) { ++v; }); }

  std::vector<core::DaemonEvent> drain_events() {
    std::vector<core::DaemonEvent> all;
    while (auto e = next_event()) all.push_back(std::move(*e));
    return all;
  }
  template <class K>
  static std::vector<K> of(const std::vector<core::DaemonEvent>& events) {
    std::vector<K> out;
    for (const auto& e : events)
      if (const K* k = e.template get_if<K>()) out.push_back(*k);
    return out;
  }
  // Every tool result the session log holds, in order.
  std::vector<core::ToolResult> logged_results() const {
    std::vector<core::ToolResult> all;
    for (const auto& m : on_disk())
      if (const auto* r = std::get_if<core::Message::ToolResult>(&m.value))
        all.insert(all.end(), r->results.begin(), r->results.end());
    return all;
  }

  std::shared_ptr<const config::EffectiveConfig> config_;
  std::shared_ptr<providers::TestProvider> provider_;
  std::shared_ptr<rt::watch::Sender<std::uint64_t>> cancel_;
};

}  // namespace ow::daemon::agent_loop::phases::testing
