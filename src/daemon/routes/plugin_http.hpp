// The two plugin routes, outside the API description: GET /plugins/{plugin_name}/openapi.json
// (the plugin's own OpenAPI document) and every method on /plugins/{plugin_name}/http/{*plugin_path}
// (one call of the plugin's HTTP callback). Here live the refusals and their statuses, the
// approval re-check of a plugin's HTTP snapshot and the request and response helpers the
// dispatch uses around the call.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "extensions/plugin_http_approval.hpp"
#include "extensions/plugin_instance_manager.hpp"
#include "httpd/message.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::routes {

using extensions::ApprovalSnapshotCheck;
using extensions::PluginHttpSnapshot;

inline constexpr std::size_t kPluginHttpMaxQueryBytes = 16'384;
inline constexpr std::size_t kPluginHttpMaxDeclaredHeaders = 32;
inline constexpr std::size_t kPluginHttpMaxResponseHeaders = 32;
inline constexpr std::size_t kPluginHttpMaxResponseHeaderValue = 8'192;
inline constexpr std::size_t kPluginHttpMaxBodyBytes = 1'048'576;

// What a callback reports when it could not set up a persistent stream.
struct CallbackFailureDetails {
  std::uint32_t version = 1;
  std::uint16_t status = 500;
  std::string media_type = "application/json";
  std::string failure_stage;   // "open", "commit" or "initial_signals"
  friend bool operator==(const CallbackFailureDetails&, const CallbackFailureDetails&) = default;
};

// Every refusal of the two routes. The body is {"code": ...}; only an invalid response that
// carries callback failure details adds its stage and the details.
class DispatchError {
 public:
  enum class Kind : std::uint8_t {
    not_found, not_approved, approval_unavailable, method_not_allowed, invalid_request, body_too_large,
    invalid_response, generation_changed, timeout, overloaded, shutting_down, callback_failed
  };
  DispatchError(Kind kind) : kind_(kind) {}  // NOLINT: a kind is an error
  // Logs the stage as a warning; the stage is not answered.
  static DispatchError invalid_response(std::string_view stage);
  // Logs the failure as a warning; answered with stage "callback_failure" and the details.
  static DispatchError callback_failure(CallbackFailureDetails details);

  Kind kind() const { return kind_; }
  const std::string& stage() const { return stage_; }
  const std::optional<CallbackFailureDetails>& callback() const { return callback_; }
  std::string_view code() const;
  int status() const;
  std::string body() const;
  httpd::Response response() const;

 private:
  Kind kind_;
  std::string stage_;
  std::optional<CallbackFailureDetails> callback_;
};

std::string_view dispatch_error_code(DispatchError::Kind kind);
int dispatch_error_status(DispatchError::Kind kind);

// ASCII case-insensitive: authorization, cookie, token, access_token, refresh_token,
// credential, session_id. A plugin never receives a header or query parameter so named.
bool is_sensitive_name(std::string_view name);

// Whether any operation's path template matches `path` (tells 405 from 404).
bool plugin_path_is_registered(const extensions::PluginHttpGenerationV1& generation, std::string_view path);

// The raw query (absent: {}) as form pairs in order: a repeated name collects an array.
// Longer than 16,384 bytes: body too large; a sensitive name or a bad escape: invalid request.
std::expected<boost::json::object, DispatchError> extract_query(const std::optional<std::string_view>& query);

// The headers the operation's header schema declares, under their lower-cased names; absent
// ones are skipped. The schema may declare at most 32 and none that is sensitive, hop-by-hop or
// not a header name.
std::expected<boost::json::object, DispatchError> extract_headers(const std::vector<httpd::Header>& headers,
                                                                  const boost::json::value& schema);

struct EncodedBody {
  std::string media_type;   // lower-cased
  std::string bytes;
};
// text/* (not text/event-stream): the body must be a JSON string, answered as its text;
// application/json or */*+json: compact JSON. Anything else is an invalid response.
std::expected<EncodedBody, DispatchError> encode_response_body(std::string_view media_type, const boost::json::value& body);

// The callback's headers (name order) onto `response`: at most 32, only cache-control,
// content-language, etag, expires and vary, each value at most 8,192 bytes.
std::expected<void, DispatchError> apply_safe_response_headers(httpd::Response& response,
                                                               const std::map<std::string, std::string>& headers);

// A streamed response with the event-stream headers, then the callback's and the declared
// headers on top.
std::expected<httpd::Response, DispatchError> build_stream_response(
    int status, const std::map<std::string, std::string>& declared_headers,
    const std::map<std::string, std::string>& callback_headers, httpd::StreamBody stream);

// The exact five-member failure report a callback gives when its persistent stream could not
// be set up; nothing for any other answer.
std::optional<CallbackFailureDetails> persistent_callback_failure(const boost::json::value& answer);

DispatchError::Kind map_plugin_call_error(const extensions::PluginCallError& error);

// The plugin's snapshot in the instance manager's current list, when it was granted serve_http.
std::optional<PluginHttpSnapshot> current_http_snapshot(const state::AppState& state, std::string_view plugin_name);

// `check_approval_snapshot` on the blocking pool; a job that fails counts as unavailable.
httpd::Task<ApprovalSnapshotCheck> is_currently_approved(std::shared_ptr<state::AppState> state,
                                                         PluginHttpSnapshot snapshot);

// The owner generation of the snapshot retired in the stream registry (its streams closed, new
// leases refused), with admission closed around it when it was open. Nothing when the registry
// does not exist yet; a failure is logged.
httpd::Task<void> retire_snapshot_generation(std::shared_ptr<state::AppState> state, PluginHttpSnapshot snapshot);

// openapi 3.1.0, x-ostrawind-generation, info, servers, paths, components, in that order.
boost::json::object openapi_document(std::string_view plugin_name, const PluginHttpSnapshot& snapshot);

// One request of a serving snapshot: match, check and convert the request, re-check the
// approval and the generation, call the plugin and turn its answer into the response.
struct PluginHttpRequest {
  std::string method;
  std::string plugin_path;   // "/" + the captured path
  std::optional<std::string> query;
  std::vector<httpd::Header> headers;
  std::shared_ptr<httpd::BodyReader> body_reader;
};
httpd::Task<std::expected<httpd::Response, DispatchError>> dispatch_plugin_http_callback(
    std::shared_ptr<state::AppState> state, PluginHttpSnapshot snapshot, PluginHttpRequest request);

// 404 {"code":"plugin_http_not_found"}.
httpd::Response plugin_http_not_found();

httpd::Task<httpd::Response> serve_plugin_openapi(std::shared_ptr<state::AppState> state, std::string plugin_name,
                                                  httpd::Request& request);
// `plugin_path` is the whole rest of the path, slashes kept.
httpd::Task<httpd::Response> serve_plugin_http(std::shared_ptr<state::AppState> state, std::string plugin_name,
                                               std::string plugin_path, httpd::Request& request);

}  // namespace ow::daemon::routes
