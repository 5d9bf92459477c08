// What switching the session's permission monitor shares with the turns it affects: the lock
// every switch holds from its check to its answer, and the main session's run of classifier
// denials, which a switch starts afresh. Held by `AppState` behind a pointer, so that this
// header, not the state's, is what its few users include.
#pragma once

#include <memory>
#include <variant>

#include "daemon/permissions/permission_monitor/monitor_types.hpp"
#include "rt/locked.hpp"
#include "rt/mutex.hpp"

namespace ow::daemon::state {

struct MonitorSwitchSlots {
  // Held by a switch through POST /permission-monitor and by a configuration reload that
  // installs a monitor, each for its whole run: two switches never interleave their durable
  // record, the live store and the announcements.
  rt::Mutex<std::monostate> monitor_update_lock{std::monostate{}};
  // One record for the whole session, shared by every main-session turn runner, so that the
  // next turn's classifier sees the run of denials the previous one left (and a switch's reset
  // reaches it). Sub-agent runners keep records of their own.
  std::shared_ptr<rt::Locked<permissions::ClassifierDenialState>> classifier_denials =
      std::make_shared<rt::Locked<permissions::ClassifierDenialState>>();
};

std::shared_ptr<MonitorSwitchSlots> make_monitor_switch_slots();

}  // namespace ow::daemon::state
