// DaemonHostOps::publish_surface: a plugin may announce only a page that one of its own HTML
// operations serves, from the generation it runs in, while its approval still stands.
#include <algorithm>

#include "daemon/extension_host_ops/daemon_host_ops.hpp"
#include "extensions/plugin_http_approval.hpp"
#include "extensions/plugin_instance_manager.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::extension_host_ops {
namespace {

std::unexpected<core::ToolError> denied() { return std::unexpected(core::ToolError{core::ToolError::PermissionDenied{}}); }

}  // namespace

rt::Task<extensions::HostOpResult<core::SendSurfaceAcceptedV1>> DaemonHostOps::publish_surface(
    core::PluginNameV1 plugin, std::uint64_t generation, core::PublishSurfaceRequestV1 request) {
  std::optional<SurfaceRuntimeView> runtime = parts_.surface_runtime ? parts_.surface_runtime() : std::nullopt;
  if (!runtime || !runtime->manager || !runtime->lock) co_return denied();
  std::shared_ptr<sync::SyncAuthority> authority = parts_.surface_authority;
  if (!authority) co_return extensions::host_op_unavailable(std::string(extensions::kSurfaceUnavailable));

  // Held until the authority answers, so no reload or reset slips between check and record.
  std::shared_ptr<void> held = co_await runtime->lock();

  const std::vector<extensions::PluginHttpSnapshot> snapshots = runtime->manager->http_snapshots();
  auto own = std::ranges::find_if(snapshots, [&](const auto& s) { return s.plugin == plugin.as_str(); });
  if (own == snapshots.end()) co_return denied();
  const std::string& path = std::get<core::SurfaceSourceV1::PluginHttp>(request.source.v).path;
  if (!extensions::snapshot_allows_surface_source(*own, generation, path)) co_return denied();
  extensions::PluginApprovalsBaseV1 base{parts_.global_config_dir, parts_.project_root};
  auto checking = rt::spawn_blocking([base, snapshot = *own] {
    return extensions::is_currently_approved_snapshot(base, snapshot);
  }, "surface-approval-check");
  auto approved = co_await checking.join();
  if (!approved || !*approved) co_return denied();

  auto accepted = co_await authority->publish_surface(std::move(plugin), std::move(request));
  if (!accepted) co_return extensions::host_op_unavailable(accepted.error().display());
  co_return std::move(*accepted);
}

}  // namespace ow::daemon::extension_host_ops
