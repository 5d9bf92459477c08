// The messages of the worker protocol: one `WorkerRequest` per frame from the daemon, one
// `WorkerEvent` per frame from the worker. Optional members are the fields with explicit
// presence; every other scalar at its default is absent on the wire.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tool_flow/protocol/script_value.hpp"

namespace ow::tool_flow::protocol {

struct WorkerLimits {
  std::optional<std::uint64_t> max_duration_micros;
  std::optional<std::uint64_t> max_memory_bytes;
  std::optional<std::uint64_t> gc_interval;
  std::optional<std::uint64_t> max_recursion_depth;
  friend bool operator==(const WorkerLimits&, const WorkerLimits&) = default;
};

struct SetupRequest {
  std::string script_name;
  std::optional<WorkerLimits> limits;
  bool type_check = false;
  std::optional<std::string> type_check_stubs;
  std::string interpreter_version;
  std::optional<std::uint32_t> assert_message_annotations;
  std::int32_t type_check_format = 0;
  bool type_check_color = false;
  std::uint32_t protocol_version = 0;
  friend bool operator==(const SetupRequest&, const SetupRequest&) = default;
};

struct DependencyInstallRequest {
  std::vector<std::string> requirements;
  friend bool operator==(const DependencyInstallRequest&, const DependencyInstallRequest&) = default;
};

struct NamedInput {
  std::string name;
  std::optional<ScriptValue> value;
  friend bool operator==(const NamedInput&, const NamedInput&) = default;
};

struct RunScriptRequest {
  std::string code;
  std::vector<NamedInput> inputs;
  bool skip_type_check = false;
  friend bool operator==(const RunScriptRequest&, const RunScriptRequest&) = default;
};

// Only the class name and the message travel; tracebacks and extra data are skipped on reading.
struct ScriptException {
  std::string exc_type;
  std::optional<std::string> message;
  friend bool operator==(const ScriptException&, const ScriptException&) = default;
};

struct NotHandled {
  friend bool operator==(const NotHandled&, const NotHandled&) = default;
};

// The oneof of a call's outcome: a value, an exception, a pending call id, an error text, or
// "not handled" (the host declines an operating-system call).
struct CallOutcome {
  std::variant<ScriptValue, ScriptException, std::uint32_t, std::string, NotHandled> v;
  friend bool operator==(const CallOutcome&, const CallOutcome&) = default;
};

struct CallReply {
  std::uint32_t call_id = 0;
  std::optional<CallOutcome> result;
  friend bool operator==(const CallReply&, const CallReply&) = default;
};

// No value is "undefined", whether the reply said so (field 2) or set nothing at all.
struct NameReply {
  std::optional<ScriptValue> value;
  friend bool operator==(const NameReply&, const NameReply&) = default;
};

struct PendingCallOutcome {
  std::uint32_t call_id = 0;
  std::optional<CallOutcome> result;
  friend bool operator==(const PendingCallOutcome&, const PendingCallOutcome&) = default;
};

struct FuturesReply {
  std::vector<PendingCallOutcome> results;
  friend bool operator==(const FuturesReply&, const FuturesReply&) = default;
};

struct StateLoadRequest {
  std::string state;
  friend bool operator==(const StateLoadRequest&, const StateLoadRequest&) = default;
};

// Kinds 7 and 9: empty messages no one-shot worker serves.
struct EmptyKind7 {
  friend bool operator==(const EmptyKind7&, const EmptyKind7&) = default;
};
struct EmptyKind9 {
  friend bool operator==(const EmptyKind9&, const EmptyKind9&) = default;
};

struct ProbeRequest {
  friend bool operator==(const ProbeRequest&, const ProbeRequest&) = default;
};

// The alternatives sit at their oneof tags: index 0 is "no kind".
struct WorkerRequest {
  std::variant<std::monostate, SetupRequest, DependencyInstallRequest, RunScriptRequest, CallReply, NameReply,
               FuturesReply, EmptyKind7, StateLoadRequest, EmptyKind9, ProbeRequest>
      kind;
  std::optional<std::string> trace_parent;
  friend bool operator==(const WorkerRequest&, const WorkerRequest&) = default;
};

struct OutputEvent {
  std::int32_t stream = 0;
  std::string text;
  friend bool operator==(const OutputEvent&, const OutputEvent&) = default;
};

struct HostCallEvent {
  std::string function_name;
  std::vector<ScriptValue> args;
  std::vector<ValuePair> kwargs;
  std::uint32_t call_id = 0;
  bool method_call = false;
  friend bool operator==(const HostCallEvent&, const HostCallEvent&) = default;
};

// The operating-system operations a script can ask for; the host never inspects them.
struct OpenFileOperation {
  std::string path;
  std::string mode;
  friend bool operator==(const OpenFileOperation&, const OpenFileOperation&) = default;
};
struct WallClockOperation {
  friend bool operator==(const WallClockOperation&, const WallClockOperation&) = default;
};
struct MonotonicClockOperation {
  friend bool operator==(const MonotonicClockOperation&, const MonotonicClockOperation&) = default;
};
struct SleepOperation {
  double seconds = 0;
  friend bool operator==(const SleepOperation&, const SleepOperation&) = default;
};
using SystemOperation =
    std::variant<std::monostate, OpenFileOperation, WallClockOperation, MonotonicClockOperation, SleepOperation>;

struct SystemCallEvent {
  std::uint32_t call_id = 0;
  SystemOperation operation;
  friend bool operator==(const SystemCallEvent&, const SystemCallEvent&) = default;
};

struct NameQueryEvent {
  std::string name;
  friend bool operator==(const NameQueryEvent&, const NameQueryEvent&) = default;
};

struct PendingCallsEvent {
  std::vector<std::uint32_t> call_ids;
  friend bool operator==(const PendingCallsEvent&, const PendingCallsEvent&) = default;
};

struct FinishedEvent {
  std::optional<ScriptValue> value;
  friend bool operator==(const FinishedEvent&, const FinishedEvent&) = default;
};

struct ErrorEvent {
  std::optional<ScriptException> exception;
  friend bool operator==(const ErrorEvent&, const ErrorEvent&) = default;
};

struct TypeCheckEvent {
  std::string diagnostics;
  friend bool operator==(const TypeCheckEvent&, const TypeCheckEvent&) = default;
};

struct StateDumpEvent {
  std::string state;
  friend bool operator==(const StateDumpEvent&, const StateDumpEvent&) = default;
};

struct AckEvent {
  friend bool operator==(const AckEvent&, const AckEvent&) = default;
};

struct FatalEvent {
  std::string message;
  friend bool operator==(const FatalEvent&, const FatalEvent&) = default;
};

struct ShutdownEvent {
  std::optional<std::string> state;
  friend bool operator==(const ShutdownEvent&, const ShutdownEvent&) = default;
};

struct WorkerEvent {
  std::variant<std::monostate, OutputEvent, HostCallEvent, SystemCallEvent, NameQueryEvent, PendingCallsEvent,
               FinishedEvent, ErrorEvent, TypeCheckEvent, StateDumpEvent, AckEvent, FatalEvent, ShutdownEvent>
      kind;
  std::uint64_t total_execution_micros = 0;
  std::optional<std::uint64_t> max_duration_micros;
  std::optional<std::string> restored_script_name;
  friend bool operator==(const WorkerEvent&, const WorkerEvent&) = default;
};

}  // namespace ow::tool_flow::protocol
