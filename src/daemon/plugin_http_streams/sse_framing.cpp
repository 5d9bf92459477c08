#include "daemon/plugin_http_streams/sse_framing.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "base/ascii.hpp"
#include "base/json_schema/json_text.hpp"
#include "base/line_ends.hpp"
#include "base/try.hpp"

namespace ow::daemon::plugin_http_streams {
namespace {

namespace json = boost::json;
using K = PluginHttpStreamError::Kind;

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

void line(std::string& out, std::string_view text) {
  out += text;
  out += '\n';
}

void data_line(std::string& out, std::string_view key, std::string_view value) {
  out += "data: ";
  out += key;
  out += ' ';
  out += value;
  out += '\n';
}

constexpr std::array<std::string_view, 8> kPatchModes = {"outer", "inner", "remove", "replace",
                                                         "prepend", "append", "before", "after"};

std::expected<void, PluginHttpStreamError> patch_elements(std::string& out, const json::value& data) {
  if (!data.is_object()) return stream_failure(K::SchemaMismatch);
  const json::object& object = data.as_object();
  if (const auto* selector = object.if_contains("selector")) {
    if (!selector->is_string() || has_line_break(selector->as_string())) return stream_failure(K::SchemaMismatch);
    data_line(out, "selector", selector->as_string());
  }
  std::string_view mode = "outer";
  if (const auto* value = object.if_contains("mode")) {
    if (!value->is_string()) return stream_failure(K::SchemaMismatch);
    mode = value->as_string();
    if (std::find(kPatchModes.begin(), kPatchModes.end(), mode) == kPatchModes.end()) return stream_failure(K::SchemaMismatch);
    if (mode != "outer") data_line(out, "mode", mode);
  }
  bool transition = false;
  if (const auto* value = object.if_contains("useViewTransition")) {
    if (!value->is_bool()) return stream_failure(K::SchemaMismatch);
    transition = value->as_bool();
    if (transition) line(out, "data: useViewTransition true");
  }
  if (const auto* value = object.if_contains("viewTransitionSelector")) {
    if (!value->is_string() || has_line_break(value->as_string())) return stream_failure(K::SchemaMismatch);
    if (transition) data_line(out, "viewTransitionSelector", value->as_string());
  }
  const auto* elements = object.if_contains("elements");
  if (!elements) {
    if (mode != "remove") return stream_failure(K::SchemaMismatch);
    return {};
  }
  if (!elements->is_string()) return stream_failure(K::SchemaMismatch);
  const std::string folded = base::fold_line_ends(elements->as_string());
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = folded.find('\n', start);
    data_line(out, "elements", std::string_view(folded).substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

std::expected<void, PluginHttpStreamError> patch_signals(std::string& out, const json::value& data) {
  if (!data.is_object()) return stream_failure(K::SchemaMismatch);
  const json::object& object = data.as_object();
  if (const auto* value = object.if_contains("onlyIfMissing")) {
    if (!value->is_bool() || !value->as_bool()) return stream_failure(K::SchemaMismatch);
    line(out, "data: onlyIfMissing true");
  }
  const auto* signals = object.if_contains("signals");
  if (!signals) return stream_failure(K::SchemaMismatch);
  data_line(out, "signals", json_schema::to_compact_json(*signals));
  return {};
}

bool is_header_token_byte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

constexpr std::array<std::string_view, 10> kReservedHeaders = {
    "connection", "content-length", "content-type", "keep-alive", "proxy-authenticate", "proxy-authorization",
    "te", "trailer", "transfer-encoding", "upgrade"};


}  // namespace

bool is_safe_sse_token(std::string_view name) {
  if (name.empty() || name.size() > kMaxEventNameBytes) return false;
  for (unsigned char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::expected<CompiledEventSchemas, PluginHttpStreamError> compile_event_schemas(const DeclaredEventSchemas& declared) {
  if (declared.empty() || declared.size() > kMaxDeclaredEvents) {
    return stream_failure(K::InvalidEventSchemas, "event count is outside the supported bounds");
  }
  std::size_t total = 0;
  for (const auto& [name, schema] : declared) {
    const std::size_t size = json_schema::to_compact_json(schema).size();
    if (size > std::numeric_limits<std::size_t>::max() - total || total + size > kMaxEventSchemaBytes) {
      return stream_failure(K::InvalidEventSchemas, "schema bytes exceed the supported bound");
    }
    total += size;
  }
  CompiledEventSchemas compiled;
  for (const auto& [name, schema] : declared) {
    if (!is_safe_sse_token(name)) return stream_failure(K::InvalidEventSchemas, "event name is not a safe SSE token");
    auto validator = json_schema::Validator::compile(schema);
    if (!validator) return stream_failure(K::InvalidEventSchemas, validator.error().display());
    compiled.emplace(name, std::move(*validator));
  }
  return compiled;
}

std::expected<std::string, PluginHttpStreamError> frame_event(std::string_view name, const json::value& data,
                                                              std::size_t max_bytes) {
  if (!is_safe_sse_token(name)) return stream_failure(K::UndeclaredEvent);
  std::string out = "event: ";
  out += name;
  out += '\n';
  if (name == kPatchElementsEvent) {
    OW_TRY(patch_elements(out, data));
  } else if (name == kPatchSignalsEvent) {
    OW_TRY(patch_signals(out, data));
  } else {
    out += "data: ";
    out += json_schema::to_compact_json(data);
    out += '\n';
  }
  out += '\n';
  if (out.size() > max_bytes) return stream_failure(K::EventTooLarge);
  return out;
}

std::expected<void, PluginHttpStreamError> validate_response_metadata(
    std::uint16_t status, const std::map<std::string, std::string>& headers) {
  const auto invalid = [] { return stream_failure(K::InvalidResponseMetadata); };
  if (status < 200 || status > 299) return invalid();
  if (headers.size() > kMaxResponseHeaders) return invalid();
  std::size_t total = 0;
  for (const auto& [name, value] : headers) {
    if (name.empty()) return invalid();
    for (unsigned char c : name) {
      if (!is_header_token_byte(c)) return invalid();
    }
    for (unsigned char c : value) {
      if (c != '\t' && (c < 0x20 || c > 0x7E)) return invalid();
    }
    const std::string lower = base::ascii_lowercase(name);
    if (std::find(kReservedHeaders.begin(), kReservedHeaders.end(), lower) != kReservedHeaders.end()) return invalid();
    total += name.size() + value.size();
  }
  if (total > kMaxResponseHeaderBytes) return invalid();
  return {};
}

}  // namespace ow::daemon::plugin_http_streams
