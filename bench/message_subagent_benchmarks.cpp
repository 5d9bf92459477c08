// message_subagent from call to queued: the validated tool over a real application state, a
// running sub-agent's job entry with its inbox, and a message with one skill reference that the
// sub-agent's definition allows; beside it the plain tool with the same message.
#include <benchmark/benchmark.h>

#include "base/test_temp_dir.hpp"
#include "daemon/history/testing.hpp"
#include "daemon/jobs/job_registry.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/sync/inert_sync_authority.hpp"
#include "daemon/tools/message_subagent/message_subagent.hpp"
#include "rt/runtime.hpp"

namespace ow {
namespace {

namespace fs = std::filesystem;

struct Fixture {
  Fixture() {
    daemon::history::set_session_capture_provider({});
    (void)daemon::history::testing::make_v1_session(tmp / "sessions");
    daemon::state::AppStateArgs args;
    args.context = daemon::state::SessionContext{daemon::history::testing::test_session_id(), tmp.path(), "untitled",
                                                 base::now_utc()};
    args.sessions_root = tmp / "sessions";
    args.credential = std::make_shared<const std::string>("c");
    daemon::state::AppStateEffects effects;
    effects.start_sync_authority = [](const core::SessionId&, rt::mpsc::Sender<core::DaemonEvent>) {
      return std::make_shared<daemon::sync::InertSyncAuthority>();
    };
    auto built = daemon::state::new_with_context_and_routes(std::move(args), std::move(effects));
    app = std::move(built.state);
    receiver.emplace(std::move(built.event_receiver));

    daemon::services::SkillDefinition skill;
    skill.name = "review";
    skill.description = "how to review";
    skill.raw_body_template = "Read every changed line.\n";
    app->services.skill_registry.store(std::shared_ptr<const daemon::services::SkillRegistry>(
        std::make_shared<daemon::services::InMemorySkillRegistry>(std::vector{skill})));
    daemon::services::SubagentDefinition tester;
    tester.name = "tester";
    tester.description = "runs the checks";
    app->services.subagent_registry.store(std::shared_ptr<const daemon::services::SubagentRegistry>(
        std::make_shared<daemon::services::InMemorySubagentRegistry>(std::vector{tester})));

    daemon::jobs::JobEntry entry;
    entry.kind = core::KnownJobKind::Subagent;
    entry.status = core::JobStatus{core::JobStatus::Running{}};
    entry.tool_name = "subagent";
    entry.subagent = daemon::jobs::SubagentJobPayload{"tester", std::nullopt, std::nullopt, nullptr, 0};
    entry.subagent_inbox = inbox;
    app->services.job_registry->insert_entry_for_testing("tester:t1", entry);
  }

  bool call(const core::Tool& tool) {
    core::ToolContext context{tmp.path(), {}, app->services.job_registry, "s", "a"};
    context.project_root = tmp.path();
    boost::json::value input = boost::json::object{{"job_id", "tester:t1"}, {"message", "also apply @skill:review"}};
    auto run = [](const core::Tool* t, boost::json::value in, core::ToolContext ctx) -> rt::Task<core::ToolOutput> {
      co_return co_await t->execute(std::move(in), ctx);
    };
    const core::ToolOutput out = runtime.block_on(run(&tool, std::move(input), std::move(context)));
    inbox->with([](std::deque<std::string>& q) { q.clear(); });
    return out.is_error;
  }

  base::TempDir tmp;
  rt::Runtime runtime{{.worker_threads = 2}};
  std::shared_ptr<daemon::state::AppState> app;
  std::optional<rt::mpsc::Receiver<core::DaemonEvent>> receiver;
  std::shared_ptr<rt::Locked<std::deque<std::string>>> inbox = std::make_shared<rt::Locked<std::deque<std::string>>>();
};

// 0: the validated tool; 1: the plain tool.
void BM_MessageSubagentToQueued(benchmark::State& state) {
  Fixture f;
  const daemon::tools::ValidatedMessageSubagentTool validated(f.app);
  const daemon::tools::MessageSubagentTool plain;
  const core::Tool& tool = state.range(0) == 0 ? static_cast<const core::Tool&>(validated) : plain;
  if (f.call(tool)) state.SkipWithError("the message was refused");
  for (auto _ : state) benchmark::DoNotOptimize(f.call(tool));
  state.SetLabel(state.range(0) == 0 ? "validated, one skill reference" : "plain");
}
BENCHMARK(BM_MessageSubagentToQueued)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ow
