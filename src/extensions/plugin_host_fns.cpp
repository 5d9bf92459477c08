#include "extensions/plugin_host_fns.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/timestamp.hpp"
#include "base/utf8.hpp"
#include "rt/runtime.hpp"
#include "rt/timeout.hpp"

namespace ow::extensions {
namespace {

namespace json = boost::json;

constexpr std::string_view kHostFnsLogTarget = "ostrawind_extensions::plugin_host_fns";
constexpr std::size_t kHostPayloadCap = 65'536;

std::string quoted(std::string_view member) { return "\"" + std::string(member) + "\""; }

bool is_cancelled(const PluginCallContext& context) {
  return context.cancellation && context.cancellation->is_cancelled();
}

template <class T>
HostOpResult<T> drive(const PluginCallContext& context, rt::Task<HostOpResult<T>> task) {
  rt::Runtime* runtime = context.runtime ? context.runtime : rt::Runtime::current();
  if (!runtime) return host_op_unavailable("no runtime to run host operations on");
  auto handle = rt::spawn(*runtime, std::move(task), "plugin-host-op");
  handle.state()->wait_blocking();
  auto joined = handle.try_join();
  if (!joined || !*joined) return std::unexpected(core::ToolError{core::ToolError::InternalError{"host operation ended without a result"}});
  return std::move(**joined);
}

// No time bound of its own.
template <class T>
HostOpResult<T> run_host_op_blocking(const PluginCallContext& context, rt::Task<HostOpResult<T>> op) {
  return drive<T>(context, std::move(op));
}

// Bounded by `remaining`; when the bound fires first the operation is dropped.
template <class T>
HostOpResult<T> run_host_op_with_deadline(const PluginCallContext& context, rt::Task<HostOpResult<T>> op,
                                          HostOpTimeout remaining) {
  auto bounded = [](rt::Task<HostOpResult<T>> inner, HostOpTimeout d) -> rt::Task<HostOpResult<T>> {
    auto outcome = co_await rt::timeout(std::chrono::duration_cast<rt::Duration>(d), std::move(inner));
    if (!outcome) co_return host_op_unavailable(std::string(kInvocationDeadlineExpired));
    co_return std::move(*outcome);
  };
  return drive<T>(context, bounded(std::move(op), remaining));
}

std::string answer(const HostOpResult<std::string>& result) {
  if (!result) return write_error_response(result.error().display());
  return write_ok_response(json::serialize(json::value(json::string(*result))));
}

using Response = std::expected<std::string, HostFnHardError>;

// Reads the request; a message answers the envelope through `out`.
#define OW_READ_REQUEST(request_var)                                        \
  std::string read_message;                                                 \
  auto read_##request_var = read_guest_json_input(context, block, read_message); \
  if (!read_##request_var) return std::unexpected(read_##request_var.error()); \
  if (!*read_##request_var) return write_error_response(read_message);     \
  const json::object& request_var = **read_##request_var;

#define OW_TRY_FIELD(var, expr)                          \
  auto var##_read = (expr);                              \
  if (!var##_read) return write_error_response(var##_read.error()); \
  auto var = std::move(*var##_read);

Response file_read(const PluginCallContext* context, const GuestBlockReader& block,
                   const PluginHostState& state) {
  OW_READ_REQUEST(request);
  OW_TRY_FIELD(path, required_string_field(request, "path"));
  if (auto live = check_invocation_live(*context); !live) return write_error_response(live.error());
  return answer(run_host_op_blocking<std::string>(
      *context, state.host_ops->execute_file_read(state.plugin_name, std::move(path))));
}

std::expected<bool, std::string> boolean_member(const json::object& request, std::string_view member) {
  auto it = request.find(member);
  if (it == request.end()) return false;
  if (!it->value().is_bool()) return std::unexpected("field " + quoted(member) + " must be a boolean");
  return it->value().as_bool();
}

Response file_write(const PluginCallContext* context, const GuestBlockReader& block,
                    const PluginHostState& state) {
  OW_READ_REQUEST(request);
  OW_TRY_FIELD(path, required_string_field(request, "path"));
  OW_TRY_FIELD(content, required_string_field(request, "content"));
  OW_TRY_FIELD(create_new, boolean_member(request, "create_new"));
  OW_TRY_FIELD(require_empty_parent, boolean_member(request, "require_empty_parent"));
  if (require_empty_parent && !create_new) return write_error_response("require_empty_parent requires create_new");
  if (auto live = check_invocation_live(*context); !live) return write_error_response(live.error());
  auto op = create_new ? state.host_ops->execute_file_create_new(state.plugin_name, std::move(path),
                                                                    std::move(content), require_empty_parent)
                       : state.host_ops->execute_file_write(state.plugin_name, std::move(path), std::move(content));
  return answer(run_host_op_blocking<std::string>(*context, std::move(op)));
}

constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};

Response network_request(const PluginCallContext* context, const GuestBlockReader& block,
                         const PluginHostState& state) {
  OW_READ_REQUEST(request);
  OW_TRY_FIELD(method, required_string_field(request, "method"));
  OW_TRY_FIELD(url, required_string_field(request, "url"));
  OW_TRY_FIELD(headers, string_map_field(request, "headers"));
  OW_TRY_FIELD(body, optional_string_field(request, "body"));
  if (!is_http_url_with_host(url)) return write_error_response("url must be an http or https URL with a host");
  if (std::find(std::begin(kMethods), std::end(kMethods), method) == std::end(kMethods)) {
    return write_error_response("method must be one of GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS");
  }
  OW_TRY_FIELD(remaining, remaining_invocation_time(*context));
  if (is_cancelled(*context)) return write_error_response(kInvocationCancelled);
  auto result = run_host_op_blocking<NetworkResponse>(
      *context, state.host_ops->execute_network_request_cancellable(std::move(method), std::move(url),
                                                                        std::move(headers), std::move(body), remaining,
                                                                        context->cancellation));
  if (!result) return write_error_response(result.error().display());
  json::object headers_out;
  for (const auto& [name, value] : result->headers) headers_out[name] = value;
  json::object data;
  data["status"] = result->status;
  data["headers"] = std::move(headers_out);
  data["body"] = result->body;
  return write_ok_response(json::serialize(data));
}

Response shell_exec(const PluginCallContext* context, const GuestBlockReader& block,
                    const PluginHostState& state) {
  OW_READ_REQUEST(request);
  OW_TRY_FIELD(command, required_string_field(request, "command"));
  OW_TRY_FIELD(timeout_seconds, optional_u32_field(request, "timeout_seconds"));
  OW_TRY_FIELD(remaining, remaining_invocation_time(*context));
  if (is_cancelled(*context)) return write_error_response(kInvocationCancelled);
  return answer(run_host_op_blocking<std::string>(
      *context, state.host_ops->execute_shell_cancellable(state.plugin_name, std::move(command), timeout_seconds,
                                                             remaining, context->cancellation)));
}

Response session_state(const PluginCallContext* context, const GuestBlockReader& block,
                       const PluginHostState& state) {
  OW_READ_REQUEST(request);
  OW_TRY_FIELD(domain, required_string_field(request, "domain"));
  if (is_cancelled(*context)) return write_error_response(kInvocationCancelled);
  auto snapshot =
      state.host_ops->build_session_state_snapshot(std::move(domain), state.plugin_name, state.granted);
  if (!snapshot) return write_error_response(snapshot.error().display());
  try {
    return write_ok_response(rl::to_json(*snapshot));
  } catch (const std::exception& e) {
    return std::unexpected(HostFnHardError{std::string("session state snapshot cannot be serialised: ") + e.what()});
  }
}

Response model_query(const PluginCallContext* context, const GuestBlockReader& block,
                     const PluginHostState& state) {
  OW_READ_REQUEST(request);
  OW_TRY_FIELD(model, required_string_field(request, "model"));
  OW_TRY_FIELD(prompt, required_string_field(request, "prompt"));
  OW_TRY_FIELD(remaining, remaining_invocation_time(*context));
  if (is_cancelled(*context)) return write_error_response(kInvocationCancelled);
  return answer(run_host_op_blocking<std::string>(
      *context, state.host_ops->dispatch_model_query_cancellable(state.plugin_name, std::move(model),
                                                                    std::move(prompt), remaining, context->cancellation)));
}

std::optional<std::string> over_cap(std::string_view function, std::size_t length) {
  if (length <= kHostPayloadCap) return std::nullopt;
  OW_LOG_WARN(kHostFnsLogTarget, std::string(function) + ": payload exceeds cap; rejecting", {"payload_len", length},
              {"cap", kHostPayloadCap});
  return std::string(function) + ": payload must not exceed " + std::to_string(kHostPayloadCap) + " bytes";
}

Response emit_message(const PluginCallContext* context, const GuestBlockReader& block,
                      const PluginHostState& state) {
  OW_READ_REQUEST(request);
  const auto payload = request.find("payload");
  if (payload == request.end()) return write_error_response("missing required field " + quoted("payload"));
  std::string text = json::serialize(payload->value());
  if (auto refused = over_cap("ostrawind_plugin_emit_message", text.size())) return write_error_response(*refused);
  if (auto live = check_invocation_live(*context); !live) return write_error_response(live.error());
  core::Notification notification;
  notification.id = core::NotificationId::new_v7();
  notification.notification_type.v = core::NotificationType::ExtensionMessage{state.plugin_name};
  notification.source = "plugin:" + state.plugin_name;
  notification.detail = rl::RawJson{text};
  notification.summary = std::move(text);
  notification.timestamp = base::now_utc();
  auto result = state.host_ops->enqueue_notification(std::move(notification));
  if (!result) return write_error_response(result.error().display());
  return write_ok_response("true");
}

Response emit_card(const PluginCallContext* context, const GuestBlockReader& block,
                   const PluginHostState& state) {
  OW_READ_REQUEST(request);
  OW_TRY_FIELD(markdown, required_string_field(request, "markdown"));
  if (markdown.empty()) return write_error_response("field " + quoted("markdown") + " must not be empty");
  const auto durable = request.find("durable");
  if (durable == request.end()) return write_error_response("missing required field " + quoted("durable"));
  if (!durable->value().is_bool()) return write_error_response("field " + quoted("durable") + " must be a boolean");
  if (auto refused = over_cap("ostrawind_plugin_emit_card", json::serialize(request).size()))
    return write_error_response(*refused);
  if (auto live = check_invocation_live(*context); !live) return write_error_response(live.error());
  PluginCard card{state.plugin_name, std::move(markdown), std::string(core::NotificationId::new_v7().to_string()),
                  base::now_utc(), durable->value().as_bool()};
  auto result = state.host_ops->emit_card_cancellable(std::move(card), context->cancellation);
  if (!result) return write_error_response(result.error().display());
  return write_ok_response("true");
}

std::string answer_done(const HostOpResult<void>& result) {
  if (!result) return write_error_response(result.error().display());
  return write_ok_response("true");
}

// The integer value of a member, when it is one.
std::optional<std::int64_t> integer_member(const json::object& request, std::string_view member) {
  const json::value* v = request.if_contains(member);
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64() && v->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v->as_uint64());
  }
  return std::nullopt;
}

Response http_stream(const PluginCallContext* context, const GuestBlockReader& block,
                     const PluginHostState& state) {
  OW_READ_REQUEST(request);
  if (integer_member(request, "version") != std::optional<std::int64_t>(1)) {
    return write_error_response("unsupported plugin HTTP stream API version");
  }
  const json::value* operation_value = request.if_contains("operation");
  if (!operation_value || !operation_value->is_string()) return write_error_response("missing stream operation");
  const std::string operation(operation_value->as_string());
  if (!context->http_callback) return write_error_response("plugin HTTP stream operation is outside an HTTP callback");
  PluginHttpCallbackContext callback = *context->http_callback;
  if (is_cancelled(*context)) return write_error_response(kInvocationCancelled);
  OW_TRY_FIELD(remaining, remaining_invocation_time(*context));

  std::optional<std::string> stream_id;
  if (const json::value* id = request.if_contains("stream_id"); id && id->is_string()) {
    stream_id = std::string(id->as_string());
  }
  HostOps& ops = *state.host_ops;
  if (operation == "open") {
    if (stream_id || request.contains("status") || request.contains("event") || request.contains("data")) {
      return write_error_response("invalid open operation fields");
    }
    if (!callback.stream_reservation) return write_error_response("this callback has no stream reservation");
    auto opened = run_host_op_with_deadline<PluginHttpStreamOpenedV1>(
        *context, ops.plugin_http_stream_open(std::move(callback)), remaining);
    if (!opened) return write_error_response(opened.error().display());
    json::object data;
    data["version"] = opened->version;
    data["stream_id"] = opened->stream_id;
    return write_ok_response(json::serialize(data));
  }
  if (operation != "commit" && operation != "write_event" && operation != "try_write_event" && operation != "close") {
    return write_error_response("unknown plugin HTTP stream operation");
  }
  if (!stream_id) return write_error_response("missing stream_id");
  if (operation == "commit") {
    const auto status = integer_member(request, "status");
    if (!status || *status < 0 || *status > 65535) return write_error_response("invalid stream status");
    const json::value* headers_value = request.if_contains("headers");
    if (!headers_value || !headers_value->is_object()) return write_error_response("missing stream headers");
    std::map<std::string, std::string> headers;
    for (const auto& member : headers_value->as_object()) {
      if (!member.value().is_string()) return write_error_response("stream header values must be strings");
      headers[std::string(member.key())] = std::string(member.value().as_string());
    }
    return answer_done(run_host_op_with_deadline<void>(
        *context,
        ops.plugin_http_stream_commit(std::move(callback), std::move(*stream_id), static_cast<std::uint16_t>(*status),
                                      std::move(headers)),
        remaining));
  }
  if (operation == "close") {
    return answer_done(run_host_op_with_deadline<void>(
        *context, ops.plugin_http_stream_close(std::move(callback), std::move(*stream_id)), remaining));
  }
  const json::value* event = request.if_contains("event");
  if (!event || !event->is_string()) return write_error_response("missing stream event name");
  const json::value* data = request.if_contains("data");
  if (!data) return write_error_response("missing stream event data");
  std::string event_name(event->as_string());
  if (operation == "write_event") {
    return answer_done(run_host_op_with_deadline<void>(
        *context,
        ops.plugin_http_stream_write_event_cancellable(std::move(callback), std::move(*stream_id),
                                                       std::move(event_name), *data, context->cancellation),
        remaining));
  }
  return answer_done(run_host_op_with_deadline<void>(
      *context,
      ops.plugin_http_stream_try_write_event(std::move(callback), std::move(*stream_id), std::move(event_name), *data),
      remaining));
}

// The request is read as the surface record itself, within its own smaller bound.
Response publish_surface(const PluginCallContext* context, const GuestBlockReader& block,
                         const PluginHostState& state) {
  if (!context) return std::unexpected(HostFnHardError{"host function called outside a plugin call"});
  if (is_cancelled(*context)) return write_error_response(kInvocationCancelled);
  auto length = block.length();
  if (!length) return std::unexpected(HostFnHardError{"host function argument is not a memory block"});
  if (*length > kSurfaceRequestMaxBytes) {
    return write_error_response("surface request must not exceed " + std::to_string(kSurfaceRequestMaxBytes) + " bytes");
  }
  auto request = rl::try_from_json<core::PublishSurfaceRequestV1>(block.bytes());
  if (!request) return write_error_response("invalid surface request: " + request.error().display());
  if (auto valid = request->validate(); !valid) return write_error_response(core::display(valid.error()));
  OW_TRY_FIELD(remaining, remaining_invocation_time(*context));
  if (is_cancelled(*context)) return write_error_response(kInvocationCancelled);
  const std::uint64_t generation = context->generation;
  auto plugin = core::PluginNameV1::make(state.plugin_name);
  if (!plugin) return write_error_response(plugin.error().display());
  auto accepted = run_host_op_with_deadline<core::SendSurfaceAcceptedV1>(
      *context, state.host_ops->publish_surface(std::move(*plugin), generation, std::move(*request)), remaining);
  if (!accepted) return write_error_response(accepted.error().display());
  try {
    return write_ok_response(rl::to_json(*accepted));
  } catch (const std::exception& e) {
    return std::unexpected(HostFnHardError{std::string("surface acceptance cannot be serialised: ") + e.what()});
  }
}

}  // namespace

std::expected<std::optional<json::object>, HostFnHardError> read_guest_json_input(const PluginCallContext* context,
                                                                                  const GuestBlockReader& block,
                                                                                  std::string& message) {
  if (!context) return std::unexpected(HostFnHardError{"host function called outside a plugin call"});
  if (is_cancelled(*context)) {
    message = kInvocationCancelled;
    return std::nullopt;
  }
  auto length = block.length();
  if (!length) return std::unexpected(HostFnHardError{"host function argument is not a memory block"});
  if (*length > kHostRequestMaxBytes) {
    message = "input must not exceed " + std::to_string(kHostRequestMaxBytes) + " bytes";
    return std::nullopt;
  }
  const std::string bytes = block.bytes();
  if (!base::is_valid_utf8(bytes)) {
    message = "input must be valid UTF-8";
    return std::nullopt;
  }
  boost::system::error_code ec;
  json::value value = json::parse(bytes, ec);
  if (ec) {
    message = "input must be valid JSON: " + ec.message();
    return std::nullopt;
  }
  if (!value.is_object()) {
    message = "input must be a JSON object";
    return std::nullopt;
  }
  return std::optional<json::object>(std::move(value.as_object()));
}

std::expected<std::string, std::string> required_string_field(const json::object& request, std::string_view member) {
  auto it = request.find(member);
  if (it == request.end()) return std::unexpected("missing required field " + quoted(member));
  if (!it->value().is_string()) return std::unexpected("field " + quoted(member) + " must be a string");
  return std::string(it->value().as_string());
}

std::expected<std::optional<std::string>, std::string> optional_string_field(const json::object& request,
                                                                             std::string_view member) {
  auto it = request.find(member);
  if (it == request.end() || it->value().is_null()) return std::optional<std::string>();
  if (!it->value().is_string()) return std::unexpected("field " + quoted(member) + " must be a string");
  return std::optional<std::string>(std::string(it->value().as_string()));
}

std::expected<std::optional<std::uint32_t>, std::string> optional_u32_field(const json::object& request,
                                                                            std::string_view member) {
  auto it = request.find(member);
  if (it == request.end() || it->value().is_null()) return std::optional<std::uint32_t>();
  const json::value& v = it->value();
  if (v.is_uint64() && v.as_uint64() <= 4294967295ULL) return std::optional<std::uint32_t>(static_cast<std::uint32_t>(v.as_uint64()));
  if (v.is_int64() && v.as_int64() >= 0 && v.as_int64() <= 4294967295LL) {
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(v.as_int64()));
  }
  return std::unexpected("field " + quoted(member) + " must be a non-negative integer");
}

std::expected<std::unordered_map<std::string, std::string>, std::string> string_map_field(const json::object& request,
                                                                                          std::string_view member) {
  auto it = request.find(member);
  if (it == request.end()) return std::unexpected("missing required field " + quoted(member));
  if (!it->value().is_object()) {
    return std::unexpected("field " + quoted(member) + " must be an object of string to string");
  }
  std::unordered_map<std::string, std::string> out;
  for (const auto& entry : it->value().as_object()) {
    if (!entry.value().is_string()) return std::unexpected("field " + quoted(member) + " values must be strings");
    out[std::string(entry.key())] = std::string(entry.value().as_string());
  }
  return out;
}

HostFnStep check_invocation_live(const PluginCallContext& context) {
  if (is_cancelled(context)) return std::unexpected(std::string(kInvocationCancelled));
  if (context.deadline && std::chrono::steady_clock::now() >= *context.deadline) {
    return std::unexpected(std::string(kInvocationDeadlineExpired));
  }
  return {};
}

std::expected<HostOpTimeout, std::string> remaining_invocation_time(const PluginCallContext& context) {
  // A call without a deadline (initialisation) is bounded by a day.
  if (!context.deadline) return std::chrono::duration_cast<HostOpTimeout>(std::chrono::hours(24));
  const auto now = std::chrono::steady_clock::now();
  if (now >= *context.deadline) return std::unexpected(std::string(kInvocationDeadlineExpired));
  return std::chrono::duration_cast<HostOpTimeout>(*context.deadline - now);
}

bool is_http_url_with_host(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return false;
  const std::string_view scheme = parsed->scheme();
  if (scheme != "http" && scheme != "https") return false;
  return parsed->has_authority() && !parsed->encoded_host().empty();
}

std::string write_ok_response(std::string_view data_json) {
  std::string out = R"({"ok":true,"data":)";
  out += data_json;
  out += '}';
  return out;
}

std::string write_error_response(std::string_view message) {
  json::object out;
  out["ok"] = false;
  out["error"] = message;
  return json::serialize(out);
}

bool is_plugin_host_function(std::string_view name) {
  return name == "ostrawind_plugin_file_read" || name == "ostrawind_plugin_file_write" ||
         name == "ostrawind_plugin_network_request" || name == "ostrawind_plugin_shell_exec" ||
         name == "ostrawind_plugin_session_state" || name == "ostrawind_plugin_model_query" ||
         name == "ostrawind_plugin_emit_message" || name == "ostrawind_plugin_emit_card" ||
         name == "ostrawind_plugin_http_stream" ||
         name == "ostrawind_plugin_publish_surface";
}

std::expected<std::string, HostFnHardError> run_plugin_host_function(std::string_view name,
                                                                     const PluginCallContext* context,
                                                                     const GuestBlockReader& block,
                                                                     const PluginHostState& state) {
  if (name == "ostrawind_plugin_file_read") return file_read(context, block, state);
  if (name == "ostrawind_plugin_file_write") return file_write(context, block, state);
  if (name == "ostrawind_plugin_network_request") return network_request(context, block, state);
  if (name == "ostrawind_plugin_shell_exec") return shell_exec(context, block, state);
  if (name == "ostrawind_plugin_session_state") return session_state(context, block, state);
  if (name == "ostrawind_plugin_model_query") return model_query(context, block, state);
  if (name == "ostrawind_plugin_emit_message") return emit_message(context, block, state);
  if (name == "ostrawind_plugin_emit_card") return emit_card(context, block, state);
  if (name == "ostrawind_plugin_http_stream") return http_stream(context, block, state);
  if (name == "ostrawind_plugin_publish_surface") return publish_surface(context, block, state);
  return std::unexpected(HostFnHardError{"unknown host function " + std::string(name)});
}

}  // namespace ow::extensions
