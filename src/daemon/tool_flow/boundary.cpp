#include "base/try.hpp"
#include "daemon/tool_flow/boundary.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace ow::daemon::tool_flow {

namespace pr = ow::tool_flow::protocol;
using pr::ScriptValue;
using pr::ValueKind;

std::optional<std::chrono::nanoseconds> RunLimits::remaining() const {
  if (!deadline) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  if (*deadline <= now) return std::chrono::nanoseconds::zero();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - now);
}

std::string RuntimeError::display() const {
  switch (kind) {
    case Kind::code_too_large: return fmt::format("tool flow code is {} bytes, maximum is {}", count, limit);
    case Kind::call_budget_exceeded:
      return fmt::format("tool flow exceeded the call budget: {} calls, maximum is {}", count, limit);
    case Kind::invalid_binding: return "invalid tool flow binding: " + message;
    case Kind::strict_json: return "strict JSON conversion failed: " + message;
    case Kind::worker_exited: return "tool flow worker exited before completing: " + message;
    case Kind::protocol: return "tool flow worker protocol error: " + message;
    case Kind::deadline_expired: return "tool flow deadline expired";
    case Kind::cancelled: return "tool flow cancelled";
    case Kind::worker_failed: return "tool flow worker failed: " + message;
    case Kind::script_raised: return fmt::format("tool flow script raised {}: {}", message, detail);
  }
  return message;
}

std::optional<RuntimeError> RunRequest::validate() const {
  if (code.size() > kMaxCodeBytes) {
    RuntimeError error = RuntimeError::of(RuntimeError::Kind::code_too_large);
    error.count = code.size();
    error.limit = kMaxCodeBytes;
    return error;
  }
  for (const Binding& binding : bindings)
    if (binding.name.empty() || binding.id.empty())
      return RuntimeError::of(RuntimeError::Kind::invalid_binding, "binding names and IDs must not be empty");
  return std::nullopt;
}

namespace {

// One walk's running byte total and the limits every string and key is held to.
struct Budget {
  std::uint64_t total = 0;
  std::optional<std::string> charge(std::size_t bytes) {
    if (bytes > kMaxJsonString) return fmt::format("string exceeds maximum length of {} bytes", kMaxJsonString);
    total = total > std::numeric_limits<std::uint64_t>::max() - bytes ? std::numeric_limits<std::uint64_t>::max()
                                                                      : total + bytes;
    if (total > kMaxJsonTotal) return size_error();
    return std::nullopt;
  }
  static std::string size_error() { return fmt::format("value exceeds maximum encoded size of {}", kMaxJsonTotal); }
};

std::string depth_error() { return fmt::format("value exceeds maximum nesting depth of {}", kMaxJsonDepth); }
std::string unsupported(std::string_view kind) { return fmt::format("unsupported {} value: {}", kInterpreterName, kind); }

// The signed 64-bit value of a big integer, or none outside that range.
std::optional<std::int64_t> big_to_int64(const ScriptValue& value) {
  std::size_t first = 0;
  while (first < value.magnitude.size() && value.magnitude[first] == '\0') ++first;
  if (value.magnitude.size() - first > 8) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (std::size_t i = first; i < value.magnitude.size(); ++i)
    magnitude = (magnitude << 8) | static_cast<unsigned char>(value.magnitude[i]);
  constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!value.negative) {
    if (magnitude > kMaxPositive) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive + 1) return std::nullopt;
  if (magnitude == kMaxPositive + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(magnitude);
}

std::expected<boost::json::value, std::string> to_json(const ScriptValue& value, std::size_t depth, Budget& budget) {
  if (depth > kMaxJsonDepth) return std::unexpected(depth_error());
  switch (value.kind) {
    case ValueKind::none: return boost::json::value(nullptr);
    case ValueKind::boolean: return boost::json::value(value.boolean);
    case ValueKind::integer: return boost::json::value(value.integer);
    case ValueKind::big_integer: {
      auto small = big_to_int64(value);
      if (!small) return std::unexpected(std::string("integer is outside JSON's signed 64-bit range"));
      return boost::json::value(*small);
    }
    case ValueKind::floating:
      if (!std::isfinite(value.floating))
        return std::unexpected(std::string("non-finite number cannot cross the JSON boundary"));
      return boost::json::value(value.floating);
    case ValueKind::str:
      if (auto error = budget.charge(value.text.size())) return std::unexpected(std::move(*error));
      return boost::json::value(boost::json::string(value.text));
    case ValueKind::list:
    case ValueKind::tuple: {
      boost::json::array out;
      out.reserve(value.items.size());
      for (const ScriptValue& item : value.items) {
        auto converted = to_json(item, depth + 1, budget);
        if (!converted) return converted;
        out.push_back(std::move(*converted));
      }
      return boost::json::value(std::move(out));
    }
    case ValueKind::dict: {
      boost::json::object out;
      for (const pr::ValuePair& pair : value.pairs) {
        if (pair.key.kind != ValueKind::str) return std::unexpected(std::string("dictionary keys must be strings"));
        if (auto error = budget.charge(pair.key.text.size())) return std::unexpected(std::move(*error));
        auto converted = to_json(pair.value, depth + 1, budget);
        if (!converted) return converted;
        out[pair.key.text] = std::move(*converted);
      }
      return boost::json::value(std::move(out));
    }
    case ValueKind::ellipsis:
    case ValueKind::not_implemented: return std::unexpected(unsupported("singleton"));
    case ValueKind::bytes: return std::unexpected(unsupported("bytes"));
    case ValueKind::named_tuple: return std::unexpected(unsupported("named tuple"));
    case ValueKind::set:
    case ValueKind::frozen_set: return std::unexpected(unsupported("set"));
    case ValueKind::date: return std::unexpected(unsupported("date"));
    case ValueKind::datetime: return std::unexpected(unsupported("datetime"));
    case ValueKind::timedelta: return std::unexpected(unsupported("timedelta"));
    case ValueKind::timezone: return std::unexpected(unsupported("timezone"));
    case ValueKind::exception: return std::unexpected(unsupported("exception"));
    case ValueKind::path: return std::unexpected(unsupported("path"));
    case ValueKind::type:
    case ValueKind::type_alias:
    case ValueKind::builtin_function:
    case ValueKind::function: return std::unexpected(unsupported("callable or type"));
    case ValueKind::file_handle:
    case ValueKind::dataclass: return std::unexpected(unsupported("opaque object"));
    case ValueKind::repr:
    case ValueKind::cycle:
    case ValueKind::unset: return std::unexpected(unsupported("non-representable value"));
  }
  return std::unexpected(unsupported("non-representable value"));
}

std::expected<ScriptValue, std::string> from_json(const boost::json::value& value, std::size_t depth, Budget& budget) {
  if (depth > kMaxJsonDepth) return std::unexpected(depth_error());
  switch (value.kind()) {
    case boost::json::kind::null: return ScriptValue::none_value();
    case boost::json::kind::bool_: return ScriptValue::of_bool(value.get_bool());
    case boost::json::kind::int64: return ScriptValue::of_int(value.get_int64());
    case boost::json::kind::uint64: {
      const std::uint64_t n = value.get_uint64();
      if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return ScriptValue::of_int(static_cast<std::int64_t>(n));
      return ScriptValue::of_float(static_cast<double>(n));
    }
    case boost::json::kind::double_:
      if (!std::isfinite(value.get_double()))
        return std::unexpected(std::string("non-finite number cannot cross the JSON boundary"));
      return ScriptValue::of_float(value.get_double());
    case boost::json::kind::string: {
      const auto& s = value.get_string();
      if (auto error = budget.charge(s.size())) return std::unexpected(std::move(*error));
      return ScriptValue::of_str(std::string(s));
    }
    case boost::json::kind::array: {
      std::vector<ScriptValue> items;
      items.reserve(value.get_array().size());
      for (const auto& item : value.get_array()) {
        auto converted = from_json(item, depth + 1, budget);
        if (!converted) return converted;
        items.push_back(std::move(*converted));
      }
      return ScriptValue::sequence(ValueKind::list, std::move(items));
    }
    case boost::json::kind::object: {
      ScriptValue out;
      out.kind = ValueKind::dict;
      for (const auto& member : value.get_object()) {
        if (auto error = budget.charge(member.key().size())) return std::unexpected(std::move(*error));
        auto converted = OW_TRY(from_json(member.value(), depth + 1, budget));
        out.pairs.push_back(pr::ValuePair{ScriptValue::of_str(std::string(member.key())), std::move(converted)});
      }
      return out;
    }
  }
  return std::unexpected(std::string("invalid JSON number"));
}

}  // namespace

std::expected<boost::json::value, std::string> value_to_json(const ScriptValue& value) {
  Budget budget;
  auto converted = to_json(value, 0, budget);
  if (converted && budget.total > kMaxJsonTotal) return std::unexpected(Budget::size_error());
  return converted;
}

std::expected<ScriptValue, std::string> json_to_value(const boost::json::value& value) {
  Budget budget;
  return from_json(value, 0, budget);
}

pr::SetupRequest configure_request(const RunLimits& limits) {
  pr::SetupRequest setup;
  setup.script_name = "tool_flow.py";
  setup.interpreter_version = "0.0.21";
  setup.protocol_version = 1;
  pr::WorkerLimits out;
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(limits.max_duration).count();
  out.max_duration_micros = micros < 0 ? 0 : static_cast<std::uint64_t>(micros);
  out.max_memory_bytes = limits.max_memory_bytes;
  out.max_recursion_depth = limits.max_recursion_depth;
  setup.limits = out;
  return setup;
}

std::expected<HostCall, RuntimeError> decode_host_call(const pr::HostCallEvent& event) {
  HostCall call;
  call.id = event.function_name;
  for (const ScriptValue& arg : event.args) {
    auto converted = value_to_json(arg);
    if (!converted) return std::unexpected(RuntimeError::of(RuntimeError::Kind::strict_json, converted.error()));
    call.args.push_back(std::move(*converted));
  }
  for (const pr::ValuePair& pair : event.kwargs) {
    auto key = value_to_json(pair.key);
    if (!key) return std::unexpected(RuntimeError::of(RuntimeError::Kind::strict_json, key.error()));
    if (!key->is_string())
      return std::unexpected(RuntimeError::of(RuntimeError::Kind::protocol, "host keyword name is not a string"));
    auto value = value_to_json(pair.value);
    if (!value) return std::unexpected(RuntimeError::of(RuntimeError::Kind::strict_json, value.error()));
    call.kwargs.insert_or_assign(std::string(key->get_string()), std::move(*value));
  }
  return call;
}

namespace {

constexpr std::string_view kSameNamedClasses[] = {
    "Exception",        "BaseException",        "SystemExit",         "KeyboardInterrupt",   "ArithmeticError",
    "OverflowError",    "ZeroDivisionError",    "LookupError",        "IndexError",          "KeyError",
    "RuntimeError",     "NotImplementedError",  "RecursionError",     "AttributeError",      "FrozenInstanceError",
    "NameError",        "UnboundLocalError",    "ValueError",         "UnicodeDecodeError",  "UnicodeEncodeError",
    "json.JSONDecodeError", "ImportError",      "ModuleNotFoundError", "OSError",            "FileNotFoundError",
    "FileExistsError",  "IsADirectoryError",    "NotADirectoryError", "PermissionError",     "io.UnsupportedOperation",
    "TimeoutError",     "AssertionError",       "MemoryError",        "StopIteration",       "SyntaxError",
    "TypeError",        "re.PatternError",
};

std::optional<std::string_view> exception_class(std::string_view type) {
  if (type == "ToolNotAuthorized" || type == "AgentBlockError") return "PermissionError";
  if (type == "ToolCallError") return "RuntimeError";
  for (std::string_view name : kSameNamedClasses)
    if (name == type) return name;
  return std::nullopt;
}

}  // namespace

std::expected<pr::CallReply, RuntimeError> encode_host_response(const HostResponse& response, std::uint32_t call_id) {
  pr::CallReply reply;
  reply.call_id = call_id;
  if (const auto* value = std::get_if<boost::json::value>(&response.v)) {
    auto converted = json_to_value(*value);
    if (!converted) return std::unexpected(RuntimeError::of(RuntimeError::Kind::strict_json, converted.error()));
    reply.result = pr::CallOutcome{std::move(*converted)};
    return reply;
  }
  const auto& error = std::get<HostResponse::ScriptError>(response.v);
  const auto cls = exception_class(error.type);
  if (!cls)
    return std::unexpected(RuntimeError::of(RuntimeError::Kind::protocol,
                                            fmt::format("unknown {} exception type {}", kInterpreterName, error.type)));
  reply.result = pr::CallOutcome{pr::ScriptException{std::string(*cls), fmt::format("[{}] {}", error.type, error.message)}};
  return reply;
}

std::string_view memory_limit_error() { return "tool flow worker exceeded its memory limit"; }

bool worker_exit_code_is_memory_limit(std::optional<int> exit_code) {
  return exit_code && *exit_code == kMemoryLimitExitStatus;
}

}  // namespace ow::daemon::tool_flow
