// GET /state served in process over a real socket with curl, for what the daemon's API cannot
// set yet: a cached request-overhead estimate, keyed for the active model or for another one.
#include <gtest/gtest.h>

#include <cstdio>

#include <boost/json.hpp>

#include "base/test_peers.hpp"
#include "daemon/agent_loop/request/request_shaping.hpp"
#include "daemon/routes/testing/route_harness_testing.hpp"
#include "daemon/state/app_state.hpp"
#include "mcp/server_handle.hpp"

namespace ow::daemon::routes {
namespace {

std::string shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

config::EffectiveConfig two_models() {
  config::EffectiveConfig config;
  for (const char* name : {"m1", "m2"}) {
    config::ModelConfig model;
    model.name = name;
    model.context_window = 100000;
    config.config.models.insert_or_assign(name, model);
  }
  return config;
}

TEST(StateRoute, ACachedOverheadEstimateCountsOnlyForItsOwnKey) {
  if (shell("curl --version >/dev/null 2>&1 && echo yes") != "yes\n") {
    OW_SKIP_WITHOUT_PEER(false, "curl");
  }
  testing::RouteHarness harness({.config = two_models()});
  const auto& app = *harness.state();
  auto key_for = [&](const std::string& model) {
    const auto config = app.models.config.load();
    return agent_loop::request::request_overhead_key(config->config.models.find(model)->second, app.session.active_facet.get(),
                                                     app.services.facet_registry.load().get(),
                                                     app.services.tool_registry.load().get(),
                                                     app.models.model_request_options.get().assignments);
  };
  auto usage_with = [&](const state::RequestOverheadKey& key) {
    state::RequestOverheadRecord record;
    record.key = key;
    record.history_tokens = 3000;
    record.fixed_overhead_tokens = 500;
    app.session.request_overhead->set(record);
    const std::string body = shell("curl -s --http1.1 -H 'Authorization: Bearer " + harness.token() +
                                   "' http://127.0.0.1:" + std::to_string(harness.port()) + "/state");
    const boost::json::value state = boost::json::parse(body);
    const auto* usage = state.as_object().if_contains("context_usage");
    return usage ? boost::json::serialize(*usage) : std::string("absent");
  };
  EXPECT_EQ(usage_with(key_for("m1")),
            R"({"used_tokens":3500,"limit_tokens":100000,"source":"estimated","effective_limit_tokens":95000,)"
            R"("fixed_overhead_tokens":500,"usage_includes_fixed_overhead":false})");
  EXPECT_EQ(usage_with(key_for("m2")), "absent") << "measured for another model";
  state::RequestOverheadKey other_facet = key_for("m1");
  other_facet.facet = "plan";
  EXPECT_EQ(usage_with(other_facet), "absent") << "measured for another facet";
}

// One entry per configured server in the table's order, its status and catalog size; no key at
// all without servers.
TEST(StateRoute, TheMcpServersWithTheirStatus) {
  if (shell("curl --version >/dev/null 2>&1 && echo yes") != "yes\n") {
    OW_SKIP_WITHOUT_PEER(false, "curl");
  }
  testing::RouteHarness harness({.config = two_models()});
  auto get_state = [&] {
    return boost::json::parse(shell("curl -s --http1.1 -H 'Authorization: Bearer " + harness.token() +
                                    "' http://127.0.0.1:" + std::to_string(harness.port()) + "/state"));
  };
  EXPECT_FALSE(get_state().as_object().contains("mcp_servers"));

  config::McpServerConfig stdio;
  stdio.transport.v = config::McpStdioTransport{.command = "true"};
  state::McpHandleMap handles;
  handles.emplace("zeta", mcp::placeholder_disconnected("zeta", stdio, {}));
  handles.emplace("alpha", mcp::placeholder_disabled_with_session("alpha", stdio, {}, std::nullopt));
  harness.state()->services.mcp_handles.store(std::move(handles));
  EXPECT_EQ(boost::json::serialize(get_state().at("mcp_servers")),
            R"([{"server_name":"alpha","status":"disabled","tool_count":0},)"
            R"({"server_name":"zeta","status":"disconnected","tool_count":0}])");
}

}  // namespace
}  // namespace ow::daemon::routes
