// Services the application state holds on behalf of later subsystems, each behind the
// interface the state and the teardown use, with an inert implementation that stands in until
// its owner builds the real one: shell services, language servers (trace export's guard is telemetry::Guard, crash reporting's
// crash_reporting::CrashReportingGuard).
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "rt/task.hpp"

namespace ow::lsp::pool {
class LspPool;
}

namespace ow::daemon::state {

// Long-running shell services of the session; the teardown stops them all by one deadline.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual rt::Task<void> shutdown(std::chrono::steady_clock::time_point deadline) = 0;
};

// The session's language servers (the pool the `lsp` tool leases from, the reload retires from
// and the status reads); the teardown shuts every live one down by the deadline.
class LspPool {
 public:
  virtual ~LspPool() = default;
  virtual rt::Task<void> shutdown(std::chrono::steady_clock::time_point deadline) = 0;
  virtual std::shared_ptr<lsp::pool::LspPool> pool() const = 0;
};

// The stand-in: its shutdown does nothing.
std::shared_ptr<ServiceManager> inert_service_manager();

}  // namespace ow::daemon::state
