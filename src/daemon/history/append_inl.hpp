// The template of append.hpp.
#pragma once

#include "base/try.hpp"
#include "daemon/history/path_registry.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::history {

template <class F>
rt::Task<Result<void>> run_leased_blocking(std::filesystem::path leased_log, F job) {
  auto handle = rt::spawn_blocking([leased_log = std::move(leased_log), job = std::move(job)]() mutable -> Result<void> {
    // Held while the job runs.
    auto lease = OW_TRY(HistoryPathLease::writer(leased_log));
    return job();
  });
  OW_CO_TRY_MAP(auto joined, co_await handle.join(), map_join_error);
  co_return std::move(joined);
}

}  // namespace ow::daemon::history
