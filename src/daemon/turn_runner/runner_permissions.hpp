// The per-call permission gate's part of a turn runner.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/permissions/permission_monitor/monitor_types.hpp"
#include "rt/locked.hpp"
#include "rt/watch.hpp"

namespace ow::daemon::permissions::classifier {
class PermissionClassifier;
}

namespace ow::daemon::turn_runner {

// The constructor (runner_permissions.cpp) makes the shared records: as default member
// initialisers, their make_shared would be instantiated in every file that includes this.
struct PermissionTurnState {
  PermissionTurnState();

  std::shared_ptr<rt::Locked<std::uint32_t>> prompt_scope;   // from 0
  // The classifier's consecutive denials: the gate records them, a successful call resets them,
  // the permission monitor reads a copy. A main-session runner shares the session's record
  // (state::MonitorSwitchSlots); a sub-agent's runner keeps the one made here.
  std::shared_ptr<rt::Locked<permissions::ClassifierDenialState>> classifier_denials;
  // The classifier the gate consults in the autonomous mode; null: the session's own, built from
  // the application state's configuration and providers.
  std::shared_ptr<permissions::classifier::PermissionClassifier> classifier;
  // The permission monitor's revision for a runner whose application state does not give it.
  std::optional<rt::watch::Receiver<std::uint64_t>> monitor_revision;
};

}  // namespace ow::daemon::turn_runner
