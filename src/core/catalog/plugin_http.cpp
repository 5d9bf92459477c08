#include "core/catalog/plugin_http.hpp"

#include <boost/json.hpp>

#include "base/record/define.hpp"

namespace ow::core {

std::optional<std::string> decode_plugin_http_path_segment(std::string_view segment) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out += segment[i];
      continue;
    }
    if (i + 2 >= segment.size()) return std::nullopt;
    int hi = hex(segment[i + 1]), lo = hex(segment[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool plugin_http_path_has_unsafe_segments(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  std::size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    std::string current(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    while (true) {
      if (current == "." || current == ".." || current.find_first_of("/\\?#") != std::string::npos) return true;
      auto decoded = decode_plugin_http_path_segment(current);
      if (!decoded) return true;
      if (*decoded == current) break;
      current = std::move(*decoded);
    }
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

OW_RL_DEFINE(PluginHttpInitResponseV1,
  record<PluginHttpInitResponseV1>("PluginHttpInitResponseV1", deny_unknown_fields,
    field<&PluginHttpInitResponseV1::version>("version")))

OW_RL_DEFINE(PluginHttpRegistrationRequestV1,
  record<PluginHttpRegistrationRequestV1>("PluginHttpRegistrationRequestV1", deny_unknown_fields,
    field<&PluginHttpRegistrationRequestV1::version>("version"),
    field<&PluginHttpRegistrationRequestV1::document>("document")))

OW_RL_DEFINE(PluginHttpRegistrationResponseV1,
  record<PluginHttpRegistrationResponseV1>("PluginHttpRegistrationResponseV1",
    field<&PluginHttpRegistrationResponseV1::version>("version"),
    field<&PluginHttpRegistrationResponseV1::operation_count>("operation_count")))

OW_RL_DEFINE(PluginHttpCallbackRequestV1,
  record<PluginHttpCallbackRequestV1>("PluginHttpCallbackRequestV1",
    field<&PluginHttpCallbackRequestV1::version>("version"),
    field<&PluginHttpCallbackRequestV1::path>("path"),
    field<&PluginHttpCallbackRequestV1::query>("query"),
    field<&PluginHttpCallbackRequestV1::headers>("headers"),
    field<&PluginHttpCallbackRequestV1::body>("body")))

OW_RL_DEFINE(PluginHttpCallbackResponseV1,
  record<PluginHttpCallbackResponseV1>("PluginHttpCallbackResponseV1", deny_unknown_fields,
    field<&PluginHttpCallbackResponseV1::version>("version"),
    field<&PluginHttpCallbackResponseV1::status>("status"),
    field<&PluginHttpCallbackResponseV1::media_type>("media_type"),
    field<&PluginHttpCallbackResponseV1::headers>("headers", default_on_read),
    field<&PluginHttpCallbackResponseV1::body>("body")))

}  // namespace ow::core
