// The services of later subsystems that resuming a session calls, one narrow interface per
// subsystem. Most have an in-memory form here that records what it was asked and answers as
// configured; the owning subsystems supply the production forms (the reminders' is
// system_reminders::ResumeReminders), and resume_services_test.cpp holds the contract each must keep.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/timestamp.hpp"
#include "core/goal/goal.hpp"
#include "core/inference/reasoning_effort.hpp"
#include "core/message/message.hpp"
#include "core/options/resolved_selection.hpp"
#include "core/wire/permission_monitor.hpp"
#include "rt/task.hpp"

namespace ow::daemon::session_resume {

// ---- Session persistence: the session's session.json ----
struct SessionMetadata {
  bool usage_tracking = false;
  std::optional<base::Timestamp> first_user_activity_at;   // the usage marker
  std::optional<std::string> launch_seed_model;
  std::optional<core::ReasoningEffort> launch_seed_effort;
};

class SessionMetadataStore {
 public:
  virtual ~SessionMetadataStore() = default;
  // None when session.json is missing or unreadable.
  virtual std::optional<SessionMetadata> read_session_metadata() const = 0;
  // Writes the usage marker into session.json, once.
  virtual rt::Task<std::expected<void, std::string>> persist_usage_marker() = 0;
};

class InMemorySessionMetadataStore final : public SessionMetadataStore {
 public:
  std::optional<SessionMetadata> metadata;
  std::optional<std::string> refuse_marker;   // the error persist_usage_marker returns
  int marker_writes = 0;
  std::optional<SessionMetadata> read_session_metadata() const override { return metadata; }
  rt::Task<std::expected<void, std::string>> persist_usage_marker() override;
};

// ---- Goals, reminders and notifications ----
class ReminderBuilders {
 public:
  virtual ~ReminderBuilders() = default;
  // Each returns none when the configuration disables the reminder; messages carry `now`.
  virtual std::optional<core::Message> build_session_resumed_message(base::Timestamp now) const = 0;
  // The directory the resume was asked from when it lies outside the project root.
  virtual std::optional<std::filesystem::path> resume_cwd_outside_root(
      const std::filesystem::path& project_root, const std::optional<std::filesystem::path>& resumed_from) const = 0;
  virtual std::optional<core::Message> build_resumed_from_different_directory_message(
      const std::filesystem::path& project_root, const std::filesystem::path& resumed_from, base::Timestamp now) const = 0;
  virtual std::optional<core::Message> build_goal_paused_on_resume_message(const core::CurrentGoal& goal,
                                                                           base::Timestamp now) const = 0;
  // None for a blank text.
  virtual std::optional<core::Message> build_active_plan_updated_message(const std::filesystem::path& plan,
                                                                         const std::string& text,
                                                                         base::Timestamp now) const = 0;
  // Whether the part of `history` the provider currently sees already carries `plan`.
  virtual bool active_plan_carrier_present_in_provider_epoch(const std::vector<core::Message>& history,
                                                             const std::filesystem::path& plan) const = 0;
};

// The goal with `lifecycle` and its timestamps updated for it.
core::CurrentGoal apply_lifecycle_transition(core::CurrentGoal goal, core::GoalLifecycleKnown lifecycle,
                                             base::Timestamp now);

class GoalDriver {
 public:
  virtual ~GoalDriver() = default;
  // Commits the transition "paused" with `goal`: the goal record through a history
  // transaction, then the session state, then publication. The committed goal, none, or an error.
  virtual rt::Task<std::expected<std::optional<core::CurrentGoal>, std::string>> commit_paused(core::CurrentGoal goal) = 0;
};


// ---- Start-up: model, permission monitor, route and plan services ----
class StartupServices {
 public:
  virtual ~StartupServices() = default;
  // Resolves the start-up model with the held effort, replays the history's option changes
  // over it and stores the result in the model request options.
  virtual void restore_model_request_options(const std::vector<core::Message>& history) = 0;
  // Whether a replayed permission-monitor selection still resolves against the configuration.
  virtual bool persisted_monitor_resolvable(const core::PermissionMonitor& monitor) const = 0;
  virtual void publish_permission_monitor(const core::PermissionMonitor& monitor) = 0;
  // Admits the replayed selection; the error is the start-up error's text.
  virtual std::expected<void, std::string> admit_replayed_selection(const core::ResolvedSelectionV1& selection) = 0;
  virtual void store_model_selection(const core::ResolvedSelectionV1& selection) = 0;
  virtual void store_reasoning_effort(std::optional<core::ReasoningEffort> effort) = 0;
  // Replays the durable route state over the baseline, repairs a crash-torn facet switch and
  // publishes the result.
  virtual void replay_and_publish_repaired_route_state(const std::vector<core::Message>& history) = 0;
  virtual void seed_plan_epoch_from_history(const std::vector<core::Message>& history) = 0;
  virtual void seed_root_conversation_id_from_history(const std::vector<core::Message>& history) = 0;
  // The session's active plan file, or none.
  virtual std::optional<std::filesystem::path> active_plan_path() const = 0;
};

class InMemoryStartupServices final : public StartupServices {
 public:
  std::optional<std::string> admission_refusal;
  bool monitor_resolvable = true;   // whether the configuration still holds a replayed monitor's model
  std::optional<std::filesystem::path> active_plan;
  // What was stored or published, in call order.
  std::vector<std::string> calls;
  std::optional<core::ResolvedSelectionV1> selection;
  std::optional<core::ReasoningEffort> effort;
  std::optional<core::PermissionMonitor> monitor;

  void restore_model_request_options(const std::vector<core::Message>& history) override;
  bool persisted_monitor_resolvable(const core::PermissionMonitor& monitor) const override;
  void publish_permission_monitor(const core::PermissionMonitor& monitor) override;
  std::expected<void, std::string> admit_replayed_selection(const core::ResolvedSelectionV1& selection) override;
  void store_model_selection(const core::ResolvedSelectionV1& selection) override;
  void store_reasoning_effort(std::optional<core::ReasoningEffort> effort) override;
  void replay_and_publish_repaired_route_state(const std::vector<core::Message>& history) override;
  void seed_plan_epoch_from_history(const std::vector<core::Message>& history) override;
  void seed_root_conversation_id_from_history(const std::vector<core::Message>& history) override;
  std::optional<std::filesystem::path> active_plan_path() const override { return active_plan; }
};

// ---- Facets and the configuration's model table ----
class FacetModelServices {
 public:
  virtual ~FacetModelServices() = default;
  // The startup facet seed when the facet registry holds it (otherwise the warning "startup
  // facet seed is not in the facet registry; falling back to default" and none).
  virtual std::optional<std::string> registered_initial_facet() const = 0;
  virtual bool facet_exists(std::string_view facet) const = 0;
  virtual std::string default_facet() const = 0;
  // The facet's model pin, when it has one.
  virtual std::optional<std::string> facet_model_pin(std::string_view facet) const = 0;
  virtual void store_active_facet(const std::string& facet) = 0;
  // A pin parsed and resolved against the configuration; the error text when either fails.
  virtual std::expected<core::ResolvedSelectionV1, std::string> resolve_pin(std::string_view pin) const = 0;
  // The configured entry of `model`, none when the model table no longer holds it.
  virtual std::optional<core::ResolvedSelectionV1> configured_model(std::string_view model) const = 0;
  // The tier default effort of the model, then the effort normalised for it (error: none stored).
  virtual std::optional<core::ReasoningEffort> tier_effort_for_model(std::string_view model) const = 0;
  virtual std::expected<std::optional<core::ReasoningEffort>, std::string> resolve_reasoning_effort_for_model(
      std::string_view model, const core::ReasoningEffort& effort) const = 0;
};

class InMemoryFacetModelServices final : public FacetModelServices {
 public:
  struct Facet {
    std::string name;
    std::optional<std::string> pin;
  };
  std::vector<Facet> facets{{"execute", std::nullopt}};
  std::optional<std::string> initial_facet;
  std::string default_facet_name = "execute";
  std::map<std::string, core::ResolvedSelectionV1> models;   // the model table; pins name models
  std::optional<std::string> stored_facet;

  std::optional<std::string> registered_initial_facet() const override;
  bool facet_exists(std::string_view facet) const override;
  std::string default_facet() const override { return default_facet_name; }
  std::optional<std::string> facet_model_pin(std::string_view facet) const override;
  void store_active_facet(const std::string& facet) override { stored_facet = facet; }
  std::expected<core::ResolvedSelectionV1, std::string> resolve_pin(std::string_view pin) const override;
  std::optional<core::ResolvedSelectionV1> configured_model(std::string_view model) const override;
  std::optional<core::ReasoningEffort> tier_effort_for_model(std::string_view model) const override;
  std::expected<std::optional<core::ReasoningEffort>, std::string> resolve_reasoning_effort_for_model(
      std::string_view model, const core::ReasoningEffort& effort) const override;
};

}  // namespace ow::daemon::session_resume
