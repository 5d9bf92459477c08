#include "daemon/goal_service/goal_files.hpp"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "base/file_ops.hpp"
#include "base/uuid.hpp"
#include "rt/blocking.hpp"
#include "rt/clock.hpp"

namespace ow::daemon::goal_service {

std::optional<std::uint32_t> goal_file_number(std::string_view name) {
  constexpr std::string_view prefix = "goal-";
  constexpr std::string_view suffix = ".md";
  if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
    return std::nullopt;
  std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  // An unsigned parse takes one leading plus sign; a minus sign or nothing else is refused.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::string goal_file_name(std::uint32_t number) { return fmt::format("goal-{:03}.md", number); }

std::expected<AllocatedGoalFile, GoalFileError> allocate_goal_file(const std::optional<core::CurrentGoal>& current,
                                                                    const std::vector<std::string>& names,
                                                                    std::string_view session_id) {
  std::optional<std::uint32_t> highest;
  auto count = [&](std::string_view name) {
    if (std::optional<std::uint32_t> n = goal_file_number(name); n && (!highest || *n > *highest)) highest = n;
  };
  for (const std::string& name : names) count(name);
  if (current) count(current->file.path);
  if (highest == std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(GoalFileError{std::make_error_code(std::errc::value_too_large), std::string(kGoalNumberingExhausted)});
  const std::uint32_t next = highest ? *highest + 1 : 1;
  AllocatedGoalFile allocated;
  allocated.file.path = goal_file_name(next);
  allocated.file.display_path = fmt::format("{}/{}", session_id, allocated.file.path);
  allocated.id = core::GoalId(base::new_uuid_v7().to_string());
  return allocated;
}

std::expected<void, GoalFileError> write_goal_file(const std::filesystem::path& dir, const std::string& name,
                                                   const std::string& contents) {
  auto written = base::write_file_atomic_exact_mode(dir / name, contents, 0600);
  if (!written) return std::unexpected(GoalFileError{written.error().code(), written.error().display()});
  return {};
}

rt::Task<std::expected<void, GoalFileError>> write_goal_file_async(std::filesystem::path dir, std::string name,
                                                                   std::string contents) {
  auto handle = rt::spawn_blocking(
      [dir = std::move(dir), name = std::move(name), contents = std::move(contents)] {
        return write_goal_file(dir, name, contents);
      },
      "goal-file-write");
  auto joined = co_await handle.join();
  if (!joined)
    co_return std::unexpected(GoalFileError{std::make_error_code(std::errc::io_error),
                                            "goal file write blocking task failed: " + joined.error().message});
  co_return std::move(*joined);
}

core::CurrentGoal build_replaced_goal(std::string summary, core::GoalFileReference file, core::GoalId id) {
  const base::Timestamp now = base::Timestamp::from_system(rt::current_clock().utc_now());
  core::CurrentGoal goal;
  goal.id = std::move(id);
  goal.lifecycle = core::make_goal_lifecycle(core::GoalLifecycleKnown::active);
  goal.summary = std::move(summary);
  goal.file = std::move(file);
  goal.created_at = now;
  goal.updated_at = now;
  goal.activated_at = now;
  goal.source = core::make_goal_source(core::GoalSourceKnown::user);
  return goal;
}

}  // namespace ow::daemon::goal_service
