// A file tool's target as the file system will resolve it: links followed and a missing name
// matched case-insensitively the way the file tools do. Rules judge lexical spellings, so
// `.ENV` or a link to `.env` would otherwise pass a deny rule written for `.env`; the gate adds
// the result as one more path (`EvaluatorPath::target`), which may only make the outcome stricter.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/loader/environment.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::permissions {

// Blocking; none when the path names nothing that could be resolved (a missing parent directory).
std::optional<std::string> resolve_file_tool_target(std::string_view path, std::string_view working_directory,
                                                    const config::Environment& env);

// The same on the blocking pool. `env` must outlive the task.
rt::JoinHandle<std::optional<std::string>> spawn_resolved_file_tool_target(std::string path,
                                                                           std::string working_directory,
                                                                           const config::Environment& env);

}  // namespace ow::daemon::permissions
