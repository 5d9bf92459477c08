#include "client/http_error.hpp"

#include <fmt/format.h>

#include "core/ids/session_id.hpp"
#include "core/state/todo_status.hpp"

namespace ow::client {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

std::string coded(std::string_view head, const std::string& code, const std::string& message) {
  return fmt::format("{}: [{}] {}", head, code, message);
}

std::string dependents_text(const std::vector<core::TodoDeleteDependent>& dependents) {
  std::string out = "[";
  for (std::size_t i = 0; i < dependents.size(); ++i) {
    if (i > 0) out += ", ";
    const auto& d = dependents[i];
    out += fmt::format("TodoDeleteDependent {{ id: {}, title: {}, status: {} }}", d.id, core::quoted(d.title),
                       core::debug_name(d.status));
  }
  out += "]";
  return out;
}

}  // namespace

std::string HttpError::display() const {
  using H = HttpError;
  return std::visit(
      Overloaded{
          [](const H::Transport& e) { return "http transport error: " + e.error.display(); },
          [](const H::TurnInFlight&) { return std::string("a turn is already in flight for this session"); },
          [](const H::TuiAttached&) { return std::string("a TUI is attached to this session"); },
          [](const H::ReloadBlockedQueuedInput& e) {
            return coded("reload is blocked by queued user input", e.code, e.message);
          },
          [](const H::ReloadAlreadyQueued& e) { return coded("a reload is already queued", e.code, e.message); },
          [](const H::NoTurnInFlight&) { return std::string("no turn is in flight"); },
          [](const H::OperationExpired&) { return std::string("the correlated operation window has expired"); },
          [](const H::NoBackgroundableTool& e) {
            return fmt::format("no backgroundable tool: [{}] {}", e.status, e.body);
          },
          [](const H::NoChange&) { return std::string("nothing changed"); },
          [](const H::CompactionAlreadyActive&) {
            return std::string("a compaction is already in flight for this session");
          },
          [](const H::CompactionSuppressed& e) {
            if (!e.retry_after_seconds) return std::string("compaction suppression window active");
            return fmt::format("compaction suppression window active; retry after {}s", *e.retry_after_seconds);
          },
          [](const H::Conflict& e) { return coded("conflict", e.code, e.message); },
          [](const H::TodoDeleteDependents& e) { return "todo has dependents: " + dependents_text(e.dependents); },
          [](const H::GoalNoActiveGoal& e) { return coded("no active goal to transition", e.code, e.message); },
          [](const H::GoalInvalidTransition& e) { return coded("invalid goal transition", e.code, e.message); },
          [](const H::BadRequest& e) { return coded("bad request", e.code, e.message); },
          [](const H::Unprocessable& e) { return coded("unprocessable entity", e.code, e.message); },
          [](const H::Forbidden& e) { return coded("forbidden", e.code, e.message); },
          [](const H::ServiceUnavailable& e) { return coded("service unavailable", e.code, e.message); },
          [](const H::InternalError& e) { return coded("internal daemon error", e.code, e.message); },
          [](const H::Unexpected& e) { return fmt::format("unexpected response status {}: {}", e.status, e.body); },
          [](const H::NotFound& e) { return coded("not found", e.code, e.message); },
          [](const H::EditFormatLocked& e) {
            return fmt::format("edit format locked to {}; cannot swap to model with format {}",
                               core::quoted(e.session_format), core::quoted(e.target_format));
          },
      },
      v);
}

const httpc::TransportError* HttpError::source() const {
  if (const auto* t = std::get_if<Transport>(&v)) return &t->error;
  return nullptr;
}

std::string ClientError::display() const {
  if (const auto* r = std::get_if<Request>(&v)) return "http request failed: " + r->error.display();
  const auto& s = std::get<Status>(v);
  return fmt::format("daemon returned error status {}: {}", s.status, s.body);
}

HttpError goal_conflict_from_error_body(const core::ErrorBody& body) {
  if (body.code == "turn_in_flight") return {HttpError::TurnInFlight{}};
  if (body.code == "no_active_goal") return {HttpError::GoalNoActiveGoal{body.code, body.message}};
  if (body.code == "invalid_transition") return {HttpError::GoalInvalidTransition{body.code, body.message}};
  return {HttpError::Conflict{body.code, body.message}};
}

}  // namespace ow::client
