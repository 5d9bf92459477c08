// Records crossing the boundary between the host and a plugin's HTTP callback, and the check
// that a request path is safe to forward to a plugin.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/record/decl.hpp"

namespace ow::core {

struct PluginHttpInitResponseV1 {
  std::uint32_t version = 0;
  friend bool operator==(const PluginHttpInitResponseV1&, const PluginHttpInitResponseV1&) = default;
};
OW_RL_DECLARE(PluginHttpInitResponseV1);

struct PluginHttpRegistrationRequestV1 {
  std::uint32_t version = 0;
  boost::json::value document;
  friend bool operator==(const PluginHttpRegistrationRequestV1&, const PluginHttpRegistrationRequestV1&) = default;
};
OW_RL_DECLARE(PluginHttpRegistrationRequestV1);

struct PluginHttpRegistrationResponseV1 {
  std::uint32_t version = 0;
  std::uint32_t operation_count = 0;
  friend bool operator==(const PluginHttpRegistrationResponseV1&, const PluginHttpRegistrationResponseV1&) = default;
};
OW_RL_DECLARE(PluginHttpRegistrationResponseV1);

struct PluginHttpCallbackRequestV1 {
  std::uint32_t version = 0;
  rl::ordered_map<std::string, std::string> path;
  rl::ordered_map<std::string, std::string> query;
  rl::ordered_map<std::string, std::vector<std::string>> headers;
  boost::json::value body;
  friend bool operator==(const PluginHttpCallbackRequestV1&, const PluginHttpCallbackRequestV1&) = default;
};
OW_RL_DECLARE(PluginHttpCallbackRequestV1);

struct PluginHttpCallbackResponseV1 {
  std::uint32_t version = 0;
  std::uint16_t status = 0;
  std::string media_type;
  rl::ordered_map<std::string, std::string> headers;
  boost::json::value body;
  friend bool operator==(const PluginHttpCallbackResponseV1&, const PluginHttpCallbackResponseV1&) = default;
};
OW_RL_DECLARE(PluginHttpCallbackResponseV1);

// Percent-decoded bytes, or nothing when the segment holds a malformed escape.
std::optional<std::string> decode_plugin_http_path_segment(std::string_view segment);
// True when any segment, at any layer of percent-decoding, is "." or "..", or holds '/',
// a backslash, '?' or '#', or a malformed escape.
bool plugin_http_path_has_unsafe_segments(std::string_view path);

}  // namespace ow::core
