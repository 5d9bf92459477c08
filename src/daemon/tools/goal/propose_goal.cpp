// propose_goal: records the proposal, then creates the goal at once (goal auto-accept) or asks
// the operator through a goal_proposal question. An accepted proposal gets its goal file and
// becomes the session's goal.
#include <variant>

#include <boost/json.hpp>

#include "base/log/log.hpp"
#include "base/try.hpp"
#include "core/event/daemon_event.hpp"
#include "core/state/state_delta.hpp"
#include "core/tool/tool_definition.hpp"
#include "core/tool/tool_input.hpp"
#include "core/wire/interrogative_response.hpp"
#include "daemon/dispatch/scoped_event_sender.hpp"
#include "daemon/goal_service/goal_files.hpp"
#include "daemon/goal_service/goal_service.hpp"
#include "daemon/history/atomic_files.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/interrogatives/pending_interrogatives.hpp"
#include "daemon/session_hooks/session_hooks.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/tools/goal/goal_common.hpp"
#include "daemon/tools/goal/goal_tools.hpp"
#include "rt/blocking.hpp"
#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"

namespace ow::daemon::tools::goal {

OW_RL_DECLARE(ProposeGoalInput);

namespace {

using core::GoalLifecycleKnown;
using core::GoalTransitionKnown;
using core::ToolOutput;

constexpr std::string_view kProposeGoal = "propose_goal";
constexpr std::string_view kTarget = "ostrawind::goal_tools";

bool holds_the_session(const core::CurrentGoal& goal) {
  return !(goal.lifecycle == GoalLifecycleKnown::blocked) && !(goal.lifecycle == GoalLifecycleKnown::complete);
}

rt::Task<goal_service::CommitResult> commit_proposal(std::shared_ptr<state::AppState> app, GoalTransitionKnown t,
                                                     std::string summary) {
  std::optional<core::CurrentGoal> no_goal;
  std::optional<std::string> proposed = std::move(summary);
  core::GoalTransition transition = core::make_goal_transition(t);
  auto committed =
      co_await goal_service::apply_goal_driver_update(std::move(no_goal), std::move(proposed), std::move(transition), app);
  co_return committed;
}

std::vector<std::string> scan_goal_file_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.starts_with("goal-") && name.ends_with(".md")) names.push_back(std::move(name));
  }
  return names;
}

bool is_accepted_record(const core::Message& message) {
  const auto* update = std::get_if<core::Message::StateUpdate>(&message.value);
  if (!update) return false;
  const auto* goal = std::get_if<core::StateDelta::GoalMetadataChanged>(&update->delta.v);
  return goal && goal->transition == GoalTransitionKnown::accepted && !goal->goal;
}

struct ShutdownBranch {
  using Output = std::monostate;
  rt::watch::Receiver<bool>* receiver;
  std::optional<Output> poll() const {
    if (receiver->borrow()) return std::monostate{};
    return std::nullopt;
  }
  void arm(const std::shared_ptr<rt::detail::Waker>& w) { rt::watch::Receiver<bool>::Branch{receiver}.arm(w); }
  void disarm(const std::shared_ptr<rt::detail::Waker>& w) { rt::watch::Receiver<bool>::Branch{receiver}.disarm(w); }
};

std::string created_text(std::string_view lead, const core::CurrentGoal& goal) {
  return std::string(lead) + goal.summary + " (" + goal.file.display_path + ")";
}

// The operator's decision: the created goal, or the call's finished result.
using Decision = std::expected<core::CurrentGoal, ToolOutput>;

rt::Task<Decision> ask_operator(std::shared_ptr<state::AppState> app, const core::ToolContext& context,
                                std::string summary) {
  core::PromptId prompt_id = core::PromptId::new_v7();
  if (context.prompt_id) {
    if (auto parsed = core::PromptId::parse(*context.prompt_id)) prompt_id = *parsed;
  }
  const core::InterrogativeId id = core::InterrogativeId::new_v7();
  auto [responder, answer_rx] = rt::oneshot::channel<core::InterrogativeResponse>();

  core::DaemonEvent::Interrogative question;
  question.prompt_id = prompt_id;
  question.interrogative_id = id;
  question.question = "Accept this goal?";
  question.interrogative_type = core::InterrogativeType::goal_proposal;
  question.goal_proposal = rl::Box<core::GoalProposalContext>(core::GoalProposalContext{
      summary, std::nullopt, "Accept this goal?", core::GoalProposalActionLabels{"Accept goal", "Reject goal"}});
  core::DaemonEvent event(std::move(question));
  const dispatch::ScopedEventSender events(app->events.event_sender);
  core::DaemonEvent registered = event;
  events.stamp(registered);
  const interrogatives::InterrogativeRegistry& registry = app->permission_state.interrogatives;
  std::optional<interrogatives::InterrogativeHookContext> hooks = session_hooks::app_state_interrogative_hook_context(*app);
  interrogatives::register_and_announce_interrogative(registry, id, std::move(responder), std::move(registered), hooks);
  // Withdraws the question on every way out, a dropped call (a cancelled turn) included.
  std::optional<interrogatives::PendingInterrogativeGuard> guard;
  guard.emplace(registry, id, hooks);

  auto sent = co_await events.send(std::move(event));
  if (!sent) {
    interrogatives::remove_and_close_interrogative(registry, id, interrogatives::CloseOutcome::aborted, hooks);
    guard.reset();
    OW_LOG_WARN(kTarget, "goal proposal interrogative dispatch failed", {"error", std::string("event channel closed")});
    co_return Decision(std::unexpect, text_error("goal proposal response channel closed"));
  }

  rt::watch::Receiver<bool> shutdown = app->events.shutdown_receiver;
  const ShutdownBranch shutdown_branch{&shutdown};
  auto answer_branch = answer_rx.on_recv();
  auto won = co_await rt::select_biased(shutdown_branch, answer_branch);
  if (won.index() == 0) {
    interrogatives::remove_and_close_interrogative(registry, id, interrogatives::CloseOutcome::aborted, hooks);
    guard.reset();
    co_return Decision(std::unexpect, text_error("daemon is shutting down"));
  }
  guard.reset();
  auto answer = std::get<1>(std::move(won));
  if (!answer) co_return Decision(std::unexpect, text_error("goal proposal response channel closed"));
  const auto* proposal = std::get_if<core::InterrogativeResponse::GoalProposalAnswer>(&answer->v);
  const bool cancelled = std::holds_alternative<core::InterrogativeResponse::Cancel>(answer->v);
  if (proposal && proposal->accepted) {
    OW_CO_TRY(auto accepted, co_await accept_goal_proposal(app, summary));
    co_return Decision(std::unexpect, ToolOutput::success(created_text("Goal accepted and created: ", accepted)));
  }
  if (proposal || cancelled) {
    auto rejected = co_await commit_proposal(app, GoalTransitionKnown::rejected, summary);
    if (!rejected) co_return Decision(std::unexpect, persistence_output(rejected.error()));
    co_return Decision(std::unexpect, text_error("Goal proposal rejected."));
  }
  co_return Decision(std::unexpect, unavailable_error("goal proposal received an invalid response"));
}

}  // namespace

rt::Task<std::expected<void, ToolOutput>> clear_terminal_goal(std::shared_ptr<state::AppState> app) {
  using R = std::expected<void, ToolOutput>;
  OW_CO_TRY(auto snapshot, current_goal_snapshot(*app));
  if (!snapshot || holds_the_session(*snapshot)) co_return R();
  std::optional<core::CurrentGoal> no_goal;
  std::optional<std::string> no_summary;
  core::GoalTransition transition = core::make_goal_transition(GoalTransitionKnown::cleared);
  auto committed =
      co_await goal_service::apply_goal_driver_update(std::move(no_goal), std::move(no_summary), std::move(transition), app);
  if (!committed) co_return R(std::unexpect, persistence_output(committed.error()));
  co_return R();
}

rt::Task<void> rollback_last_proposal_acceptance(std::shared_ptr<state::AppState> app) {
  history::HistoryWriteGuard gate = co_await app->session.session_history.write_lock.lock();
  if (!app->ensure_session_state_consistent()) co_return;
  const history::SessionHistorySlots& slots = app->session.session_history;
  std::optional<std::vector<core::Message>> remaining = slots.messages->with(
      [](history::HistoryLog& log) -> std::optional<std::vector<core::Message>> {
        if (log.empty() || !is_accepted_record(log.back())) return std::nullopt;
        log.truncate(log.size() - 1);
        return log.messages();
      });
  if (!remaining) co_return;
  slots.mutation_counter->fetch_add(1);
  const history::HistoryTx tx = history::HistoryTx::for_state(app);
  auto rewritten = co_await tx.rewrite(std::move(*remaining));
  if (!rewritten) {
    // Memory no longer holds the acceptance the log still does: nothing more may be written
    // over that until a restart reads the log again.
    OW_LOG_ERROR(kTarget, "failed to rewrite history after goal acceptance rollback",
                 {"error", rewritten.error().display()});
    app->latch_durable_state_inconsistent();
  }
}

rt::Task<std::expected<core::CurrentGoal, ToolOutput>> accept_goal_proposal(std::shared_ptr<state::AppState> app,
                                                                           std::string summary) {
  using R = std::expected<core::CurrentGoal, ToolOutput>;
  OW_CO_TRY(auto snapshot, current_goal_snapshot(*app));
  if (snapshot && holds_the_session(*snapshot))
    co_return R(std::unexpect, text_error("cannot create proposed goal because a goal is already active"));
  if (snapshot) {
    OW_CO_TRY(std::ignore, co_await clear_terminal_goal(app));
  }
  const std::filesystem::path dir = history::resolve_session_dir(app->sessions_dir(), app->session_id());
  auto scan_job = [dir] { return scan_goal_file_names(dir); };
  auto scan = rt::spawn_blocking(std::move(scan_job), "goal-file-scan");
  auto scanned = co_await scan.join();
  const std::vector<std::string> names = scanned ? std::move(*scanned) : std::vector<std::string>{};
  const std::optional<core::CurrentGoal> now = current_goal_snapshot(*app).value_or(std::nullopt);
  auto allocated = goal_service::allocate_goal_file(now, names, app->session_id().as_str());
  if (!allocated) co_return R(std::unexpect, text_error("failed to write goal file: " + allocated.error().message));
  core::CurrentGoal fresh = goal_service::build_replaced_goal(summary, allocated->file, allocated->id);
  std::filesystem::path goal_dir = dir;
  std::string goal_file = allocated->file.path;
  std::string contents = summary;
  auto written = co_await goal_service::write_goal_file_async(std::move(goal_dir), std::move(goal_file), std::move(contents));
  if (!written) co_return R(std::unexpect, text_error("failed to write goal file: " + written.error().message));

  auto accepted = co_await commit_proposal(app, GoalTransitionKnown::accepted, summary);
  if (!accepted) co_return R(std::unexpect, persistence_output(accepted.error()));

  std::optional<core::CurrentGoal> new_goal = std::move(fresh);
  std::optional<std::string> no_summary;
  core::GoalTransition transition = core::make_goal_transition(GoalTransitionKnown::created);
  auto created =
      co_await goal_service::apply_goal_driver_update(std::move(new_goal), std::move(no_summary), std::move(transition), app);
  if (created) {
    if (!*created) co_return R(std::unexpect, text_error("goal creation committed no goal"));
    co_return R(std::move(**created));
  }
  if (created.error().kind == goal_service::GoalServiceError::Kind::HistoryAppend) {
    auto rollback = rt::spawn(rollback_last_proposal_acceptance(app), "goal-acceptance-rollback");
    auto joined = co_await rollback.join();
    if (!joined) OW_LOG_ERROR(kTarget, "goal acceptance rollback task failed", {"error", joined.error().message});
  }
  co_return R(std::unexpect, persistence_output(created.error()));
}

rt::Task<core::ToolDefinition> ProposeGoalTool::definition() const {
  static const boost::json::value schema = boost::json::parse(
      R"({"type":"object","properties":{"summary":{"type":"string","description":"Short summary of the proposed goal."}},)"
      R"("required":["summary"],"additionalProperties":false})");
  co_return core::ToolDefinition{
      std::string(kProposeGoal),
      "Propose a saved-session goal for operator approval, or create it immediately when goal auto-accept is enabled. "
      "Must be called by itself in an assistant message; it cannot be batched with other tool calls.",
      schema, std::nullopt, core::builtin_tool_examples(kProposeGoal)};
}

rt::Task<ToolOutput> ProposeGoalTool::execute(boost::json::value input, const core::ToolContext& context) const {
  const std::string& prefix = context.tool_name_prefix;
  auto parsed = core::parse_tool_input<ProposeGoalInput>(prefix, kProposeGoal, input);
  if (!parsed) co_return std::move(parsed.error());
  auto summary = validate_goal_summary(prefix, kProposeGoal, parsed->summary);
  if (!summary) co_return std::move(summary.error());
  const std::shared_ptr<state::AppState> app = app_.lock();
  if (!app) co_return text_error(std::string(kGoalStateUnavailable));
  auto snapshot = current_goal_snapshot(*app);
  if (!snapshot) co_return std::move(snapshot.error());
  if (*snapshot && holds_the_session(**snapshot))
    co_return text_error("cannot propose a goal because a goal is already active");
  if (*snapshot) {
    auto cleared = co_await clear_terminal_goal(app);
    if (!cleared) co_return std::move(cleared.error());
  }
  bool auto_accept = false;
  if (const auto config = app->models.config.load(); config && config->config.daemon)
    auto_accept = config->config.daemon->goal_driver.agent_goal_auto_accept;

  auto proposed = co_await commit_proposal(app, GoalTransitionKnown::proposed, *summary);
  if (!proposed) co_return persistence_output(proposed.error());

  if (auto_accept) {
    auto accepted = co_await accept_goal_proposal(app, *summary);
    if (!accepted) co_return std::move(accepted.error());
    co_return ToolOutput::success(created_text("Goal auto-accepted and created: ", *accepted));
  }
  auto decided = co_await ask_operator(app, context, std::move(*summary));
  co_return std::move(decided.error());
}

}  // namespace ow::daemon::tools::goal
