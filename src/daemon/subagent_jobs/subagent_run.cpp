#include "daemon/subagent_jobs/subagent_run.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "daemon/agent_loop/turn_entry/run.hpp"
#include "daemon/cache_warming/warm_capture.hpp"
#include "daemon/agent_loop/turn_lifecycle/compaction_strategy.hpp"
#include "daemon/agent_loop/turn_loop/run_with_compaction.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/jobs/job_output.hpp"
#include "daemon/jobs/job_registry.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/subagent_exit/exit_reports.hpp"
#include "daemon/subagent_jobs/subagent_hooks.hpp"
#include "daemon/subagent_jobs/subagent_results.hpp"
#include "daemon/subagent_jobs/subagent_run_steps.hpp"
#include "daemon/turn_runner/turn_runner.hpp"

namespace ow::daemon::subagent {

using namespace run_detail;

namespace {

using turn_runner::TurnRunner;
using Kind = core::SubagentResultKind;

// The job's cancellation (a boolean set once) reaches the runner as a turn cancellation.
rt::Task<void> forward_job_cancel(rt::watch::Receiver<bool> job,
                                  std::shared_ptr<rt::watch::Sender<std::uint64_t>> turn) {
  for (;;) {
    if (job.borrow()) {
      turn->send_modify([](std::uint64_t& n) { ++n; });
      co_return;
    }
    auto changed = co_await job.changed();
    if (!changed) co_return;
  }
}

rt::Task<core::ToolOutput> run(SubagentRunArgs args) {
  const std::string session_text(args.session_id.as_str());
  const std::shared_ptr<state::AppState> app = args.context->app;
  const std::shared_ptr<jobs::JobRegistry> registry = app->services.job_registry;

  // 1. The exit reports live as long as the run; every event carries the handle.
  ExitReportCleanup cleanup(session_text, args.handle);
  registry->set_subagent_report_outcome(args.handle, std::nullopt);
  const dispatch::ScopedEventSender events = app->event_sender().rebind_scope(args.handle);

  // 2. Admission: an unknown job goes on; a terminal one never starts.
  if (registry->current_status(args.handle)) {
    const bool admitted = co_await registry->wait_for_subagent_admission(args.handle);
    if (!admitted) co_return subagent_signal_output(Kind::cancelled, "subagent cancelled before admission");
  }

  // 3 and 4. The scratch tools as the session allows them now, and a search over exactly those.
  refresh_run_tools(args, *app);
  // 5. The prompt, rendered over them.
  {
    auto refreshed = co_await refresh_prompt(args);
    if (!refreshed)
      co_return subagent_signal_output(Kind::failure, "failed to refresh subagent prompt: " + refreshed.error());
    args.prompt = std::move(*refreshed);
  }

  // The conversation is a warm scope from here until the run ends.
  cache_warming::WarmSubagentRegistration warm_registration(app->services.cache_warming->handle(),
                                                            cache_warming::WarmScope::subagent(args.handle));

  // 6. The provider.
  const std::shared_ptr<const state::ProviderMap> providers = app->models.providers.load();
  auto provider = providers->find(args.model.provider);
  if (provider == providers->end())
    co_return subagent_signal_output(Kind::failure, fmt::format("subagent provider '{}' for model '{}' was not found",
                                                                args.model.provider, args.model.name));

  // 8. The announcement.
  core::DaemonEvent started(core::DaemonEvent::SubagentStarted{args.handle, args.subagent_type, args.model.name,
                                                               args.started_at});
  auto sent = co_await events.send(std::move(started));
  if (!sent)
    co_return subagent_signal_output(Kind::failure, "failed to emit SubagentStarted");

  // 9. The start hook.
  dispatch_subagent_start_hook(*app, SubagentStartHook{args.handle, args.subagent_type, args.model.name,
                                                      args.parent_prompt_id, args.session_state});

  // 11 (first half). The facet of its own and the runner's context over the sub-agent's tools.
  std::shared_ptr<turn_runner::SubagentRuntimeContext> own = own_runtime_context(args);

  // 10. The seed, written to the sub-agent's log as one batch.
  const std::filesystem::path log_path = jobs::subagent_log_path(app->identity.sessions_root, args.session_id, args.handle);
  const core::PromptId prompt_id = core::PromptId::new_v7();
  core::Message task{core::Message::User{args.prompt, prompt_id, core::MessageUserKind::human, base::now_utc()}};
  std::vector<core::Message> seed = seed_list(args, std::move(task));
  std::shared_ptr<TurnRunner> runner = build_runner(args, provider->second, prompt_id, own, log_path);
  // The job's snapshots read the running conversation; it goes away with the runner.
  registry->set_live_conversation(args.handle, runner->emitter.conversation);
  {
    history::SessionHistorySlots slots;
    slots.write_lock = runner->emitter.subagent_write_lock;
    history::HistoryTx tx(history::HistoryTarget{history::HistoryTarget::Path{log_path}}, slots);
    tx.messages = runner->emitter.conversation;
    tx.estimate_cache = nullptr;
    tx.mutation_counter = nullptr;
    tx.suppress_append_publication = true;
    const std::size_t before = runner->emitter.conversation->with([](history::HistoryLog& log) { return log.size(); });
    auto written = co_await tx.append(seed);
    if (!written) {
      OW_LOG_WARN(kTarget, "failed to persist initial subagent seed batch to log", {"err", written.error().display()},
                  {"subagent_handle", args.handle});
      runner->emitter.conversation->with([&](history::HistoryLog& log) {
        if (log.size() == before)
          for (core::Message& m : seed) log.push_back(std::move(m));
      });
    }
  }

  // The job's cancellation cancels the turn; the counter's sender lives as long as the run.
  auto turn_cancel = std::make_shared<rt::watch::Sender<std::uint64_t>>(rt::watch::channel<std::uint64_t>(0).first);
  runner->signals.turn_cancel.emplace(turn_cancel->subscribe());
  std::optional<rt::AbortOnDrop> stop_forwarding;
  if (args.job_cancel) {
    rt::JoinHandle<void> forward = rt::spawn(forward_job_cancel(*args.job_cancel, turn_cancel), "subagent cancel");
    stop_forwarding.emplace(forward.abort_handle());
  }

  // 12. The turn.
  // Past its threshold the sub-agent compacts its own conversation.
  std::shared_ptr<const agent_loop::CompactionStrategy> strategy = std::make_shared<agent_loop::SessionCompaction>();
  agent_loop::TurnLoop loop = [](std::shared_ptr<TurnRunner> r, std::shared_ptr<const agent_loop::CompactionStrategy> s) {
    return agent_loop::run_with_compaction(std::move(r), std::move(s));
  };
  agent_loop::TurnEntry entry = agent_loop::TurnEntry::for_subagent(runner, args.handle, args.subagent_type);
  agent_loop::TurnResult result = co_await agent_loop::run_turn_entry(std::move(entry), std::move(strategy), std::move(loop));
  // Input that arrived after the turn's last safe point has no turn left to reach.
  if (args.parent_inbox) args.parent_inbox->with([](std::deque<std::string>& inbox) { inbox.clear(); });

  // 13. The result.
  co_return run_outcome(args, session_text, runner, result, registry);
}

}  // namespace

rt::Task<core::ToolOutput> run_subagent(SubagentRunArgs args) { co_return co_await run(std::move(args)); }

rt::JoinHandle<core::ToolOutput> spawn_subagent_task(SubagentRunArgs args) {
  std::string name = "subagent " + args.handle;
  return rt::spawn(run_subagent(std::move(args)), std::move(name));
}

}  // namespace ow::daemon::subagent
