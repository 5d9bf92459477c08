// The contract of each service the state holds for a later subsystem, run against every
// implementation in its table: the stand-ins now, the owners' implementations when they land.
#include <gtest/gtest.h>

#include <functional>

#include "base/test_temp_dir.hpp"
#include "daemon/service_manager/service_manager.hpp"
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

// The shell services' own manager over a registry of its own (no service started).
std::shared_ptr<ServiceManager> shell_service_manager() {
  static const base::TempDir tmp;
  const core::SessionId id = core::SessionId::random();
  auto events = rt::mpsc::channel<core::DaemonEvent>(16);
  auto registry = jobs::JobRegistry::new_with_max_concurrent_subagents(
      {events.first, nullptr, tmp.path(), id, std::chrono::seconds(660), std::nullopt, std::nullopt});
  return service_manager::make_service_manager(tmp.path(), id, registry, events.first,
                                               shell_process::ShellBehavior{"/bin/bash", {}});
}

TEST(SessionServiceContract, ShutdownsReturnAndMayRepeat) {
  const std::vector<std::pair<std::function<std::shared_ptr<ServiceManager>()>, std::function<std::shared_ptr<LspPool>()>>>
      impls = {{inert_service_manager, [] { return session_lsp_pool(nullptr, std::nullopt, nullptr); }},
               {shell_service_manager, [] { return session_lsp_pool(nullptr, std::nullopt, nullptr); }}};
  for (const auto& [services, lsp] : impls) {
    rt::TestRuntime rt;
    rt.block_on(shutdowns_end_by_their_deadline(services(), lsp()));
  }
}

}  // namespace
}  // namespace ow::daemon::state
