// The three pure checks that guard a plugin's event stream: the declared events compiled once
// per stream, one event turned into the exact bytes sent on the wire (with the two built-in
// Datastar kinds), and the status and headers a plugin commits for the stream's response.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/json_schema/validator.hpp"
#include "daemon/plugin_http_streams/stream_error.hpp"

namespace ow::daemon::plugin_http_streams {

inline std::unexpected<PluginHttpStreamError> stream_failure(PluginHttpStreamError::Kind kind, std::string reason = {}) {
  return std::unexpected(PluginHttpStreamError(kind, std::move(reason)));
}

inline constexpr std::size_t kMaxDeclaredEvents = 64;
inline constexpr std::size_t kMaxEventSchemaBytes = 262'144;
inline constexpr std::size_t kMaxEventNameBytes = 64;
inline constexpr std::size_t kMaxResponseHeaders = 32;
inline constexpr std::size_t kMaxResponseHeaderBytes = 8'192;

inline constexpr std::string_view kPatchElementsEvent = "datastar-patch-elements";
inline constexpr std::string_view kPatchSignalsEvent = "datastar-patch-signals";

using DeclaredEventSchemas = std::map<std::string, boost::json::value>;
using CompiledEventSchemas = std::map<std::string, json_schema::Validator>;

// 1 to 64 bytes of ASCII letters, digits, "-", "." and "_".
bool is_safe_sse_token(std::string_view name);

std::expected<CompiledEventSchemas, PluginHttpStreamError> compile_event_schemas(const DeclaredEventSchemas& declared);

// The framed text of one event; the caller has checked the name against the stream's
// declarations and validated the data already.
std::expected<std::string, PluginHttpStreamError> frame_event(std::string_view name, const boost::json::value& data,
                                                              std::size_t max_bytes);

std::expected<void, PluginHttpStreamError> validate_response_metadata(
    std::uint16_t status, const std::map<std::string, std::string>& headers);

}  // namespace ow::daemon::plugin_http_streams
