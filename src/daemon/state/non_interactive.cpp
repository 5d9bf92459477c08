#include "daemon/state/non_interactive.hpp"

#include "daemon/state/app_state.hpp"

namespace ow::daemon::state {

bool session_non_interactive(const AppState& app) {
  return app.lifecycle.registry_record.with(
      [](const std::optional<core::SessionRecord>& record) { return record && record->non_interactive; });
}

}  // namespace ow::daemon::state
