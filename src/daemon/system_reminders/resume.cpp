#include "daemon/system_reminders/resume.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "daemon/system_reminders/builders.hpp"
#include "daemon/system_reminders/plan_carriers.hpp"

namespace ow::daemon::system_reminders {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSessionResumedBody =
    "This session has been resumed from saved history.\n"
    "\n"
    "The shell environment has been recaptured fresh. Environment variables\n"
    "that were set during the previous session may no longer be available.\n"
    "Use `test -n \"$VAR_NAME\" && echo \"set\" || echo \"unset\"` to check\n"
    "variable availability. Do NOT echo variable values directly, especially\n"
    "for API keys or secrets.\n"
    "\n"
    "Some in-progress work from the previous session may need to be redone.";

// The names of a path, compared one by one: repeated or trailing separators and an interior "."
// do not count.
std::vector<std::string> names_of(const fs::path& p) {
  std::vector<std::string> out;
  for (const fs::path& part : p) {
    if (part.empty() || part == ".") continue;
    out.push_back(part.native());
  }
  return out;
}

bool at_or_within(const fs::path& path, const fs::path& root) {
  const std::vector<std::string> p = names_of(path);
  const std::vector<std::string> r = names_of(root);
  return p.size() >= r.size() && std::equal(r.begin(), r.end(), p.begin());
}

std::string text_of(const fs::path& path) { return base::utf8_lossy(path.native()); }

std::optional<core::Message> if_enabled(const config::Config& config, std::string_view slug, std::string body,
                                        core::SystemReminderReason reason) {
  if (!reminder_kind_enabled(config, slug)) return std::nullopt;
  return reminder_from_definition(*config::system_reminder_definition(slug), std::move(body), std::move(reason));
}

std::optional<core::Message> stamped(std::optional<core::Message> message, base::Timestamp now) {
  if (message)
    if (auto* reminder = std::get_if<core::Message::SystemReminder>(&message->value)) reminder->reminder.emitted_at = now;
  return message;
}

}  // namespace

std::optional<fs::path> resume_cwd_outside_root(const fs::path& project_root, const std::optional<fs::path>& resumed_from) {
  if (!resumed_from) return std::nullopt;
  std::error_code root_error;
  std::error_code dir_error;
  const fs::path root = fs::canonical(project_root, root_error);
  const fs::path dir = fs::canonical(*resumed_from, dir_error);
  const bool inside = root_error || dir_error ? at_or_within(*resumed_from, project_root) : at_or_within(dir, root);
  if (inside) return std::nullopt;
  return resumed_from;
}

std::optional<core::Message> build_session_resumed_message(const config::Config& config) {
  return if_enabled(config, "session-resumed", std::string(kSessionResumedBody),
                    core::KnownSystemReminderReason::SessionResumed{});
}

std::optional<core::Message> build_resumed_from_different_directory_message(const config::Config& config,
                                                                            const fs::path& project_root,
                                                                            const fs::path& resumed_from) {
  return if_enabled(
      config, "resumed-from-different-directory",
      fmt::format("This session was resumed from a different directory than the session's\nproject root.\n\n"
                  "Session project root: {}\nDirectory the session was resumed from: {}\n\n"
                  "Relative paths in file tools resolve against the session project root, and\n"
                  "file access is confined to the project root plus paths the user has\n"
                  "granted for this session. The directory you were resumed from is outside\n"
                  "that scope until access is granted. To work there, call pushd with that\n"
                  "directory; the user will be asked to approve it, and approval also grants\n"
                  "read access. Otherwise, work relative to the session project root.",
                  text_of(project_root), text_of(resumed_from)),
      core::KnownSystemReminderReason::ResumedFromDifferentDirectory{});
}

std::optional<core::Message> build_goal_paused_on_resume_message(const config::Config& config,
                                                                 const core::CurrentGoal& goal) {
  return if_enabled(config, "goal-paused-on-resume",
                    fmt::format("Your goal was paused when this session was resumed.\n\nGoal: {}\nUse `/goal resume` "
                                "to pick up where you left off, then send a prompt to continue.",
                                goal.summary),
                    core::KnownSystemReminderReason::GoalReminder{});
}

std::optional<core::Message> build_goal_fuel_exhausted_message(const config::Config& config,
                                                               const core::CurrentGoal& goal, std::uint64_t limit) {
  return if_enabled(config, "goal-fuel-exhausted",
                    fmt::format("Automatic continuations for the active goal reached the configured limit.\n\nGoal: {}\n"
                                "Continuations used: {}\nLimit: {}\nUpdate the goal or use `/goal resume` after "
                                "deciding how to continue.",
                                goal.summary, goal.continuation_count, limit),
                    core::KnownSystemReminderReason::GoalReminder{});
}

std::optional<core::Message> build_goal_empty_response_paused_message(const config::Config& config) {
  return if_enabled(config, "goal-empty-response-paused",
                    "Automatic goal continuation paused after repeated provider responses produced no visible output. "
                    "Send a prompt when you are ready to continue the goal.",
                    core::KnownSystemReminderReason::GoalReminder{});
}

std::optional<core::Message> ResumeReminders::build_session_resumed_message(base::Timestamp now) const {
  const auto config = config_();
  return stamped(system_reminders::build_session_resumed_message(config_in_force(config)), now);
}

std::optional<fs::path> ResumeReminders::resume_cwd_outside_root(const fs::path& project_root,
                                                                 const std::optional<fs::path>& resumed_from) const {
  return system_reminders::resume_cwd_outside_root(project_root, resumed_from);
}

std::optional<core::Message> ResumeReminders::build_resumed_from_different_directory_message(
    const fs::path& project_root, const fs::path& resumed_from, base::Timestamp now) const {
  const auto config = config_();
  return stamped(
      system_reminders::build_resumed_from_different_directory_message(config_in_force(config), project_root, resumed_from), now);
}

std::optional<core::Message> ResumeReminders::build_goal_paused_on_resume_message(const core::CurrentGoal& goal,
                                                                                 base::Timestamp now) const {
  const auto config = config_();
  return stamped(system_reminders::build_goal_paused_on_resume_message(config_in_force(config), goal), now);
}

std::optional<core::Message> ResumeReminders::build_active_plan_updated_message(const fs::path& plan,
                                                                               const std::string& text,
                                                                               base::Timestamp now) const {
  return stamped(system_reminders::build_active_plan_updated_message(plan, text), now);
}

bool ResumeReminders::active_plan_carrier_present_in_provider_epoch(const std::vector<core::Message>& history,
                                                                    const fs::path& plan) const {
  return system_reminders::active_plan_carrier_present_in_provider_epoch(history, plan);
}

}  // namespace ow::daemon::system_reminders
