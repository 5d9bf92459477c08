#include "daemon/agent_loop/safe_points/tool_deltas.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/timestamp.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "daemon/agent_loop/safe_points/parent_state_sink.hpp"
#include "daemon/agent_loop/safe_points/runner_state.hpp"
#include "daemon/agent_loop/safe_points/safe_point_services.hpp"
#include "daemon/agent_loop/safe_points/safe_points.hpp"
#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"
#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"
#include "daemon/services/todo_storage.hpp"
#include "daemon/shell_env/shell_env.hpp"
#include "daemon/state/app_state.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::agent_loop::safe_points {
namespace {

constexpr std::string_view kToolDeltasTarget = "ostrawind_daemon::agent_loop::turn_runner_impl::completion_events";
constexpr std::string_view kSafePointsTarget = "ostrawind_daemon::agent_loop::turn_runner_impl::safe_points";

using D = core::StateDelta;
using DeltaLock = rt::Mutex<std::monostate>;

template <class K>
bool is(const core::StateDelta& delta) {
  return std::holds_alternative<K>(delta.v);
}

// Session-scoped changes that other runners of the session must not interleave with.
bool needs_lock_from_the_start(const core::StateDelta& delta) {
  if (is<D::FlagImportant>(delta) || is<D::UnflagImportant>(delta)) return true;
  if (const auto* w = std::get_if<D::ScratchWrite>(&delta.v)) return w->pad == core::ScratchPad::session;
  if (const auto* c = std::get_if<D::ScratchClear>(&delta.v)) return c->pad == core::ScratchPad::session;
  return false;
}

// A sub-agent's observations of the parent's working tree belong to the parent session.
bool belongs_to_parent(const core::StateDelta& delta) {
  return is<D::SessionEditFormatLocked>(delta) || is<D::FileTouched>(delta) || is<D::GitMetadataObserved>(delta) ||
         is<D::GitMetadataObservedV1>(delta);
}

bool is_todo(const core::StateDelta& delta) {
  return is<D::TodoCreate>(delta) || is<D::TodoUpdate>(delta) || is<D::TodoComplete>(delta) || is<D::TodoDeleted>(delta);
}

DeltaLock delta_write_lock_of(const TurnRunner& runner) {
  if (runner.session.app) return runner.session.app->session.delta_write_lock;
  if (runner.session.parent_state_sink) return runner.session.parent_state_sink->delta_write_lock;
  return DeltaLock{};   // excludes nobody
}

std::optional<history::HistoryTx> delta_history(const TurnRunner& runner) {
  if (!runner.emitter.subagent_log_path && runner.session.app) return history::HistoryTx::for_state(runner.session.app);
  return turn_runner_impl::history_tx(runner);
}

struct Reveal {
  std::vector<std::string> names;
  core::ToolRevealSource source;
};

// What one call collects on its way through the deltas.
struct Collected {
  std::vector<TimedDelta> persist;
  std::vector<TimedDelta> parent;
  std::vector<Reveal> reveals;
  bool goal_changed = false;
  bool todos_changed = false;
  bool directory_changed = false;
};

void apply_env_update(const TurnRunner& runner, const D::EnvUpdate& update) {
  const std::string handle = runner.identity.subagent_handle.value_or("");
  std::shared_ptr<ShellEnvSlot> env = shell_env_of(runner);
  if (!env) return;
  const std::shared_ptr<state::AppState>& app = runner.session.app;
  std::shared_ptr<const std::map<std::string, std::string>> floor;
  if (runner.is_main_session() && app) floor = app->session.initial_shell_env_vars.load();
  env->with([&](core::SessionShellEnv& shell) {
    const shell_env::EnvFlowbackStats stats = shell_env::apply_env_flowback(shell.env_vars, update.env_vars);
    if (stats.preserved_on_guard > 0) {
      OW_LOG_WARN(kToolDeltasTarget, "env flowback mass-deletion guard triggered; preserved keys absent from incoming snapshot",
                  {"subagent_handle", handle}, {"set", stats.set}, {"removed", stats.removed},
                  {"preserved_on_guard", stats.preserved_on_guard});
    } else {
      OW_LOG_DEBUG(kToolDeltasTarget, "applied env flowback diff", {"subagent_handle", handle}, {"set", stats.set},
                   {"removed", stats.removed});
    }
    if (!floor) return;
    const std::uint64_t restored = shell_env::apply_env_floor(shell.env_vars, *floor);
    if (restored > 0)
      OW_LOG_INFO(kToolDeltasTarget, "env floor: restored initial_session_env keys removed by flowback", {"restored", restored});
  });
}

Collected dispose(const TurnRunner& runner, std::vector<core::StateDelta> deltas) {
  Collected out;
  const bool main = runner.is_main_session();
  std::shared_ptr<SessionStateSlot> state = session_state_of(runner);
  auto apply = [&](const core::StateDelta& delta, base::Timestamp at) {
    if (state) state->with([&](core::DurableSessionState& s) { core::apply_delta(s, delta, at); });
  };
  for (core::StateDelta& delta : deltas) {
    const base::Timestamp at = base::now_utc();
    if (!main && belongs_to_parent(delta)) {
      out.parent.push_back(TimedDelta{std::move(delta), at});
      continue;
    }
    if (const auto* env = std::get_if<D::EnvUpdate>(&delta.v)) {
      if (env->env_vars.empty()) {
        OW_LOG_WARN(kToolDeltasTarget, "dropped empty EnvUpdate to preserve session shell environment",
                    {"subagent_handle", runner.identity.subagent_handle.value_or("")});
      } else {
        apply_env_update(runner, *env);
      }
      continue;
    }
    if (main) {
      out.goal_changed = out.goal_changed || is<D::GoalMetadataChanged>(delta);
      out.todos_changed = out.todos_changed || is_todo(delta);
      out.directory_changed = out.directory_changed || is<D::Pushd>(delta) || is<D::Popd>(delta);
    }
    if (const auto* reveal = std::get_if<D::ToolReveal>(&delta.v)) out.reveals.push_back(Reveal{reveal->names, reveal->source});
    // A conversation update waits for its write; an exit mode is only recorded.
    if (!is<D::ConversationUpdate>(delta) && !is<D::SubagentExitMode>(delta)) apply(delta, at);
    out.persist.push_back(TimedDelta{std::move(delta), at});
  }
  return out;
}

struct Persisted {
  std::vector<core::SessionStateDomain> domains;
  std::vector<std::uint64_t> deleted_todos;
  // Where each written message landed in the session log; published once the lock is released.
  std::vector<std::uint64_t> appended_at;
};

// One state_update message per delta, one append each; a failed write is logged and the next
// one tried.
rt::Task<Persisted> persist_deltas(std::shared_ptr<TurnRunner> runner, std::vector<TimedDelta> writes) {
  Persisted out;
  std::vector<core::StateDelta> written_kinds;
  bool conversation_applied = false;
  std::optional<history::HistoryTx> tx = delta_history(*runner);
  // No sync record goes out while the delta write lock is held.
  if (tx) tx->suppress_append_publication = true;
  const bool session_log = tx && tx->state && std::holds_alternative<history::HistoryTarget::Session>(tx->target.value);
  std::shared_ptr<SessionStateSlot> state = session_state_of(*runner);
  for (TimedDelta& write : writes) {
    written_kinds.push_back(write.delta);
    core::Message message{core::Message::StateUpdate{write.delta, write.at}};
    history::Result<void> done;
    if (tx) {
      std::vector<core::Message> one;
      one.push_back(std::move(message));
      auto landed = co_await tx->append_gated(std::move(one));
      if (!landed) {
        done = std::unexpected(std::move(landed.error()));
      } else if (session_log && *landed) {
        out.appended_at.push_back(**landed);
      }
    } else {
      runner->emitter.conversation->with([&](daemon::history::HistoryLog& c) { c.push_back(std::move(message)); });
    }
    if (!done) {
      OW_LOG_WARN(kToolDeltasTarget, "failed to persist state delta", {"err", done.error().display()},
                  {"subagent", !runner->is_main_session()});
      continue;
    }
    if (is<D::ConversationUpdate>(write.delta)) {
      if (state) state->with([&](core::DurableSessionState& s) { core::apply_delta(s, write.delta, write.at); });
      conversation_applied = true;
    }
    if (const auto* deleted = std::get_if<D::TodoDeleted>(&write.delta.v)) out.deleted_todos.push_back(deleted->id);
  }
  out.domains = session_state_domains_from_deltas(written_kinds);
  if (!conversation_applied)
    std::erase_if(out.domains, [](const core::SessionStateDomain& d) { return d.as_str() == "conversation_updates"; });
  co_return out;
}

std::string debug_list(const std::vector<std::uint64_t>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i == 0 ? "" : ", ") + std::to_string(ids[i]);
  return out + "]";
}

rt::Task<void> finalize_todo_deletions(std::shared_ptr<TurnRunner> runner, std::vector<std::uint64_t> ids) {
  std::shared_ptr<services::TodoStorage> storage;
  if (runner->session.app) storage = runner->session.app->services.todo_storage;
  if (!storage) storage = runner->session.local_todo_storage;
  if (!storage) {
    OW_LOG_WARN(kToolDeltasTarget, "dropping todo file finalization: no app_state or local_todo_storage with TodoStorage",
                {"local_deleted_todo_ids", debug_list(ids)});
    co_return;
  }
  for (const std::uint64_t id : ids) {
    auto handle = rt::spawn_blocking([storage, id] { return services::delete_todo_file(*storage, id); }, "todo-delete");
    auto joined = co_await handle.join();
    std::string error;
    if (!joined) {
      error = joined.error().message;
    } else if (!*joined) {
      error = joined->error();
    } else {
      continue;
    }
    OW_LOG_WARN(kToolDeltasTarget, "failed to finalize local todo delete", {"err", error}, {"todo_id", id});
  }
}

void publish_cwd_changed(const TurnRunner& runner) {
  const std::shared_ptr<state::AppState>& app = runner.session.app;
  const auto [depth, current] = app->session.session_state.with([](const core::DurableSessionState& s) {
    return std::pair<std::uint32_t, std::string>(static_cast<std::uint32_t>(s.cwd.depth()),
                                                 base::utf8_lossy(s.cwd.current().string()));
  });
  core::SyncRecordKindV1 record{core::SyncRecordKindV1::CwdChanged{depth, current}};
  (void)rt::spawn(state::AppState::publish_after_mutation(app, std::move(record)), "cwd-changed");
}

rt::Task<std::optional<core::Message>> refire_repository_status_on_relocation(std::shared_ptr<TurnRunner> runner);

}  // namespace

rt::Task<std::expected<std::vector<core::Message>, TurnError>> apply_tool_deltas(std::shared_ptr<TurnRunner> runner,
                                                                                  std::vector<core::StateDelta> deltas) {
  using Result = std::expected<std::vector<core::Message>, TurnError>;
  std::vector<core::Message> reminders;
  if (deltas.empty()) co_return reminders;

  // No event is sent and no sync record appended while the lock is held.
  DeltaLock lock = delta_write_lock_of(*runner);
  std::optional<rt::MutexGuard<std::monostate>> held;
  if (std::any_of(deltas.begin(), deltas.end(), needs_lock_from_the_start)) {
    auto guard = co_await lock.lock();
    held.emplace(std::move(guard));
  }
  Collected collected = dispose(*runner, std::move(deltas));

  std::vector<core::SessionStateDomain> domains;
  std::vector<std::uint64_t> appended_at;
  std::vector<std::uint64_t> deleted_todos;
  if (!collected.persist.empty()) {
    if (!held) {
      auto guard = co_await lock.lock();
      held.emplace(std::move(guard));
    }
    Persisted persisted = co_await persist_deltas(runner, std::move(collected.persist));
    domains = std::move(persisted.domains);
    deleted_todos = std::move(persisted.deleted_todos);
    appended_at = std::move(persisted.appended_at);
  }
  // Released here and not taken again by this call: the todo files, the events and the nested
  // latch write below (which takes it itself) all run without it.
  held.reset();
  if (!deleted_todos.empty()) co_await finalize_todo_deletions(runner, std::move(deleted_todos));

  const std::shared_ptr<state::AppState> app = runner->session.app;
  if (!app) appended_at.clear();
  for (const std::uint64_t start : appended_at) {
    core::SyncRecordKindV1 appended{core::SyncRecordKindV1::HistoryAppended{start, 1}};
    (void)co_await app->publish_sync_record_best_effort(std::move(appended));
  }
  if (collected.todos_changed && app) {
    const std::uint64_t count = session_state_of(*runner)->with(
        [](const core::DurableSessionState& s) { return static_cast<std::uint64_t>(s.todos.size()); });
    core::SyncRecordKindV1 record{core::SyncRecordKindV1::TodosChanged{count}};
    std::shared_ptr<sync::SyncAuthority> authority = app->events.sync_authority;
    auto appended = co_await authority->append(std::move(record));
    if (!appended) co_return Result(std::unexpect, TurnError::event_dispatch_failed());
  }

  bool delivered = false;
  std::vector<core::SessionStateDomain> parent_domains;
  if (!collected.parent.empty()) {
    std::vector<core::StateDelta> kinds;
    for (const TimedDelta& d : collected.parent) kinds.push_back(d.delta);
    parent_domains = session_state_domains_from_deltas(kinds);
    if (std::shared_ptr<ParentStateSink> sink = parent_state_sink_for(*runner)) {
      delivered = co_await deliver_parent_state_deltas(std::move(sink), std::move(collected.parent));
    } else {
      OW_LOG_WARN(kSafePointsTarget, "dropping parent state deltas: subagent runner has no parent state sink",
                  {"subagent_handle", runner->identity.subagent_handle.value_or("")});
    }
  }

  if (runner->is_main_session() && !domains.empty()) {
    core::DaemonEvent event(core::DaemonEvent::SessionStateChanged{std::move(domains), std::nullopt});
    OW_CO_TRY(std::ignore, co_await turn_runner_impl::send_event(runner, std::move(event)));
  }
  // The parent's clients hear of every delivery, also of one whose deltas change no domain of
  // the state read model (files touched, git metadata), so they can tell which sub-agent wrote.
  if (delivered) {
    if (std::optional<dispatch::ScopedEventSender> parent = parent_events_sender(*runner)) {
      core::DaemonEvent event(core::DaemonEvent::SessionStateChanged{std::move(parent_domains), runner->identity.subagent_handle});
      (void)co_await parent->send(std::move(event));
    }
  }
  for (Reveal& reveal : collected.reveals) {
    core::DaemonEvent event(core::DaemonEvent::ToolReveal{runner->identity.prompt_id, std::move(reveal.names),
                                                          std::move(reveal.source), runner->identity.subagent_handle});
    OW_CO_TRY(std::ignore, co_await turn_runner_impl::send_event(runner, std::move(event)));
  }

  const SafePointServices services = safe_point_services(*runner);
  if (collected.goal_changed) {
    if (auto message = services.goals->build_goal_state_message(current_goal(*runner))) reminders.push_back(std::move(*message));
  }
  if (collected.directory_changed) {
    if (app) publish_cwd_changed(*runner);
    std::optional<core::Message> status = co_await refire_repository_status_on_relocation(runner);
    if (status) reminders.push_back(std::move(*status));
  }
  co_return reminders;
}

namespace {

rt::Task<std::optional<core::Message>> refire_repository_status_on_relocation(std::shared_ptr<TurnRunner> runner) {
  std::shared_ptr<SessionStateSlot> state = session_state_of(*runner);
  if (!state) co_return std::nullopt;
  const SafePointServices services = safe_point_services(*runner);
  std::shared_ptr<GoalServices> goals = services.goals;
  const std::filesystem::path project_root = runner->identity.project_dir;
  RepoLatchProbe probe =
      state->with([&](const core::DurableSessionState& s) { return goals->repo_latch_probe(s, project_root); });
  // The kinds are file-system tests: off the runtime, and outside the session-state lock.
  auto compare = rt::spawn_blocking(
      [probe]() mutable {
        probe.compare_kinds();
        return probe;
      },
      "repository-kinds");
  if (auto compared = co_await compare.join()) probe = std::move(*compared);
  const RepoLatchProbe::Resolution resolution = probe.resolve();
  if (resolution.disable_latch) {
    std::vector<core::StateDelta> latch;
    latch.push_back(goals->repo_latch_disable_delta());
    auto nested = co_await apply_tool_deltas(runner, std::move(latch));
    if (!nested) {
      OW_LOG_WARN(kSafePointsTarget, "repository-status re-fire after cwd relocation failed",
                  {"err", nested.error().display()});
      co_return std::nullopt;
    }
  }
  if (!goals->repository_status_enabled(reminder_config(*runner)) || resolution.skip_refire) co_return std::nullopt;
  auto handle = rt::spawn_blocking([goals, dir = probe.current_dir] { return goals->build_cwd_repository_status_message(dir); },
                                   "repository-status");
  auto built = co_await handle.join();
  if (!built) {
    OW_LOG_WARN(kSafePointsTarget, "repository-status blocking task panicked", {"e", built.error().message});
    co_return std::nullopt;
  }
  co_return std::move(*built);
}

}  // namespace

}  // namespace ow::daemon::agent_loop::safe_points
