// AGENTS.md chains: which instruction files apply to a path (least specific first), the
// reminders that carry them into the conversation, and the scratch entries that remember what
// was shown. When to inject belongs to the callers (turn loop, sub-agent launcher, compaction);
// this file fixes the chain order, the keys, the fingerprints and the texts.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "core/goal/goal.hpp"
#include "core/message/system_reminder.hpp"
#include "core/state/state_delta.hpp"

namespace ow::daemon::agents_md {

// Finds the instruction file of one directory (agents_context::AgentsLoader in production).
class AgentsLoader {
 public:
  virtual ~AgentsLoader() = default;
  // The instruction file of `dir` (not of its ancestors), or nothing.
  virtual std::optional<std::filesystem::path> discover_in_directory(const std::filesystem::path& dir) const = 0;
};

inline constexpr std::size_t kInlineLimit = 65536;
inline constexpr std::string_view kPostBoundaryKey = "builtin.agents_md.post_boundary";

// The instruction files that apply to `target`, least specific first, without duplicates (a
// file reached twice keeps its first place): `first_dir`, the ancestors of the canonical target
// from the root down and the target itself (only the target as given when it cannot be
// canonicalised), `second_dir`, then `further_dirs`. Never fails.
std::vector<std::filesystem::path> resolve_chain(const AgentsLoader& loader,
                                                 const std::optional<std::filesystem::path>& first_dir,
                                                 const std::filesystem::path& target,
                                                 const std::filesystem::path& second_dir,
                                                 std::span<const std::filesystem::path> further_dirs);

// xxh64 (seed 0) of the path as lossy UTF-8, 16 lowercase hex digits.
std::string path_hash(const std::filesystem::path& path);
// "builtin.agents_md.discovery.<hash>"
std::string path_latch_key(const std::filesystem::path& path);
// Session scratch write "builtin.agents_md.inventory.<hash>" = the path as a JSON string.
core::StateDelta inventory_delta(const std::filesystem::path& path);

// xxh64 (seed 0) over each path as lossy UTF-8 followed by one zero byte, so lists that split
// the same text differently differ. Also the fingerprint of the re-attach tail.
std::string chain_fingerprint(std::span<const std::filesystem::path> paths);
inline std::string reattach_tail_fingerprint(std::span<const std::filesystem::path> paths) {
  return chain_fingerprint(paths);
}

// "--- <path> ---\n<contents>" up to kInlineLimit bytes of contents, else a pointer line.
std::string entry_text(const core::AgentsMdEntry& entry);

// Reminders stamped with the current UTC time.
core::SystemReminder chain_injection_message(std::vector<core::AgentsMdEntry> entries);
core::SystemReminder reattach_path_list_message(std::span<const std::filesystem::path> paths);
core::SystemReminder discovery_injection_message(core::AgentsMdEntry entry);

// What compaction leaves for the turn after the boundary.
struct PostBoundaryPayload {
  std::vector<std::string> bodies;
  std::vector<std::string> tail;
  bool tail_list = false;
  friend bool operator==(const PostBoundaryPayload&, const PostBoundaryPayload&) = default;
};

core::StateDelta post_boundary_payload_delta(std::span<const std::filesystem::path> bodies,
                                             std::span<const std::filesystem::path> tail, bool tail_list);
// Nothing unless the value is an object whose `bodies` and `tail` are arrays; non-string
// elements are skipped; `tail_list` is false unless it is a boolean true.
std::optional<PostBoundaryPayload> parse_post_boundary_payload(const std::optional<boost::json::value>& value);

// The body of the goal-state reminder: the whole current goal, or the statement that there is none.
std::string goal_state_reminder_body(const std::optional<core::CurrentGoal>& goal);

}  // namespace ow::daemon::agents_md
