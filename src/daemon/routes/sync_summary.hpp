// GET /sync/summary: the compact form of the authority's snapshot that fleet observers poll,
// its title scrubbed of the daemon's known secrets, with the authority's newest activity.
#pragma once

#include <optional>
#include <string>

#include "core/state/secret_scrub.hpp"
#include "core/sync/sync_snapshot.hpp"
#include "core/sync/sync_summary.hpp"
#include "daemon/sync/authority_types.hpp"
#include "daemon/routes/route_handlers.hpp"

namespace ow::daemon::routes {

// Absent stays absent; a present title is scrubbed.
std::optional<std::string> redact_summary_title(const std::optional<std::string>& title,
                                                const core::CredentialInventory& secrets);

// The activity members stay absent while the authority has seen no activity.
core::SyncSummaryV1 sync_summary_of(const sync::SnapshotWithSummary& state, const core::CredentialInventory& secrets);

}  // namespace ow::daemon::routes
