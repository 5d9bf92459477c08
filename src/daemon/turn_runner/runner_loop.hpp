// The turn iteration loop's part of a turn runner: the per-turn loop record, with the
// no-progress tracker and the watchdog. Built fresh for each turn; nothing of it is persisted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/error/provider_metadata.hpp"
#include "daemon/turn_runner/no_progress.hpp"
#include "daemon/turn_runner/turn_watchdog.hpp"

namespace ow::daemon::turn_runner {

// The last AGENTS.md chain resolution: its inputs and the chain it gave.
struct AgentsMdChainCache {
  std::filesystem::path project_dir;
  std::filesystem::path base_dir;
  std::vector<std::filesystem::path> pushed_dirs;
  std::optional<std::filesystem::path> leading_location;
  std::vector<std::filesystem::path> chain;
  friend bool operator==(const AgentsMdChainCache&, const AgentsMdChainCache&) = default;
};

struct TurnLoopState {
  NoProgressTracker no_progress;
  TurnWatchdog watchdog;
  // The last block a pre-model hook reported; cleared after every finished provider attempt.
  std::optional<core::PreModelTurnBlockV1> pending_pre_model_block;
  std::optional<AgentsMdChainCache> agents_md_chain;
  // Emptied at every loop top.
  std::set<std::string> iteration_marks;
  std::uint64_t plan_verification_countdown = 0;
  bool task_tools_used = false;        // a "todo_" tool ran
  bool conversation_update_used = false;

  // Everything back to its start: a new turn (or a takeover) gets a fresh record.
  static TurnLoopState make();
};

}  // namespace ow::daemon::turn_runner
