#include "daemon/tools/handoff_plan/plan_seal.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/timestamp.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "config/permissions.hpp"
#include "core/state/durable_state.hpp"
#include "daemon/allowed_paths/allowed_paths.hpp"
#include "daemon/history/atomic_files.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/history/load.hpp"
#include "daemon/session_resume/replay.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/tools/handoff_plan/handoff_text.hpp"
#include "daemon/write_authorization/permission_publication.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::handoff_plan {
namespace {

namespace fs = std::filesystem;
using SealResult = std::expected<void, core::ToolError>;

using DurableLoad = std::expected<std::vector<core::Message>, std::string>;

// The session's durable history, read on the blocking pool.
rt::Task<DurableLoad> load_durable(std::shared_ptr<state::AppState> app, const char* task) {
  const fs::path dir = history::resolve_session_dir(app->sessions_dir(), app->session_id());
  auto handle = rt::spawn_blocking([dir] { return history::load_history(dir); }, task);
  auto joined = co_await handle.join();
  if (!joined) co_return DurableLoad(std::unexpect, "blocking task failed: " + joined.error().message);
  if (!*joined) co_return DurableLoad(std::unexpect, joined->error().display());
  co_return DurableLoad(std::move(**joined));
}

void store_epoch(state::AppState& app, core::PlanEpoch epoch) { app.session.plan_epoch.set(std::move(epoch)); }

}  // namespace

std::expected<void, core::ToolError> grant_plan_file_for_session(const state::AppState& app, const fs::path& plan) {
  auto granted = allowed_paths::grant_file(app.safety.allowed_paths, plan);
  if (granted) return {};
  const std::string error = granted.error().display();
  OW_LOG_WARN(kPlanHandoffTarget, "plan handoff could not pre-grant plan file path", {"path", plan_path_text(plan)},
              {"error", error});
  return std::unexpected(unavailable_error(fmt::format("plan handoff could not grant access to `{}`: {}", plan_path_text(plan), error)));
}

std::expected<void, core::ToolError> grant_goal_file_for_session(const state::AppState& app, const fs::path& goal_file) {
  auto granted = allowed_paths::grant_file(app.safety.allowed_paths, goal_file);
  if (granted) return {};
  const std::string error = granted.error().display();
  OW_LOG_WARN(kPlanHandoffTarget, "plan handoff could not pre-grant goal file path", {"path", plan_path_text(goal_file)},
              {"error", error});
  return std::unexpected(
      unavailable_error(fmt::format("plan handoff could not grant access to goal file `{}`: {}", plan_path_text(goal_file), error)));
}

std::expected<void, core::ToolError> grant_plan_file_read_permission(const state::AppState& app, const fs::path& plan) {
  // Exact, so that a plan path holding glob characters grants that one file only.
  config::PermissionValueMatcher matcher{config::PermissionValueMatcher::Form::exact, plan_path_text(plan)};
  config::PermissionRule rule =
      config::PermissionRule::with_args("file_read", config::PermissionArgs{config::PathPermissionArgs{std::move(matcher)}});
  const std::uint64_t position = app.session.session_history.messages->with(
      [](const history::HistoryLog& log) { return static_cast<std::uint64_t>(log.size()); });
  const write_authorization::PermissionPublicationHandles handles(app.permission_state.slots);
  auto added = write_authorization::add_grant_and_publish(*app.permission_state.permission_store, handles, std::move(rule),
                                                          permissions::GrantSource::Human, std::nullopt, position);
  if (added) return {};
  const std::string error = added.error().display();
  OW_LOG_WARN(kPlanHandoffTarget, "plan handoff could not grant file_read permission for plan file",
              {"path", plan_path_text(plan)}, {"error", error});
  return std::unexpected(
      unavailable_error(fmt::format("plan handoff could not grant {} permission for `{}`: {}", "file_read", plan_path_text(plan), error)));
}

PreflightOutcome seal_preflight(const DurableLoad& durable, const fs::path& plan) {
  if (!durable) return PreflightOutcome{PreflightOutcome::Refuse{fmt::format("{} ({})", kPreflightRefusal, durable.error())}};
  const core::PlanEpoch epoch = session_resume::replay_plan_epoch(*durable);
  // fs::path equality compares component by component.
  if (epoch.phase == core::PlanEpoch::Phase::sealed && fs::path(epoch.path) == plan)
    return PreflightOutcome{PreflightOutcome::AlreadySealed{}};
  return PreflightOutcome{PreflightOutcome::Append{}};
}

rt::Task<SealResult> seal_plan_epoch(std::shared_ptr<state::AppState> app, fs::path plan, PlanSnapshot snapshot) {
  OW_CO_TRY(std::ignore, grant_plan_file_for_session(*app, plan));
  OW_CO_TRY(std::ignore, grant_plan_file_read_permission(*app, plan));
  std::ranges::stable_sort(snapshot, {}, &core::TrackedPlanV1::name);
  const core::StateDelta delta{core::StateDelta::PlanEpochSealedV2{plan_path_text(plan), snapshot}};
  const core::PlanEpoch sealed{core::PlanEpoch::Phase::sealed, plan_path_text(plan), snapshot};

  history::HistoryWriteGuard gate = co_await app->session.session_history.write_lock.lock();
  DurableLoad durable = co_await load_durable(app, "plan-seal-preflight");
  PreflightOutcome preflight = seal_preflight(durable, plan);
  if (const auto* refused = std::get_if<PreflightOutcome::Refuse>(&preflight.v)) {
    OW_LOG_WARN(kPlanHandoffTarget, std::string(kPreflightRefusal), {"error", durable ? std::string() : durable.error()});
    co_return SealResult(std::unexpect, unavailable_error(refused->error));
  }
  if (std::holds_alternative<PreflightOutcome::AlreadySealed>(preflight.v)) {
    OW_LOG_DEBUG(kPlanHandoffTarget, "durable history already holds a seal for this path; committing epoch without append");
    store_epoch(*app, sealed);
    co_return SealResult();
  }

  const std::size_t prefix = app->session.session_history.messages->with(
      [](const history::HistoryLog& log) { return log.size(); });
  const base::Timestamp now = base::now_utc();
  std::vector<core::Message> record{core::Message{core::Message::StateUpdate{delta, now}}};
  const history::HistoryTx tx = history::HistoryTx::for_state(app);
  auto appended = co_await tx.append_durable_held(std::move(record));
  if (appended) {
    app->session.session_state.with([&](core::DurableSessionState& s) { core::apply_delta_to_state(s, delta, now); });
    store_epoch(*app, sealed);
    co_return SealResult();
  }

  const std::string append_error = appended.error().display();
  const std::string unsealed = fmt::format("plan epoch seal could not be persisted: {}; the plan remains unsealed", append_error);
  // Back to what was there before the seal, in memory and on disk.
  std::vector<core::Message> before = app->session.session_history.messages->with([&](history::HistoryLog& log) {
    if (log.size() > prefix) log.truncate(prefix);
    return log.messages();
  });
  tx.note_history_mutated();
  auto rewritten = co_await tx.rewrite(std::move(before));
  if (rewritten) co_return SealResult(std::unexpect, unavailable_error(unsealed));

  DurableLoad reloaded = co_await load_durable(app, "plan-seal-reconcile");
  if (!reloaded)
    co_return SealResult(std::unexpect,
                     unavailable_error(fmt::format("plan epoch seal failed and state is unreconciled: {}; refusing to seal or "
                                             "apply approval effects",
                                             reloaded.error())));
  OW_LOG_ERROR(kPlanHandoffTarget, "seal rollback rewrite failed; reconciling history and epoch from durable snapshot",
               {"error", rewritten.error().display()});
  const core::PlanEpoch durable_epoch = session_resume::replay_plan_epoch(*reloaded);
  app->session.session_state.with([&](core::DurableSessionState& s) { s.plan = durable_epoch; });
  store_epoch(*app, durable_epoch);
  co_return SealResult(std::unexpect, unavailable_error(unsealed));
}

}  // namespace ow::daemon::handoff_plan
