// The hook events the program knows and the dispatcher that runs configured hooks for them.
// Until hook files are loaded the daemon holds an empty dispatcher: nothing runs and every
// verdict is allow.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/hooks/hook_error.hpp"
#include "daemon/hooks/hook_registry.hpp"
#include "rt/clock.hpp"
#include "rt/task.hpp"

namespace ow::daemon::hooks {

// The environment of one dispatch, exported to the hook processes.
struct DispatchEnv {
  std::string session_id;
  std::string project_dir;
  std::string project_path;
  std::string agent_cwd;
  std::string bash_path;
  std::optional<std::string> facet_name;
  std::optional<std::string> model_name;
  std::map<std::string, std::string> env;
  bool non_interactive = false;
  bool goal_active = false;
};

enum class HandlerKind { bash, powershell, wasm };

// One configured hook of a `hooks.json` file.
struct HookEntry {
  std::string name;
  std::string event;
  std::optional<std::string> matcher;
  HandlerKind handler_kind = HandlerKind::bash;
  std::string handler;
  bool operator==(const HookEntry&) const = default;
};
// {"name", "event", "matcher" (null when absent), "handler": {kind: text}}.
boost::json::value serialize_entry(const HookEntry& entry);

// One handler's run in an awaited dispatch: `output` is the event's typed output
// object (hook_output.hpp), an error output when the handler failed.
struct TypedHookRun {
  std::string handler;
  bool failed = false;
  std::optional<boost::json::value> output;
  // Bash handlers: the last 4096 bytes of standard error (absent when empty) and the exit
  // status (absent after a signal).
  std::optional<std::string> stderr_text;
  std::optional<int> exit_code;
  // The event the handler answered.
  std::string event;
};

// The text an entry's matcher is tested against: the input's "tool_name" for the tool events,
// its "subagent_type" for the sub-agent events, otherwise the event's name.
std::string matcher_subject_of(std::string_view event, const boost::json::value& input);
// The members a bash handler's standard input carries after "event" and "matcher_subject":
// the input's members; a sub-agent stop always carries "message" and "result_summary".
boost::json::object shell_extra_of(std::string_view event, const boost::json::value& input);

// Runs the `wasm` handlers: the handler text names the plugin, the input is the event's typed
// input as JSON text, and the output is a JSON document of the event's output type. Refusals
// and failures are error outputs of the event; only an event the executor cannot answer at all
// is an error.
class WasmHookExecutor {
 public:
  virtual ~WasmHookExecutor() = default;
  virtual rt::Task<std::expected<std::string, HookError>> execute(std::string plugin, std::string event,
                                                                  std::string input) = 0;
};

class HookDispatcher {
 public:
  virtual ~HookDispatcher() = default;

  // A dispatcher without entries.
  static std::shared_ptr<HookDispatcher> empty();
  // A dispatcher over loaded entries, in configuration order; the entries' matchers must
  // compile (the loader checks them).
  static std::shared_ptr<HookDispatcher> with_entries(std::vector<HookEntry> entries);
  // The same, with `wasm` handlers run by the executor (without one they answer
  // "wasm executor not configured"). Fails when a matcher does not compile.
  static std::expected<std::shared_ptr<HookDispatcher>, HookError> with_executor(
      std::vector<HookEntry> entries, std::shared_ptr<WasmHookExecutor> executor);

  virtual std::vector<HookEntry> entries() const = 0;
  virtual std::shared_ptr<WasmHookExecutor> executor() const { return nullptr; }
  // Starts the matching hooks and returns at once; `settle_fire_and_forget_dispatches` waits
  // for them.
  virtual void dispatch_fire_and_forget(std::string_view event, boost::json::value input, DispatchEnv env) = 0;
  // Awaits every matching handler; one result per handler, in handler order.
  virtual rt::Task<std::vector<TypedHookRun>> dispatch(std::string event, boost::json::value input, DispatchEnv env) = 0;
};

// Waits until every fire-and-forget dispatch of the process has run its hooks, or until
// `bound` has passed; true when none is left. A run that ends (exec) calls it before it kills
// the hook groups still running, so that its last turn's hooks are not cut short.
rt::Task<bool> settle_fire_and_forget_dispatches(rt::Duration bound);

}  // namespace ow::daemon::hooks
