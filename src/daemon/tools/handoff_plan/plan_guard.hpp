// The plan directory as a hand-off sees it: which entries are plan and goal files, the
// fingerprinted snapshot of the plan files, and the comparisons the guard (before the
// approval question, against the durable plan history) and the pre-seal verification (after
// the answer, against the guard's snapshot) make. Refusals are worded for the model: each
// names the call that goes on.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/state/state_values.hpp"
#include "core/tool/tool_output.hpp"

namespace ow::daemon::handoff_plan {

using PlanSnapshot = std::vector<core::TrackedPlanV1>;   // sorted by name

// "plan.md", or "plan-" ... ".md".
bool is_plan_file(std::string_view name);
// "goal-" ... ".md".
bool is_goal_file(std::string_view name);

// The goal file names of `dir` in listing order; unreadable entries and names that are not
// UTF-8 are skipped, and a directory that cannot be listed gives none. Blocking.
std::vector<std::string> scan_goal_files_sync(const std::filesystem::path& dir);

// Every plan file of `dir` with the fingerprint of its bytes, sorted by name; the first
// failure (an unlistable directory, an entry that is not a regular file, an unreadable file)
// ends the scan with its text. Blocking.
std::expected<PlanSnapshot, std::string> scan_plan_dir_fingerprints(const std::filesystem::path& dir);

// The base name of `path` when it is UTF-8.
std::optional<std::string> plan_base_name(const std::filesystem::path& path);
// Whether `snapshot` holds the active plan with exactly `fingerprint`.
bool active_scan_matches(const PlanSnapshot& snapshot, const std::filesystem::path& active, std::string_view fingerprint);
// The names, sorted, in one snapshot only or in both with different fingerprints.
std::vector<std::string> snapshot_difference(const PlanSnapshot& a, const PlanSnapshot& b);

struct GuardFinding {
  std::string name;
  std::string label;   // "untracked", "modified since seal", "modified since approval"
  friend bool operator==(const GuardFinding&, const GuardFinding&) = default;
};

// What the durable history knows about plans: the newest seal's snapshot (if any seal
// recorded one) and the names of every sealed plan.
struct DurablePlanKnowledge {
  std::optional<PlanSnapshot> sealed_snapshot;
  std::set<std::string> known_names;
};

// The findings of a scan against the durable knowledge, sorted by name then label.
std::vector<GuardFinding> guard_findings(const PlanSnapshot& scan, std::string_view active_name,
                                         const DurablePlanKnowledge& known);

// The guard's verdict once the scan is taken: nothing (it passes) or the output that ends the
// hand-off. `prefix` is the turn's tool-name prefix.
std::optional<core::ToolOutput> judge_guard_scan(std::string_view prefix, const PlanSnapshot& scan,
                                                 const std::filesystem::path& active, std::string_view fingerprint,
                                                 const DurablePlanKnowledge& known,
                                                 const std::optional<std::string>& confirm_plan_path);

// The pre-seal verdict on a fresh scan: nothing when it matches the guard's snapshot.
std::optional<core::ToolOutput> judge_pre_seal_scan(std::string_view prefix, const PlanSnapshot& guard_snapshot,
                                                    const PlanSnapshot& fresh, const std::filesystem::path& active,
                                                    std::string_view fingerprint);

// "plan handoff guard could not verify the plan directory; call {handoff_plan} again ({failure})".
core::ToolOutput guard_verification_refusal(std::string_view prefix, std::string_view failure);

// The prompt a context-clearing hand-off starts the new context with.
std::string format_approved_plan_prompt(std::string_view display_path, std::string_view plan_text);

}  // namespace ow::daemon::handoff_plan
