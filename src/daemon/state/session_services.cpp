#include "daemon/state/session_services.hpp"

namespace ow::daemon::state {
namespace {

class InertServiceManager final : public ServiceManager {
 public:
  rt::Task<void> shutdown(std::chrono::steady_clock::time_point) override { co_return; }
};

class InertCrashReporting final : public CrashReportingGuard {
 public:
  bool flush(std::chrono::nanoseconds) override { return true; }
};

}  // namespace

std::shared_ptr<ServiceManager> inert_service_manager() { return std::make_shared<InertServiceManager>(); }
std::shared_ptr<CrashReportingGuard> inert_crash_reporting() { return std::make_shared<InertCrashReporting>(); }

}  // namespace ow::daemon::state
