#include "daemon/state/session_services.hpp"

namespace ow::daemon::state {
namespace {

class InertServiceManager final : public ServiceManager {
 public:
  rt::Task<void> shutdown(std::chrono::steady_clock::time_point) override { co_return; }
};

}  // namespace

std::shared_ptr<ServiceManager> inert_service_manager() { return std::make_shared<InertServiceManager>(); }

}  // namespace ow::daemon::state
