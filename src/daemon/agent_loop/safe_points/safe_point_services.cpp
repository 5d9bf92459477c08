#include "daemon/agent_loop/safe_points/safe_point_services.hpp"

namespace ow::daemon::agent_loop::safe_points {

SafePointServices safe_point_services(const turn_runner::TurnRunner& runner) {
  SafePointServices services;
  if (runner.session.safe_point_services) services = *runner.session.safe_point_services;
  if (!services.goals) services.goals = std::make_shared<SessionGoalServices>();
  if (!services.pasted_images) services.pasted_images = std::make_shared<CheckedPastedImageMinting>();
  if (!services.prompt_references) services.prompt_references = std::make_shared<AppStatePromptReferences>();
  return services;
}

}  // namespace ow::daemon::agent_loop::safe_points
