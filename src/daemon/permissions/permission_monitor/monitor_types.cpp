#include "daemon/permissions/permission_monitor/monitor_types.hpp"

#include <utility>

namespace ow::daemon::permissions {

EvaluatorPath EvaluatorPath::from_raw(std::string raw) { return {std::move(raw), std::nullopt, false}; }

EvaluatorPath EvaluatorPath::with_expanded(std::string raw, std::string expanded) {
  return {std::move(raw), std::move(expanded), false};
}

EvaluatorPath EvaluatorPath::target(std::string resolved) { return {std::move(resolved), std::nullopt, true}; }

}  // namespace ow::daemon::permissions
