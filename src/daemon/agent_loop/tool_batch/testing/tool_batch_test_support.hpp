// Test code only: scripted tools with the flags the batch reads, a hook dispatcher whose
// pre-tool answers the test scripts, and a fixture that runs whole batches through the driver
// against a real application state over a session on disk. The bodies are in
// tool_batch_test_support.cpp beside this header, compiled once for every test that uses them.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/event/events_of.hpp"
#include "daemon/agent_loop/assistant_response/tool_batch.hpp"
#include "daemon/agent_loop/tool_batch/tool_batch_driver.hpp"
#include "daemon/agent_loop/tool_run/testing/tool_run_testing.hpp"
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
  explicit ScriptTool(ScriptToolOptions options);
  ~ScriptTool() override;
  rt::Task<core::ToolDefinition> definition() const override;
  rt::Task<core::ToolOutput> execute(boost::json::value, const core::ToolContext&) const override;
  bool is_read_only() const override;
  bool requires_exclusive_batch() const override;
  bool bypasses_input_validation() const override;
  int runs() const;

 private:
  ScriptToolOptions options_;
  std::shared_ptr<std::atomic<int>> runs_;
};

// Answers pre_tool_use with the scripted results and remembers every fire-and-forget event.
class ScriptedHooks final : public hooks::HookDispatcher {
 public:
  ScriptedHooks();
  ~ScriptedHooks() override;

  std::vector<hooks::TypedHookRun> pre_tool_use;
  rt::Locked<std::vector<std::pair<std::string, boost::json::value>>> fired;

  std::vector<hooks::HookEntry> entries() const override;
  void dispatch_fire_and_forget(std::string_view event, boost::json::value input, hooks::DispatchEnv) override;
  rt::Task<std::vector<hooks::TypedHookRun>> dispatch(std::string event, boost::json::value, hooks::DispatchEnv) override;
};

hooks::TypedHookRun hook(std::string name, std::string_view output_json);

core::ContentBlock::ToolUse use(std::string id, std::string name, boost::json::value input = boost::json::object{});

class ToolBatchTest : public tool_run::testing::ToolRunTest {
 protected:
  ToolBatchTest();
  ~ToolBatchTest() override;

  void SetUp() override;

  std::shared_ptr<ScriptTool> script_tool(ScriptToolOptions options);

  // One assistant message's calls, planned and run as the next iteration's batch.
  ToolBatchOutcome run_batch(std::vector<core::ContentBlock::ToolUse> uses);
  rt::Task<ToolBatchOutcome> start_batch(std::vector<core::ContentBlock::ToolUse> uses);

  static std::string text(const core::ToolResult& result);
  std::vector<std::string> result_texts() const;
  template <class K>
  static std::vector<K> of(const std::vector<core::DaemonEvent>& events) { return core::events_of<K>(events); }

  TurnLoopFrame frame_;
  ToolBatchState state_;
};

}  // namespace ow::daemon::agent_loop::tool_batch::testing
