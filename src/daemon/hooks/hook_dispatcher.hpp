// The hook events the program knows and the dispatcher that runs configured hooks for them.
// Until hook files are loaded the daemon holds an empty dispatcher: nothing runs and every
// verdict is allow.
#pragma once

#include <boost/json/value.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/task.hpp"

namespace ow::daemon::hooks {

// The registry of hook events by name, in registry order.
class EventRegistry {
 public:
  // The built-in events; `builtin` is the name callers use.
  static EventRegistry with_builtins();
  static EventRegistry builtin() { return with_builtins(); }

  const std::vector<std::string>& builtin_event_names() const { return names_; }
  bool contains(std::string_view name) const;

 private:
  std::vector<std::string> names_;
};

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

// One configured hook: the event it answers and its name.
struct HookEntry {
  std::string event;
  std::string name;
  bool operator==(const HookEntry&) const = default;
};

// What one handler returned for an awaited dispatch.
struct HookResult {
  std::string handler;
  bool failed = false;
  std::optional<boost::json::value> output;
};

enum class HookVerdict { allow, deny };

class HookDispatcher {
 public:
  virtual ~HookDispatcher() = default;

  // A dispatcher without entries.
  static std::shared_ptr<HookDispatcher> empty();

  virtual std::vector<HookEntry> entries() const = 0;
  // Starts the matching hooks and returns at once.
  virtual void dispatch_fire_and_forget(std::string_view event, boost::json::value input, DispatchEnv env) = 0;
  // Awaits every matching handler; one result per handler, in handler order.
  virtual rt::Task<std::vector<HookResult>> dispatch(std::string event, boost::json::value input, DispatchEnv env) = 0;
  // The combined verdict of the matching handlers on a gated event.
  virtual rt::Task<HookVerdict> verdict(std::string event, boost::json::value input, DispatchEnv env) = 0;
};

}  // namespace ow::daemon::hooks
