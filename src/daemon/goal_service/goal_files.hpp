// Goal files: every goal owns a markdown file in the session directory ("goal-001.md") holding
// its text. The record points to it by its name relative to the session directory; texts shown
// to the model name it by its display path ("{session}/goal-001.md").
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/goal/goal.hpp"
#include "rt/task.hpp"

namespace ow::daemon::goal_service {

struct AllocatedGoalFile {
  core::GoalFileReference file;
  core::GoalId id;
};

struct GoalFileError {
  std::error_code code;
  std::string message;
  const std::string& display() const { return message; }
};

inline constexpr std::string_view kGoalNumberingExhausted = "goal file numbering is exhausted";

// The counter of a goal file name: "goal-" + an unsigned 32-bit decimal + ".md" ("goal-+5.md"
// counts as 5); nothing for any other name.
std::optional<std::uint32_t> goal_file_number(std::string_view name);
// "goal-" + the number, zero-padded to at least three digits, + ".md".
std::string goal_file_name(std::uint32_t number);

// The next goal file after the highest counted name of `names` and of the current goal's file,
// and a fresh goal id. Refuses once the counter has reached its largest value.
std::expected<AllocatedGoalFile, GoalFileError> allocate_goal_file(const std::optional<core::CurrentGoal>& current,
                                                                    const std::vector<std::string>& names,
                                                                    std::string_view session_id);

// Writes `contents` as `dir`/`name` atomically, readable by the owner only. Blocking.
std::expected<void, GoalFileError> write_goal_file(const std::filesystem::path& dir, const std::string& name,
                                                   const std::string& contents);
// The same on the blocking pool.
rt::Task<std::expected<void, GoalFileError>> write_goal_file_async(std::filesystem::path dir, std::string name,
                                                                   std::string contents);

// A new active goal set by the user now.
core::CurrentGoal build_replaced_goal(std::string summary, core::GoalFileReference file, core::GoalId id);

}  // namespace ow::daemon::goal_service
