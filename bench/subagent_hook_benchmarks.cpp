// Tool-call hooks of a sub-agent's turn against the main session's: what one tool call costs
// from the runner (the session's dispatcher slot read, the dispatch environment built, the
// awaited pre_tool_use and the fire-and-forget post_tool_use), with the session's dispatcher
// empty and with a hooks.json whose seventeen entries match nothing. The added cost of the file
// is the difference of the two, per runner kind.
#include <benchmark/benchmark.h>

#include "base/test_temp_dir.hpp"
#include "daemon/agent_loop/assistant_response/hook_verdicts.hpp"
#include "daemon/history/testing.hpp"
#include "daemon/hooks/hook_registry.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/sync/inert_sync_authority.hpp"
#include "daemon/turn_runner/subagent_runtime_context.hpp"
#include "rt/runtime.hpp"

namespace ow {
namespace {

namespace hooks = daemon::hooks;
namespace hv = daemon::agent_loop::hook_verdicts;
using daemon::turn_runner::TurnRunner;

std::shared_ptr<hooks::HookDispatcher> matching_nothing() {
  std::vector<hooks::HookEntry> entries;
  const hooks::EventRegistry registry = hooks::EventRegistry::builtin();
  for (const auto& event : registry.builtin_event_names())
    entries.push_back(hooks::HookEntry{"never-" + event, event, "no-such-tool-*", hooks::HandlerKind::bash, "exit 2"});
  return hooks::HookDispatcher::with_entries(std::move(entries));
}

boost::json::value tool_input(const TurnRunner& runner) {
  return boost::json::object{{"prompt_id", runner.identity.prompt_id.to_string()}, {"tool_name", "shell_exec"},
                             {"call_id", "c1"}, {"input", boost::json::object{{"command", "ls"}}}};
}

struct Fixture {
  Fixture() {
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
  }
  // The main session's runner, or a sub-agent's over the same session with its own state.
  std::shared_ptr<TurnRunner> runner(bool subagent) const {
    auto r = std::make_shared<TurnRunner>();
    r->identity.prompt_id = core::PromptId::new_v7();
    r->identity.session_id = app->session_id();
    r->identity.project_dir = tmp.path();
    if (subagent) {
      r->identity.subagent_handle = "tester:scout";
      r->model.model.name = "small";
      r->session.subagent_context = daemon::turn_runner::SubagentRuntimeContext::from_app_state(app);
      r->session.session_state = std::make_shared<rt::Locked<core::DurableSessionState>>();
    } else {
      r->model.model.name = "tiny";
      r->session.app = app;
    }
    return r;
  }
  base::TempDir tmp;
  rt::Runtime runtime{{.worker_threads = 2}};
  std::shared_ptr<daemon::state::AppState> app;
  std::optional<rt::mpsc::Receiver<core::DaemonEvent>> receiver;
};

void tool_call_hooks(benchmark::State& state, bool subagent, bool with_file) {
  Fixture f;
  f.app->services.hook_dispatcher.set(with_file ? matching_nothing() : hooks::HookDispatcher::empty());
  const std::shared_ptr<TurnRunner> runner = f.runner(subagent);
  for (auto _ : state) {
    f.runtime.block_on([](std::shared_ptr<TurnRunner> r) -> rt::Task<void> {
      auto results = co_await hv::hook_dispatcher(*r)->dispatch("pre_tool_use", tool_input(*r), hv::hook_dispatch_env(*r));
      benchmark::DoNotOptimize(results);
      hv::hook_dispatcher(*r)->dispatch_fire_and_forget("post_tool_use", tool_input(*r), hv::hook_dispatch_env(*r));
    }(runner));
  }
}
void BM_MainSessionToolCallEmpty(benchmark::State& s) { tool_call_hooks(s, false, false); }
void BM_MainSessionToolCallMatchingNothing(benchmark::State& s) { tool_call_hooks(s, false, true); }
void BM_SubagentToolCallEmpty(benchmark::State& s) { tool_call_hooks(s, true, false); }
void BM_SubagentToolCallMatchingNothing(benchmark::State& s) { tool_call_hooks(s, true, true); }
BENCHMARK(BM_MainSessionToolCallEmpty)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MainSessionToolCallMatchingNothing)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SubagentToolCallEmpty)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SubagentToolCallMatchingNothing)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ow
