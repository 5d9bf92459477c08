#include "daemon/routes/plugin_http.hpp"

#include "daemon/routes/extract.hpp"

#include <algorithm>
#include <array>

#include <boost/json/serialize.hpp>

#include "base/ascii.hpp"
#include "base/log/log.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "core/catalog/plugin_http.hpp"
#include "core/plugin_names.hpp"
#include "daemon/plugin_http_streams/plugin_http_state.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/state/plugin_http_approvals.hpp"
#include "daemon/state/plugin_lifecycle.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::routes {
namespace {

namespace json = boost::json;
using BridgeErrorKind = DispatchError::Kind;

constexpr std::string_view kPluginHttpTarget = "ostrawind_daemon::routes::plugin_http";

// RFC 9110 token characters.
bool bridge_is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool bridge_is_header_name(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) { return bridge_is_token_char(static_cast<unsigned char>(c)); });
}

// Visible ASCII, space and tab.
bool bridge_visible_value(std::string_view value) {
  return std::ranges::all_of(value, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c >= 0x20 && c < 0x7f) || c == '\t';
  });
}

// Form decoding that also refuses bytes that are not UTF-8.
std::optional<std::string> bridge_form_decode(std::string_view text) {
  std::optional<std::string> out = decode_form_text(text);
  if (out && !base::is_valid_utf8(*out)) return std::nullopt;
  return out;
}

constexpr std::array<std::string_view, 6> kUndeclarableHeaders{"host", "connection", "content-length",
                                                               "transfer-encoding", "upgrade", "proxy-authorization"};
constexpr std::array<std::string_view, 5> kAllowedResponseHeaders{"cache-control", "content-language", "etag",
                                                                  "expires", "vary"};

void bridge_set_header(httpd::Response& response, std::string name, std::string value) {
  std::erase_if(response.headers, [&](const httpd::Header& h) { return base::ascii_iequal(h.first, name); });
  response.headers.emplace_back(std::move(name), std::move(value));
}

// Blocking: the approval check of one snapshot.
rt::JoinHandle<ApprovalSnapshotCheck> start_plugin_http_approval_check(extensions::PluginApprovalsBaseV1 base,
                                                           PluginHttpSnapshot snapshot) {
  return rt::spawn_blocking(
      [base = std::move(base), snapshot = std::move(snapshot)] {
        return extensions::check_approval_snapshot(base, snapshot);
      },
      "plugin-http-approval-check");
}

}  // namespace

// ---- errors ----

std::string_view dispatch_error_code(BridgeErrorKind kind) {
  switch (kind) {
    case BridgeErrorKind::not_found: return "plugin_http_not_found";
    case BridgeErrorKind::not_approved: return "plugin_http_not_approved";
    case BridgeErrorKind::approval_unavailable: return "plugin_http_approval_unavailable";
    case BridgeErrorKind::method_not_allowed: return "plugin_http_method_not_allowed";
    case BridgeErrorKind::invalid_request: return "plugin_http_invalid_request";
    case BridgeErrorKind::body_too_large: return "plugin_http_body_too_large";
    case BridgeErrorKind::invalid_response: return "plugin_http_invalid_response";
    case BridgeErrorKind::generation_changed: return "plugin_http_generation_changed";
    case BridgeErrorKind::timeout: return "plugin_http_timeout";
    case BridgeErrorKind::overloaded: return "plugin_http_overloaded";
    case BridgeErrorKind::shutting_down: return "plugin_http_shutting_down";
    case BridgeErrorKind::callback_failed: return "plugin_http_callback_failed";
  }
  return "plugin_http_callback_failed";
}

int dispatch_error_status(BridgeErrorKind kind) {
  switch (kind) {
    case BridgeErrorKind::not_found: return 404;
    case BridgeErrorKind::not_approved: return 403;
    case BridgeErrorKind::approval_unavailable: return 503;
    case BridgeErrorKind::method_not_allowed: return 405;
    case BridgeErrorKind::invalid_request: return 400;
    case BridgeErrorKind::body_too_large: return 413;
    case BridgeErrorKind::invalid_response: return 502;
    case BridgeErrorKind::generation_changed: return 409;
    case BridgeErrorKind::timeout: return 504;
    case BridgeErrorKind::overloaded: return 503;
    case BridgeErrorKind::shutting_down: return 503;
    case BridgeErrorKind::callback_failed: return 502;
  }
  return 502;
}

DispatchError DispatchError::invalid_response(std::string_view stage) {
  OW_LOG_WARN(kPluginHttpTarget, "plugin HTTP callback response rejected", {"stage", stage},
              {"code", dispatch_error_code(BridgeErrorKind::invalid_response)});
  DispatchError error(BridgeErrorKind::invalid_response);
  error.stage_ = std::string(stage);
  return error;
}

DispatchError DispatchError::callback_failure(CallbackFailureDetails details) {
  OW_LOG_WARN(kPluginHttpTarget, "plugin HTTP callback reported a persistent stream setup failure",
              {"stage", std::string_view(details.failure_stage)}, {"callback_version", details.version},
              {"callback_status", details.status}, {"callback_media_type", std::string_view(details.media_type)},
              {"code", dispatch_error_code(BridgeErrorKind::invalid_response)});
  DispatchError error(BridgeErrorKind::invalid_response);
  error.stage_ = "callback_failure";
  error.callback_ = std::move(details);
  return error;
}

std::string_view DispatchError::code() const { return dispatch_error_code(kind_); }
int DispatchError::status() const { return dispatch_error_status(kind_); }

std::string DispatchError::body() const {
  json::object body;
  body["code"] = code();
  if (kind_ == BridgeErrorKind::invalid_response && callback_) {
    body["stage"] = stage_;
    body["callback"] = json::object{{"version", callback_->version},
                                    {"status", callback_->status},
                                    {"media_type", callback_->media_type},
                                    {"failure_stage", callback_->failure_stage}};
  }
  return json::serialize(body);
}

httpd::Response DispatchError::response() const { return httpd::Response::json(status(), body()); }

httpd::Response plugin_http_not_found() { return DispatchError(BridgeErrorKind::not_found).response(); }

// ---- request helpers ----

bool is_sensitive_name(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kSensitive{"authorization", "cookie",     "token",     "access_token",
                                                              "refresh_token", "credential", "session_id"};
  return std::ranges::any_of(kSensitive, [&](std::string_view s) { return base::ascii_iequal(s, name); });
}

bool plugin_path_is_registered(const extensions::PluginHttpGenerationV1& generation, std::string_view path) {
  return std::ranges::any_of(generation.operations,
                             [&](const extensions::PluginHttpOperationV1& op) { return op.match_path(path).has_value(); });
}

std::expected<json::object, DispatchError> extract_query(const std::optional<std::string_view>& query) {
  json::object out;
  if (!query) return out;
  if (query->size() > kPluginHttpMaxQueryBytes) return std::unexpected(DispatchError(BridgeErrorKind::body_too_large));
  std::string_view rest = *query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto name = bridge_form_decode(pair.substr(0, eq));
    auto value = bridge_form_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!name || !value || is_sensitive_name(*name)) return std::unexpected(DispatchError(BridgeErrorKind::invalid_request));
    auto it = out.find(*name);
    if (it == out.end()) {
      out.emplace(*name, *value);
    } else if (it->value().is_array()) {
      it->value().get_array().emplace_back(*value);
    } else {
      json::array both;
      both.emplace_back(std::move(it->value()));
      both.emplace_back(*value);
      it->value() = std::move(both);
    }
  }
  return out;
}

std::expected<json::object, DispatchError> extract_headers(const std::vector<httpd::Header>& headers,
                                                           const json::value& schema) {
  const DispatchError invalid(BridgeErrorKind::invalid_request);
  const json::object* object = schema.if_object();
  const json::value* properties = object ? object->if_contains("properties") : nullptr;
  json::object out;
  if (properties == nullptr) {
    const json::value* type = object ? object->if_contains("type") : nullptr;
    if (type && type->is_string() && type->get_string() == "object") return out;
    return std::unexpected(invalid);
  }
  const json::object* declared = properties->if_object();
  if (declared == nullptr || declared->size() > kPluginHttpMaxDeclaredHeaders) return std::unexpected(invalid);
  for (const auto& member : *declared) {
    const std::string_view name = member.key();
    const std::string lower = base::ascii_lowercase(name);
    if (is_sensitive_name(name) || std::ranges::find(kUndeclarableHeaders, lower) != kUndeclarableHeaders.end() ||
        !bridge_is_header_name(name))
      return std::unexpected(invalid);
    auto found = std::ranges::find_if(headers, [&](const httpd::Header& h) { return base::ascii_iequal(h.first, name); });
    if (found == headers.end()) continue;
    if (!bridge_visible_value(found->second)) return std::unexpected(invalid);
    out[lower] = found->second;
  }
  return out;
}

// ---- response helpers ----

std::expected<EncodedBody, DispatchError> encode_response_body(std::string_view media_type, const json::value& body) {
  std::string type = base::ascii_lowercase(media_type);
  const bool text = type == "text/html" || (type.starts_with("text/") && type != "text/event-stream");
  if (text) {
    if (!body.is_string()) return std::unexpected(DispatchError::invalid_response("response_text_body"));
    return EncodedBody{std::move(type), std::string(body.get_string())};
  }
  if (type == "application/json" || type.ends_with("+json")) return EncodedBody{std::move(type), json::serialize(body)};
  return std::unexpected(DispatchError::invalid_response("response_media_type"));
}

std::expected<void, DispatchError> apply_safe_response_headers(httpd::Response& response,
                                                               const std::map<std::string, std::string>& headers) {
  if (headers.size() > kPluginHttpMaxResponseHeaders)
    return std::unexpected(DispatchError::invalid_response("response_header_count"));
  for (const auto& [name, value] : headers) {
    const std::string lower = base::ascii_lowercase(name);
    if (std::ranges::find(kAllowedResponseHeaders, lower) == kAllowedResponseHeaders.end() ||
        value.size() > kPluginHttpMaxResponseHeaderValue)
      return std::unexpected(DispatchError::invalid_response("response_header_policy"));
    if (!bridge_is_header_name(name)) return std::unexpected(DispatchError::invalid_response("response_header_name"));
    if (!bridge_visible_value(value)) return std::unexpected(DispatchError::invalid_response("response_header_value"));
    bridge_set_header(response, lower, value);
  }
  return {};
}

std::expected<httpd::Response, DispatchError> build_stream_response(
    int status, const std::map<std::string, std::string>& declared_headers,
    const std::map<std::string, std::string>& callback_headers, httpd::StreamBody stream) {
  if (status < 100 || status > 999 || !stream.source)
    return std::unexpected(DispatchError::invalid_response("stream_response_build"));
  httpd::Response response = httpd::Response::event_stream(std::move(stream), "text/event-stream; charset=utf-8");
  response.status = status;
  bridge_set_header(response, "cache-control", "no-cache");
  OW_TRY(apply_safe_response_headers(response, callback_headers));
  OW_TRY(apply_safe_response_headers(response, declared_headers));
  return response;
}

std::optional<CallbackFailureDetails> persistent_callback_failure(const json::value& answer) {
  const json::object* o = answer.if_object();
  if (o == nullptr || o->size() != 5) return std::nullopt;
  const json::value* version = o->if_contains("version");
  const json::value* status = o->if_contains("status");
  const json::value* media = o->if_contains("media_type");
  const json::value* headers = o->if_contains("headers");
  const json::value* body = o->if_contains("body");
  if (!version || !status || !media || !headers || !body) return std::nullopt;
  const auto is_integer = [](const json::value& v, std::int64_t want) {
    return (v.is_int64() && v.get_int64() == want) || (v.is_uint64() && v.get_uint64() == static_cast<std::uint64_t>(want));
  };
  if (!is_integer(*version, 1) || !is_integer(*status, 500)) return std::nullopt;
  if (!media->is_string() || !base::ascii_iequal(media->get_string(), "application/json")) return std::nullopt;
  if (!headers->is_object() || !headers->get_object().empty()) return std::nullopt;
  const json::object* b = body->if_object();
  if (b == nullptr || b->size() != 1) return std::nullopt;
  const json::value* stage = b->if_contains("failure_stage");
  if (!stage || !stage->is_string()) return std::nullopt;
  const std::string_view s = stage->get_string();
  if (s != "open" && s != "commit" && s != "initial_signals") return std::nullopt;
  return CallbackFailureDetails{1, 500, std::string(media->get_string()), std::string(s)};
}

BridgeErrorKind map_plugin_call_error(const extensions::PluginCallError& error) {
  using CallKind = extensions::PluginCallError::Kind;
  switch (error.kind) {
    case CallKind::not_loaded: return BridgeErrorKind::not_found;
    case CallKind::slot_invalidated: return BridgeErrorKind::generation_changed;
    case CallKind::timed_out: return BridgeErrorKind::timeout;
    case CallKind::capacity_full: return BridgeErrorKind::overloaded;
    case CallKind::shutting_down: return BridgeErrorKind::shutting_down;
    case CallKind::call_failed:
    case CallKind::cancelled:
    case CallKind::output_too_large: return BridgeErrorKind::callback_failed;
  }
  return BridgeErrorKind::callback_failed;
}

// ---- snapshots ----

std::optional<PluginHttpSnapshot> current_http_snapshot(const state::AppState& state, std::string_view plugin_name) {
  const std::shared_ptr<state::PluginLifecycleHandle> lifecycle = state.services.plugin_lifecycle.get();
  if (!lifecycle || !lifecycle->instance_manager()) return std::nullopt;
  for (PluginHttpSnapshot& snapshot : lifecycle->instance_manager()->http_snapshots())
    if (snapshot.plugin == plugin_name && snapshot.serves_http) return std::move(snapshot);
  return std::nullopt;
}

httpd::Task<ApprovalSnapshotCheck> is_currently_approved(std::shared_ptr<state::AppState> state,
                                                         PluginHttpSnapshot snapshot) {
  rt::JoinHandle<ApprovalSnapshotCheck> job = start_plugin_http_approval_check(state::plugin_approvals_base(*state), std::move(snapshot));
  rt::Task<rt::JoinResult<ApprovalSnapshotCheck>> joining = job.join();
  rt::JoinResult<ApprovalSnapshotCheck> joined = co_await std::move(joining);
  co_return joined ? *joined : ApprovalSnapshotCheck::unavailable;
}

httpd::Task<void> retire_snapshot_generation(std::shared_ptr<state::AppState> state, PluginHttpSnapshot snapshot) {
  plugin_http_streams::PluginHttpState& http = *state->services.plugin_http;
  std::shared_ptr<plugin_http_streams::PluginHttpStreamRegistry> registry = http.registry();
  if (!registry) co_return;
  auto owner = plugin_http_streams::PluginHttpStreamOwner::create(snapshot.plugin, snapshot.generation);
  if (!owner) co_return;
  rt::Task<std::expected<void, plugin_http_streams::PluginHttpStreamError>> retiring =
      plugin_http_streams::retire_generation_with_admission_closed(http.admission, std::move(registry), *owner);
  auto retired = co_await std::move(retiring);
  if (!retired)
    OW_LOG_WARN(kPluginHttpTarget, "plugin HTTP generation retirement failed", {"plugin", std::string_view(snapshot.plugin)},
                {"error", retired.error().display()});
}

json::object openapi_document(std::string_view plugin_name, const PluginHttpSnapshot& snapshot) {
  json::object doc;
  doc["openapi"] = "3.1.0";
  doc["x-ostrawind-generation"] = snapshot.generation;
  doc["info"] = json::object{{"title", plugin_name}, {"version", "1.0.0"}};
  doc["servers"] = json::array{json::object{{"url", "/plugins/" + std::string(plugin_name) + "/http"}}};
  doc["paths"] = snapshot.http_generation ? snapshot.http_generation->openapi_paths() : json::object{};
  doc["components"] = json::object{
      {"schemas", snapshot.http_generation ? snapshot.http_generation->component_schemas : json::object{}}};
  return doc;
}

// ---- the routes ----

namespace {

// A slot invalidated by a failed call serves nothing until a reload publishes a new generation:
// the bridge answers it as a call would (SlotInvalidated maps to "generation changed"), not as
// a withdrawn approval, which it is not.
bool invalidated_while_approved(const PluginHttpSnapshot& snapshot) {
  return !snapshot.healthy && snapshot.approved_at_publication() && snapshot.serves_http && snapshot.current &&
         snapshot.http_generation;
}

}  // namespace

httpd::Task<httpd::Response> serve_plugin_openapi(std::shared_ptr<state::AppState> state, std::string plugin_name,
                                                  httpd::Request&) {
  if (!core::PluginNameV1::validate(plugin_name)) co_return plugin_http_not_found();
  std::optional<PluginHttpSnapshot> snapshot = current_http_snapshot(*state, plugin_name);
  if (!snapshot) co_return plugin_http_not_found();
  httpd::Task<ApprovalSnapshotCheck> checking = is_currently_approved(state, *snapshot);
  const ApprovalSnapshotCheck check = co_await std::move(checking);
  if (check == ApprovalSnapshotCheck::unavailable) co_return DispatchError(BridgeErrorKind::approval_unavailable).response();
  if (check == ApprovalSnapshotCheck::not_approved) {
    httpd::Task<void> retiring = retire_snapshot_generation(state, *snapshot);
    co_await std::move(retiring);
    co_return plugin_http_not_found();
  }
  if (invalidated_while_approved(*snapshot)) co_return DispatchError(BridgeErrorKind::generation_changed).response();
  if (!snapshot->serving() || snapshot->http_generation->operations.empty()) co_return plugin_http_not_found();
  co_return httpd::Response::json(200, json::serialize(openapi_document(plugin_name, *snapshot)));
}

httpd::Task<httpd::Response> serve_plugin_http(std::shared_ptr<state::AppState> state, std::string plugin_name,
                                               std::string, httpd::Request& request) {
  const std::string_view raw = request.path.empty() ? std::string_view("/") : std::string_view(request.path);
  constexpr std::string_view kPrefix = "/plugins/";
  if (!raw.starts_with(kPrefix)) co_return plugin_http_not_found();
  const std::string_view after_prefix = raw.substr(kPrefix.size());
  const auto http_at = after_prefix.find("/http");
  if (http_at == std::string_view::npos) co_return plugin_http_not_found();
  const std::string_view routed_name = after_prefix.substr(0, http_at);
  const std::string_view rest = after_prefix.substr(http_at + 5);
  if (routed_name != plugin_name || !(rest.empty() || rest.starts_with('/')) ||
      core::plugin_http_path_has_unsafe_segments(rest))
    co_return DispatchError(BridgeErrorKind::invalid_request).response();
  if (!core::PluginNameV1::validate(plugin_name)) co_return plugin_http_not_found();
  std::optional<PluginHttpSnapshot> snapshot = current_http_snapshot(*state, plugin_name);
  if (!snapshot) co_return plugin_http_not_found();
  if (!snapshot->serving()) {
    httpd::Task<void> retiring = retire_snapshot_generation(state, *snapshot);
    co_await std::move(retiring);
    co_return DispatchError(invalidated_while_approved(*snapshot) ? BridgeErrorKind::generation_changed
                                                                  : BridgeErrorKind::not_approved)
        .response();
  }
  PluginHttpRequest call;
  call.method = request.method;
  call.plugin_path = rest.empty() ? std::string("/") : std::string(rest);
  if (request.target.find('?') != std::string::npos) call.query = request.query;
  call.headers = request.headers;
  call.body_reader = request.body_reader;
  httpd::Task<std::expected<httpd::Response, DispatchError>> dispatching =
      dispatch_plugin_http_callback(state, std::move(*snapshot), std::move(call));
  std::expected<httpd::Response, DispatchError> answered = co_await std::move(dispatching);
  if (!answered) co_return answered.error().response();
  co_return std::move(*answered);
}

}  // namespace ow::daemon::routes
