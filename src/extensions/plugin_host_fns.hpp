// The host functions a plugin imports from "extism:host/user" for files, shell, network, the
// session state, model queries, notifications, cards and surfaces: each reads one JSON request
// from a guest block, checks that the invocation is still live, runs one HostOps operation and
// answers with the envelope {"ok":true,"data":...} or {"ok":false,"error":"..."}. Only three conditions are hard
// errors that abort the guest call: no call context, an unreadable argument block or an
// unallocatable response, and an unserialisable answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "core/event/event_types.hpp"
#include "extensions/host_ops/host_ops.hpp"
#include "extensions/plugin_cancellation.hpp"

namespace ow::rt {
class Runtime;
}

namespace ow::extensions {

inline constexpr std::size_t kHostRequestMaxBytes = 4'194'304;
inline constexpr std::size_t kSurfaceRequestMaxBytes = 16'384;
inline constexpr std::string_view kInvocationCancelled = "plugin invocation cancelled";
inline constexpr std::string_view kInvocationDeadlineExpired = "plugin invocation deadline expired";

// What one guest call carries for the host functions it reaches.
struct PluginCallContext {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::uint64_t generation = 0;
  std::shared_ptr<PluginInvocationCancellation> cancellation;
  // The daemon runtime the host operations run on; the calling thread's own when null.
  rt::Runtime* runtime = nullptr;
  // Present only while the plugin serves an HTTP callback.
  std::optional<PluginHttpCallbackContext> http_callback;
};

// Shared by all host functions of one instance.
struct PluginHostState {
  std::shared_ptr<HostOps> host_ops;
  std::string plugin_name;
  // Granted among read_files, write_files, network, shell, model_access, session_state.
  std::vector<core::Capability> granted;
};

// A host function's access to the guest: the argument block's length (none when the offset is
// not a block) and its bytes.
struct GuestBlockReader {
  std::function<std::optional<std::uint64_t>()> length;
  std::function<std::string()> bytes;
};

struct HostFnHardError {
  std::string message;
};

// A message answer ends the function with an ok = false envelope.
using HostFnStep = std::expected<void, std::string>;

std::expected<std::optional<boost::json::object>, HostFnHardError> read_guest_json_input(
    const PluginCallContext* context, const GuestBlockReader& block, std::string& message);

std::expected<std::string, std::string> required_string_field(const boost::json::object& request, std::string_view member);
std::expected<std::optional<std::string>, std::string> optional_string_field(const boost::json::object& request,
                                                                             std::string_view member);
std::expected<std::optional<std::uint32_t>, std::string> optional_u32_field(const boost::json::object& request,
                                                                            std::string_view member);
std::expected<std::unordered_map<std::string, std::string>, std::string> string_map_field(
    const boost::json::object& request, std::string_view member);

HostFnStep check_invocation_live(const PluginCallContext& context);
std::expected<HostOpTimeout, std::string> remaining_invocation_time(const PluginCallContext& context);
bool is_http_url_with_host(std::string_view text);

std::string write_ok_response(std::string_view data_json);
std::string write_error_response(std::string_view message);

// The names this module serves.
bool is_plugin_host_function(std::string_view name);

// Runs host function `name`: the response bytes, or a hard error.
std::expected<std::string, HostFnHardError> run_plugin_host_function(std::string_view name,
                                                                     const PluginCallContext* context,
                                                                     const GuestBlockReader& block,
                                                                     const PluginHostState& state);

}  // namespace ow::extensions
