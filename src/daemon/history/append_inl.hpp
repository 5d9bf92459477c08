// The template of append.hpp.
#pragma once

#include "daemon/history/path_registry.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::history {

template <class F>
rt::Task<Result<void>> run_leased_blocking(std::filesystem::path leased_log, F job) {
  auto handle = rt::spawn_blocking([leased_log = std::move(leased_log), job = std::move(job)]() mutable -> Result<void> {
    auto lease = HistoryPathLease::writer(leased_log);
    if (!lease) return std::unexpected(std::move(lease.error()));
    return job();
  });
  auto joined = co_await handle.join();
  if (!joined) co_return std::unexpected(map_join_error(joined.error()));
  co_return std::move(*joined);
}

}  // namespace ow::daemon::history
