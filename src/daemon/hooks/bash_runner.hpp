// Runs one bash hook handler under the hook process protocol: `bash -c` with the event's
// document on standard input, the reserved OSTRAWIND_* variables in its environment, in a
// process group of its own that a time-out, a runaway output or an abandoned dispatch kills.
#pragma once

#include <boost/json/object.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/hooks/hook_dispatcher.hpp"
#include "rt/task.hpp"

namespace ow::daemon::hooks {

inline constexpr std::chrono::seconds kHookTimeout{30};
inline constexpr std::size_t kHookStdoutCap = 1024 * 1024;
inline constexpr std::size_t kHookStderrTail = 4096;

// The last `limit` bytes of `bytes`, the start moved forward to the next UTF-8 character
// boundary.
std::string_view tail_bytes(std::string_view bytes, std::size_t limit);
bool is_reserved_hook_env_key(std::string_view key);

struct BashHookRun {
  boost::json::object output;
  std::optional<std::string> stderr_text;
  std::optional<int> exit_code;
};

struct BashHookRequest {
  std::string event;
  std::string handler_name;
  std::string matcher_subject;
  std::string command;
  // The stdin document, written without a trailing newline.
  std::string stdin_json;
  DispatchEnv env;
  std::chrono::milliseconds timeout = kHookTimeout;
};

// "NAME=value" entries: `base` (the daemon's own environment), then the dispatch's extra
// variables except reserved ones, then the reserved variables in their fixed order.
std::vector<std::string> hook_environment(const std::vector<std::string>& base, const BashHookRequest& request);

// Kills the process group of every hook still running (the daemon's and exec's shutdown); each
// run then ends with its error output.
void kill_running_hook_groups();

// Runs on a blocking-pool thread; abandoning the task kills the hook's process group.
rt::Task<BashHookRun> run_bash_hook(BashHookRequest request);

}  // namespace ow::daemon::hooks
