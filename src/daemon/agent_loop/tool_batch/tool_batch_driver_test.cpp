// The batch driver's per-call sequence: cancellation before any call, the failures that cut a
// batch and those that do not, an unknown tool, the external-path refusals, the .agentblock gate
// and the pre-tool hooks, through the real gate, run and persistence over a session on disk.
#include <gtest/gtest.h>

#include <fstream>

#include "base/log/log.hpp"
#include "daemon/agent_loop/helpers.hpp"
#include "daemon/agent_loop/loop_texts.hpp"
#include "daemon/agent_loop/tool_batch/external_paths.hpp"
#include "daemon/agent_loop/tool_batch/testing/tool_batch_test_support.hpp"
#include "daemon/agent_loop/tool_batch/tool_hooks.hpp"
#include "daemon/permissions/permission_monitor/test_support.hpp"
#include "daemon/permissions/permission_store.hpp"
#include "daemon/permissions/session_seed.hpp"
#include "daemon/protections/agent_block_checker.hpp"
#include "daemon/tools/ask_user_question.hpp"
#include "daemon/tools/grep.hpp"
#include "daemon/tools/question_coordinator.hpp"

extern "C" const char* __tsan_default_suppressions() { return "race:shared_target_executor\n"; }

namespace ow::daemon::agent_loop::tool_batch {
namespace {

using testing::hook;
using testing::ScriptedHooks;
using testing::use;

constexpr std::string_view kNotExecuted = "not executed because an earlier mutating tool failed";

class ToolBatchDriverTest : public testing::ToolBatchTest {};

// Keeps one PNG through the call's image service and answers with the file's path.
class ImageTool final : public core::Tool {
 public:
  rt::Task<core::ToolDefinition> definition() const override {
    core::ToolDefinition definition{"image_probe", "", boost::json::parse(R"({"type":"object"})"), std::nullopt, {}};
    co_return definition;
  }
  rt::Task<core::ToolOutput> execute(boost::json::value, const core::ToolContext& context) const override {
    if (!context.image_persistence) co_return core::ToolOutput::error("no image service");
    std::vector<std::uint8_t> bytes{1, 2, 3};
    std::string media_type = "image/png";
    auto persisting = context.image_persistence->persist_image(0, std::move(media_type), std::move(bytes));
    auto kept = co_await std::move(persisting);
    if (!kept) co_return core::ToolOutput::error(kept.error());
    co_return core::ToolOutput::success(kept->string());
  }
};

TEST_F(ToolBatchDriverTest, EveryCallOfABatchKeepsImagesInTheSessionToolResults) {
  add_tool(std::make_shared<ImageTool>(), "image_probe");
  ASSERT_FALSE(runner_->identity.sessions_root.empty());
  run_batch({use("i1", "image_probe"), use("i2", "image_probe")});
  const std::filesystem::path dir =
      helpers::session_tool_results_dir(runner_->identity.sessions_root, runner_->identity.session_id);
  EXPECT_EQ(result_texts(), (std::vector<std::string>{(dir / "mcp-image-1.png").string(), (dir / "mcp-image-2.png").string()}))
      << "one service for the batch: the second call moves past the first one's file";
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "mcp-image-2.png"));
}

TEST_F(ToolBatchDriverTest, ACancelBeforeTheFirstCallAnswersEveryCallAsCancelled) {
  auto tool = script_tool({.name = "probe"});
  cancel_now();
  ToolBatchOutcome outcome = run_batch({use("c1", "probe"), use("c2", "probe")});
  ASSERT_TRUE(std::holds_alternative<ToolBatchOutcome::TurnEnded>(outcome.v));
  EXPECT_EQ(std::get<ToolBatchOutcome::TurnEnded>(outcome.v).result, turn_succeeded(true));
  EXPECT_EQ(tool->runs(), 0);
  const auto flushed = flushed_results();
  ASSERT_EQ(flushed.size(), 2u);
  for (const auto& result : flushed) {
    EXPECT_EQ(text(result), kToolCancelledByUser);
    EXPECT_EQ(result.is_error, true);
  }
  const auto events = drain_events();
  const auto results = of<core::DaemonEvent::ToolResult>(events);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].call_id, "c1");
  EXPECT_EQ(results[1].call_id, "c2");
  EXPECT_EQ(of<core::DaemonEvent::ToolCall>(events).size(), 0u);
  EXPECT_EQ(of<core::DaemonEvent::TurnCancelled>(events).size(), 1u);
}

TEST_F(ToolBatchDriverTest, OnlyAStartedMutatingFailureCutsTheBatch) {
  struct Row {
    std::string_view label;
    testing::ScriptToolOptions first;
    boost::json::value input;
    bool cut;
    std::string_view first_text;
  };
  const Row rows[] = {
      {"a mutating tool that fails after starting", {.name = "writer", .output = core::ToolOutput::error("disk full")},
       boost::json::object{}, true, "disk full"},
      {"a read-only tool that fails",
       {.name = "reader", .output = core::ToolOutput::error("no such file"), .read_only = true}, boost::json::object{},
       false, "no such file"},
      {"a mutating tool whose input validation refuses the call",
       {.name = "strict", .schema = boost::json::parse(R"({"type":"object","required":["x"]})")},
       boost::json::object{}, false, "strict invalid input: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    fresh_turn();
    tools_.clear();
    script_tool(row.first);
    auto second = script_tool({.name = "after"});
    ToolBatchOutcome outcome = run_batch({use("c1", row.first.name, row.input), use("c2", "after")});
    ASSERT_TRUE(std::holds_alternative<ToolBatchOutcome::Continue>(outcome.v));
    ASSERT_EQ(state_.results.size(), 2u);
    EXPECT_TRUE(text(state_.results[0]).starts_with(row.first_text)) << text(state_.results[0]);
    EXPECT_EQ(state_.results[0].is_error, true);
    EXPECT_EQ(second->runs(), row.cut ? 0 : 1);
    EXPECT_EQ(text(state_.results[1]), row.cut ? std::string(kNotExecuted) : std::string("ok"));
    const auto events = drain_events();
    EXPECT_EQ(of<core::DaemonEvent::ToolResult>(events).size(), 2u);
    EXPECT_EQ(of<core::DaemonEvent::ToolCall>(events).size(), row.cut ? 1u : 2u);
  }
}

TEST_F(ToolBatchDriverTest, AnUnknownToolIsAnsweredByTheRunAndTheBatchGoesOn) {
  auto known = script_tool({.name = "probe"});
  ToolBatchOutcome outcome = run_batch({use("c1", "nope"), use("c2", "probe")});
  ASSERT_TRUE(std::holds_alternative<ToolBatchOutcome::Continue>(outcome.v));
  EXPECT_EQ(result_texts(), (std::vector<std::string>{"tool 'nope' not found in registry", "ok"}));
  EXPECT_EQ(known->runs(), 1);
  EXPECT_EQ(state_.batch_summary["nope"], (turn_runner::ToolBatchOutcome{true, false}));
  EXPECT_EQ(state_.batch_summary["probe"], (turn_runner::ToolBatchOutcome{false, true}));
}

TEST_F(ToolBatchDriverTest, OnlyASuccessfulFileMutatingCallInvalidatesTheFileCatalog) {
  const struct {
    testing::ScriptToolOptions tool;
    bool invalidates;
  } rows[] = {
      {{.name = "file_write"}, true},
      {{.name = "shell_exec"}, true},
      {{.name = "file_write", .output = core::ToolOutput::error("disk full")}, false},
      {{.name = "file_read", .read_only = true}, false},
      {{.name = "probe"}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.tool.name);
    fresh_turn();
    tools_.clear();
    script_tool(row.tool);
    const std::uint64_t before = app_->services.file_catalog_cache->generation();
    run_batch({use("c1", row.tool.name)});
    EXPECT_EQ(app_->services.file_catalog_cache->generation(), before + (row.invalidates ? 1 : 0));
  }
}

TEST(ExternalPaths, PathsAreComparedByComponentsAfterLexicalNormalisation) {
  struct Row {
    std::string_view root, path;
    bool within;
  };
  const Row rows[] = {
      {"/proj", "/proj/a/b", true},         {"/proj", "/proj", true},       {"/proj/", "/proj/x", true},
      {"/proj", "/project2/x", false},      {"/proj", "/proj/../etc/x", false}, {"/proj", "/proj/./a/../b", true},
      {"/proj/sub/..", "/proj/x", true},    {"/proj", "/", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(path_within(row.root, row.path), row.within) << row.root << " " << row.path;
  }
}

TEST(ExternalPaths, OnlyAbsolutePathsOutsideTheProjectAreRefused) {
  using Kind = permission_gate::UnsupportedExternalPath::Kind;
  struct Row {
    std::string_view label;
    std::string tool;
    boost::json::object input;
    std::optional<Kind> refused;
  };
  const Row rows[] = {
      {"a path that climbs out and does not exist", "flag_important", {{"path", "/proj/../etc/x"}},
       Kind::ReferencedNotAllowed},
      {"a sibling whose name extends the root", "flag_important", {{"path", "/project2/x"}},
       Kind::ReferencedNotAllowed},
      {"inside the project", "flag_important", {{"path", "/proj/src/a.rs"}}, std::nullopt},
      {"a relative path", "flag_important", {{"path", "../../etc/passwd"}}, std::nullopt},
      {"the included mode outside the project", "flag_important", {{"path", "/etc/x"}, {"mode", "included"}},
       Kind::IncludedOutsideProject},
      {"the included mode climbing out", "flag_important", {{"path", "/proj/../etc/x"}, {"mode", "included"}},
       Kind::IncludedOutsideProject},
      {"a removal is never checked", "flag_important", {{"path", "/etc/x"}, {"remove", true}}, std::nullopt},
      {"a file tool checks its own paths", "file_read", {{"path", "/etc/passwd"}}, std::nullopt},
  };
  const allowed_paths::AllowedPaths none = allowed_paths::snapshot_allowed_paths(
      allowed_paths::make_shared_allowed_paths("/proj"));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    auto refusal = external_path_refusal(row.tool, boost::json::value(row.input), "/proj", none);
    ASSERT_EQ(refusal.has_value(), row.refused.has_value());
    if (refusal) {
      EXPECT_EQ(refusal->kind, *row.refused);
    }
  }
}

TEST_F(ToolBatchDriverTest, FileDeleteSkipsTheAgentBlockGateThatOtherToolsPass) {
  {
    std::ofstream(tmp_ / ".agentblock") << "secret.txt\n";
    std::ofstream(tmp_ / "secret.txt") << "s\n";
  }
  app_->guards.agent_block_checker.set(protections::LazyAgentBlockChecker::make(tmp_.path(), false, nullptr));
  auto deleter = script_tool({.name = "file_delete"});
  auto reader = script_tool({.name = "file_read", .read_only = true});
  boost::json::object input{{"path", "secret.txt"}};
  ToolBatchOutcome outcome = run_batch({use("c1", "file_delete", input), use("c2", "file_read", input)});
  ASSERT_TRUE(std::holds_alternative<ToolBatchOutcome::Continue>(outcome.v));
  EXPECT_EQ(deleter->runs(), 1);
  EXPECT_EQ(reader->runs(), 0);
  ASSERT_EQ(state_.results.size(), 2u);
  EXPECT_EQ(text(state_.results[1]),
            "tool 'file_read' blocked by .agentblock: path 'secret.txt' is blocked by .agentblock rules. This file is "
            "permanently blocked from agent access.");
  const auto violations = of<core::DaemonEvent::AgentBlockViolation>(drain_events());
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_EQ(violations[0].path, "secret.txt");
  EXPECT_EQ(violations[0].tool_name, "file_read");
}

TEST_F(ToolBatchDriverTest, GrepOutputLosesTheLinesHoldingASecretWord) {
  std::ofstream(tmp_ / "notes.txt") << "line one\nline hunter2 here\nline three\n";
  auto config = std::make_shared<config::EffectiveConfig>(*app_->models.config.load());
  config->config.permissions = config::PermissionSettingsConfig{{"hunter2"}, {}};
  app_->models.config.store(config);
  add_tool(tools::make_grep_tool(), "grep");
  // Bypass skips the built-in protections; the standard monitor applies them, and the session
  // seed lets grep search the project.
  auto seed = permissions::session_seed_permission_config(tmp_.path(), tmp_ / "plans");
  auto store =
      permissions::PermissionStoreSnapshot::new_with_seed(permissions::testing::parse_config(R"({"version":2})"), seed);
  ASSERT_TRUE(store) << store.error().display();
  auto published = store->published_state();
  ASSERT_TRUE(published);
  app_->permission_state.permission_store->set(std::move(*store));
  app_->publish_permission_state(std::move(*published));
  app_->permission_state.permission_monitor->store(core::PermissionMonitor{core::PermissionMonitor::Standard{}});
  ToolBatchOutcome outcome = run_batch({use("c1", "grep", boost::json::object{{"pattern", "line|hunter2"}})});
  ASSERT_TRUE(std::holds_alternative<ToolBatchOutcome::Continue>(outcome.v));
  ASSERT_EQ(state_.results.size(), 1u);
  const std::string out = text(state_.results[0]);
  EXPECT_NE(out.find("line one"), std::string::npos) << out;
  EXPECT_NE(out.find("line three"), std::string::npos) << out;
  EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
}

TEST_F(ToolBatchDriverTest, PreToolHooksBlockThroughTheDispatcher) {
  struct Row {
    std::string_view label;
    std::vector<hooks::TypedHookRun> results;
    std::optional<std::string> denied;   // the result text
    std::string blocked_by;
    bool production_empty = false;   // the daemon's own dispatcher without hook files
  };
  const Row rows[] = {
      {"no hook (the empty production dispatcher)", {}, std::nullopt, "", true},
      {"no hook", {}, std::nullopt, ""},
      {"a block without a reason", {hook("guard", R"({"outcome":"deny"})")},
       "tool blocked by hook: tool blocked by hook", "guard"},
      {"allow, then block", {hook("first", R"({"outcome":"allow"})"), hook("second", R"({"outcome":"deny","reason":"no"})")},
       "tool blocked by hook: no", "second"},
      {"an erroring hook fails closed", {hook("broken", R"({"outcome":"error","message":"boom"})")},
       "tool blocked by hook: pre_tool_use hook error: boom", "broken"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    fresh_turn();
    tools_.clear();
    auto tool = script_tool({.name = "probe"});
    auto hooks = std::make_shared<ScriptedHooks>();
    hooks->pre_tool_use = row.results;
    app_->services.hook_dispatcher.set(row.production_empty ? hooks::HookDispatcher::empty()
                                                            : std::shared_ptr<hooks::HookDispatcher>(hooks));
    base::log::Capture logs;
    ToolBatchOutcome outcome = run_batch({use("c1", "probe")});
    ASSERT_TRUE(std::holds_alternative<ToolBatchOutcome::Continue>(outcome.v));
    const auto events = drain_events();
    EXPECT_EQ(of<core::DaemonEvent::HookFired>(events).size(), row.results.size());
    ASSERT_EQ(state_.results.size(), 1u);
    if (row.production_empty) {
      EXPECT_EQ(tool->runs(), 1);
      continue;
    }
    const auto fired = hooks->fired.get();
    ASSERT_EQ(fired.size(), 1u);
    if (row.denied) {
      EXPECT_EQ(tool->runs(), 0);
      EXPECT_EQ(text(state_.results[0]), *row.denied);
      EXPECT_EQ(fired[0].first, "post_tool_use_failure");
      const boost::json::value& failure = fired[0].second.at("failure");
      EXPECT_EQ(failure.at("kind"), boost::json::value("hook_denied"));
      EXPECT_EQ(failure.at("blocked_by_hook"), boost::json::value(row.blocked_by));
      const auto denied = logs.lines_with_message("tool call denied by hook");
      ASSERT_EQ(denied.size(), 1u);
      EXPECT_NE(denied[0].find("\"blocked_by_hook\":\"" + row.blocked_by + "\""), std::string::npos) << denied[0];
    } else {
      EXPECT_EQ(tool->runs(), 1);
      EXPECT_EQ(fired[0].first, "post_tool_use");
    }
    app_->services.hook_dispatcher.set(hooks::HookDispatcher::empty());
  }
}

TEST_F(ToolBatchDriverTest, AnOperatorCancellingAQuestionCancelsTheTurnFromTheBatch) {
  add_tool(std::make_shared<tools::AskUserQuestionTool>(), "ask_user_question");
  boost::json::value question = boost::json::parse(
      R"({"questions":[{"id":"notes","question":"Anything else?","mode":"text"}]})");
  auto running = runtime_.spawn(start_batch({use("q1", "ask_user_question", question)}));
  std::optional<core::InterrogativeId> asked;
  std::vector<core::DaemonEvent> seen;
  ASSERT_TRUE(tool_run::testing::eventually([&] {
    for (auto& event : drain_events()) {
      if (const auto* q = event.get_if<core::DaemonEvent::AskUserQuestion>()) asked = q->interrogative_id;
      seen.push_back(std::move(event));
    }
    return asked.has_value();
  }));
  auto responder = app_->permission_state.interrogatives.responders->with([&](auto& map) {
    auto node = map.extract(*asked);
    EXPECT_FALSE(node.empty());
    return std::move(node.mapped());
  });
  (void)responder.send(core::InterrogativeResponse{core::InterrogativeResponse::Cancel{}});
  auto ended = block_on(running.join());
  ASSERT_TRUE(ended);
  ASSERT_TRUE(std::holds_alternative<ToolBatchOutcome::Stop>(ended->v));
  EXPECT_TRUE(std::get<ToolBatchOutcome::Stop>(ended->v).cancelled);
  const auto flushed = flushed_results();
  ASSERT_EQ(flushed.size(), 1u);
  EXPECT_EQ(text(flushed[0]), tools::kUserCancelledText);
  for (auto& event : drain_events()) seen.push_back(std::move(event));
  EXPECT_EQ(of<core::DaemonEvent::TurnCancelled>(seen).size(), 1u);
}

}  // namespace
}  // namespace ow::daemon::agent_loop::tool_batch
