// What DaemonHostOps::publish_surface checks before the authority is asked, in order.
#include <gtest/gtest.h>

#include "base/test_temp_dir.hpp"
#include "daemon/extension_host_ops/daemon_host_ops.hpp"
#include "daemon/sync/production_sync_authority.hpp"
#include "extensions/plugin_instance_manager.hpp"
#include "rt/runtime.hpp"

namespace ow::daemon::extension_host_ops::surface_test {
namespace {

core::PublishSurfaceRequestV1 panel() {
  return core::PublishSurfaceRequestV1{*core::SurfaceId::make("panel"),
                                       core::SurfaceSourceV1{core::SurfaceSourceV1::PluginHttp{"/panel"}}};
}

struct SurfaceParts {
  bool runtime = false;
  bool authority = false;
};

TEST(DaemonHostOpsSurface, StateThenAuthorityThenThePluginsOwnSnapshot) {
  struct Row {
    const char* name;
    SurfaceParts setup;
    std::string text;
    int locks;
  };
  const Row rows[] = {
      {"daemon state gone", {false, true}, "permission denied", 0},
      {"state gone and no authority", {false, false}, "permission denied", 0},
      {"no authority", {true, false}, "operation not available in this context: surface_delivery_unavailable", 0},
      // The lock is taken before the plugin's snapshot is looked at; this plugin serves nothing.
      {"no HTTP snapshot of the plugin", {true, true}, "permission denied", 1},
  };
  base::TempDir temp;
  for (const Row& row : rows) {
    rt::Runtime runtime{rt::RuntimeOptions{}};
    auto [events, events_rx] = rt::mpsc::channel<core::DaemonEvent>(4);
    auto locks = std::make_shared<int>(0);
    DaemonHostOpsParts parts;
    parts.project_root = temp.path();
    parts.global_config_dir = temp.path() / "config";
    if (row.setup.authority) parts.surface_authority = sync::ProductionSyncAuthority::start(core::SessionId::random(), events);
    if (row.setup.runtime) {
      auto manager = extensions::PluginInstanceManager::create(nullptr);
      parts.surface_runtime = [manager, locks]() -> std::optional<SurfaceRuntimeView> {
        return SurfaceRuntimeView{manager, [locks]() -> rt::Task<std::shared_ptr<void>> {
                                    ++*locks;
                                    co_return std::make_shared<int>(0);
                                  }};
      };
    } else {
      parts.surface_runtime = [] { return std::optional<SurfaceRuntimeView>(); };
    }
    DaemonHostOps ops(std::move(parts));
    auto result = runtime.block_on(ops.publish_surface(*core::PluginNameV1::make("demo"), 1, panel()));
    ASSERT_FALSE(result) << row.name;
    EXPECT_EQ(result.error().display(), row.text) << row.name;
    EXPECT_EQ(*locks, row.locks) << row.name;
    EXPECT_FALSE(events_rx.try_recv()) << row.name;
  }
}

}  // namespace
}  // namespace ow::daemon::extension_host_ops::surface_test
