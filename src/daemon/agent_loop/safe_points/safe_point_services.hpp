// The services the safe points take queued input and goal controls in with, each behind its
// interface so that tests and the owners of the real ones can swap them. A runner without its
// own bundle (or with a member left null) gets the defaults below.
#pragma once

#include <memory>

#include "daemon/agent_loop/safe_points/goal_services.hpp"
#include "daemon/agent_loop/safe_points/pasted_images.hpp"
#include "daemon/agent_loop/safe_points/prompt_references.hpp"
#include "daemon/session_resume/resume_services.hpp"
#include "daemon/turn_runner/turn_runner.hpp"

namespace ow::daemon::agent_loop::safe_points {

struct SafePointServices {
  std::shared_ptr<GoalServices> goals;                        // default: SessionGoalServices
  std::shared_ptr<const PastedImageMinting> pasted_images;    // default: CheckedPastedImageMinting
  std::shared_ptr<const PromptReferenceResolver> prompt_references;   // default: AppStatePromptReferences
  // Where the drain records that the session received input; default: nothing is written
  // (the session metadata file is not written by the daemon yet).
  std::shared_ptr<session_resume::SessionMetadataStore> session_metadata;
};

// The runner's services with every null member filled by its default.
SafePointServices safe_point_services(const turn_runner::TurnRunner& runner);

}  // namespace ow::daemon::agent_loop::safe_points
