#include "client/http_client.hpp"

#include <fmt/format.h>

#include <boost/json/value.hpp>

#include "base/record/api.hpp"
#include "base/record/json_tree.hpp"
#include "base/utf8.hpp"
#include "core/wire/plan_handoff.hpp"
#include "core/wire/switch_bodies.hpp"
#include "httpc/curl_library.hpp"

namespace ow::client {
namespace {

using httpc::TransportError;

// What one call needs, copied into its coroutine so that the call outlives nothing it uses.
struct Endpoint {
  std::string base_url;
  httpc::Client connection;
};

std::uint16_t status_of(const httpc::Response& response) { return static_cast<std::uint16_t>(response.status); }
bool is_success(int status) { return status >= 200 && status <= 299; }

// The engine's description of a failure, with what was being done and to which URL; the
// bearer token lives only in a header and so never reaches this text.
TransportError in_context(std::string_view what, const std::string& url, const TransportError& error) {
  TransportError out = error;
  out.message = fmt::format("{} for url ({}): {}", what, url, error.source_chain());
  out.causes.clear();
  return out;
}

httpc::Request bodiless(std::string method, std::string url) {
  httpc::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  return request;
}

template <class R>
std::expected<httpc::Request, TransportError> with_json(std::string method, std::string url, const R& record) {
  auto text = rl::try_to_json(record);
  if (!text) return std::unexpected(TransportError{.message = fmt::format("builder error for url ({}): {}", url,
                                                                          text.error().what())});
  return httpc::Request::json(std::move(method), std::move(url), std::move(*text));
}

Task<std::expected<httpc::Response, TransportError>> send(httpc::Client connection, httpc::Request request) {
  const std::string url = request.url;
  auto response = co_await connection.send(std::move(request));
  if (!response) co_return std::unexpected(in_context("error sending request", url, response.error()));
  co_return std::move(*response);
}

template <class T>
Task<std::expected<T, TransportError>> decode_body(httpc::Response response, std::string url) {
  auto body = co_await response.body.read_all();
  if (!body) co_return std::unexpected(in_context("error reading response body", url, body.error()));
  auto decoded = rl::try_from_json<T>(*body);
  if (!decoded)
    co_return std::unexpected(TransportError{
        .is_decode = true,
        .message = fmt::format("error decoding response body for url ({}): {}", url, decoded.error().display())});
  co_return std::move(*decoded);
}

// The whole body as text, invalid UTF-8 replaced; empty when the read fails.
Task<std::string> read_error_text(httpc::Response response) {
  auto body = co_await response.body.read_all();
  if (!body) co_return std::string();
  co_return base::utf8_lossy(*body);
}

std::optional<core::ErrorBody> parse_error_body(std::string_view text) {
  auto body = rl::try_from_json<core::ErrorBody>(text);
  if (!body) return std::nullopt;
  return std::move(*body);
}

// The standard case of a status an operation recognises.
HttpError standard_case(std::uint16_t status, const core::ErrorBody& body) {
  switch (status) {
    case 400: return {HttpError::BadRequest{body.code, body.message}};
    case 403: return {HttpError::Forbidden{body.code, body.message}};
    case 404: return {HttpError::NotFound{body.code, body.message}};
    case 409: return {HttpError::Conflict{body.code, body.message}};
    case 422: return {HttpError::Unprocessable{body.code, body.message}};
    case 500: return {HttpError::InternalError{body.code, body.message}};
    case 503: return {HttpError::ServiceUnavailable{body.code, body.message}};
    default: return {HttpError::Unexpected{status, rl::to_json(body)}};   // no operation lists another
  }
}

// An operation's recognised error answers: the case for a status and its ErrorBody, or nothing
// when the operation does not list the status.
using Recognise = std::optional<HttpError> (*)(std::uint16_t status, const core::ErrorBody& body);

std::optional<HttpError> recognise_none(std::uint16_t, const core::ErrorBody&) { return std::nullopt; }

// Error-body reading: a recognised status with an ErrorBody becomes its case; anything else
// is Unexpected with the status and the text, so no body is lost.
Task<HttpError> classify_error(httpc::Response response, Recognise recognise) {
  const std::uint16_t status = status_of(response);
  std::string text = co_await read_error_text(std::move(response));
  if (auto body = parse_error_body(text)) {
    if (auto error = recognise(status, *body)) co_return std::move(*error);
  }
  co_return HttpError{HttpError::Unexpected{status, std::move(text)}};
}

Task<ClientError> status_error(httpc::Response response) {
  const std::uint16_t status = status_of(response);
  std::string text = co_await read_error_text(std::move(response));
  co_return ClientError{ClientError::Status{std::move(text), status}};
}

HttpError transport(TransportError error) { return {HttpError::Transport{std::move(error)}}; }

// One HttpError exchange: `success` decodes its body into T (void: the body is not read),
// every other status goes through the error-body reading.
template <class T>
Task<std::expected<T, HttpError>> exchange(Endpoint endpoint, std::expected<httpc::Request, TransportError> request,
                                           int success, Recognise recognise) {
  if (!request) co_return std::unexpected(transport(std::move(request.error())));
  std::string url = request->url;
  auto response = co_await send(std::move(endpoint.connection), std::move(*request));
  if (!response) co_return std::unexpected(transport(std::move(response.error())));
  if (response->status != success) {
    HttpError error = co_await classify_error(std::move(*response), recognise);
    co_return std::unexpected(std::move(error));
  }
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, HttpError>();
  } else {
    auto decoded = co_await decode_body<T>(std::move(*response), std::move(url));
    if (!decoded) co_return std::unexpected(transport(std::move(decoded.error())));
    co_return std::move(*decoded);
  }
}

// One ClientError exchange: any 2xx decodes its body into T.
template <class T>
Task<std::expected<T, ClientError>> client_exchange(Endpoint endpoint, httpc::Request request) {
  std::string url = request.url;
  auto response = co_await send(std::move(endpoint.connection), std::move(request));
  if (!response) co_return std::unexpected(ClientError{ClientError::Request{std::move(response.error())}});
  if (!is_success(response->status)) {
    ClientError error = co_await status_error(std::move(*response));
    co_return std::unexpected(std::move(error));
  }
  auto decoded = co_await decode_body<T>(std::move(*response), std::move(url));
  if (!decoded) co_return std::unexpected(ClientError{ClientError::Request{std::move(decoded.error())}});
  co_return std::move(*decoded);
}

Task<std::expected<std::string, ClientError>> version_call(Endpoint endpoint) {
  auto request = bodiless("GET", endpoint.base_url + "/version");
  auto version = co_await client_exchange<core::VersionResponse>(std::move(endpoint), std::move(request));
  if (!version) co_return std::unexpected(std::move(version.error()));
  co_return std::move(version->version);
}

Task<std::expected<void, ClientError>> terminate_call(Endpoint endpoint) {
  auto request = bodiless("POST", endpoint.base_url + "/terminate");
  auto answer = co_await client_exchange<core::TerminateResponse>(std::move(endpoint), std::move(request));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::expected<void, ClientError>();
}

Task<std::expected<void, ClientError>> terminate_ignoring_body_call(Endpoint endpoint) {
  httpc::Request request = bodiless("POST", endpoint.base_url + "/terminate");
  const std::string url = request.url;
  auto response = co_await send(std::move(endpoint.connection), std::move(request));
  if (!response) co_return std::unexpected(ClientError{ClientError::Request{std::move(response.error())}});
  if (!is_success(response->status)) {
    ClientError error = co_await status_error(std::move(*response));
    co_return std::unexpected(std::move(error));
  }
  auto body = co_await response->body.read_all();
  if (!body) co_return std::unexpected(ClientError{ClientError::Request{in_context("error reading response body", url, body.error())}});
  co_return std::expected<void, ClientError>();
}

Task<std::expected<void, HttpError>> terminate_if_unattached_call(Endpoint endpoint) {
  std::expected<httpc::Request, TransportError> request =
      bodiless("POST", endpoint.base_url + "/terminate?only_if_unattached=true");
  auto answer = co_await exchange<core::TerminateResponse>(
      std::move(endpoint), std::move(request), 200, [](std::uint16_t status, const core::ErrorBody& body) {
        if (status != 409) return std::optional<HttpError>();
        if (body.code == "tui_attached") return std::optional<HttpError>(HttpError{HttpError::TuiAttached{}});
        return std::optional<HttpError>(standard_case(status, body));
      });
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::expected<void, HttpError>();
}

Task<std::expected<TuiAttachClaimOutcome, HttpError>> claim_call(Endpoint endpoint,
                                                                 core::TuiAttachClaimRequest claim) {
  auto request = with_json("POST", endpoint.base_url + "/tui-attachment/claim", claim);
  if (!request) co_return std::unexpected(transport(std::move(request.error())));
  std::string url = request->url;
  auto response = co_await send(std::move(endpoint.connection), std::move(*request));
  if (!response) co_return std::unexpected(transport(std::move(response.error())));
  switch (response->status) {
    case 200: {
      auto claimed = co_await decode_body<core::TuiAttachClaimResponse>(std::move(*response), std::move(url));
      if (!claimed) co_return std::unexpected(transport(std::move(claimed.error())));
      co_return TuiAttachClaimOutcome{TuiAttachClaimOutcome::Claimed{std::move(*claimed)}};
    }
    case 409: {
      std::string text = co_await read_error_text(std::move(*response));
      if (auto held = rl::try_from_json<core::TuiAttachmentConflictResponse>(text))
        co_return TuiAttachClaimOutcome{TuiAttachClaimOutcome::Conflict{std::move(*held)}};
      auto body = parse_error_body(text);
      if (!body) co_return std::unexpected(HttpError{HttpError::Unexpected{409, std::move(text)}});
      if (body->code == "daemon_shutting_down") co_return TuiAttachClaimOutcome{TuiAttachClaimOutcome::DaemonShuttingDown{}};
      co_return std::unexpected(HttpError{HttpError::Conflict{body->code, body->message}});
    }
    default: {
      HttpError error = co_await classify_error(std::move(*response), [](std::uint16_t status, const core::ErrorBody& body) {
        return status == 400 ? std::optional<HttpError>(standard_case(status, body)) : std::nullopt;
      });
      co_return std::unexpected(std::move(error));
    }
  }
}


// A status an operation lists, read the standard way.
template <int... S>
std::optional<HttpError> listed(std::uint16_t status, const core::ErrorBody& body) {
  if (((status == S) || ...)) return standard_case(status, body);
  return std::nullopt;
}

// An answer the standard reading cannot classify: given the status, the body text and the
// URL, the error, or nothing to fall back to the standard reading.
using Special = std::optional<HttpError> (*)(std::uint16_t status, const std::string& text, const std::string& url);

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

struct Answer {
  std::uint16_t status = 0;
  std::string text;
};

// One request and its classification. `successes` maps a status to how its body is decoded;
// every other status is read by `special` first (when given), then by `recognise`.
template <class T>
Task<std::expected<T, HttpError>> call(Endpoint endpoint, std::expected<httpc::Request, TransportError> request,
                                       int success, Recognise recognise, Special special = nullptr) {
  if (!request) co_return std::unexpected(transport(std::move(request.error())));
  std::string url = request->url;
  auto response = co_await send(std::move(endpoint.connection), std::move(*request));
  if (!response) co_return std::unexpected(transport(std::move(response.error())));
  if (response->status != success) {
    const std::uint16_t status = status_of(*response);
    std::string text = co_await read_error_text(std::move(*response));
    if (special) {
      if (auto error = special(status, text, url)) co_return std::unexpected(std::move(*error));
    }
    if (auto body = parse_error_body(text)) {
      if (auto error = recognise(status, *body)) co_return std::unexpected(std::move(*error));
    }
    co_return std::unexpected(HttpError{HttpError::Unexpected{status, std::move(text)}});
  }
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, HttpError>();
  } else {
    auto decoded = co_await decode_body<T>(std::move(*response), std::move(url));
    if (!decoded) co_return std::unexpected(transport(std::move(decoded.error())));
    co_return std::move(*decoded);
  }
}

// The query part: "?k=v&..." with every value encoded, or nothing when there are no pairs.
std::string query(const std::vector<std::pair<std::string_view, std::string>>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    out += out.empty() ? '?' : '&';
    out += key;
    out += '=';
    out += percent_encode_path_segment(value);
  }
  return out;
}

void add_window(std::vector<std::pair<std::string_view, std::string>>& pairs, std::optional<std::uint64_t> offset,
                std::optional<std::uint64_t> limit) {
  if (offset) pairs.emplace_back("offset", std::to_string(*offset));
  if (limit) pairs.emplace_back("limit", std::to_string(*limit));
}

std::string segment(std::string_view text) { return "/" + percent_encode_path_segment(text); }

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

std::optional<HttpError> rewind_special(std::uint16_t status, const std::string& text, const std::string& url) {
  if (status != 409) return std::nullopt;
  auto body = error_body_or(status, text, url);
  if (!body) return std::move(body.error());
  if (body->code == "turn_in_flight") return HttpError{HttpError::TurnInFlight{}};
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

// A daemon without the feedback relay answers a bare 404.
std::optional<HttpError> daemon_log_special(std::uint16_t status, const std::string& text, const std::string&) {
  if (status != 404) return std::nullopt;
  if (auto body = parse_error_body(text)) return HttpError{HttpError::NotFound{body->code, body->message}};
  return HttpError{HttpError::NotFound{"feedback_relay_unsupported", "feedback relay is unavailable"}};
}

std::optional<HttpError> report_special(std::uint16_t status, const std::string& text, const std::string&) {
  if (status != 400 && status != 413) return std::nullopt;
  if (auto body = parse_error_body(text)) return HttpError{HttpError::BadRequest{body->code, body->message}};
  return HttpError{HttpError::Unexpected{status, text}};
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

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A JSON array of messages.
std::expected<std::vector<core::Message>, std::string> decode_messages(std::string_view text) {
  auto tree = rl::parse_json_text(text);
  if (!tree) return std::unexpected(tree.error().display());
  const rl::JsonNode root = tree->root();
  if (root.kind() != rl::NodeKind::array) return std::unexpected(std::string("expected an array of messages"));
  std::vector<core::Message> messages;
  messages.reserve(root.size());
  for (std::size_t i = 0; i < root.size(); ++i) {
    auto message = rl::try_from_node<core::Message>(root.element(i));
    if (!message) return std::unexpected(message.error().display());
    messages.push_back(std::move(*message));
  }
  return messages;
}

Task<std::expected<SubagentHistoryWindow, HttpError>> subagent_history_call(Endpoint endpoint, std::string url) {
  httpc::Request request = bodiless("GET", url);
  auto response = co_await send(std::move(endpoint.connection), std::move(request));
  if (!response) co_return std::unexpected(transport(std::move(response.error())));
  if (response->status != 200) {
    const std::uint16_t status = status_of(*response);
    std::string text = co_await read_error_text(std::move(*response));
    if (auto body = parse_error_body(text)) {
      if (auto error = listed<400, 404, 500>(status, *body)) co_return std::unexpected(std::move(*error));
    }
    co_return std::unexpected(HttpError{HttpError::Unexpected{status, std::move(text)}});
  }
  bool truncated = false;
  if (auto value = response->header("x-ostrawind-history-truncated")) truncated = ascii_iequals(*value, "true");
  auto body = co_await response->body.read_all();
  if (!body) co_return std::unexpected(transport(in_context("error reading response body", url, body.error())));
  auto messages = decode_messages(*body);
  if (!messages)
    co_return std::unexpected(transport(TransportError{
        .is_decode = true,
        .message = fmt::format("error decoding response body for url ({}): {}", url, messages.error())}));
  co_return SubagentHistoryWindow{std::move(*messages), truncated};
}

// A header value shown as a debug string: quoted, with non-printable bytes escaped.
std::string debug_quoted(std::string_view value) {
  std::string out = "\"";
  for (const char ch : value) {
    const auto byte = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (byte >= 0x20 && byte < 0x7F) {
      out += ch;
    } else {
      out += fmt::format("\\x{:02x}", byte);
    }
  }
  return out + "\"";
}

// Visible ASCII, space and tab: what a header value can hold as text.
bool is_header_text(std::string_view value) {
  for (const char ch : value) {
    const auto byte = static_cast<unsigned char>(ch);
    if (!((byte >= 0x20 && byte < 0x7F) || byte == '\t')) return false;
  }
  return true;
}

FeedbackArtifactRetrieveError artifact_error_from(std::uint16_t status, std::string text) {
  auto parsed = rl::try_from_json<core::FeedbackArtifactError>(text);
  if (!parsed) return {FeedbackArtifactRetrieveError::Unexpected{status, std::move(text)}};
  if (const auto* known = parsed->error.known()) return {FeedbackArtifactRetrieveError::Known{*known}};
  std::string type = "unknown";
  if (const auto* raw = parsed->error.raw(); raw && raw->is_object()) {
    if (const auto* member = raw->as_object().if_contains("type"); member && member->is_string())
      type = std::string(member->as_string());
  }
  return {FeedbackArtifactRetrieveError::UnknownErrorType{std::move(type)}};
}

Task<std::expected<std::string, FeedbackArtifactRetrieveError>> artifact_call(Endpoint endpoint, httpc::Request request,
                                                                              core::FeedbackArtifactKind kind,
                                                                              ArtifactRetrievalMode mode) {
  using E = FeedbackArtifactRetrieveError;
  std::string url = request.url;
  auto response = co_await send(std::move(endpoint.connection), std::move(request));
  if (!response) co_return std::unexpected(E{E::Transport{std::move(response.error())}});
  if (response->status != 200) {
    const std::uint16_t status = status_of(*response);
    std::string text = co_await read_error_text(std::move(*response));
    co_return std::unexpected(artifact_error_from(status, std::move(text)));
  }
  auto content_type = response->header("content-type");
  if (!content_type) co_return std::unexpected(E{E::MissingContentType{}});
  if (!is_header_text(*content_type)) co_return std::unexpected(E{E::MalformedContentType{debug_quoted(*content_type)}});
  if (auto checked = core::check_feedback_content_type(kind, as_str(mode), *content_type); !checked)
    co_return std::unexpected(E{E::ContentTypeMismatch{std::move(checked.error())}});
  auto body = co_await response->body.read_all();
  if (!body) co_return std::unexpected(E{E::Transport{in_context("error reading response body", url, body.error())}});
  co_return std::move(*body);
}

}  // namespace

std::pair<httpc::ClientConfig, std::chrono::milliseconds> client_builder_with_connect_timeout(
    httpc::ClientConfig config) {
  config.connect_timeout = kConnectTimeout;
  return {std::move(config), kConnectTimeout};
}

std::string percent_encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

namespace {

// The settings every daemon client shares. The bearer token must never leave 127.0.0.1, so
// proxies from the environment (curl reads http_proxy and ALL_PROXY even for loopback
// URLs) are switched off and a redirect is an unexpected answer rather than a new request.
std::pair<httpc::ClientConfig, std::chrono::milliseconds> loopback_settings() {
  auto [config, connect_timeout] = client_builder_with_connect_timeout(httpc::ClientConfig{});
  config.proxy.mode = httpc::ProxyPolicy::Mode::none;
  config.follow_redirects = false;
  config.total_timeout = std::chrono::milliseconds{0};
  config.accept_encoding.reset();
  return {std::move(config), connect_timeout};
}

// Why `value` cannot be sent as a header value (HTAB and visible bytes, obs-text included,
// are allowed); the value itself is never quoted, since it holds the credential.
std::optional<std::string> header_value_fault(std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto byte = static_cast<unsigned char>(value[i]);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F)
      return fmt::format("invalid HTTP header value: control byte 0x{:02X} at offset {}", byte, i);
  }
  return std::nullopt;
}

// The engine's settings are plain values; what can fail is opening libcurl, which is done here
// (once per process) so that a machine without it gets one clear error instead of a transport
// error from every call.
std::optional<std::string> build_fault() {
  const std::string& error = httpc::curl_load_error();
  if (error.empty()) return std::nullopt;
  return "failed to build HTTP client: " + error;
}

}  // namespace

std::expected<HttpClient, std::string> HttpClient::new_(std::string base_url) {
  auto [config, connect_timeout] = loopback_settings();
  if (auto fault = build_fault()) return std::unexpected(std::move(*fault));
  return HttpClient(std::move(base_url), connect_timeout, httpc::Client(std::move(config)));
}

std::expected<HttpClient, std::string> HttpClient::with_bearer_token(std::string base_url, std::string_view token) {
  std::string value = "Bearer ";
  value += token;
  if (auto fault = header_value_fault(value))
    return std::unexpected("failed to parse bearer token as header value: " + *fault);
  auto [config, connect_timeout] = loopback_settings();
  config.default_headers.emplace_back("Authorization", std::move(value));
  if (auto fault = build_fault()) return std::unexpected(std::move(*fault));
  return HttpClient(std::move(base_url), connect_timeout, httpc::Client(std::move(config)));
}

Task<std::expected<core::HealthResponse, ClientError>> HttpClient::health() const {
  return client_exchange<core::HealthResponse>(Endpoint{base_url_, connection_}, bodiless("GET", base_url_ + "/health"));
}

Task<std::expected<std::string, ClientError>> HttpClient::get_version() const {
  return version_call(Endpoint{base_url_, connection_});
}

Task<std::expected<core::TuiAttachmentSnapshotResponse, HttpError>> HttpClient::get_tui_attachment() const {
  return exchange<core::TuiAttachmentSnapshotResponse>(Endpoint{base_url_, connection_},
                                                       bodiless("GET", base_url_ + "/tui-attachment"), 200,
                                                       recognise_none);
}

Task<std::expected<TuiAttachClaimOutcome, HttpError>> HttpClient::claim_tui_attachment(
    core::TuiAttachClaimRequest request) const {
  return claim_call(Endpoint{base_url_, connection_}, std::move(request));
}

Task<std::expected<core::TuiAttachHeartbeatResponse, HttpError>> HttpClient::heartbeat_tui_attachment(
    core::TuiAttachHeartbeatRequest request) const {
  return exchange<core::TuiAttachHeartbeatResponse>(
      Endpoint{base_url_, connection_}, with_json("POST", base_url_ + "/tui-attachment/heartbeat", request), 200,
      [](std::uint16_t status, const core::ErrorBody& body) {
        if (status == 400 || status == 404 || status == 409) return std::optional<HttpError>(standard_case(status, body));
        return std::optional<HttpError>();
      });
}

Task<std::expected<void, HttpError>> HttpClient::release_tui_attachment(core::TuiAttachmentLeaseId lease_id) const {
  return exchange<void>(Endpoint{base_url_, connection_},
                        bodiless("DELETE", base_url_ + "/tui-attachment/" + lease_id.to_string()), 204, recognise_none);
}

Task<std::expected<core::ClientContextResponse, HttpError>> HttpClient::set_client_context(
    core::ClientContextRequest request) const {
  return exchange<core::ClientContextResponse>(
      Endpoint{base_url_, connection_}, with_json("POST", base_url_ + "/client-context", request), 200,
      [](std::uint16_t status, const core::ErrorBody& body) {
        if (status == 400 || status == 500) return std::optional<HttpError>(standard_case(status, body));
        return std::optional<HttpError>();
      });
}

Task<std::expected<void, ClientError>> HttpClient::terminate() const {
  return terminate_call(Endpoint{base_url_, connection_});
}

Task<std::expected<void, ClientError>> HttpClient::terminate_ignoring_body() const {
  return terminate_ignoring_body_call(Endpoint{base_url_, connection_});
}

Task<std::expected<void, HttpError>> HttpClient::terminate_if_unattached() const {
  return terminate_if_unattached_call(Endpoint{base_url_, connection_});
}

std::string_view as_str(ArtifactRetrievalMode mode) {
  switch (mode) {
    case ArtifactRetrievalMode::snapshot: return "snapshot";
    case ArtifactRetrievalMode::full: return "full";
    case ArtifactRetrievalMode::zstd: return "zstd";
  }
  return "snapshot";
}

bool FeedbackArtifactRetrieveError::is_invalid_retrieval_mode() const {
  const auto* known = std::get_if<Known>(&v);
  return known && known->error.v.index() == 2;
}

std::string FeedbackArtifactRetrieveError::display() const {
  if (const auto* e = std::get_if<Transport>(&v)) return "http transport error: " + e->error.source_chain();
  if (const auto* e = std::get_if<Known>(&v)) {
    static constexpr std::string_view kWhat[] = {"missing version token", "malformed version token",
                                                 "invalid retrieval mode", "unknown artifact",
                                                 "stale snapshot",        "oversized artifact",
                                                 "retrieval failed"};
    return std::visit([&](const auto& f) { return fmt::format("{}: [{}] {}", kWhat[e->error.v.index()], f.code, f.message); },
                      e->error.v);
  }
  if (const auto* e = std::get_if<UnknownErrorType>(&v)) return "unknown artifact error type: " + e->type;
  if (std::holds_alternative<MissingContentType>(v)) return "response missing Content-Type header";
  if (const auto* e = std::get_if<MalformedContentType>(&v)) return "malformed Content-Type header value: " + e->value;
  if (const auto* e = std::get_if<ContentTypeMismatch>(&v)) return e->mismatch.display();
  const auto& e = std::get<Unexpected>(v);
  return fmt::format("unexpected response status {}: {}", e.status, e.body);
}

namespace {
std::expected<httpc::Request, TransportError> post(const std::string& url) { return bodiless("POST", url); }
std::expected<httpc::Request, TransportError> get(const std::string& url) { return bodiless("GET", url); }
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

Task<std::expected<core::JobsWindowResponseV1, HttpError>> HttpClient::list_jobs_window(
    core::JobsWindowRequestV1 request) const {
  std::vector<std::pair<std::string_view, std::string>> pairs{
      {"offset", std::to_string(request.offset)},
      {"limit", std::to_string(request.limit)},
      {"filter", request.filter == core::JobsWindowFilter::Active ? "active" : "all"},
      {"include_snapshots", request.include_snapshots ? "true" : "false"}};
  if (request.anchor) pairs.emplace_back("anchor", *request.anchor);
  for (const std::string& handle : request.folded) pairs.emplace_back("folded", handle);
  if (!request.search.empty()) pairs.emplace_back("search", request.search);
  return call<core::JobsWindowResponseV1>(OW_ENDPOINT, get(base_url_ + "/jobs/window" + query(pairs)), 200,
                                          listed<400, 404, 422>);
}

Task<std::expected<core::JobSnapshot, HttpError>> HttpClient::get_job(std::string handle) const {
  return call<core::JobSnapshot>(OW_ENDPOINT, get(base_url_ + "/job" + segment(handle)), 200, listed<404>);
}

Task<std::expected<core::JobOutputPage, HttpError>> HttpClient::get_job_output(std::string handle,
                                                                               core::JobOutputChannel channel,
                                                                               std::optional<std::uint64_t> offset,
                                                                               std::optional<std::uint64_t> limit) const {
  std::vector<std::pair<std::string_view, std::string>> pairs{
      {"channel", channel == core::JobOutputChannel::Stderr ? "stderr" : "stdout"}};
  add_window(pairs, offset, limit);
  return call<core::JobOutputPage>(OW_ENDPOINT, get(base_url_ + "/job" + segment(handle) + "/output" + query(pairs)), 200,
                                   listed<400, 404, 409>);
}

Task<std::expected<core::JobResultResponse, HttpError>> HttpClient::get_job_result(std::string handle) const {
  return call<core::JobResultResponse>(OW_ENDPOINT, get(base_url_ + "/job" + segment(handle) + "/result"), 200,
                                       listed<400, 404, 409, 500>);
}

Task<std::expected<void, HttpError>> HttpClient::cancel_job(std::string handle) const {
  return call<void>(OW_ENDPOINT, post(base_url_ + "/job" + segment(handle) + "/cancel"), 200, listed<404, 409>);
}

Task<std::expected<core::SessionHistorySnapshot, HttpError>> HttpClient::get_history(
    std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit) const {
  std::vector<std::pair<std::string_view, std::string>> pairs;
  add_window(pairs, offset, limit);
  return call<core::SessionHistorySnapshot>(OW_ENDPOINT, get(base_url_ + "/history" + query(pairs)), 200,
                                            listed<400, 404, 500, 503>);
}

Task<std::expected<SubagentHistoryWindow, HttpError>> HttpClient::get_subagent_history_windowed(
    std::string handle, std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit) const {
  std::vector<std::pair<std::string_view, std::string>> pairs;
  add_window(pairs, offset, limit);
  return subagent_history_call(OW_ENDPOINT, base_url_ + "/subagent" + segment(handle) + "/history" + query(pairs));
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

Task<std::expected<core::FeedbackReportResponseV1, HttpError>> HttpClient::report_feedback(
    core::FeedbackReportRequestV1 request) const {
  auto http = with_json("POST", base_url_ + "/feedback/report", request);
  if (http) http->timeout = std::chrono::milliseconds{7'000};
  return call<core::FeedbackReportResponseV1>(OW_ENDPOINT, std::move(http), 200, recognise_none, report_special);
}

Task<std::expected<core::FeedbackDaemonLogMetaV1, HttpError>> HttpClient::get_feedback_daemon_log_meta() const {
  return call<core::FeedbackDaemonLogMetaV1>(OW_ENDPOINT, get(base_url_ + "/feedback/daemon-log"), 200, recognise_none,
                                             daemon_log_special);
}

Task<std::expected<core::FeedbackArtifactManifest, ClientError>> HttpClient::get_feedback_artifact_manifest() const {
  return client_exchange<core::FeedbackArtifactManifest>(OW_ENDPOINT, bodiless("GET", base_url_ + "/feedback/artifacts"));
}

Task<std::expected<std::string, FeedbackArtifactRetrieveError>> HttpClient::get_feedback_artifact(
    std::string artifact_id, std::string version_token, core::FeedbackArtifactKind kind, ArtifactRetrievalMode mode,
    std::optional<std::string> correlation_id) const {
  auto request = bodiless("GET", base_url_ + "/feedback/artifacts" + segment(artifact_id) +
                                     query({{"version", std::move(version_token)}, {"mode", std::string(as_str(mode))}}));
  if (correlation_id) request.headers.emplace_back("x-ostrawind-correlation-id", std::move(*correlation_id));
  return artifact_call(OW_ENDPOINT, std::move(request), std::move(kind), mode);
}

Task<std::expected<core::SessionStateSnapshot, HttpError>> HttpClient::get_state() const {
  return call<core::SessionStateSnapshot>(OW_ENDPOINT, get(base_url_ + "/state"), 200, listed<404, 500, 503>);
}

Task<std::expected<core::SessionTitleResponse, HttpError>> HttpClient::set_title(std::string title) const {
  core::SessionTitleRequest request{std::move(title)};
  return call<core::SessionTitleResponse>(OW_ENDPOINT, with_json("POST", base_url_ + "/title", request), 200,
                                          listed<400, 500, 503>);
}

Task<std::expected<core::SessionStarResponse, HttpError>> HttpClient::toggle_session_star() const {
  return call<core::SessionStarResponse>(OW_ENDPOINT, post(base_url_ + "/session/star"), 200, listed<500>);
}

Task<std::expected<core::FileCatalogResponse, HttpError>> HttpClient::list_files(bool include_ignored,
                                                                                 std::optional<std::string> path,
                                                                                 std::optional<std::string> query_text,
                                                                                 std::optional<std::uint64_t> limit) const {
  std::vector<std::pair<std::string_view, std::string>> pairs{{"include_ignored", include_ignored ? "true" : "false"}};
  if (path) pairs.emplace_back("path", std::move(*path));
  if (query_text) pairs.emplace_back("query", std::move(*query_text));
  if (limit) pairs.emplace_back("limit", std::to_string(*limit));
  return call<core::FileCatalogResponse>(OW_ENDPOINT, get(base_url_ + "/files" + query(pairs)), 200, recognise_none);
}

Task<std::expected<core::PluginsStatusResponse, HttpError>> HttpClient::get_plugins() const {
  return call<core::PluginsStatusResponse>(OW_ENDPOINT, get(base_url_ + "/plugins"), 200, listed<404, 500, 503>);
}

Task<std::expected<core::LspStatusResponse, ClientError>> HttpClient::get_lsp_status() const {
  return client_exchange<core::LspStatusResponse>(OW_ENDPOINT, bodiless("GET", base_url_ + "/lsp/status"));
}

Task<std::expected<core::VersionResponse, ClientError>> HttpClient::get_version_response() const {
  return client_exchange<core::VersionResponse>(OW_ENDPOINT, bodiless("GET", base_url_ + "/version"));
}

#undef OW_ENDPOINT

}  // namespace ow::client
