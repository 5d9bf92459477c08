// The reminders written when a saved session is served again (the session was resumed, it was
// resumed from outside its project, its goal was paused) and the goal notices of the safe
// points (continuations used up, paused after empty responses). Each builds nothing while its
// kind is disabled in the configuration given.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "config/effective_config.hpp"
#include "core/goal/goal.hpp"
#include "core/message/message.hpp"
#include "daemon/session_resume/resume_services.hpp"

namespace ow::daemon::system_reminders {

// The directory the resume was asked from, as given, when it is neither the root nor inside it.
// Both are compared canonically, or as given when either cannot be canonicalised.
std::optional<std::filesystem::path> resume_cwd_outside_root(const std::filesystem::path& project_root,
                                                             const std::optional<std::filesystem::path>& resumed_from);

std::optional<core::Message> build_session_resumed_message(const config::Config& config);
std::optional<core::Message> build_resumed_from_different_directory_message(const config::Config& config,
                                                                            const std::filesystem::path& project_root,
                                                                            const std::filesystem::path& resumed_from);
std::optional<core::Message> build_goal_paused_on_resume_message(const config::Config& config,
                                                                 const core::CurrentGoal& goal);
std::optional<core::Message> build_goal_fuel_exhausted_message(const config::Config& config,
                                                               const core::CurrentGoal& goal, std::uint64_t limit);
std::optional<core::Message> build_goal_empty_response_paused_message(const config::Config& config);

// What a resume and a rewind write, over the configuration in force at each call (none: the
// unconfigured defaults). Messages carry the time the caller gives.
class ResumeReminders final : public session_resume::ReminderBuilders {
 public:
  using ConfigSource = std::function<std::shared_ptr<const config::EffectiveConfig>()>;
  explicit ResumeReminders(ConfigSource config) : config_(std::move(config)) {}

  std::optional<core::Message> build_session_resumed_message(base::Timestamp now) const override;
  std::optional<std::filesystem::path> resume_cwd_outside_root(
      const std::filesystem::path& project_root,
      const std::optional<std::filesystem::path>& resumed_from) const override;
  std::optional<core::Message> build_resumed_from_different_directory_message(const std::filesystem::path& project_root,
                                                                              const std::filesystem::path& resumed_from,
                                                                              base::Timestamp now) const override;
  std::optional<core::Message> build_goal_paused_on_resume_message(const core::CurrentGoal& goal,
                                                                   base::Timestamp now) const override;
  std::optional<core::Message> build_active_plan_updated_message(const std::filesystem::path& plan,
                                                                 const std::string& text,
                                                                 base::Timestamp now) const override;
  bool active_plan_carrier_present_in_provider_epoch(const std::vector<core::Message>& history,
                                                     const std::filesystem::path& plan) const override;

 private:
  ConfigSource config_;
};

}  // namespace ow::daemon::system_reminders
