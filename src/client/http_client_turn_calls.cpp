// HttpClient's calls that steer a session: turn control, goals and todos, the model and the
// runtime options. Most are refused with a 409 while a turn runs, which the readings here sort out.
// In a file of its own: every call instantiates a coroutine of its own, and all of the client's
// calls in one file take over 30 s to compile.
#include "client/http_client.hpp"

#include <fmt/format.h>

#include "base/record/api.hpp"
#include "client/http_client_exchange.hpp"
#include "core/wire/plan_handoff.hpp"
#include "core/wire/switch_bodies.hpp"

namespace ow::client {

using namespace detail;

namespace {

// For the rows where a failing status is decoded as JSON: a body that is not an ErrorBody is a
// decoding failure naming the URL.
HttpError undecodable(const std::string& url, const std::string& text) {
  auto decoded = rl::try_from_json<core::ErrorBody>(text);
  return transport(TransportError{
      .is_decode = true,
      .message = fmt::format("error decoding response body for url ({}): {}", url,
                             decoded ? std::string("not an error body") : decoded.error().display())});
}

// `text` as an ErrorBody, or the Unexpected answer that keeps the text (or, when
// `decoded_as_json`, the decoding failure).
std::expected<core::ErrorBody, HttpError> error_body_or(std::uint16_t status, const std::string& text,
                                                        const std::string& url, bool decoded_as_json = false) {
  if (auto body = parse_error_body(text)) return std::move(*body);
  if (decoded_as_json) return std::unexpected(undecodable(url, text));
  return std::unexpected(HttpError{HttpError::Unexpected{status, text}});
}

// 409 "turn_in_flight" is TurnInFlight, any other code Conflict.
std::optional<HttpError> turn_in_flight_or_conflict(std::uint16_t status, const std::string& text, const std::string& url) {
  if (status != 409) return std::nullopt;
  auto body = error_body_or(status, text, url);
  if (!body) return std::move(body.error());
  if (body->code == "turn_in_flight") return HttpError{HttpError::TurnInFlight{}};
  return HttpError{HttpError::Conflict{body->code, body->message}};
}

std::optional<HttpError> goal_special(std::uint16_t status, const std::string& text, const std::string& url) {
  if (status != 409) return std::nullopt;
  auto body = error_body_or(status, text, url);
  if (!body) return std::move(body.error());
  if (body->code == "turn_in_flight") return HttpError{HttpError::TurnInFlight{}};
  return goal_conflict_from_error_body(*body);
}

std::optional<HttpError> model_special(std::uint16_t status, const std::string& text, const std::string& url) {
  if (status != 409) return std::nullopt;
  if (auto locked = rl::try_from_json<core::EditFormatLockedResponse>(text); locked && locked->code == "edit_format_locked")
    return HttpError{HttpError::EditFormatLocked{locked->session_format, locked->target_format}};
  auto body = error_body_or(status, text, url);
  if (!body) return std::move(body.error());
  if (body->code == "turn_in_flight") return HttpError{HttpError::TurnInFlight{}};
  if (body->code == "no_change") return HttpError{HttpError::NoChange{}};
  return HttpError{HttpError::Conflict{body->code, body->message}};
}

std::optional<HttpError> cancel_turn_special(std::uint16_t status, const std::string& text, const std::string& url) {
  if (status != 409 && status != 410) return std::nullopt;
  auto body = error_body_or(status, text, url, /*decoded_as_json=*/true);
  if (!body) return std::move(body.error());
  if (status == 410) {
    if (body->code == "operation_expired") return HttpError{HttpError::OperationExpired{}};
    return HttpError{HttpError::Unexpected{410, rl::to_json(*body)}};
  }
  if (body->code == "no_turn_in_flight") return HttpError{HttpError::NoTurnInFlight{}};
  if (body->code == "turn_in_flight") return HttpError{HttpError::TurnInFlight{}};
  return HttpError{HttpError::Conflict{body->code, body->message}};
}

std::optional<HttpError> background_special(std::uint16_t status, const std::string& text, const std::string& url) {
  if (status != 409) return std::nullopt;
  auto body = error_body_or(status, text, url, /*decoded_as_json=*/true);
  if (!body) return std::move(body.error());
  if (body->code == "no_turn_in_flight") return HttpError{HttpError::NoTurnInFlight{}};
  if (body->code == "no_backgroundable_tool") return HttpError{HttpError::NoBackgroundableTool{409, body->message}};
  return HttpError{HttpError::Unexpected{409, body->message}};
}

std::optional<HttpError> compact_special(std::uint16_t status, const std::string& text, const std::string& url) {
  if (status != 409) return std::nullopt;
  auto body = error_body_or(status, text, url);
  if (!body) return std::move(body.error());
  if (body->code == "turn_in_flight") return HttpError{HttpError::TurnInFlight{}};
  if (body->code == "compaction_already_active") return HttpError{HttpError::CompactionAlreadyActive{}};
  if (body->code == "suppression_window") return HttpError{HttpError::CompactionSuppressed{body->retry_after_seconds}};
  return HttpError{HttpError::Unexpected{409, text}};
}

std::optional<HttpError> reload_special(std::uint16_t status, const std::string& text, const std::string& url) {
  if (status != 409) return std::nullopt;
  auto body = error_body_or(status, text, url);
  if (!body) return std::move(body.error());
  if (body->code == "turn_in_flight") return HttpError{HttpError::TurnInFlight{}};
  if (body->code == "reload_blocked_queued_input")
    return HttpError{HttpError::ReloadBlockedQueuedInput{body->code, body->message}};
  if (body->code == "reload_already_queued") return HttpError{HttpError::ReloadAlreadyQueued{body->code, body->message}};
  return HttpError{HttpError::Conflict{body->code, body->message}};
}

// The route's own 409 texts say why the rewind cannot run (a turn, a running sub-agent).
std::optional<HttpError> rewind_special(std::uint16_t status, const std::string& text, const std::string& url) {
  if (status != 409) return std::nullopt;
  auto body = error_body_or(status, text, url);
  if (!body) return std::move(body.error());
  if (body->code == "turn_in_flight") return HttpError{HttpError::Conflict{body->code, body->message}};
  return HttpError{HttpError::Unexpected{409, text}};
}

std::optional<HttpError> model_options_special(std::uint16_t status, const std::string& text, const std::string& url) {
  if (status != 409) return std::nullopt;
  auto body = error_body_or(status, text, url);
  if (!body) return std::move(body.error());
  if (body->code == "turn_in_flight") return HttpError{HttpError::TurnInFlight{}};
  if (body->code == "no_change") return HttpError{HttpError::NoChange{}};
  return HttpError{HttpError::Conflict{body->code, body->message}};
}

std::optional<HttpError> delete_todo_special(std::uint16_t status, const std::string& text, const std::string& url) {
  if (status != 409) return std::nullopt;
  if (auto conflict = rl::try_from_json<core::TodoDeleteConflictResponse>(text)) {
    if (std::holds_alternative<core::TodoDeleteConflictResponse::TurnInFlight>(conflict->v))
      return HttpError{HttpError::TurnInFlight{}};
    if (auto* d = std::get_if<core::TodoDeleteConflictResponse::DependentsExist>(&conflict->v))
      return HttpError{HttpError::TodoDeleteDependents{d->code, d->message, d->dependents}};
  }
  auto body = error_body_or(status, text, url);
  if (!body) return std::move(body.error());
  return HttpError{HttpError::Conflict{body->code, body->message}};
}

// The dequeue route's 409 always means a turn is running; its body is not looked at.
std::optional<HttpError> dequeue_special(std::uint16_t status, const std::string&, const std::string&) {
  if (status == 409) return HttpError{HttpError::TurnInFlight{}};
  return std::nullopt;
}

// 404 here is a route or interrogative the daemon does not know, never a NotFound.
std::optional<HttpError> interrogative_special(std::uint16_t status, const std::string& text, const std::string&) {
  if (status == 404) return HttpError{HttpError::Unexpected{404, text}};
  return std::nullopt;
}

Task<std::expected<GoalResumeOutcome, HttpError>> resume_goal_call(Endpoint endpoint) {
  std::string url = endpoint.base_url + "/goal/resume";
  httpc::Request request = bodiless("POST", url);
  auto response = co_await send(std::move(endpoint.connection), std::move(request));
  if (!response) co_return std::unexpected(transport(std::move(response.error())));
  if (response->status == 200) {
    auto now = co_await decode_body<core::GoalLifecycleResponse>(std::move(*response), url);
    if (!now) co_return std::unexpected(transport(std::move(now.error())));
    co_return GoalResumeOutcome{std::move(*now)};
  }
  if (response->status == 202) {
    auto queued = co_await decode_body<core::GoalResumeQueued>(std::move(*response), url);
    if (!queued) co_return std::unexpected(transport(std::move(queued.error())));
    co_return GoalResumeOutcome{std::move(*queued)};
  }
  const std::uint16_t status = status_of(*response);
  std::string text = co_await read_error_text(std::move(*response));
  if (auto error = goal_special(status, text, url)) co_return std::unexpected(std::move(*error));
  if (auto body = parse_error_body(text)) {
    if (auto error = listed<500, 503>(status, *body)) co_return std::unexpected(std::move(*error));
  }
  co_return std::unexpected(HttpError{HttpError::Unexpected{status, std::move(text)}});
}

Task<std::expected<std::optional<core::GoalClearQueued>, HttpError>> clear_goal_call(Endpoint endpoint) {
  std::string url = endpoint.base_url + "/goal/clear";
  httpc::Request request = bodiless("POST", url);
  auto response = co_await send(std::move(endpoint.connection), std::move(request));
  if (!response) co_return std::unexpected(transport(std::move(response.error())));
  if (response->status == 204) co_return std::optional<core::GoalClearQueued>();
  if (response->status == 202) {
    auto queued = co_await decode_body<core::GoalClearQueued>(std::move(*response), url);
    if (!queued) co_return std::unexpected(transport(std::move(queued.error())));
    co_return std::optional<core::GoalClearQueued>(std::move(*queued));
  }
  const std::uint16_t status = status_of(*response);
  std::string text = co_await read_error_text(std::move(*response));
  if (auto error = goal_special(status, text, url)) co_return std::unexpected(std::move(*error));
  if (auto body = parse_error_body(text)) {
    if (auto error = listed<500, 503>(status, *body)) co_return std::unexpected(std::move(*error));
  }
  co_return std::unexpected(HttpError{HttpError::Unexpected{status, std::move(text)}});
}

}  // namespace

#define OW_ENDPOINT Endpoint{base_url_, connection_}

Task<std::expected<core::PromptAccepted, HttpError>> HttpClient::prompt(core::PromptRequest request) const {
  return call<core::PromptAccepted>(OW_ENDPOINT, with_json("POST", base_url_ + "/prompt", request), 202,
                                    listed<400, 409, 422, 500>);
}

Task<std::expected<core::TurnCancelAccepted, HttpError>> HttpClient::cancel_turn() const {
  return call<core::TurnCancelAccepted>(OW_ENDPOINT, post(base_url_ + "/turn/cancel"), 202, recognise_none,
                                        cancel_turn_special);
}

Task<std::expected<core::PendingTurnInputSnapshot, HttpError>> HttpClient::dequeue_newest_turn_input() const {
  return call<core::PendingTurnInputSnapshot>(OW_ENDPOINT, bodiless("DELETE", base_url_ + "/turn/input/newest"), 200,
                                              recognise_none, dequeue_special);
}

Task<std::expected<core::BackgroundToolAccepted, HttpError>> HttpClient::background_current_tool() const {
  return call<core::BackgroundToolAccepted>(OW_ENDPOINT, post(base_url_ + "/turn/background-current-tool"), 202,
                                            recognise_none, background_special);
}

Task<std::expected<void, HttpError>> HttpClient::interrogative_respond(core::InterrogativeId id,
                                                                       core::InterrogativeResponse response) const {
  return call<void>(OW_ENDPOINT,
                    with_json("POST", base_url_ + "/interrogative" + segment(id.to_string()) + "/respond", response), 200,
                    listed<400, 403, 500, 503>, interrogative_special);
}

Task<std::expected<core::CompactAccepted, HttpError>> HttpClient::compact_with_guidance(
    std::optional<std::string> guidance) const {
  core::CompactRequest request{std::move(guidance)};
  const std::string url = base_url_ + "/compact";
  auto trimmed = request.effective_guidance();
  return call<core::CompactAccepted>(
      OW_ENDPOINT, trimmed ? with_json("POST", url, core::CompactRequest{std::move(trimmed)}) : post(url), 202,
      listed<500>, compact_special);
}

Task<std::expected<void, HttpError>> HttpClient::cancel_compact(core::CompactionId id) const {
  return call<void>(OW_ENDPOINT, post(base_url_ + "/compact" + segment(id.to_string()) + "/cancel"), 200, listed<400, 404>);
}

Task<std::expected<void, HttpError>> HttpClient::clear_context() const {
  return call<void>(OW_ENDPOINT, post(base_url_ + "/clear"), 200, listed<403, 500>, turn_in_flight_or_conflict);
}

Task<std::expected<core::RewindAccepted, HttpError>> HttpClient::rewind(core::RewindRequest request) const {
  return call<core::RewindAccepted>(OW_ENDPOINT, with_json("POST", base_url_ + "/rewind", request), 202,
                                    listed<400, 500>, rewind_special);
}

Task<std::expected<core::LocalShellResponse, HttpError>> HttpClient::local_shell(std::string command,
                                                                                 bool shared_with_agent) const {
  core::LocalShellRequest request{std::move(command), shared_with_agent};
  return call<core::LocalShellResponse>(OW_ENDPOINT, with_json("POST", base_url_ + "/local-shell", request), 200,
                                        listed<422, 500>, turn_in_flight_or_conflict);
}

Task<std::expected<void, HttpError>> HttpClient::reset_shell() const {
  return call<void>(OW_ENDPOINT, post(base_url_ + "/reset-shell"), 200, listed<403, 500>, turn_in_flight_or_conflict);
}

Task<std::expected<core::GoalSetResponse, HttpError>> HttpClient::set_goal(std::string summary) const {
  core::GoalSetRequest request{std::move(summary)};
  return call<core::GoalSetResponse>(OW_ENDPOINT, with_json("POST", base_url_ + "/goal", request), 200,
                                     listed<400, 500, 503>, turn_in_flight_or_conflict);
}

Task<std::expected<core::GoalLifecycleResponse, HttpError>> HttpClient::pause_goal() const {
  return call<core::GoalLifecycleResponse>(OW_ENDPOINT, post(base_url_ + "/goal/pause"), 200, listed<500, 503>,
                                           goal_special);
}

Task<std::expected<GoalResumeOutcome, HttpError>> HttpClient::resume_goal() const { return resume_goal_call(OW_ENDPOINT); }

Task<std::expected<std::optional<core::GoalClearQueued>, HttpError>> HttpClient::clear_goal() const {
  return clear_goal_call(OW_ENDPOINT);
}

Task<std::expected<void, HttpError>> HttpClient::delete_todo(std::uint64_t id) const {
  return call<void>(OW_ENDPOINT, bodiless("DELETE", base_url_ + "/todos" + segment(std::to_string(id))), 204,
                    listed<404, 500>, delete_todo_special);
}

Task<std::expected<void, HttpError>> HttpClient::model(std::string name) const {
  core::ModelRequest request;
  request.model = std::move(name);
  return call<void>(OW_ENDPOINT, with_json("POST", base_url_ + "/model", request), 200, listed<400, 500>, model_special);
}

Task<std::expected<void, HttpError>> HttpClient::facet(std::string name) const {
  core::FacetRequest request{std::move(name)};
  return call<void>(OW_ENDPOINT, with_json("POST", base_url_ + "/facet", request), 200,
                    listed<400, 403, 422, 500, 503>, model_special);
}

Task<std::expected<void, HttpError>> HttpClient::model_options(core::ModelOptionMutation mutation) const {
  return call<void>(OW_ENDPOINT, with_json("POST", base_url_ + "/model/options", mutation), 200,
                    listed<400, 500, 503>, model_options_special);
}

Task<std::expected<core::PermissionMonitorResponse, HttpError>> HttpClient::permission_monitor(
    core::PermissionMonitorMode mode) const {
  core::PermissionMonitorRequest request{mode};
  return call<core::PermissionMonitorResponse>(OW_ENDPOINT, with_json("POST", base_url_ + "/permission-monitor", request),
                                               200, listed<400, 500>);
}

Task<std::expected<core::PermissionMonitorResponse, HttpError>> HttpClient::get_permission_monitor() const {
  return call<core::PermissionMonitorResponse>(OW_ENDPOINT, get(base_url_ + "/permission-monitor"), 200,
                                               listed<400, 500>);
}

Task<std::expected<core::AdventurousHandoffResponse, HttpError>> HttpClient::adventurous_handoff_toggle() const {
  return call<core::AdventurousHandoffResponse>(OW_ENDPOINT, post(base_url_ + "/adventurous-handoff"), 200, listed<500>);
}

Task<std::expected<core::ReloadResponse, HttpError>> HttpClient::reload() const {
  return call<core::ReloadResponse>(OW_ENDPOINT, post(base_url_ + "/reload"), 200, listed<422, 500>, reload_special);
}

Task<std::expected<void, HttpError>> HttpClient::enable_mcp_server(std::string name) const {
  return call<void>(OW_ENDPOINT, post(base_url_ + "/mcp" + segment(name) + "/enable"), 200, listed<404, 500>);
}

Task<std::expected<void, HttpError>> HttpClient::disable_mcp_server(std::string name) const {
  return call<void>(OW_ENDPOINT, post(base_url_ + "/mcp" + segment(name) + "/disable"), 200, listed<404, 500>);
}

#undef OW_ENDPOINT

}  // namespace ow::client
