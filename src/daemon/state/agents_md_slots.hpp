// The application state's AGENTS.md slots: the loaded set of the one shared loader (start-up,
// main-session turns, exec), the bodies known to be in front of the model, and the global
// configuration directory the run was started with.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "rt/locked.hpp"

namespace ow::daemon::state {

// Canonical path to dedup key; shared by every copy of a loader handle.
using AgentsLoadedSet = rt::Locked<std::map<std::filesystem::path, std::string>>;

struct LoadedAgentsMd {
  std::string content;   // the rendered body
  std::string dedup;
  friend bool operator==(const LoadedAgentsMd&, const LoadedAgentsMd&) = default;
};

struct AgentsMdSlots {
  AgentsMdSlots();   // out of line: includers do not instantiate the set's make_shared

  std::shared_ptr<AgentsLoadedSet> loaded_set;   // empty at first
  // Canonical path to the pair; filled when a ledger hit is recorded.
  rt::Locked<std::map<std::filesystem::path, LoadedAgentsMd>> loaded_agents_md;
  // `--global-config-dir`; unset: the user's configuration directory.
  rt::Locked<std::optional<std::filesystem::path>> config_dir_override;
};

}  // namespace ow::daemon::state
