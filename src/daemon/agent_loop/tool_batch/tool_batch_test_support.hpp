// Test code only: scripted tools with the flags the batch reads, a hook dispatcher whose
// pre-tool answers the test scripts, and a fixture that runs whole batches through the driver
// against a real application state over a session on disk.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "daemon/agent_loop/assistant_response/tool_batch.hpp"
#include "daemon/agent_loop/tool_batch/tool_batch_driver.hpp"
#include "daemon/agent_loop/tool_run/tool_run_testing.hpp"
#include "daemon/agent_loop/turn_loop/turn_invocation.hpp"
#include "daemon/hooks/hook_dispatcher.hpp"

namespace ow::daemon::agent_loop::tool_batch::testing {

struct ScriptToolOptions {
  std::string name;
  core::ToolOutput output = core::ToolOutput::success("ok");
  bool read_only = false;
  bool exclusive = false;
  bool bypass = false;
  boost::json::value schema = boost::json::parse(R"({"type":"object"})");
};

class ScriptTool final : public core::Tool {
 public:
  explicit ScriptTool(ScriptToolOptions options) : options_(std::move(options)) {}
  rt::Task<core::ToolDefinition> definition() const override {
    co_return core::ToolDefinition{options_.name, "a scripted tool", options_.schema, std::nullopt, {}};
  }
  rt::Task<core::ToolOutput> execute(boost::json::value, const core::ToolContext&) const override {
    ++*runs_;
    co_return options_.output;
  }
  bool is_read_only() const override { return options_.read_only; }
  bool requires_exclusive_batch() const override { return options_.exclusive; }
  bool bypasses_input_validation() const override { return options_.bypass; }
  int runs() const { return *runs_; }

 private:
  ScriptToolOptions options_;
  std::shared_ptr<std::atomic<int>> runs_ = std::make_shared<std::atomic<int>>(0);
};

// Answers pre_tool_use with the scripted results and remembers every fire-and-forget event.
class ScriptedHooks final : public hooks::HookDispatcher {
 public:
  std::vector<hooks::HookResult> pre_tool_use;
  rt::Locked<std::vector<std::pair<std::string, boost::json::value>>> fired;

  std::vector<hooks::HookEntry> entries() const override { return {}; }
  void dispatch_fire_and_forget(std::string_view event, boost::json::value input, hooks::DispatchEnv) override {
    fired.with([&](auto& all) { all.emplace_back(std::string(event), std::move(input)); });
  }
  rt::Task<std::vector<hooks::HookResult>> dispatch(std::string event, boost::json::value, hooks::DispatchEnv) override {
    co_return event == "pre_tool_use" ? pre_tool_use : std::vector<hooks::HookResult>{};
  }
  rt::Task<hooks::HookVerdict> verdict(std::string, boost::json::value, hooks::DispatchEnv) override {
    co_return hooks::HookVerdict::allow;
  }
};

inline hooks::HookResult hook(std::string name, std::string_view output_json) {
  return hooks::HookResult{std::move(name), false, boost::json::parse(output_json)};
}

inline core::ContentBlock::ToolUse use(std::string id, std::string name, boost::json::value input = boost::json::object{}) {
  return core::ContentBlock::ToolUse{std::move(id), std::move(name), std::move(input)};
}

class ToolBatchTest : public tool_run::testing::ToolRunTest {
 protected:
  void SetUp() override {
    ToolRunTest::SetUp();
    // The gate's own tests judge calls; here every call is let through.
    app_->permission_state.permission_monitor->store(core::PermissionMonitor{core::PermissionMonitor::Bypass{}});
  }

  std::shared_ptr<ScriptTool> script_tool(ScriptToolOptions options) {
    std::string name = options.name;
    auto tool = std::make_shared<ScriptTool>(std::move(options));
    add_tool(tool, std::move(name));
    return tool;
  }

  // One assistant message's calls, planned and run as the next iteration's batch.
  ToolBatchOutcome run_batch(std::vector<core::ContentBlock::ToolUse> uses) {
    return block_on(start_batch(std::move(uses)));
  }
  rt::Task<ToolBatchOutcome> start_batch(std::vector<core::ContentBlock::ToolUse> uses) {
    app_->services.tool_registry.exchange(std::make_shared<const core::ToolMap>(tools_));
    ToolBatchPlan plan = plan_tool_batch(uses, tools_, 16, "");
    state_ = ToolBatchState{};
    ++frame_.retry.iteration;
    ToolBatchInput input{std::move(uses), std::nullopt, std::move(plan)};
    co_return co_await execute_tool_batch_sequentially(runner_, &frame_, std::move(input), &state_);
  }

  static std::string text(const core::ToolResult& result) {
    const auto* t = std::get_if<core::ToolResultContent::kText>(&result.content.value);
    return t ? *t : std::string("<not text>");
  }
  std::vector<std::string> result_texts() const {
    std::vector<std::string> all;
    for (const auto& r : state_.results) all.push_back(text(r));
    return all;
  }
  template <class K>
  static std::vector<K> of(const std::vector<core::DaemonEvent>& events) {
    std::vector<K> out;
    for (const auto& e : events)
      if (const K* k = e.template get_if<K>()) out.push_back(*k);
    return out;
  }

  TurnLoopFrame frame_;
  ToolBatchState state_;
};

}  // namespace ow::daemon::agent_loop::tool_batch::testing
