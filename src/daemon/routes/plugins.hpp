// GET /plugins: the daemon's published plugins with their state, health and contributions.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ow::daemon::routes {

// The fingerprint of the approval store that holds `approvals_path` (the store's root is the
// grandparent of the file: root / project key / approvals.json); none when the path has fewer
// than two ancestors.
std::optional<std::string> approval_store_fingerprint(const std::filesystem::path& approvals_path);

}  // namespace ow::daemon::routes
