#include "daemon/agent_loop/tool_batch/testing/tool_batch_test_support.hpp"

namespace ow::daemon::agent_loop::tool_batch::testing {

ScriptTool::ScriptTool(ScriptToolOptions options)
    : options_(std::move(options)), runs_(std::make_shared<std::atomic<int>>(0)) {}

ScriptTool::~ScriptTool() = default;

rt::Task<core::ToolDefinition> ScriptTool::definition() const {
  co_return core::ToolDefinition{options_.name, "a scripted tool", options_.schema, std::nullopt, {}};
}

rt::Task<core::ToolOutput> ScriptTool::execute(boost::json::value, const core::ToolContext&) const {
  ++*runs_;
  co_return options_.output;
}

bool ScriptTool::is_read_only() const { return options_.read_only; }
bool ScriptTool::requires_exclusive_batch() const { return options_.exclusive; }
bool ScriptTool::bypasses_input_validation() const { return options_.bypass; }
int ScriptTool::runs() const { return *runs_; }

ScriptedHooks::ScriptedHooks() = default;

ScriptedHooks::~ScriptedHooks() = default;

std::vector<hooks::HookEntry> ScriptedHooks::entries() const { return {}; }

void ScriptedHooks::dispatch_fire_and_forget(std::string_view event, boost::json::value input, hooks::DispatchEnv) {
  fired.with([&](auto& all) { all.emplace_back(std::string(event), std::move(input)); });
}

rt::Task<std::vector<hooks::TypedHookRun>> ScriptedHooks::dispatch(std::string event, boost::json::value,
                                                                 hooks::DispatchEnv) {
  std::vector<hooks::TypedHookRun> out = event == "pre_tool_use" ? pre_tool_use : std::vector<hooks::TypedHookRun>{};
  for (hooks::TypedHookRun& r : out) r.event = event;
  co_return out;
}


hooks::TypedHookRun hook(std::string name, std::string_view output_json) {
  return hooks::TypedHookRun{std::move(name), false, boost::json::parse(output_json)};
}

core::ContentBlock::ToolUse use(std::string id, std::string name, boost::json::value input) {
  return core::ContentBlock::ToolUse{std::move(id), std::move(name), std::move(input)};
}

ToolBatchTest::ToolBatchTest() = default;

ToolBatchTest::~ToolBatchTest() = default;

void ToolBatchTest::SetUp() {
  ToolRunTest::SetUp();
  // The gate's own tests judge calls; here every call is let through.
  app_->permission_state.permission_monitor->store(core::PermissionMonitor{core::PermissionMonitor::Bypass{}});
}

std::shared_ptr<ScriptTool> ToolBatchTest::script_tool(ScriptToolOptions options) {
  std::string name = options.name;
  auto tool = std::make_shared<ScriptTool>(std::move(options));
  add_tool(tool, std::move(name));
  return tool;
}

ToolBatchOutcome ToolBatchTest::run_batch(std::vector<core::ContentBlock::ToolUse> uses) {
  return block_on(start_batch(std::move(uses)));
}

rt::Task<ToolBatchOutcome> ToolBatchTest::start_batch(std::vector<core::ContentBlock::ToolUse> uses) {
  app_->services.tool_registry.exchange(std::make_shared<const core::ToolMap>(tools_));
  ToolBatchPlan plan = plan_tool_batch(uses, tools_, 16, "");
  state_ = ToolBatchState{};
  ++frame_.retry.iteration;
  ToolBatchInput input{std::move(uses), std::nullopt, std::move(plan)};
  co_return co_await execute_tool_batch_sequentially(runner_, &frame_, std::move(input), &state_);
}

std::string ToolBatchTest::text(const core::ToolResult& result) {
  const auto* t = std::get_if<core::ToolResultContent::kText>(&result.content.value);
  return t ? *t : std::string("<not text>");
}

std::vector<std::string> ToolBatchTest::result_texts() const {
  std::vector<std::string> all;
  for (const auto& r : state_.results) all.push_back(text(r));
  return all;
}

}  // namespace ow::daemon::agent_loop::tool_batch::testing
