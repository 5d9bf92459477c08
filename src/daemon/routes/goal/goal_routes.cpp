#include "daemon/routes/goal/goal_routes.hpp"

#include <filesystem>
#include <mutex>
#include <system_error>

#include <boost/json.hpp>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "base/try.hpp"
#include "core/event/daemon_event.hpp"
#include "core/wire/status_bodies.hpp"
#include "daemon/goal_service/goal_files.hpp"
#include "daemon/history/atomic_files.hpp"
#include "daemon/routes/api_doc.hpp"
#include "daemon/routes/operation_parts.hpp"
#include "daemon/routes/read_json.hpp"
#include "daemon/routes/route_handlers.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/state/turn_slot_arbitration.hpp"
#include "httpd/message.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::routes::goal {
namespace {

constexpr std::string_view kGoalTarget = "ostrawind_daemon::routes::goal";

using Kind = GoalRouteError::Kind;
using Control = state::PendingGoalControl;

GoalRouteError err(Kind kind, std::string text = {}) { return GoalRouteError{kind, std::move(text)}; }

// The next scalar value of valid UTF-8 at `i` (the JSON reader only gives valid text).
char32_t next_scalar(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_refused_control(char32_t c) {
  if (c == 0x09 || c == 0x0A || c == 0x0D) return false;
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// The cursor read after a commit, as both answer fields.
rt::Task<std::optional<core::RevisionString>> cursor_after_commit(std::shared_ptr<state::AppState> app) {
  std::optional<std::string> cursor = co_await app->committed_sync_cursor();
  if (!cursor) co_return std::nullopt;
  auto revision = core::RevisionString::parse(*cursor);
  if (!revision) co_return std::nullopt;
  co_return *revision;
}

template <class Body>
rt::Task<std::expected<Body, GoalRouteError>> finish_committed_transition(std::shared_ptr<state::AppState> app,
                                                                          std::optional<core::CurrentGoal> committed) {
  std::optional<core::RevisionString> cursor = co_await cursor_after_commit(app);
  if (!committed) co_return std::unexpected(err(Kind::PersistenceFailed, "goal transition committed no goal"));
  Body body;
  body.goal = std::move(*committed);
  body.resulting_cursor = cursor;
  body.target_revision = cursor;
  co_return body;
}

std::optional<session_switch::TurnSlotGuard> claim_under_arbitration(const std::shared_ptr<state::AppState>& app) {
  return session_switch::TurnSlotGuard::try_acquire(app);
}

bool lifecycle_is(const core::CurrentGoal& goal, core::GoalLifecycleKnown k) { return goal.lifecycle == k; }

void offer_event(const state::AppState& app, core::DaemonEvent event) {
  // Full or closed: the event is dropped, the answer stays the same.
  (void)app.events.event_sender.try_send(std::move(event));
}

httpd::Response json(int status, const auto& body) { return httpd::Response::json(status, rl::to_json(body)); }

rt::Task<std::expected<core::CurrentGoal, GoalRouteError>> commit(std::shared_ptr<state::AppState> app,
                                                                  core::CurrentGoal goal, core::GoalTransitionKnown t) {
  // Arguments of an awaited call are named locals, never temporaries (docs/HACKING.md).
  std::optional<core::CurrentGoal> changed = std::move(goal);
  std::optional<std::string> no_summary;
  core::GoalTransition transition = t;
  OW_CO_TRY_MAP(std::optional<core::CurrentGoal> committed,
                co_await goal_service::apply_goal_driver_update(std::move(changed), std::move(no_summary),
                                                                std::move(transition), app),
                GoalRouteError::from);
  if (!committed) co_return std::unexpected(err(Kind::PersistenceFailed, "goal transition committed no goal"));
  co_return std::move(*committed);
}

}  // namespace

int GoalRouteError::status() const {
  switch (kind) {
    case Kind::DurableStateInconsistent: return 503;
    case Kind::TurnInFlight: return 409;
    case Kind::SummaryInvalid: return 400;
    case Kind::NoActiveGoal: return 409;
    case Kind::InvalidTransition: return 409;
    case Kind::GoalResumeAlreadyQueued: return 409;
    case Kind::GoalClearPending: return 409;
    case Kind::PersistenceFailed: return 500;
    case Kind::DispatchFailed: return 503;
    case Kind::StateUnavailable: return 500;
  }
  return 500;
}

std::string_view GoalRouteError::code() const {
  switch (kind) {
    case Kind::DurableStateInconsistent: return "durable_state_inconsistent";
    case Kind::TurnInFlight: return "turn_in_flight";
    case Kind::SummaryInvalid: return "summary_invalid";
    case Kind::NoActiveGoal: return "no_active_goal";
    case Kind::InvalidTransition: return "invalid_transition";
    case Kind::GoalResumeAlreadyQueued: return "goal_resume_already_queued";
    case Kind::GoalClearPending: return "goal_clear_pending";
    case Kind::PersistenceFailed: return "persistence_failed";
    case Kind::DispatchFailed: return "dispatch_failed";
    case Kind::StateUnavailable: return "state_unavailable";
  }
  return "persistence_failed";
}

std::string GoalRouteError::message() const {
  switch (kind) {
    case Kind::DurableStateInconsistent: return std::string(history::DurableStateError::kMessage);
    case Kind::TurnInFlight: return "a turn is already in flight";
    case Kind::SummaryInvalid: return text;
    case Kind::NoActiveGoal: return "no active goal to transition";
    case Kind::InvalidTransition: return "the current goal cannot make that transition";
    case Kind::GoalResumeAlreadyQueued: return "a goal resume is already queued; it applies at the next safe point";
    case Kind::GoalClearPending:
      return "a goal clear is already queued; the goal cannot be resumed until it is applied or discarded";
    case Kind::PersistenceFailed: return text;
    case Kind::DispatchFailed: return "failed to publish goal update";
    case Kind::StateUnavailable: return text + " lock poisoned";
  }
  return text;
}

httpd::Response GoalRouteError::response() const {
  return httpd::Response::json(status(), rl::to_json(core::ErrorBody{std::string(code()), message(), std::nullopt}));
}

std::expected<void, GoalRouteError> validate_summary(std::string_view summary) {
  bool blank = true;
  bool control = false;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < summary.size();) {
    const char32_t c = next_scalar(summary, i);
    ++chars;
    if (!is_white_space(c)) blank = false;
    if (is_refused_control(c)) control = true;
  }
  if (blank) return std::unexpected(err(Kind::SummaryInvalid, "goal summary must not be empty"));
  if (chars > kGoalSummaryMaxChars)
    return std::unexpected(
        err(Kind::SummaryInvalid, "goal summary must be at most " + std::to_string(kGoalSummaryMaxChars) + " characters"));
  if (control) return std::unexpected(err(Kind::SummaryInvalid, "goal summary must not contain control characters"));
  return {};
}

std::vector<std::string> scan_goal_files(const std::filesystem::path& dir) {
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

GoalRouteError GoalRouteError::from(const goal_service::GoalServiceError& error) {
  using SK = goal_service::GoalServiceError::Kind;
  switch (error.kind) {
    case SK::DurableStateInconsistent: return err(Kind::DurableStateInconsistent);
    case SK::LockPoisoned: return err(Kind::StateUnavailable, error.text);
    case SK::HistoryAppend:
    case SK::InvalidPayload: return err(Kind::PersistenceFailed, error.text);
    case SK::Dispatch: return err(Kind::DispatchFailed);
  }
  return err(Kind::PersistenceFailed, error.text);
}

std::optional<core::CurrentGoal> current_goal_snapshot(const state::AppState& app) {
  return app.session.session_state.with([](const core::DurableSessionState& s) { return s.goal; });
}

std::expected<GoalClearAdmission, GoalRouteError> admit_goal_clear_or_queue(const std::shared_ptr<state::AppState>& app,
                                                                             const core::CurrentGoal& goal) {
  std::lock_guard lock(app->session.arbitration->turn_slot_arbitration);
  if (std::optional<session_switch::TurnSlotGuard> slot = claim_under_arbitration(app))
    return GoalClearAdmission{std::variant<session_switch::TurnSlotGuard, core::GoalClearQueued>(std::in_place_index<0>, std::move(*slot))};
  core::GoalId id = app->session.pending_goal_control.with([&](std::optional<Control>& slot) {
    if (slot && slot->kind == Control::Kind::queued_clear) return slot->goal_id;
    slot = Control{Control::Kind::queued_clear, goal.id};
    return goal.id;
  });
  return GoalClearAdmission{core::GoalClearQueued{std::move(id), true}};
}

std::expected<GoalResumeAdmission, GoalRouteError> admit_goal_resume_or_queue(const std::shared_ptr<state::AppState>& app,
                                                                               const core::CurrentGoal& goal) {
  std::lock_guard lock(app->session.arbitration->turn_slot_arbitration);
  if (std::optional<session_switch::TurnSlotGuard> slot = claim_under_arbitration(app))
    return GoalResumeAdmission{std::variant<session_switch::TurnSlotGuard, core::GoalResumeQueued>(std::in_place_index<0>, std::move(*slot))};
  std::optional<GoalRouteError> refused = app->session.pending_goal_control.with([&](std::optional<Control>& slot) {
    if (slot && slot->kind == Control::Kind::queued_resume) return std::optional(err(Kind::GoalResumeAlreadyQueued));
    if (slot && slot->kind == Control::Kind::queued_clear) return std::optional(err(Kind::GoalClearPending));
    slot = Control{Control::Kind::queued_resume, goal.id};
    return std::optional<GoalRouteError>();
  });
  if (refused) return std::unexpected(std::move(*refused));
  return GoalResumeAdmission{core::GoalResumeQueued{goal.id, goal.lifecycle, true}};
}

}  // namespace ow::daemon::routes::goal

namespace ow::daemon::routes {

using goal::GoalRouteError;
using GoalKind = goal::GoalRouteError::Kind;

httpd::Task<httpd::Response> goal_status(std::shared_ptr<state::AppState> app, httpd::Request&) {
  OW_LOG_DEBUG(goal::kGoalTarget, "goal_status", {"session_id", app->session_id().as_str()});
  co_return goal::json(200, core::GoalStatusResponse{goal::current_goal_snapshot(*app)});
}

httpd::Task<httpd::Response> set_goal(std::shared_ptr<state::AppState> app, httpd::Request& request) {
  OW_CO_TRY_OR(auto body, co_await read_json<core::GoalSetRequest>(request), std::move(error));
  OW_LOG_DEBUG(goal::kGoalTarget, "set_goal", {"session_id", app->session_id().as_str()});
  if (auto valid = goal::validate_summary(body.summary); !valid) co_return valid.error().response();
  std::optional<session_switch::TurnSlotGuard> slot = session_switch::TurnSlotGuard::try_acquire(app);
  if (!slot) co_return goal::err(GoalKind::TurnInFlight).response();

  const std::optional<core::CurrentGoal> prior = goal::current_goal_snapshot(*app);
  const std::filesystem::path dir = history::resolve_session_dir(app->sessions_dir(), app->session_id());
  auto scan_job = [dir] { return goal::scan_goal_files(dir); };
  auto scan = rt::spawn_blocking(std::move(scan_job), "goal-file-scan");
  auto scanned = co_await scan.join();
  const std::vector<std::string> names = scanned ? std::move(*scanned) : std::vector<std::string>{};
  auto allocated = goal_service::allocate_goal_file(prior, names, app->session_id().as_str());
  if (!allocated) {
    slot->release();
    co_return goal::err(GoalKind::PersistenceFailed, allocated.error().message).response();
  }
  core::CurrentGoal fresh = goal_service::build_replaced_goal(body.summary, allocated->file, allocated->id);
  std::filesystem::path goal_dir = dir;
  std::string goal_file = allocated->file.path;
  std::string contents = body.summary;
  auto written = co_await goal_service::write_goal_file_async(std::move(goal_dir), std::move(goal_file), std::move(contents));
  if (!written) {
    slot->release();
    co_return goal::err(GoalKind::PersistenceFailed, written.error().message).response();
  }
  core::GoalTransition transition = prior ? core::make_goal_transition(core::GoalTransitionKnown::replaced)
                                          : core::make_goal_transition(core::GoalTransitionKnown::created);
  std::optional<core::CurrentGoal> new_goal = std::move(fresh);
  std::optional<std::string> no_summary;
  auto committed = co_await goal_service::apply_goal_driver_update(std::move(new_goal), std::move(no_summary),
                                                                   std::move(transition), app);
  if (!committed) {
    slot->release();
    co_return GoalRouteError::from(committed.error()).response();
  }
  auto finished = co_await goal::finish_committed_transition<core::GoalSetResponse>(app, std::move(*committed));
  slot->release();
  if (!finished) co_return finished.error().response();
  co_return goal::json(200, *finished);
}

httpd::Task<httpd::Response> pause_goal(std::shared_ptr<state::AppState> app, httpd::Request&) {
  OW_LOG_DEBUG(goal::kGoalTarget, "pause_goal", {"session_id", app->session_id().as_str()});
  std::optional<session_switch::TurnSlotGuard> slot = session_switch::TurnSlotGuard::try_acquire(app);
  if (!slot) co_return goal::err(GoalKind::TurnInFlight).response();
  std::optional<core::CurrentGoal> current = goal::current_goal_snapshot(*app);
  if (!current) {
    slot->release();
    co_return goal::err(GoalKind::NoActiveGoal).response();
  }
  using L = core::GoalLifecycleKnown;
  if (goal::lifecycle_is(*current, L::paused) || goal::lifecycle_is(*current, L::blocked) ||
      goal::lifecycle_is(*current, L::complete)) {
    slot->release();
    co_return goal::err(GoalKind::InvalidTransition).response();
  }
  core::CurrentGoal paused = goal_service::apply_lifecycle_transition(std::move(*current), L::paused);
  auto committed = co_await goal::commit(app, std::move(paused), core::GoalTransitionKnown::paused);
  if (!committed) {
    slot->release();
    co_return committed.error().response();
  }
  auto finished = co_await goal::finish_committed_transition<core::GoalLifecycleResponse>(app, std::move(*committed));
  slot->release();
  if (!finished) co_return finished.error().response();
  co_return goal::json(200, *finished);
}

httpd::Task<httpd::Response> resume_goal(std::shared_ptr<state::AppState> app, httpd::Request&) {
  OW_LOG_DEBUG(goal::kGoalTarget, "resume_goal", {"session_id", app->session_id().as_str()});
  std::optional<core::CurrentGoal> current = goal::current_goal_snapshot(*app);
  if (!current) co_return goal::err(GoalKind::NoActiveGoal).response();
  using L = core::GoalLifecycleKnown;
  if (!goal::lifecycle_is(*current, L::paused) && !goal::lifecycle_is(*current, L::blocked))
    co_return goal::err(GoalKind::InvalidTransition).response();
  auto admitted = goal::admit_goal_resume_or_queue(app, *current);
  if (!admitted) co_return admitted.error().response();
  if (auto* queued = std::get_if<core::GoalResumeQueued>(&admitted->v)) {
    goal::offer_event(*app, core::DaemonEvent(core::DaemonEvent::GoalResumeQueued{queued->goal_id, queued->lifecycle}));
    co_return goal::json(202, *queued);
  }
  session_switch::TurnSlotGuard slot = std::move(std::get<session_switch::TurnSlotGuard>(admitted->v));
  core::CurrentGoal resumed = goal_service::apply_lifecycle_transition(std::move(*current), L::active);
  auto committed = co_await goal::commit(app, std::move(resumed), core::GoalTransitionKnown::resumed);
  if (!committed) {
    slot.release();
    co_return committed.error().response();
  }
  auto finished = co_await goal::finish_committed_transition<core::GoalLifecycleResponse>(app, std::move(*committed));
  slot.release();
  if (!finished) co_return finished.error().response();
  co_return goal::json(200, *finished);
}

httpd::Task<httpd::Response> clear_goal(std::shared_ptr<state::AppState> app, httpd::Request&) {
  OW_LOG_DEBUG(goal::kGoalTarget, "clear_goal", {"session_id", app->session_id().as_str()});
  std::optional<core::CurrentGoal> current = goal::current_goal_snapshot(*app);
  if (!current) co_return httpd::Response::empty(204);
  auto admitted = goal::admit_goal_clear_or_queue(app, *current);
  if (!admitted) co_return admitted.error().response();
  if (auto* queued = std::get_if<core::GoalClearQueued>(&admitted->v)) {
    goal::offer_event(*app, core::DaemonEvent(core::DaemonEvent::GoalClearQueued{queued->goal_id}));
    co_return goal::json(202, *queued);
  }
  session_switch::TurnSlotGuard slot = std::move(std::get<session_switch::TurnSlotGuard>(admitted->v));
  std::optional<core::CurrentGoal> no_goal;
  std::optional<std::string> no_summary;
  core::GoalTransition cleared = core::make_goal_transition(core::GoalTransitionKnown::cleared);
  auto committed = co_await goal_service::apply_goal_driver_update(std::move(no_goal), std::move(no_summary),
                                                                   std::move(cleared), app);
  slot.release();
  if (!committed) co_return GoalRouteError::from(committed.error()).response();
  co_return httpd::Response::empty(204);
}

namespace {

void describe_errors(OperationDescription& operation, std::initializer_list<std::pair<std::string_view, std::string_view>> rows) {
  add_json_response(operation, "401", kBearerRequiredDescription, rl::ops_of<core::UnauthorizedResponse>());
  for (const auto& [status, description] : rows) add_json_response(operation, status, description, rl::ops_of<core::ErrorBody>());
}

}  // namespace

void describe_goal_status(OperationDescription& operation) {
  add_json_response(operation, "200", "Current goal status.", rl::ops_of<core::GoalStatusResponse>());
  describe_errors(operation, {{"500", "Internal error."}});
}

void describe_set_goal(OperationDescription& operation) {
  boost::json::object body = json_response(operation, "Goal summary.", rl::ops_of<core::GoalSetRequest>());
  body["required"] = true;
  operation.members["requestBody"] = std::move(body);
  add_json_response(operation, "200", "Goal created or replaced.", rl::ops_of<core::GoalSetResponse>());
  describe_errors(operation, {{"400", "Summary invalid."},
                              {"409", "Turn in flight."},
                              {"500", "Persistence or internal error."},
                              {"503", "Dispatch failure."}});
}

void describe_pause_goal(OperationDescription& operation) {
  add_json_response(operation, "200", "Goal paused.", rl::ops_of<core::GoalLifecycleResponse>());
  describe_errors(operation, {{"409", "No active goal, invalid transition, or turn in flight."},
                              {"500", "Internal error."},
                              {"503", "Dispatch failure."}});
}

void describe_resume_goal(OperationDescription& operation) {
  add_json_response(operation, "200", "Goal resumed immediately (daemon idle).", rl::ops_of<core::GoalLifecycleResponse>());
  add_json_response(operation, "202",
                    "Goal resume queued: a turn is in flight, and the resume applies at its next safe point (OW-1374).",
                    rl::ops_of<core::GoalResumeQueued>());
  describe_errors(operation, {{"409", "No active goal, invalid transition, duplicate queued resume, or turn in flight."},
                              {"500", "Internal error."},
                              {"503", "Dispatch failure."}});
}

void describe_clear_goal(OperationDescription& operation) {
  boost::json::value& responses = operation.members["responses"];
  if (!responses.is_object()) responses = boost::json::object{};
  responses.as_object()["204"] = boost::json::object{
      {"description", "Goal cleared, no goal was set, or a turn was in flight with no goal (idempotent)."}};
  add_json_response(operation, "202",
                    "Goal clear queued: a turn is in flight, and the clear applies at its next safe point or the "
                    "slot-release backstop.",
                    rl::ops_of<core::GoalClearQueued>());
  describe_errors(operation, {{"500", "Internal error."}, {"503", "Dispatch failure."}});
}

}  // namespace ow::daemon::routes
