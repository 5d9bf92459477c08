// What the daemon side of a flow shares with its run loop: the limits of one run, the request
// that starts it, the one error type of a run, and the strict conversion between the script's
// values and JSON at the host-call boundary. Everything here is pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "tool_flow/protocol/messages.hpp"

namespace ow::daemon::tool_flow {

// The interpreter's name inside the texts that name it.
namespace protocol = ow::tool_flow::protocol;

inline constexpr std::string_view kInterpreterName = "tool-flow";

struct RunLimits {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::uint64_t max_memory_bytes = 67108864;
  std::uint64_t max_recursion_depth = 100;
  std::uint64_t max_calls = 100;
  std::chrono::nanoseconds max_duration = std::chrono::seconds(1200);

  // None without a deadline; zero once it has passed.
  std::optional<std::chrono::nanoseconds> remaining() const;
};

struct Binding {
  std::string id;    // the name a host call carries back
  std::string name;  // the global the script reaches it through
  friend bool operator==(const Binding&, const Binding&) = default;
};

// The one error of a run; `display()` is the text the model reads.
struct RuntimeError {
  enum class Kind : std::uint8_t {
    code_too_large,
    call_budget_exceeded,
    invalid_binding,
    strict_json,
    worker_exited,
    protocol,
    deadline_expired,
    cancelled,
    worker_failed,
    script_raised,
  };
  Kind kind = Kind::worker_failed;
  std::string message;     // the message, or the exception type of script_raised
  std::string detail;      // the exception message of script_raised
  std::uint64_t count = 0;  // code length or calls made
  std::uint64_t limit = 0;

  static RuntimeError of(Kind kind, std::string message = {}) { return RuntimeError{kind, std::move(message), {}, 0, 0}; }
  std::string display() const;
  friend bool operator==(const RuntimeError&, const RuntimeError&) = default;
};

inline constexpr std::uint64_t kMaxCodeBytes = 262144;

struct RunRequest {
  std::string code;
  std::vector<Binding> bindings;
  RunLimits limits;
  std::optional<RuntimeError> validate() const;
};

// The strict boundary's limits.
inline constexpr std::size_t kMaxJsonDepth = 48;
inline constexpr std::uint64_t kMaxJsonString = 262144;
inline constexpr std::uint64_t kMaxJsonTotal = 8388608;

std::expected<boost::json::value, std::string> value_to_json(const protocol::ScriptValue& value);
std::expected<protocol::ScriptValue, std::string> json_to_value(const boost::json::value& value);

protocol::SetupRequest configure_request(const RunLimits& limits);

struct HostCall {
  std::string id;
  std::vector<boost::json::value> args;
  std::map<std::string, boost::json::value> kwargs;
};

struct HostResponse {
  struct ScriptError {
    std::string type;
    std::string message;
  };
  std::variant<boost::json::value, ScriptError> v;
  static HostResponse value(boost::json::value value) { return HostResponse{std::move(value)}; }
  static HostResponse script_error(std::string type, std::string message) {
    return HostResponse{ScriptError{std::move(type), std::move(message)}};
  }
};

std::expected<HostCall, RuntimeError> decode_host_call(const protocol::HostCallEvent& event);
std::expected<protocol::CallReply, RuntimeError> encode_host_response(const HostResponse& response,
                                                                       std::uint32_t call_id);

// The worker's exit status when it stopped at its memory budget.
inline constexpr int kMemoryLimitExitStatus = 65;
std::string_view memory_limit_error();
bool worker_exit_code_is_memory_limit(std::optional<int> exit_code);

}  // namespace ow::daemon::tool_flow
