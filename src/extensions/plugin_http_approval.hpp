// Whether a plugin HTTP generation may still serve: the approval it was published under is read
// back from the project's approvals file (under the file's shared lock), and whether it may
// source an HTML surface from one of its operations. Every function here that reads the file
// blocks; run it on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "extensions/plugin_instance_manager.hpp"

namespace ow::extensions {

enum class ApprovalSnapshotCheck : std::uint8_t { approved, not_approved, unavailable };

// Where the approvals file is looked up: the configuration directory (none: the user's
// configuration root) and the daemon's project directory.
struct PluginApprovalsBaseV1 {
  std::optional<std::filesystem::path> config_dir;
  std::filesystem::path project_dir;
};

// Not approved at publication: not approved, without reading the file. A path that does not
// resolve, a lock that cannot be taken or a file that does not load: unavailable. Otherwise
// approved only while the plugin's record holds this package digest and grants serve_http.
ApprovalSnapshotCheck check_approval_snapshot(const PluginApprovalsBaseV1& base, const PluginHttpSnapshot& snapshot);

// True only when `check_approval_snapshot` answers approved.
bool is_currently_approved_snapshot(const PluginApprovalsBaseV1& base, const PluginHttpSnapshot& snapshot);

// Whether the snapshot may source an HTML surface from `path` of generation `generation`: it
// was approved at publication and is serving, the generation is the snapshot's, and the path
// has a GET operation that is not streamed and declares a 2xx response other than 204 of
// media type text/html. Reads nothing from disk.
bool snapshot_allows_surface_source(const PluginHttpSnapshot& snapshot, std::uint64_t generation,
                                    std::string_view path);

}  // namespace ow::extensions
