// The contract of each service the state holds for a later subsystem, run against every
// implementation in its table: the stand-ins now, the owners' implementations when they land.
#include <gtest/gtest.h>

#include <functional>

#include "daemon/state/session_lsp_pool.hpp"
#include "daemon/state/session_services.hpp"
#include "rt/rt.hpp"

namespace ow::daemon::state {
namespace {

using namespace std::chrono_literals;

rt::Task<void> shutdowns_end_by_their_deadline(std::shared_ptr<ServiceManager> services, std::shared_ptr<LspPool> lsp) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  co_await services->shutdown(deadline);
  co_await lsp->shutdown(deadline);
  co_await services->shutdown(deadline);  // a second shutdown is harmless
}

TEST(SessionServiceContract, ShutdownsReturnAndMayRepeat) {
  const std::vector<std::pair<std::function<std::shared_ptr<ServiceManager>()>, std::function<std::shared_ptr<LspPool>()>>>
      impls = {{inert_service_manager, [] { return session_lsp_pool(nullptr, std::nullopt, nullptr); }}};
  for (const auto& [services, lsp] : impls) {
    rt::TestRuntime rt;
    rt.block_on(shutdowns_end_by_their_deadline(services(), lsp()));
  }
}

TEST(SessionServiceContract, CrashReportingFlushesWithinItsTimeoutAndMayRepeat) {
  for (const auto& make : std::vector<std::function<std::shared_ptr<CrashReportingGuard>()>>{inert_crash_reporting}) {
    auto guard = make();
    EXPECT_TRUE(guard->flush(5s));
    EXPECT_TRUE(guard->flush(0s));   // nothing pending: done at once
  }
}


}  // namespace
}  // namespace ow::daemon::state
