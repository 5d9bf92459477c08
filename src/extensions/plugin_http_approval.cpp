#include "extensions/plugin_http_approval.hpp"

#include <algorithm>

#include "core/ids/directories.hpp"
#include "extensions/plugin_approval_store.hpp"

namespace ow::extensions {

ApprovalSnapshotCheck check_approval_snapshot(const PluginApprovalsBaseV1& base, const PluginHttpSnapshot& snapshot) {
  if (!snapshot.approved_at_publication()) return ApprovalSnapshotCheck::not_approved;
  std::filesystem::path config_dir;
  if (base.config_dir) {
    config_dir = *base.config_dir;
  } else {
    auto root = core::config_root();
    if (!root) return ApprovalSnapshotCheck::unavailable;
    config_dir = *root;
  }
  auto path = resolve_plugin_approvals_path_v1(config_dir, base.project_dir);
  if (!path) return ApprovalSnapshotCheck::unavailable;
  auto guard = PluginApprovalFileGuardV1::acquire_shared(*path);
  if (!guard) return ApprovalSnapshotCheck::unavailable;
  auto file = load_plugin_approvals_v1(*path);
  if (!file) return ApprovalSnapshotCheck::unavailable;
  auto name = core::PluginNameV1::make(snapshot.plugin);
  if (!name) return ApprovalSnapshotCheck::not_approved;
  const PluginApprovalRecordV1* record = file->get(*name);
  if (record == nullptr) return ApprovalSnapshotCheck::not_approved;
  if (record->package_digest != snapshot.package_digest) return ApprovalSnapshotCheck::not_approved;
  if (std::ranges::find(record->approved_capabilities, core::Capability::serve_http) ==
      record->approved_capabilities.end())
    return ApprovalSnapshotCheck::not_approved;
  return ApprovalSnapshotCheck::approved;
}

bool is_currently_approved_snapshot(const PluginApprovalsBaseV1& base, const PluginHttpSnapshot& snapshot) {
  return check_approval_snapshot(base, snapshot) == ApprovalSnapshotCheck::approved;
}

bool snapshot_allows_surface_source(const PluginHttpSnapshot& snapshot, std::uint64_t generation,
                                    std::string_view path) {
  if (!snapshot.approved_at_publication() || !snapshot.serving() || generation != snapshot.generation) return false;
  const PluginHttpOperationV1* operation = snapshot.http_generation->find(PluginHttpMethodV1::GET, path);
  if (operation == nullptr || operation->stream_media_type) return false;
  // Declared media types are stored lower-cased.
  return std::ranges::any_of(operation->responses, [](const PluginHttpResponseV1& response) {
    return response.status >= 200 && response.status <= 299 && response.status != 204 &&
           response.media_type == "text/html";
  });
}

}  // namespace ow::extensions
