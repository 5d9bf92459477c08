// Which tool calls may name a path outside the project: most tools may not; "flag_important"
// may reference one the session already allows. Paths are compared by their components after
// lexical normalisation, so "/proj/../etc/x" is not inside "/proj" even when it does not exist,
// and "/proj" is no prefix of "/project2/x".
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

#include "daemon/agent_loop/permission_gate/tool_path_classification.hpp"
#include "daemon/allowed_paths/allowed_paths.hpp"

namespace ow::daemon::agent_loop::tool_batch {

// The tools that check their own paths (or have none to check here).
bool skips_external_path_check(std::string_view tool);

// Whether `path` lies at or below `root`, component by component, after both are normalised
// lexically. Lexical only.
bool path_within(const std::filesystem::path& root, const std::filesystem::path& path);

// None: the call passes. Touches the disk (canonicalisation): run it on the blocking pool.
// `session_grants` is a copy of the session's allowed paths.
std::optional<permission_gate::UnsupportedExternalPath> external_path_refusal(
    std::string_view tool, const boost::json::value& effective_input, const std::filesystem::path& project_root,
    const allowed_paths::AllowedPaths& session_grants);

}  // namespace ow::daemon::agent_loop::tool_batch
