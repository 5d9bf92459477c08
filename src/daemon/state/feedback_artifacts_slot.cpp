#include "daemon/feedback_artifact_service/feedback_artifact_service.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::state {

std::shared_ptr<feedback_artifact_service::FeedbackArtifacts> make_feedback_artifacts() {
  return std::make_shared<feedback_artifact_service::FeedbackArtifacts>();
}

}  // namespace ow::daemon::state
