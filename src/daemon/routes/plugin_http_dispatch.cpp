// One request of the plugin HTTP bridge, from the matched operation to the callback's answer.
#include <cstdlib>
#include <mutex>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/ascii.hpp"
#include "base/log/log.hpp"
#include "build_settings/build_settings.hpp"
#include "base/record/api.hpp"
#include "core/catalog/plugin_http.hpp"
#include "daemon/plugin_http_streams/plugin_http_state.hpp"
#include "daemon/plugin_http_streams/stream_operations.hpp"
#include "daemon/routes/plugin_http.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/state/plugin_lifecycle.hpp"
#include "extensions/plugin_invocation.hpp"
#include "rt/mutex.hpp"
#include "rt/task.hpp"

namespace ow::daemon::routes {
namespace {

namespace json = boost::json;
using BridgeErrorKind = DispatchError::Kind;

constexpr std::string_view kDispatchTarget = "ostrawind_daemon::routes::plugin_http";

std::optional<std::string_view> bridge_header_of(const std::vector<httpd::Header>& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (base::ascii_iequal(key, name)) return value;
  return std::nullopt;
}

// The media type of a Content-Type header: up to the first ';', trimmed.
bool bridge_is_json_content_type(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  std::string_view type = content_type->substr(0, content_type->find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  return base::ascii_lowercase(type) == "application/json";
}

std::shared_ptr<extensions::PluginInstanceManager> bridge_manager_of(const state::AppState& state) {
  const std::shared_ptr<state::PluginLifecycleHandle> lifecycle = state.services.plugin_lifecycle.get();
  return lifecycle ? lifecycle->instance_manager() : nullptr;
}

// Keeps the invocation's receipt until the call has ended, whoever stops waiting for it: a
// client that goes away does not cancel the plugin's call, and its bookkeeping ends with it.
rt::Task<void> invocation_completion_watcher(std::shared_ptr<extensions::PluginInvocationReceipt> receipt) {
  const std::shared_ptr<extensions::InvocationCompletion> completion = receipt->completion_waiter();
  while (!completion->is_done()) {
    rt::Task<void> waiting = completion->wait();
    co_await std::move(waiting);
  }
}

// Test seam (test build only; empty in the product): with the build setting at "1" the first
// plugin HTTP request closes admission for good, as a publication in progress holds it.
void hold_admission_closed_for_test(plugin_http_streams::PluginHttpState& http) {
  static std::once_flag once;
  static std::optional<plugin_http_streams::HttpAdmissionGuard> held;
  std::call_once(once, [&] {
    if (build_settings::plugin_http_admission_closed() != "1") return;
    if (auto guard = plugin_http_streams::HttpAdmissionGuard::close(http.admission)) held.emplace(std::move(*guard));
  });
}

// Test seam (test build only; empty in the product): the build setting, in milliseconds,
// shortens the idle time-out of the stream registry this daemon creates (the lifetime stays
// 900 s), so a test sees a stream expire without waiting a minute. Empty, the registry has the
// daemon's limits.
plugin_http_streams::PluginHttpStreamLimits read_stream_registry_limits() {
  plugin_http_streams::PluginHttpStreamLimits limits = plugin_http_streams::PluginHttpStreamLimits::daemon_defaults();
  const std::string setting(build_settings::plugin_http_stream_idle_ms());
  if (setting.empty()) return limits;
  const char* value = setting.c_str();
  char* end = nullptr;
  const unsigned long long ms = std::strtoull(value, &end, 10);
  if (end == value || *end != '\0' || ms == 0) return limits;
  const auto idle = std::chrono::milliseconds(ms);
  if (idle < limits.max_lifetime) limits.idle_timeout = idle;
  return limits;
}

// Build settings are fixed when the binary is built: read once.
const plugin_http_streams::PluginHttpStreamLimits& stream_registry_limits() {
  static const plugin_http_streams::PluginHttpStreamLimits limits = read_stream_registry_limits();
  return limits;
}

// The events a streamed operation declares, keyed by name.
plugin_http_streams::DeclaredEventSchemas declared_events(const extensions::PluginHttpOperationV1& operation) {
  plugin_http_streams::DeclaredEventSchemas declared;
  for (const extensions::PluginHttpStreamEventV1& event : operation.stream_events) declared.emplace(event.name, event.schema);
  return declared;
}

struct PluginCallbackAnswer {
  std::uint32_t version = 0;
  std::int64_t status = 0;
  std::string media_type;
  std::map<std::string, std::string> headers;
  json::value body;
};

// The callback's output as a response record; nothing when it is not one.
std::optional<PluginCallbackAnswer> read_plugin_callback_answer(const json::value& value) {
  const json::object* o = value.if_object();
  if (o == nullptr) return std::nullopt;
  for (const auto& member : *o) {
    const std::string_view k = member.key();
    if (k != "version" && k != "status" && k != "media_type" && k != "headers" && k != "body") return std::nullopt;
  }
  PluginCallbackAnswer answer;
  const json::value* version = o->if_contains("version");
  const json::value* status = o->if_contains("status");
  const json::value* media = o->if_contains("media_type");
  const json::value* body = o->if_contains("body");
  if (!version || !status || !media || !body || !media->is_string()) return std::nullopt;
  const auto unsigned_of = [](const json::value& v) -> std::optional<std::uint64_t> {
    if (v.is_uint64()) return v.get_uint64();
    if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
    return std::nullopt;
  };
  const auto v = unsigned_of(*version);
  const auto s = unsigned_of(*status);
  if (!v || *v > 0xffffffffu || !s || *s > 0xffffu) return std::nullopt;
  answer.version = static_cast<std::uint32_t>(*v);
  answer.status = static_cast<std::int64_t>(*s);
  answer.media_type = std::string(media->get_string());
  if (const json::value* headers = o->if_contains("headers")) {
    const json::object* h = headers->if_object();
    if (h == nullptr) return std::nullopt;
    for (const auto& member : *h) {
      if (!member.value().is_string()) return std::nullopt;
      answer.headers[std::string(member.key())] = std::string(member.value().get_string());
    }
  }
  answer.body = *body;
  return answer;
}

// The answer of a streamed operation, whose declared response (`media_type`, lowered) was found
// and its body validated: the declared stream response, the reserved stream, and the head the
// plugin committed, then the body that delivers the stream's frames.
rt::Task<std::expected<httpd::Response, DispatchError>> stream_answer(const extensions::PluginHttpOperationV1& operation,
                                                                     std::string media_type, PluginCallbackAnswer answer,
                                                                     plugin_http_streams::StreamReservation reservation) {
  using Result = std::expected<httpd::Response, DispatchError>;
  const auto fail = [](std::string_view stage) { return Result(std::unexpect, DispatchError::invalid_response(std::string(stage))); };
  if (media_type != *operation.stream_media_type) co_return fail("declared_stream_response");
  const json::object* body = answer.body.if_object();
  const json::value* stream_id = body ? body->if_contains("stream_id") : nullptr;
  if (media_type != "text/event-stream" || !stream_id || !stream_id->is_string() ||
      stream_id->get_string() != reservation.id.as_str())
    co_return fail("stream_contract");
  rt::Task<std::expected<plugin_http_streams::StreamHead, plugin_http_streams::PluginHttpStreamError>> heading =
      reservation.response->wait_for_head();
  auto head = co_await std::move(heading);
  if (!head) {
    OW_LOG_WARN(kDispatchTarget, "plugin HTTP stream head never came", {"error", head.error().display()});
    co_return fail("stream_commit_wait");
  }
  if (head->status != answer.status || head->content_type != plugin_http_streams::kStreamContentType)
    co_return fail("stream_commit_contract");
  httpd::StreamBody stream = plugin_http_streams::PluginHttpStreamResponse::into_body(std::move(reservation.response));
  co_return build_stream_response(static_cast<int>(head->status), head->headers, answer.headers, std::move(stream));
}

}  // namespace

httpd::Task<std::expected<httpd::Response, DispatchError>> dispatch_plugin_http_callback(
    std::shared_ptr<state::AppState> state, PluginHttpSnapshot snapshot, PluginHttpRequest request) {
  using Result = std::expected<httpd::Response, DispatchError>;
  const auto fail = [](DispatchError error) { return Result(std::unexpect, std::move(error)); };
  const extensions::PluginHttpGenerationV1& generation = *snapshot.http_generation;

  // Match the operation.
  const std::string& path = request.plugin_path;
  const std::optional<extensions::PluginHttpMethodV1> method = extensions::parse_plugin_http_method(request.method);
  if (!method)
    co_return fail(plugin_path_is_registered(generation, path) ? BridgeErrorKind::method_not_allowed
                                                               : BridgeErrorKind::not_found);
  std::optional<extensions::PluginHttpGenerationV1::Resolved> resolved = generation.resolve(*method, path);
  if (!resolved) {
    const bool get_or_post = *method == extensions::PluginHttpMethodV1::GET || *method == extensions::PluginHttpMethodV1::POST;
    co_return fail(get_or_post && plugin_path_is_registered(generation, path) ? BridgeErrorKind::method_not_allowed
                                                                              : BridgeErrorKind::not_found);
  }
  const extensions::PluginHttpOperationV1& operation = *resolved->operation;

  // The request's parts.
  std::optional<std::string_view> query;
  if (request.query) query = *request.query;
  auto extracted_query = extract_query(query);
  if (!extracted_query) co_return fail(extracted_query.error());
  auto extracted_headers = extract_headers(request.headers, operation.headers_input.schema);
  if (!extracted_headers) co_return fail(extracted_headers.error());

  std::string body_text;
  if (request.body_reader) {
    httpd::Task<std::expected<std::string, httpd::Response>> reading = request.body_reader->read(kPluginHttpMaxBodyBytes);
    std::expected<std::string, httpd::Response> read = co_await std::move(reading);
    if (!read) co_return fail(BridgeErrorKind::body_too_large);
    body_text = std::move(*read);
  }
  std::optional<json::value> body;
  if (!body_text.empty()) {
    if (!operation.body_schema() || !bridge_is_json_content_type(bridge_header_of(request.headers, "content-type")))
      co_return fail(BridgeErrorKind::invalid_request);
    boost::system::error_code ec;
    json::value parsed = json::parse(body_text, ec);
    if (ec) co_return fail(BridgeErrorKind::invalid_request);
    body = std::move(parsed);
  }

  const json::value path_value(resolved->parameters);
  const json::value query_value(*extracted_query);
  const json::value headers_value(*extracted_headers);
  if (operation.path_input.validate(path_value) || operation.query_input.validate(query_value) ||
      operation.headers_input.validate(headers_value))
    co_return fail(BridgeErrorKind::invalid_request);
  if (operation.body_schema() && operation.body_schema()->validate(body ? *body : json::value(nullptr)))
    co_return fail(BridgeErrorKind::invalid_request);

  json::object callback_request;
  callback_request["version"] = 1;
  callback_request["path"] = std::move(resolved->parameters);
  callback_request["query"] = std::move(*extracted_query);
  callback_request["headers"] = std::move(*extracted_headers);
  if (body) callback_request["body"] = std::move(*body);
  const std::string input = json::serialize(callback_request);
  if (input.size() > kPluginHttpMaxBodyBytes) co_return fail(BridgeErrorKind::body_too_large);

  // The generation must still be current and approved, and its owner admitted.
  plugin_http_streams::PluginHttpState& http = *state->services.plugin_http;
  hold_admission_closed_for_test(http);
  if (plugin_http_streams::http_admission_closed(http.admission) || !current_http_snapshot(*state, snapshot.plugin))
    co_return fail(BridgeErrorKind::generation_changed);
  std::optional<plugin_http_streams::OwnerInvocationLease> lease;
  // The route's side of the stream a streamed operation answers with.
  std::optional<plugin_http_streams::StreamReservation> reservation;
  plugin_http_streams::DeclaredEventSchemas stream_events;
  if (operation.stream_media_type) stream_events = declared_events(operation);
  {
    rt::Task<rt::MutexGuard<std::monostate>> locking = http.route_lock.lock();
    rt::MutexGuard<std::monostate> held = co_await std::move(locking);
    httpd::Task<ApprovalSnapshotCheck> checking = is_currently_approved(state, snapshot);
    const ApprovalSnapshotCheck check = co_await std::move(checking);
    const std::optional<PluginHttpSnapshot> after = current_http_snapshot(*state, snapshot.plugin);
    const bool still_current = after && after->generation == snapshot.generation && after->current;
    if (check == ApprovalSnapshotCheck::unavailable) co_return fail(BridgeErrorKind::approval_unavailable);
    if (check == ApprovalSnapshotCheck::not_approved) {
      if (still_current) {
        rt::Task<void> retiring = retire_snapshot_generation(state, snapshot);
        co_await std::move(retiring);
      }
      co_return fail(BridgeErrorKind::not_approved);
    }
    if (!still_current) co_return fail(BridgeErrorKind::generation_changed);

    auto owner = plugin_http_streams::PluginHttpStreamOwner::create(snapshot.plugin, snapshot.generation);
    if (!owner || plugin_http_streams::http_admission_closed(http.admission)) co_return fail(BridgeErrorKind::generation_changed);
    auto registry = http.get_or_create_registry(stream_registry_limits());
    if (!registry) {
      OW_LOG_WARN(kDispatchTarget, "plugin HTTP stream registry could not be created",
                  {"error", registry.error().display()});
      co_return fail(BridgeErrorKind::callback_failed);
    }
    rt::Task<std::expected<plugin_http_streams::OwnerInvocationLease, plugin_http_streams::PluginHttpStreamError>>
        leasing = (*registry)->take_owner_lease(*owner);
    auto taken = co_await std::move(leasing);
    if (!taken) co_return fail(BridgeErrorKind::generation_changed);
    lease.emplace(std::move(*taken));

    if (operation.stream_media_type) {
      auto compiled = plugin_http_streams::compile_event_schemas(stream_events);
      if (!compiled) {
        OW_LOG_WARN(kDispatchTarget, "plugin HTTP stream events do not compile", {"error", compiled.error().display()});
        co_return fail(BridgeErrorKind::callback_failed);
      }
      rt::Task<std::expected<plugin_http_streams::StreamReservation, plugin_http_streams::PluginHttpStreamError>>
          reserving = plugin_http_streams::reserve_stream(*registry, *owner, std::move(*compiled));
      auto reserved = co_await std::move(reserving);
      if (!reserved) {
        OW_LOG_WARN(kDispatchTarget, "plugin HTTP stream could not be reserved", {"error", reserved.error().display()});
        co_return fail(BridgeErrorKind::callback_failed);
      }
      reservation.emplace(std::move(*reserved));
    }
  }

  // The call.
  const std::shared_ptr<extensions::PluginInstanceManager> manager = bridge_manager_of(*state);
  if (!manager) co_return fail(BridgeErrorKind::not_found);
  extensions::PluginInvokeRequest invoke;
  invoke.plugin = snapshot.plugin;
  invoke.export_name = operation.callback;
  invoke.input = input;
  invoke.expected_generation = snapshot.generation;
  invoke.timeout = extensions::kDefaultPluginCallTimeout;
  extensions::PluginHttpCallbackContext callback_context;
  callback_context.plugin = snapshot.plugin;
  callback_context.generation = snapshot.generation;
  callback_context.callback = operation.callback;
  if (reservation) {
    callback_context.stream_reservation = reservation->id.as_str();
    callback_context.stream_events = std::move(stream_events);
  }
  invoke.http_callback = std::move(callback_context);
  auto started = manager->invoke(std::move(invoke));
  if (!started) co_return fail(map_plugin_call_error(started.error()));
  auto receipt = std::make_shared<extensions::PluginInvocationReceipt>(std::move(*started));
  rt::spawn(invocation_completion_watcher(receipt), "plugin http invocation watcher");
  rt::Task<extensions::PluginCallResult> waiting = receipt->wait();
  extensions::PluginCallResult output = co_await std::move(waiting);
  if (!output) co_return fail(map_plugin_call_error(output.error()));

  // The answer.
  boost::system::error_code ec;
  const json::value answer_value = json::parse(*output, ec);
  if (ec) co_return fail(DispatchError::invalid_response("callback_json"));
  if (std::optional<CallbackFailureDetails> failure = persistent_callback_failure(answer_value))
    co_return fail(DispatchError::callback_failure(std::move(*failure)));
  std::optional<PluginCallbackAnswer> answer = read_plugin_callback_answer(answer_value);
  if (!answer) co_return fail(DispatchError::invalid_response("callback_json"));
  if (answer->version != 1) co_return fail(DispatchError::invalid_response("callback_version"));
  const std::string media_type = base::ascii_lowercase(answer->media_type);
  const extensions::PluginHttpResponseV1* declared = nullptr;
  for (const extensions::PluginHttpResponseV1& candidate : operation.responses)
    if (candidate.status == answer->status && candidate.media_type == media_type) {
      declared = &candidate;
      break;
    }
  if (declared == nullptr) co_return fail(DispatchError::invalid_response("declared_response"));
  if (declared->validate(answer->body)) co_return fail(DispatchError::invalid_response("declared_body"));
  if (answer->status < 100 || answer->status > 999) co_return fail(DispatchError::invalid_response("http_status"));
  if (reservation) {
    rt::Task<std::expected<httpd::Response, DispatchError>> streaming =
        stream_answer(operation, media_type, std::move(*answer), std::move(*reservation));
    co_return co_await std::move(streaming);
  }

  auto encoded = encode_response_body(declared->media_type, answer->body);
  if (!encoded) co_return fail(encoded.error());
  if (encoded->bytes.size() > kPluginHttpMaxBodyBytes) co_return fail(BridgeErrorKind::body_too_large);
  httpd::Response response;
  response.status = static_cast<int>(answer->status);
  if (response.status != 204) {
    response.headers.emplace_back("content-type", encoded->media_type);
    response.body = std::move(encoded->bytes);
  }
  if (auto applied = apply_safe_response_headers(response, answer->headers); !applied) co_return fail(applied.error());
  OW_LOG_DEBUG(kDispatchTarget, "plugin HTTP callback answered", {"plugin", std::string_view(snapshot.plugin)},
               {"status", response.status});
  co_return std::move(response);
}

}  // namespace ow::daemon::routes
