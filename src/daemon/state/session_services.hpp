// Services the application state holds on behalf of later subsystems, each behind the
// interface the state and the teardown use, with an inert implementation that stands in until
// its owner builds the real one: shell services, language servers, crash reporting (trace export's guard is telemetry::Guard).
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

// Crash reporting, kept by the daemon's main routine until it ends.
class CrashReportingGuard {
 public:
  virtual ~CrashReportingGuard() = default;
  // Sends pending reports, waiting at most `timeout`; whether the flush completed in time.
  virtual bool flush(std::chrono::nanoseconds timeout) = 0;
};

// The stand-ins: every shutdown does nothing.
std::shared_ptr<ServiceManager> inert_service_manager();
std::shared_ptr<CrashReportingGuard> inert_crash_reporting();

}  // namespace ow::daemon::state
