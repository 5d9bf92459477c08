// GET /plugins: the daemon's live plugin view, one entry per published plugin, read from the
// lifecycle's published snapshot. It takes no turn slot and runs no discovery, so it answers
// during a turn and while a load pass runs. With the approval store moved by the environment it
// also names the store's root by its fingerprint; finding that root never fails the route.
#include "daemon/routes/plugins.hpp"

#include <cstdlib>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "core/wire/plugin_status.hpp"
#include "core/wire/status_bodies.hpp"
#include "daemon/plugin_lifecycle/plugin_pass.hpp"
#include "daemon/routes/api_doc.hpp"
#include "daemon/routes/route_handlers.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/state/plugin_lifecycle.hpp"
#include "extensions/plugin_approval_store.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::routes {

namespace {

constexpr std::string_view kPluginsRouteTarget = "ostrawind_daemon::routes::plugins";

// The parent of a path that has one: the root and the empty path have none, and a bare name's
// parent is the empty path.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path) {
  if (!path.has_relative_path()) return std::nullopt;
  return path.parent_path();
}

}  // namespace

std::optional<std::string> approval_store_fingerprint(const std::filesystem::path& approvals_path) {
  const std::optional<std::filesystem::path> key_dir = parent_of(approvals_path);
  if (!key_dir) return std::nullopt;
  const std::optional<std::filesystem::path> root = parent_of(*key_dir);
  if (!root) return std::nullopt;
  return extensions::plugin_approval_path_fingerprint_v1(*root);
}

httpd::Task<httpd::Response> plugins(std::shared_ptr<state::AppState> state, httpd::Request& request) {
  const std::string session_id(state->session_id().as_str());
  request.span_fields.emplace_back("session_id", session_id);
  OW_LOG_INFO(kPluginsRouteTarget, "plugins", {"session_id", session_id});

  core::PluginsStatusResponse response;
  if (const std::shared_ptr<state::PluginLifecycleHandle> lifecycle = state->services.plugin_lifecycle.get())
    response = lifecycle->plugins_status_response();

  if (std::getenv(std::string(extensions::kPluginApprovalsDirEnv).c_str()) != nullptr) {
    // Resolving the store inspects and canonicalises directories: the blocking pool's work.
    plugin_lifecycle::PluginPassContext ctx = plugin_lifecycle::reload_pass_context(state);
    auto job = [ctx = std::move(ctx)]() -> std::optional<std::string> {
      auto path = plugin_lifecycle::resolve_approvals_path(ctx);
      if (!path) {
        OW_LOG_DEBUG(kPluginsRouteTarget, "approval store not resolved; no fingerprint", {"error", path.error()});
        return std::nullopt;
      }
      return approval_store_fingerprint(*path);
    };
    auto joined = co_await rt::spawn_blocking(std::move(job), "plugins-approval-fingerprint").join();
    if (joined) {
      response.approval_path_fingerprint = std::move(*joined);
    } else {
      OW_LOG_DEBUG(kPluginsRouteTarget, "approval store fingerprint failed", {"error", joined.error().message});
    }
  }
  co_return httpd::Response::json(200, rl::to_json(response));
}

void describe_plugins(OperationDescription& operation) {
  add_json_response(operation, "200", "The daemon's live plugin view: one entry per published plugin.",
                    rl::ops_of<core::PluginsStatusResponse>());
  add_json_response(operation, "401", kBearerRequiredDescription, rl::ops_of<core::UnauthorizedResponse>());
}

}  // namespace ow::daemon::routes
