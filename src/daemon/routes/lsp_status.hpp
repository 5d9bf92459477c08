// GET /lsp/status: the session's language servers in one read-only answer.
#pragma once

#include <filesystem>
#include <vector>

#include "core/wire/lsp_status.hpp"
#include "lsp/catalog.hpp"
#include "lsp/pool/pool.hpp"

namespace ow::daemon::routes {

// What the handler copies of one pool entry while it holds the pool's lock.
struct LspEntryStatus {
  std::string server_id;
  std::string command;
  std::filesystem::path cwd;
  lsp::pool::EntryState state = lsp::pool::EntryState::spawning;
  std::optional<std::string> failure;                      // failed entries only
  std::optional<lsp::pool::WallTime> negative_cache_until;  // failed entries only
};

using LspFailureGroups = std::vector<std::pair<lsp::pool::FailureIdentity, std::vector<lsp::pool::FailureEvent>>>;

core::LspActiveServer pool_status_to_active(const lsp::pool::ServerKey& key, const LspEntryStatus& entry);

core::LspStatusResponse assemble_lsp_status_with_history(std::vector<core::LspActiveServer> active,
                                                         const std::vector<lsp::CatalogAvailability>& availability,
                                                         const LspFailureGroups& failures);

core::LspStatusResponse build_lsp_status_from_snapshot(
    const std::filesystem::path& project_dir, const lsp::CatalogProbe& probe, const lsp::ServerOverrides& overrides,
    const std::vector<std::pair<lsp::pool::ServerKey, LspEntryStatus>>& entries, const LspFailureGroups& failures);

}  // namespace ow::daemon::routes
