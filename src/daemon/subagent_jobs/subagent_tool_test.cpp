// The `subagent` tool over a real application state (the launch fixture): the session log,
// the job registry and its finalizer are the daemon's own.
#include "daemon/subagent_jobs/subagent_tool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <boost/json.hpp>

#include "core/tool/tool_context.hpp"
#include "daemon/history/load.hpp"
#include "daemon/history/paths.hpp"
#include "daemon/jobs/job_registry.hpp"
#include "daemon/services/todo_storage.hpp"
#include "daemon/session_resume/replay.hpp"
#include "daemon/subagent_jobs/subagent_hooks.hpp"
#include "daemon/subagent_jobs/subagent_results.hpp"
#include "daemon/subagent_jobs/subagent_run.hpp"
#include "daemon/subagent_launch/testing/launch_test_fixture.hpp"
#include "daemon/tools/file_read.hpp"
#include "daemon/tools/job_tools/job_tools.hpp"
#include "daemon/tools/todo_tools.hpp"
#include "daemon/turn_runner/turn_cancel.hpp"
#include "rt/clock.hpp"

namespace ow::daemon::subagent {
namespace {

using Kind = core::SubagentResultKind;

class SubagentToolTest : public testing::LaunchFixture {
 protected:
  void TearDown() override { set_attach_fault_for_testing({}); }

  std::string call(const boost::json::value& input) {
    SubagentTool tool(turn_runner::SubagentRuntimeContext::from_app_state(app_));
    core::ToolContext context(project_, {}, app_->services.job_registry, std::string(app_->session_id().as_str()), "main");
    context.prompt_id = "01a291c2-fd58-70ba-b4fe-02fdad67c99d";
    const core::ToolOutput out = runtime_.block_on(tool.execute(input, context));
    return std::get<core::ToolResultContent::kText>(out.content.value);
  }
  std::vector<core::Message> session_log() const {
    auto loaded = history::load_history_snapshot_from_path(history::session_dir(sessions_, app_->session_id()) / "log.jsonl");
    return loaded ? std::move(*loaded) : std::vector<core::Message>{};
  }
  template <class Kind>
  std::vector<Kind> of_kind(const std::vector<core::Message>& log) const {
    std::vector<Kind> out;
    for (const core::Message& m : log)
      if (const auto* k = std::get_if<Kind>(&m.value)) out.push_back(*k);
    return out;
  }
  bool wait_for(const std::function<bool()>& done) const {
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }
};

// A member whose attach fails: the answer names the member already running, every member not
// running ends failed through the completion step, and a resume finds no orphaned spawn.
TEST_F(SubagentToolTest, AFailedAttachOfTheSecondMemberEndsItAsFailedAndNamesTheFirst) {
  set_attach_fault_for_testing([](std::uint32_t ordinal) { return ordinal == 2; });
  const std::string text = call(boost::json::parse(R"({"subagent_type":"helper","prompt":"go","count":2})"));

  std::vector<core::Message::SubagentSpawnV2> spawns;
  std::vector<core::Message::SubagentComplete> completions;
  ASSERT_TRUE(wait_for([&] {
    const auto log = session_log();
    spawns = of_kind<core::Message::SubagentSpawnV2>(log);
    completions = of_kind<core::Message::SubagentComplete>(log);
    return completions.size() == 2;
  })) << text;
  ASSERT_EQ(spawns.size(), 2u);
  const std::string first = spawns[0].handle, second = spawns[1].handle;
  EXPECT_TRUE(text.starts_with("failed to launch subagent 2: failed to attach subagent job; already running: " + first +
                               "\n\nGuidance: "))
      << text;

  const auto failed = std::find_if(completions.begin(), completions.end(), [&](const auto& c) { return c.handle == second; });
  ASSERT_NE(failed, completions.end());
  EXPECT_EQ(failed->outcome.kind, Kind::failure);
  EXPECT_EQ(failed->outcome.message, "launch failed: failed to attach subagent job");
  EXPECT_TRUE(session_resume::synthesize_cancelled_completions_for_orphaned_spawns(session_log(), base::now_utc()).empty());
  // Nothing of the batch is left holding a slot once the completion steps returned.
  EXPECT_TRUE(wait_for([&] { return !app_->services.job_registry->has_running_subagents(); }));
}

class SubagentCooldownTest : public SubagentToolTest {
 protected:
  SubagentCooldownTest() { clock_ = manual_; }
  // Until the waiting call has armed a timer on the manual clock.
  bool timer_armed() const {
    return wait_for([&] { return manual_->next_deadline().has_value(); });
  }
  std::size_t cooldown_wait_events() {
    std::size_t n = 0;
    while (auto event = events_->try_recv())
      n += std::holds_alternative<core::DaemonEvent::ProviderCooldownWait>(event->v) ? 1 : 0;
    return n;
  }
  std::shared_ptr<rt::ManualClock> manual_ = std::make_shared<rt::ManualClock>();
};

// Every candidate of the member's group is cooling: the call waits in 20 s slices, one wait
// event each, and a cancel during the wait answers the cancellation text with nothing admitted.
TEST_F(SubagentCooldownTest, ACancelDuringTheCooldownWaitAdmitsNothing) {
  define("grouped", "Work on {{ prompt }}.", "ostrawind:\n  model: \"@mg:fast\"\n");
  app_->provider_runtime.provider_cooldowns->record("scripted", 45);
  auto [cancel, watched] = rt::watch::channel<std::uint64_t>(0);
  SubagentTool tool(turn_runner::SubagentRuntimeContext::from_app_state(app_));
  core::ToolContext context(project_, {}, app_->services.job_registry, std::string(app_->session_id().as_str()), "main");
  context.prompt_id = "01a291c2-fd58-70ba-b4fe-02fdad67c99d";
  context.cancel_signal = std::make_shared<turn_runner::WatchTurnCancelSignal>(watched);
  const boost::json::value input = boost::json::parse(R"({"subagent_type":"grouped","prompt":"go"})");
  auto call = rt::spawn(runtime_, tool.execute(input, context), "subagent call");

  ASSERT_TRUE(timer_armed());
  manual_->advance(std::chrono::seconds(20));   // the first slice ends; the second begins
  ASSERT_TRUE(wait_for([&] { return manual_->next_deadline() && *manual_->next_deadline() > manual_->now(); }));
  ASSERT_TRUE(cancel.send(1));
  auto ended = runtime_.block_on(call.join());
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->is_error);
  EXPECT_EQ(std::get<core::ToolResultContent::kText>(ended->content.value),
            "subagent spawn cancelled while waiting for the provider cooldown");
  EXPECT_EQ(cooldown_wait_events(), 2u);
  EXPECT_TRUE(of_kind<core::Message::SubagentSpawnV2>(session_log()).empty());
  EXPECT_TRUE(app_->services.job_registry->snapshots().empty());
  EXPECT_EQ(app_->services.job_registry->pending_reservations(), 0u);
}

TEST(SubagentRuntimeContext, TheChainReminderIsCountedOnlyForItsTwoReasons) {
  using Known = core::KnownSystemReminderReason;
  auto reminder = [](core::SystemReminderReason reason) {
    return core::Message{core::Message::SystemReminder{core::SystemReminder{"s", "d", "b", std::move(reason), {}}}};
  };
  struct Row {
    const char* what;
    core::SystemReminderReason reason;
    bool counts;
  };
  const Row rows[] = {
      {"chain", Known::AgentsMdChain{}, true},
      {"chain injected", Known::AgentsMdChainInjected{}, true},
      {"discovery", Known::AgentsMdDiscovery{}, false},
      {"unknown tag", core::SystemReminderReason::unknown("agents_md_chain"), false},
  };
  for (const Row& row : rows)
    EXPECT_EQ(turn_runner::contains_agents_md_chain_reminder({reminder(row.reason)}), row.counts) << row.what;
  EXPECT_FALSE(turn_runner::contains_agents_md_chain_reminder({}));
}

TEST_F(SubagentToolTest, ACallersFacetReplacesOnlyTheCopysHandles) {
  auto source = turn_runner::SubagentRuntimeContext::from_app_state(app_);
  auto facet = std::make_shared<rt::Locked<std::string>>("reviewer");
  auto copy = source->with_caller_facet(
      std::make_shared<const services::InMemoryFacetRegistry>(std::vector<services::FacetDefinition>{}), facet);
  EXPECT_EQ(copy->caller_facet_name(), "reviewer");
  EXPECT_EQ(source->caller_facet_name(), app_->session.active_facet.get());
  facet->set("other");
  EXPECT_EQ(copy->caller_facet_name(), "other");
  EXPECT_NE(app_->session.active_facet.get(), "other") << "the session's facet is not the copy's";
  EXPECT_EQ(copy->app, source->app);
}

// A parent tool that keeps itself out of sub-agents.
class ParentOnlyTool final : public core::Tool {
 public:
  rt::Task<core::ToolDefinition> definition() const override { co_return core::ToolDefinition{}; }
  rt::Task<core::ToolOutput> execute(boost::json::value, const core::ToolContext&) const override {
    co_return core::ToolOutput::success("");
  }
  bool excluded_from_subagents() const override { return true; }
};

TEST_F(SubagentToolTest, TheSubagentRegistryKeepsWhatItMayHaveAndMakesItsOwnTools) {
  core::ToolMap parent;
  parent["file_read"] = std::make_shared<tools::FileReadTool>();
  parent["job_status"] = std::make_shared<ParentOnlyTool>();   // a job tool: inherited all the same
  parent["glob"] = std::make_shared<ParentOnlyTool>();
  parent["switch_facet"] = std::make_shared<ParentOnlyTool>();
  parent["todo_create"] = std::make_shared<tools::TodoCreateTool>(todo_store::TodoStorage(tmp_.path() / "parent-todos"));
  auto prepared = runtime_.block_on(prepare_subagent_launch_at_ordinal_in_batch(
      input(), 0, 1, std::make_shared<const core::ToolMap>(), {}, app_));
  ASSERT_TRUE(prepared) << prepared.error().message;
  prepared->tools.effective_tools = {"file_read", "glob",     "job_status", "switch_facet", "message_subagent",
                                     "subagent",  "todo_create", "exit_tool", "progress_update", "tool_search"};
  prepared->definition.allow_subagent_spawn = false;
  const auto ledger = tools::shared_progress_ledger();
  struct Row {
    const char* what;
    std::shared_ptr<services::TodoStorage> todos;
    std::vector<std::string> names;
  };
  const Row rows[] = {
      {"no todo store", nullptr, {"exit_tool", "file_read", "job_status", "progress_update"}},
      {"a todo store", std::make_shared<services::TodoStorage>(tmp_.path() / "own-todos"),
       {"exit_tool", "file_read", "job_status", "progress_update", "todo_create"}},
  };
  for (const Row& row : rows) {
    const auto built = build_subagent_tool_registry(parent, *prepared, {}, row.todos, ledger, "helper:a");
    std::vector<std::string> names;
    for (const auto& [name, tool] : *built) names.push_back(name);
    EXPECT_EQ(names, row.names) << row.what;
    EXPECT_EQ(built->at("file_read"), parent.at("file_read")) << "the parent's own instance";
    if (built->contains("todo_create")) {
      EXPECT_NE(built->at("todo_create"), parent.at("todo_create")) << row.what;
    }
  }
  // Spawning allowed: the entry the run fills with its nested tool; a denied name never enters.
  prepared->definition.allow_subagent_spawn = true;
  const auto spawning = build_subagent_tool_registry(parent, *prepared, {"file_read"}, nullptr, ledger, "helper:a");
  EXPECT_TRUE(spawning->contains("subagent"));
  EXPECT_FALSE(spawning->contains("file_read"));
}

TEST(SubagentResults, SignalOutputCarriesOneMarkerAndTheErrorFlagByKind) {
  struct Row {
    Kind kind;
    bool error;
  };
  for (const Row row : {Row{Kind::success, false}, Row{Kind::salvaged, false}, Row{Kind::failure, true},
                        Row{Kind::cancelled, true}, Row{Kind::unknown, true}}) {
    const core::ToolOutput out = subagent_signal_output(row.kind, "t");
    EXPECT_EQ(out.is_error, row.error) << static_cast<int>(row.kind);
    ASSERT_EQ(out.deltas.size(), 1u);
    EXPECT_EQ(std::get<core::StateDelta::SubagentExitMode>(out.deltas[0].v).kind, row.kind);
  }
}

TEST(SubagentResults, TextFromBlocks) {
  const auto text = [](std::string t) { return core::ContentBlock{core::ContentBlock::Text{std::move(t), std::nullopt}}; };
  const auto tool_use = core::ContentBlock{core::ContentBlock::ToolUse{"u", "grep", rl::Json(), std::nullopt}};
  const struct {
    std::string label;
    std::vector<core::ContentBlock> blocks;
    std::optional<std::string> expected;
  } rows[] = {
      {"other blocks skipped", {text("a"), tool_use, text("b")}, "a\nb"},
      {"an empty first block adds no newline", {text(""), text("b")}, "b"},
      {"a trailing empty block keeps its newline", {text("a"), text("")}, "a\n"},
      {"untrimmed", {text(" x ")}, " x "},
      {"empty list", {}, std::nullopt},
      {"no text blocks", {tool_use}, std::nullopt},
      {"white space only", {text(" \t"), text("\u00a0")}, std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(text_from_blocks(row.blocks), row.expected) << row.label;
}

TEST(SubagentResults, TheNewestExitCallWinsAndTranscriptTextIsMarkedUnverified) {
  auto use = [](std::string id) {
    return core::Message{core::Message::Assistant{
        {core::ContentBlock{core::ContentBlock::ToolUse{std::move(id), "exit_tool", rl::Json(), std::nullopt}}}, {}, {}}};
  };
  auto result = [](std::string id, std::string text, bool error) {
    return core::Message{core::Message::ToolResult{
        {core::ToolResult{std::move(id), core::ToolResultContent::text(std::move(text)), error, std::nullopt, std::nullopt}},
        {},
        {}}};
  };
  auto said = [](std::string text, bool harness) {
    core::Message::Assistant a{{core::ContentBlock{core::ContentBlock::Text{std::move(text), std::nullopt}}}, {}, {}};
    a.harness_generated = harness;
    return core::Message{std::move(a)};
  };
  const std::optional<std::string> exit = "exit_tool";
  using P = SubagentResultSummary::Provenance;
  // Two exit calls: the newer one's result.
  const auto two = subagent_result_summary_with_kind({use("a"), result("a", "old", false), use("b"), result("b", "new", false)},
                                                     exit, Kind::success, "s", "h");
  EXPECT_EQ(two.text, "new");
  // An errored exit result without a report falls back to the transcript, marked for a failure.
  const auto errored = subagent_result_summary_with_kind({said("found it", false), use("a"), result("a", "bad", true)},
                                                         exit, Kind::failure, "s", "h");
  EXPECT_EQ(errored.text, "Unverified available transcript text: found it");
  EXPECT_EQ(errored.provenance, P::unverified);
  // Harness-generated text is no transcript.
  const auto harness = subagent_result_summary_with_kind({said("x", true)}, exit, Kind::failure, "s", "h");
  EXPECT_EQ(harness.text, "no available transcript text was retained for this subagent run");
  EXPECT_TRUE(history_contains_exit_tool_call({}, std::nullopt));
  EXPECT_FALSE(history_contains_exit_tool_call({said("x", false)}, exit));
}

// The run brings the scratch tools in line with the session's registry of the moment: a
// registry that already matches is left as it is, un-defer set included; one that does not
// loses every scratch tool and gains the eligible ones from the session's own instances.
TEST(SubagentScratchTools, OnlyARegistryThatDiffersIsRebuilt) {
  const auto tool = [] { return std::make_shared<tools::FileReadTool>(); };
  core::ToolMap session;
  session["scratch_file_read"] = tool();
  session["scratch_file_write"] = tool();
  struct Row {
    const char* what;
    std::vector<std::string> held;
    std::vector<std::string> eligible;
    bool changed;
    std::vector<std::string> facet_after;
    std::set<std::string> undefer_after;
  };
  const Row rows[] = {
      {"already matching", {"scratch_file_read", "scratch_file_write"}, {"scratch_file_read", "scratch_file_write"},
       false, {"file_read", "scratch_file_read", "scratch_file_write"}, {"file_read", "scratch_file_read"}},
      {"one no longer allowed", {"scratch_file_read", "scratch_file_write"}, {"scratch_file_read"}, true,
       {"file_read", "scratch_file_read"}, {"file_read"}},
      {"the session gained one", {"scratch_file_read"}, {"scratch_file_read", "scratch_file_write"}, true,
       {"file_read", "scratch_file_read", "scratch_file_write"}, {"file_read"}},
  };
  for (const Row& row : rows) {
    core::ToolMap own;
    own["file_read"] = tool();
    std::vector<std::string> facet = {"file_read"};
    for (const std::string& name : row.held) {
      own[name] = tool();
      facet.push_back(name);
    }
    std::set<std::string> undefer = {"file_read", "scratch_file_read"};
    const auto before = own;
    EXPECT_EQ(reconcile_subagent_scratch_tools(own, facet, undefer, session, row.eligible), row.changed) << row.what;
    EXPECT_EQ(facet, row.facet_after) << row.what;
    EXPECT_EQ(undefer, row.undefer_after) << row.what;
    for (const std::string& name : row.eligible) {
      ASSERT_TRUE(own.contains(name)) << row.what;
      EXPECT_EQ(own.at(name), row.changed ? session.at(name) : before.at(name)) << row.what << ": " << name;
    }
    EXPECT_EQ(own.size(), 1 + row.eligible.size()) << row.what;
  }
}

// The rebuilt search covers what the sub-agent holds now: a facet name the registry lacks and
// a slot still waiting for its tool are never offered; an undeferred tool is always sent in
// full, so the search does not list it either.
TEST_F(SubagentToolTest, TheRebuiltSearchOffersOnlyTheSubagentsOwnDeferredTools) {
  core::ToolMap own;
  own["file_read"] = std::make_shared<tools::FileReadTool>();
  own["glob"] = std::make_shared<tools::FileReadTool>();
  own["subagent"] = nullptr;
  rebuild_subagent_tool_search(own, {"grep", "glob", "file_read", "subagent"}, {"glob"});
  ASSERT_TRUE(own.contains("tool_search"));
  core::ToolContext context(project_, {}, nullptr, "s", "a");
  const core::ToolOutput out =
      runtime_.block_on(own.at("tool_search")->execute(boost::json::parse(R"({"query":"read"})"), context));
  const std::string text = std::get<core::ToolResultContent::kText>(out.content.value);
  EXPECT_NE(text.find("- file_read:"), std::string::npos) << text;
  for (const char* absent : {"grep", "glob", "subagent"}) EXPECT_EQ(text.find(absent), std::string::npos) << text;
}

// A run whose job was cancelled before it was admitted ends at once: no announcement, no seed,
// no turn.
TEST_F(SubagentToolTest, ARunWhoseJobIsAlreadyCancelledNeverStarts) {
  jobs::JobEntry entry;
  entry.kind = core::KnownJobKind::Subagent;
  entry.status = core::JobStatus{core::JobStatus::Cancelled{}};
  entry.tool_name = "subagent";
  entry.subagent_handle = "reviewer:gone";
  app_->services.job_registry->insert_entry_for_testing("reviewer:gone", std::move(entry));
  SubagentRunArgs args;
  args.context = turn_runner::SubagentRuntimeContext::from_app_state(app_);
  args.session_id = app_->session_id();
  args.handle = "reviewer:gone";
  args.subagent_type = "reviewer";
  args.tools = std::make_shared<core::ToolMap>();
  const core::ToolOutput out = runtime_.block_on(run_subagent(std::move(args)));
  EXPECT_EQ(std::get<core::ToolResultContent::kText>(out.content.value), "subagent cancelled before admission");
  ASSERT_EQ(out.deltas.size(), 1u);
  EXPECT_EQ(std::get<core::StateDelta::SubagentExitMode>(out.deltas[0].v).kind, Kind::cancelled);
  EXPECT_FALSE(std::filesystem::exists(history::session_dir(sessions_, app_->session_id()) / "subagent-reviewer_gone.jsonl"));
}

// Records what the session's hook dispatcher was handed.
class RecordingHooks final : public hooks::HookDispatcher {
 public:
  struct Call {
    std::string event;
    boost::json::value input;
    hooks::DispatchEnv env;
  };
  std::vector<hooks::HookEntry> entries() const override { return {}; }
  void dispatch_fire_and_forget(std::string_view event, boost::json::value input, hooks::DispatchEnv env) override {
    std::lock_guard lock(mutex_);
    calls_.push_back({std::string(event), std::move(input), std::move(env)});
  }
  rt::Task<std::vector<hooks::TypedHookRun>> dispatch(std::string, boost::json::value, hooks::DispatchEnv) override {
    co_return std::vector<hooks::TypedHookRun>{};
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

// A sub-agent's completion fires subagent_stop through the session's hook dispatcher (this
// fixture has no provider, so the run fails before its start hook).
TEST_F(SubagentToolTest, ACompletionFiresTheStopHookThroughTheSessionsDispatcher) {
  auto recording = std::make_shared<RecordingHooks>();
  app_->services.hook_dispatcher.set(recording);
  const std::string text = call(boost::json::parse(R"({"subagent_type":"helper","prompt":"go"})"));
  std::vector<RecordingHooks::Call> calls;
  ASSERT_TRUE(wait_for([&] {
    calls = recording->calls();
    return !calls.empty();
  })) << text;
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].event, "subagent_stop");
  const boost::json::object& stop = calls[0].input.as_object();
  const auto handles = boost::json::parse(text).at("handles").as_array();
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_EQ(stop.at("handle"), handles[0]);
  EXPECT_EQ(stop.at("job_id"), handles[0]);
  EXPECT_EQ(stop.at("subagent_type").as_string(), "helper");
  EXPECT_EQ(stop.at("result_kind").as_string(), "failure");
  EXPECT_TRUE(stop.contains("message"));
  EXPECT_EQ(calls[0].env.agent_cwd, project_.string());
  EXPECT_EQ(calls[0].env.session_id, app_->session_id().as_str());
}

// The start hook registers the sub-agent: the first stop environment for its handle takes the
// sub-agent's directory and model, the second the main session's directory.
TEST_F(SubagentToolTest, TheStartHookRegistersTheSubagentForOneStop) {
  auto recording = std::make_shared<RecordingHooks>();
  app_->services.hook_dispatcher.set(recording);
  const std::filesystem::path own = project_ / "sub";
  auto own_state = std::make_shared<rt::Locked<core::DurableSessionState>>(core::DurableSessionState{});
  own_state->with([&](core::DurableSessionState& s) { s.cwd = core::CwdStack(own); });
  dispatch_subagent_start_hook(*app_, SubagentStartHook{"helper:ada", "helper", "tiny", "p-1", own_state});
  const auto calls = recording->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].event, "subagent_start");
  EXPECT_EQ(calls[0].input, boost::json::parse(R"({"handle":"helper:ada","subagent_type":"helper","model":"tiny","parent_prompt_id":"p-1"})"));
  EXPECT_EQ(calls[0].env.agent_cwd, own.string());
  EXPECT_EQ(calls[0].env.model_name, std::optional<std::string>("tiny"));
  EXPECT_FALSE(calls[0].env.non_interactive);

  const hooks::DispatchEnv first = subagent_stop_dispatch_env(*app_, std::string("helper:ada"), std::nullopt);
  EXPECT_EQ(first.agent_cwd, own.string());
  EXPECT_EQ(first.model_name, std::optional<std::string>("tiny"));
  EXPECT_EQ(subagent_stop_dispatch_env(*app_, std::string("helper:ada"), std::nullopt).agent_cwd, project_.string());
}

}  // namespace
}  // namespace ow::daemon::subagent
