// The rule an allowed permission floor stands for: the filesystem access a file tool's path
// subject grants, and the matcher a subject of a given kind becomes. Shared by the daemon,
// which records the rule, and the interface, which shows it before the user allows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/permissions.hpp"

namespace ow::config {

// The access set of a filesystem tool; none for every other tool.
std::optional<FilesystemAccessSet> filesystem_floor_access(std::string_view tool);

// The arguments for a subject of this kind: "shell_structural" (command tokens, or the plain
// command when the subject has none), "path", "command", "url", "model"; none for another kind.
std::optional<PermissionArgs> floor_subject_args(std::string_view subject_kind, const std::string& subject);

}  // namespace ow::config
