#include "daemon/turn_runner/runner_permissions.hpp"

namespace ow::daemon::turn_runner {

PermissionTurnState::PermissionTurnState()
    : prompt_scope(std::make_shared<rt::Locked<std::uint32_t>>(0)),
      classifier_denials(std::make_shared<rt::Locked<permissions::ClassifierDenialState>>()) {}

}  // namespace ow::daemon::turn_runner
