// The directories a command line changes into and the files its redirections read or write,
// computed lexically from the session's working directory, without touching the file system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/permissions/shell_analysis.hpp"

namespace ow::daemon::permissions {

struct ShellChdirRequirements {
  std::vector<std::string> paths;
  std::optional<OpaqueShellReason> stop_reason;
  friend bool operator==(const ShellChdirRequirements&, const ShellChdirRequirements&) = default;
};

struct ShellRedirectRequirement {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> target_span;  // bytes
  std::string path;
  std::string parent_path;
  std::string requested;
  std::string joined_path;
  std::string cwd;
  bool is_write = false;
  friend bool operator==(const ShellRedirectRequirement&, const ShellRedirectRequirement&) = default;
};

struct ShellRedirectRequirements {
  std::vector<ShellRedirectRequirement> requirements;
  std::optional<OpaqueShellReason> stop_reason;
};

// `cwd` defaults to ".". HOME is read for "~" targets.
ShellChdirRequirements parse_shell_chdir_requirements(std::string_view line,
                                                      std::optional<std::string_view> cwd = std::nullopt);
ShellRedirectRequirements parse_shell_redirect_requirements(std::string_view line,
                                                            std::optional<std::string_view> cwd = std::nullopt);

}  // namespace ow::daemon::permissions
