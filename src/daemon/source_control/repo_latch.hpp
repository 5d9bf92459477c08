// What repository probing of the session's current directory is decided from: the directory,
// the project directory, the repository-status latch and whether the two directories are under
// different kinds of version control. Building a probe is pure (the caller holds the
// session-state lock); comparing the kinds tests the file system and belongs on the blocking
// pool.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/state/durable_state.hpp"

namespace ow::daemon::source_control {

inline constexpr std::string_view kRepoHooksDisabledKey = "builtin.repo_hooks.disabled";

struct RepoLatchProbe {
  std::filesystem::path current_dir;
  std::filesystem::path project_dir;
  bool latch_held = false;            // "builtin.repo_hooks.disabled" holds true
  bool directories_differ = false;    // of other source-control kinds than the project's
  struct Resolution {
    bool disable_latch = false;
    bool skip_refire = false;
    friend bool operator==(const Resolution&, const Resolution&) = default;
  };
  // Suppressed while latched or across kinds; the latch is written once, on the first move
  // across kinds.
  Resolution resolve() const { return {directories_differ && !latch_held, latch_held || directories_differ}; }
  bool suppressed() const { return latch_held || directories_differ; }
  // Blocking: sets `directories_differ` when both directories have a kind and the kinds differ
  // (it never clears a difference already noted).
  void compare_kinds();
};

// The probe of the session's current directory (the top of its directory stack).
RepoLatchProbe repo_latch_probe(const core::DurableSessionState& state, const std::filesystem::path& project_dir);

}  // namespace ow::daemon::source_control
