// Shared by the files of one prompt submission: its state, what the turn road resolves before
// it persists anything, and the steps each file hands the others. Not for use outside
// src/daemon/routes.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/message/message.hpp"
#include "core/wire/prompt_bodies.hpp"
#include "daemon/agent_loop/safe_points/prompt_references.hpp"
#include "daemon/routes/prompt_error.hpp"
#include "daemon/routes/prompt_hooks.hpp"
#include "daemon/routes/prompt_submission.hpp"
#include "daemon/session_resume/notification_store.hpp"
#include "daemon/sync/operation_guard.hpp"
#include "daemon/system_reminders/repo_status.hpp"
#include "rt/task.hpp"

namespace ow::daemon::state {
class AppState;
}
namespace ow::daemon::turn_runner {
struct TurnRunner;
}

namespace ow::daemon::routes::prompt_detail {

inline constexpr std::string_view kTarget = "ostrawind_daemon::routes::prompt";

PromptError internal(std::string message);
PromptError protocol(const sync::SyncAuthorityError& error);
PromptError resolution(services::PromptError error);
std::string join_error_text(const rt::JoinError& error);
const std::filesystem::path& sessions_root(const state::AppState& app);

// A reserved operation: completed or recorded by the route, aborted by its guard otherwise.
struct Operation {
  core::ClientOperationContextV1 context;
  std::string digest;
  sync::OperationGuard guard;
};

struct Submission {
  std::shared_ptr<state::AppState> app;
  core::PromptRequest request;
  PromptRouteServices services;
  std::optional<Operation> operation;
  core::PromptId prompt_id;
  std::vector<session_resume::QueuedNotification> candidates;
  std::vector<HookRun> runs;
  std::optional<AdditionalContext> additional;
  bool drain_suppressed = false;
  // Both persisted with the turn's first records: the status built before the turn slot is
  // looked at, the change reminders once the slot is taken.
  std::optional<core::Message> session_start;
  system_reminders::PreTurnChangeReminders pre_turn;
};
using SubmissionPtr = std::shared_ptr<Submission>;

// What the turn road has resolved before it persists anything.
struct TurnPlan {
  agent_loop::safe_points::ResolvedQueuedPrompt resolved;
  std::vector<core::Message> pasted;
  std::vector<core::Message> file_messages;
  std::vector<core::ResolvedPromptReference> references;
  std::shared_ptr<turn_runner::TurnRunner> runner;
  std::string model;
  std::string facet;
  std::vector<core::Notification> batch;
  std::set<core::NotificationId> batch_ids;
  std::optional<core::Message> context_reminder;
};

// prompt_submission_hook_steps.cpp: steps A to D, before the turn slot is looked at (D builds
// the session-start repository status), and the pre-turn change reminders of a prompt that
// took the slot.
void prelude(Submission& s);
rt::Task<std::optional<PromptError>> run_pre_user_prompt_hooks(SubmissionPtr s);
rt::Task<void> run_notification_hooks(SubmissionPtr s);
rt::Task<std::optional<PromptError>> build_start_reminders(SubmissionPtr s);
// Once the turn slot is taken: the pre-turn change reminders, into `s->pre_turn`.
rt::Task<void> build_pre_turn_reminders(SubmissionPtr s);

// prompt_submission_turn_plan.cpp: step G.
rt::Task<std::expected<TurnPlan, PromptError>> plan_turn(SubmissionPtr s);

// prompt_submission_turn_persist.cpp: step H, and the events and the drain of step I.
rt::Task<std::expected<void, PromptError>> persist_turn(SubmissionPtr s, TurnPlan* plan);
void send_record_events(const Submission& s, const TurnPlan& plan);
rt::Task<void> drain_batch(std::shared_ptr<state::AppState> app, std::set<core::NotificationId> ids);

// prompt_submission_road.cpp: steps A to I once the operation, if any, is reserved.
rt::Task<std::expected<core::PromptAccepted, PromptError>> run_submission(SubmissionPtr s);

}  // namespace ow::daemon::routes::prompt_detail
