// GET /tools/effective served in process over a real socket with curl, for what a real daemon
// never holds: an active model the configuration does not list.
#include <gtest/gtest.h>

#include "base/test_peers.hpp"
#include "daemon/routes/testing/route_harness_testing.hpp"
#include "daemon/services/facet_registry.hpp"

namespace ow::daemon::routes {
namespace {

TEST(ToolsEffectiveRoute, AnActiveModelMissingFromTheConfigurationIsAnInternalError) {
  OW_SKIP_WITHOUT_PEER(testing::shell_output("curl --version >/dev/null 2>&1 && echo yes") == "yes\n", "curl");
  // The default harness: an empty configuration and the active model "m1".
  testing::RouteHarness harness;
  services::FacetDefinition execute;
  execute.name = "execute";
  harness.state()->services.facet_registry.store(std::shared_ptr<const services::FacetRegistry>(
      std::make_shared<const services::InMemoryFacetRegistry>(std::vector<services::FacetDefinition>{execute})));
  const std::string reply =
      testing::shell_output("curl -s --http1.1 -w '\\n%{http_code}' -H 'Authorization: Bearer " + harness.token() +
                            "' http://127.0.0.1:" + std::to_string(harness.port()) + "/tools/effective");
  EXPECT_EQ(reply,
            R"({"code":"internal_error","message":"active model 'm1' is not present in the config models map"})"
            "\n500");
}

}  // namespace
}  // namespace ow::daemon::routes
