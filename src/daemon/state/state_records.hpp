// The small records the application state keeps behind its locks: the title bookkeeping, the
// client context, the model's request options, the start-up context, the load warnings and the
// queued goal control.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/timestamp.hpp"
#include "core/wire/state_entries.hpp"
#include "core/goal/goal.hpp"
#include "core/ids/session_id.hpp"
#include "core/options/request_option_assignments.hpp"
#include "core/options/resolved_selection.hpp"

namespace ow::daemon::state {

// What the daemon was started for.
struct SessionContext {
  core::SessionId session_id;
  std::filesystem::path project_dir;
  std::string default_title;
  base::Timestamp start_time;   // UTC
};

struct SessionTitleState {
  std::optional<std::string> inferred_title;   // written by title inference
  std::optional<std::string> title;            // the operator's, written by the title route
  // Title inference's bookkeeping: the last failed episode (whole seconds since the epoch), the
  // failed episodes since the last applied title, and whether an episode was started and has
  // not failed (it stays set once a title is applied, so no second episode starts).
  std::optional<std::uint64_t> last_failure_at;
  std::uint32_t failure_count = 0;
  bool inference_in_flight = false;

  // The explicit title, else the inferred one, as stored.
  std::optional<std::string> effective() const { return title ? title : inferred_title; }
  // The first of the two whose trimmed text is not empty, trimmed.
  std::optional<std::string> applied() const;
};

struct ClientContextState {
  std::optional<std::string> harness_type;
  std::optional<std::vector<std::string>> orchestrators;   // sorted and de-duplicated

  void set_orchestrators(std::vector<std::string> names);
  std::string template_harness_type() const;
  std::vector<std::string> template_orchestrators() const;
};

struct ModelRequestOptionsState {
  std::optional<core::InferenceOutcomeV1> last_observed;
  core::RequestOptionAssignmentMap assignments;

  // Replaces the explicit assignments; what the provider last reported stays.
  void commit_assignments(core::RequestOptionAssignmentMap next) { assignments = std::move(next); }
};

// Reported by the state route under these four keys; filled at start-up and by reloads.
// Kept whole as start-up produced them: the cards key by path and provider.
struct LoadWarnings {
  std::vector<core::SymlinkWarningInfo> symlink_warnings;
  std::vector<core::SkillLoadWarningInfo> skill_load_warnings;
  std::vector<core::ConfigPrecedenceWarningInfo> config_precedence_warnings;
  std::vector<core::ProviderNoticeInfo> provider_notices;
};

// A goal control queued from outside the running turn, naming the goal it was meant for.
struct PendingGoalControl {
  enum class Kind { queued_resume, agent_resume, queued_clear };
  Kind kind = Kind::queued_resume;
  core::GoalId goal_id;
  friend bool operator==(const PendingGoalControl&, const PendingGoalControl&) = default;
};

struct SessionTitleProjection {
  std::string title;
  bool applied = false;
  friend bool operator==(const SessionTitleProjection&, const SessionTitleProjection&) = default;
};

// Nanoseconds since the Unix epoch by the day-count rule (days from 1 January of year 1,
// which is day 1, minus 719163); 0 when the value does not fit in 64 signed bits.
std::int64_t start_time_ns(const base::Timestamp& start_time);

}  // namespace ow::daemon::state
