#include "daemon/tools/handoff_plan/handoff_completion.hpp"


#include "base/log/log.hpp"
#include "base/timestamp.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "core/goal/goal.hpp"
#include "core/state/durable_state.hpp"
#include "daemon/goal_service/goal_files.hpp"
#include "daemon/goal_service/goal_service.hpp"
#include "daemon/history/atomic_files.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/tools/handoff_plan/plan_guard.hpp"
#include "daemon/tools/handoff_plan/handoff_text.hpp"
#include "daemon/tools/handoff_plan/plan_seal.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::handoff_plan {
namespace {

namespace fs = std::filesystem;
using Completed = std::expected<void, core::ToolError>;

// A name that is missing or not UTF-8 reads as empty and never matches.
std::string file_name_of(std::string_view path) {
  std::string name = fs::path(path).filename().native();
  return base::is_valid_utf8(name) ? name : std::string();
}

bool activation_configured(const state::AppState& app) {
  const std::shared_ptr<const config::EffectiveConfig> config = app.models.config.load();
  return config->config.daemon && config->config.daemon->goal_driver.plan_handoff_activate_goal;
}

rt::Task<Completed> unflag_stale(std::shared_ptr<state::AppState> app, std::string approved_name, bool activate) {
  const std::vector<std::pair<std::string, core::FlagMode>> flags =
      app->session.session_state.with([](const core::DurableSessionState& s) { return s.flags; });
  std::vector<core::StateDelta> deltas = stale_flag_deltas(flags, approved_name, activate);
  if (deltas.empty()) co_return Completed();
  const base::Timestamp now = base::now_utc();
  std::vector<core::Message> messages;
  for (const core::StateDelta& delta : deltas) messages.push_back(core::Message{core::Message::StateUpdate{delta, now}});
  const history::HistoryTx tx = history::HistoryTx::for_state(app);
  auto appended = co_await tx.append(std::move(messages));
  if (!appended) {
    const std::string error = appended.error().display();
    OW_LOG_WARN(kPlanHandoffTarget, "failed to persist unflag deltas", {"error", error});
    co_return Completed(std::unexpect, unavailable_error("failed to persist unflag deltas: " + error));
  }
  app->session.session_state.with([&](core::DurableSessionState& s) {
    for (const core::StateDelta& delta : deltas) core::apply_delta_to_state(s, delta, now);
  });
  co_return Completed();
}

rt::Task<Completed> activate_handoff_goal(std::shared_ptr<state::AppState> app, fs::path plan) {
  const fs::path dir = history::resolve_session_dir(app->sessions_dir(), app->session_id());
  auto scan = rt::spawn_blocking([dir] { return scan_goal_files_sync(dir); }, "handoff-goal-scan");
  auto scanned = co_await scan.join();
  const std::vector<std::string> names = scanned ? std::move(*scanned) : std::vector<std::string>{};
  const std::optional<core::CurrentGoal> current =
      app->session.session_state.with([](const core::DurableSessionState& s) { return s.goal; });
  const std::string summary = handoff_goal_summary(plan);
  auto allocated = goal_service::allocate_goal_file(current, names, app->session_id().as_str());
  if (!allocated)
    co_return Completed(std::unexpect, unavailable_error("failed to write handoff goal file: " + allocated.error().message));
  core::CurrentGoal goal = goal_service::build_replaced_goal(summary, allocated->file, allocated->id);
  const std::string file_name = goal.file.path;
  auto written = co_await goal_service::write_goal_file_async(dir, file_name, summary);
  if (!written) co_return Completed(std::unexpect, unavailable_error("failed to write handoff goal file: " + written.error().message));

  using core::GoalTransitionKnown;
  core::GoalTransition transition =
      core::make_goal_transition(current ? GoalTransitionKnown::replaced : GoalTransitionKnown::created);
  std::optional<core::CurrentGoal> update = std::move(goal);
  auto committed = co_await goal_service::apply_goal_driver_update(std::move(update), std::nullopt, std::move(transition), app);
  if (!committed)
    co_return Completed(std::unexpect, unavailable_error("failed to activate handoff goal: " + committed.error().debug()));
  OW_CO_TRY(std::ignore, grant_goal_file_for_session(*app, dir / file_name));
  co_return Completed();
}

}  // namespace


std::string handoff_goal_summary(const fs::path& plan) { return "Read and implement fully the plan file " + plan.string(); }

std::vector<core::StateDelta> stale_flag_deltas(const std::vector<std::pair<std::string, core::FlagMode>>& flags,
                                                std::string_view approved_plan_name, bool activate_goal) {
  std::vector<core::StateDelta> out;
  for (const auto& [path, mode] : flags) {
    if (mode != core::FlagMode::included) continue;
    const std::string name = file_name_of(path);
    const bool stale_plan = is_plan_file(name) && name != approved_plan_name;
    const bool stale_goal = activate_goal && is_goal_file(name);
    if (stale_plan || stale_goal) out.push_back(core::StateDelta{core::StateDelta::UnflagImportant{base::utf8_lossy(path)}});
  }
  return out;
}

rt::Task<Completed> unflag_stale_plans_and_goals(std::shared_ptr<state::AppState> app, fs::path plan,
                                                 std::string target_facet) {
  const bool activate = activation_configured(*app);
  if (auto unflagged = co_await unflag_stale(app, file_name_of(plan.native()), activate); !unflagged)
    co_return unflagged;
  if (activate) {
    if (auto activated = co_await activate_handoff_goal(app, plan); !activated) co_return activated;
  }
  // The facet switch sits above the tools, so the daemon's wiring hands it in.
  const auto facet_switch = app->services.facet_switcher_factory.for_handoff;
  if (!facet_switch) co_return Completed(std::unexpect, unavailable_error("facet switching is unavailable in this context"));
  co_return co_await facet_switch(app, std::move(target_facet));
}

}  // namespace ow::daemon::handoff_plan
