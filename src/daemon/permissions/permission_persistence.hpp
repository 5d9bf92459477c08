// Keeping an approved allow rule beyond the session: the rule is added to the permission file of
// the chosen layer (the very file the permission load reads, `.yml` or `.yaml`) and the file is
// replaced whole and durably. One process-wide lock orders every writer, so two approvals kept
// at once are both in the file afterwards. The rewrite keeps the rules, not the file's comments.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/wire/interrogative_response.hpp"
#include "daemon/permissions/permission_store.hpp"

namespace ow::daemon::permissions {

// "permissions.local" for the two local targets, "permissions" for the shared ones.
std::string_view persistence_file_base(core::PersistenceTarget target);

// The file written, nothing for `session`. The project targets write below the project
// configuration directory, the user targets below the global one; a missing directory is
// NoConfigDirectory. A directory holding both spellings of the file is refused with the
// loader's own text, and nothing is written. Every other failure is Persistence, with the file
// and the step: "read failed", "parse failed", "permission-file parse failed", "permission
// compile failed", "serialize failed", "create parent directory failed", "write failed" or
// "rename failed". A failure leaves the file as it was.
std::expected<std::optional<std::filesystem::path>, PermissionStoreError> persist_allow_grant(
    core::PersistenceTarget target, const GrantRule& rule, const std::optional<std::filesystem::path>& global_config_dir,
    const std::optional<std::filesystem::path>& project_config_dir,
    const config::Environment& env = process_environment());

}  // namespace ow::daemon::permissions
