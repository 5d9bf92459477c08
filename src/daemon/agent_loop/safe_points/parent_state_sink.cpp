#include "daemon/agent_loop/safe_points/parent_state_sink.hpp"

#include <algorithm>

#include "base/log/log.hpp"
#include "daemon/history/atomic_files.hpp"
#include "daemon/history/load.hpp"
#include "daemon/session_resume/replay.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/turn_runner/turn_runner.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::agent_loop::safe_points {
namespace {

constexpr std::string_view kTarget = "ostrawind_daemon::agent_loop::turn_runner_impl::parent_state_sink";

std::string panic_text(const std::exception_ptr& panic) {
  try {
    std::rethrow_exception(panic);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "<non-string panic payload>";
  }
}

std::string join_error_text(const rt::JoinError& error) {
  if (error.is_cancelled()) return "task cancelled";
  return error.message.empty() ? std::string("task panicked") : error.message;
}

struct AppendOutcome {
  bool committed = false;
  std::string error;   // when not committed
};

// The transaction proper, inside the caller's panic boundary.
rt::Task<AppendOutcome> append_and_apply(std::shared_ptr<ParentStateSink> sink, std::vector<TimedDelta> deltas) {
  if (!sink->history) co_return AppendOutcome{false, "the parent session has no history to write"};
  std::vector<core::Message> messages;
  for (const TimedDelta& d : deltas) messages.push_back(core::Message{core::Message::StateUpdate{d.delta, d.at}});
  history::HistoryTx tx = *sink->history;
  history::HistoryWriteGuard write_guard = co_await tx.write_lock.lock();
  std::optional<usage::UsageSnapshot> no_usage;
  auto appended = co_await tx.append_durable_locked(std::move(messages), std::move(no_usage), std::move(write_guard));
  if (!appended) co_return AppendOutcome{false, appended.error().display()};
  if (sink->session_state) {
    sink->session_state->with([&](core::DurableSessionState& state) {
      for (const TimedDelta& d : deltas) sink->apply_delta_to_state(state, d.delta, d.at);
    });
  }
  co_return AppendOutcome{true, {}};
}

}  // namespace

ParentStateSink parent_state_sink_of(const std::shared_ptr<state::AppState>& app) {
  ParentStateSink sink;
  sink.delta_write_lock = app->session.delta_write_lock;
  sink.conversation = app->session.session_history.messages;
  sink.session_state = std::shared_ptr<rt::Locked<core::DurableSessionState>>(app, &app->session.session_state);
  sink.durable_state = app;
  sink.history.emplace(history::HistoryTx::for_state(app));
  sink.storage_root = app->sessions_dir();
  sink.session_id = app->session_id();
  sink.directory_floor = app->identity.session_context.project_dir;
  return sink;
}

std::shared_ptr<ParentStateSink> parent_state_sink_for(const turn_runner::TurnRunner& runner) {
  if (runner.session.app) return std::make_shared<ParentStateSink>(parent_state_sink_of(runner.session.app));
  return runner.session.parent_state_sink;
}

rt::Task<bool> deliver_parent_state_deltas(std::shared_ptr<ParentStateSink> sink, std::vector<TimedDelta> deltas) {
  if (deltas.empty()) co_return true;
  auto handle = rt::spawn(run_parent_sink_transaction(sink, std::move(deltas)), "parent-state-sink");
  auto joined = co_await handle.join();
  if (!joined) co_return sink_join_error_latches_gate(sink, joined.error());
  co_return *joined;
}

rt::Task<bool> run_parent_sink_transaction(std::shared_ptr<ParentStateSink> sink, std::vector<TimedDelta> deltas) {
  // Held through the reconciliation: no other runner of the session writes or applies deltas
  // between the failed transaction and the reload.
  auto delta_guard = co_await sink->delta_write_lock.lock();
  std::exception_ptr panic;
  AppendOutcome outcome;
  try {
    outcome = co_await append_and_apply(sink, std::move(deltas));
  } catch (...) {
    panic = std::current_exception();
  }
  std::string payload;
  if (panic) {
    rt::rethrow_if_cancellation(panic);
    payload = panic_text(panic);
  } else if (outcome.committed) {
    co_return true;
  } else {
    OW_LOG_WARN(kTarget, "failed to persist parent state deltas", {"append_err", outcome.error});
    payload = "append failure";
  }
  co_await reconcile_parent_sink_after_panic(sink, std::move(payload));
  co_return false;
}

rt::Task<void> reconcile_parent_sink_after_panic(std::shared_ptr<ParentStateSink> sink, std::string panic) {
  auto located = rt::spawn_blocking([root = sink->storage_root, id = sink->session_id] {
    return history::resolve_session_dir(root, id);
  });
  auto dir = co_await located.join();
  const std::string session_dir = dir ? dir->string() : std::string();
  OW_LOG_ERROR(kTarget, "parent-state sink transaction panicked; reconciling under the still-held write lock",
               {"panic", panic}, {"session_dir", session_dir});

  std::string load_error;
  if (!dir) {
    load_error = join_error_text(dir.error());
  } else {
    auto loading = rt::spawn_blocking([path = *dir] { return history::load_history(path); });
    auto loaded = co_await loading.join();
    if (!loaded) {
      load_error = join_error_text(loaded.error());
    } else if (!*loaded) {
      load_error = loaded->error().display();
    } else {
      std::vector<core::Message> messages = std::move(**loaded);
      core::DurableSessionState rebuilt = session_resume::replay_state(messages, sink->directory_floor);
      if (sink->conversation) sink->conversation->set(std::move(messages));
      if (sink->session_state) sink->session_state->set(std::move(rebuilt));
      co_return;
    }
  }
  OW_LOG_ERROR(kTarget, "parent-state sink panic reconciliation could not reload durable history; latching durable-state gate",
               {"err", load_error}, {"session_dir", session_dir});
  if (sink->durable_state) sink->durable_state->latch_durable_state_inconsistent();
}

bool sink_join_error_latches_gate(const std::shared_ptr<ParentStateSink>& sink, const rt::JoinError& error) {
  OW_LOG_ERROR(kTarget, "parent-state sink blocking task failed outside the catch boundary; latching durable-state gate",
               {"error", join_error_text(error)});
  if (sink->durable_state) sink->durable_state->latch_durable_state_inconsistent();
  return false;
}

std::vector<core::SessionStateDomain> session_state_domains_from_deltas(const std::vector<core::StateDelta>& deltas) {
  std::vector<core::SessionStateDomain> domains;
  for (const core::StateDelta& delta : deltas) {
    for (core::SessionStateDomain& domain : delta.session_state_domains()) domains.push_back(std::move(domain));
  }
  std::sort(domains.begin(), domains.end(),
            [](const core::SessionStateDomain& a, const core::SessionStateDomain& b) { return a.as_str() < b.as_str(); });
  domains.erase(std::unique(domains.begin(), domains.end()), domains.end());
  return domains;
}

}  // namespace ow::daemon::agent_loop::safe_points
