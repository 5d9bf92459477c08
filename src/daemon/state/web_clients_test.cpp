#include "daemon/state/web_clients.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/log/log.hpp"

namespace ow::daemon::state {
namespace {

config::Config with_trust_store(const std::filesystem::path& path) {
  config::Config config;
  config.daemon.emplace();
  config.daemon->tls = config::TlsConfig{path};
  return config;
}

TEST(WebClientsRebuild, KeepsThePreviousClientsWhenTheTrustStoreFails) {
  const WebClients clients = build_web_clients(config::Config{});
  const auto before = clients.web_fetch->load();
  ASSERT_TRUE(before->client);
  base::log::Capture logs;
  rebuild_web_clients(clients, with_trust_store("/nonexistent/ca.pem"));
  EXPECT_EQ(clients.web_fetch->load(), before) << "nothing replaced";
  EXPECT_EQ(logs.lines_with_message(
                    "reload: trust store failed to load during web client rebuild; keeping previous web client")
                .size(),
            1u);
}

TEST(WebClientsRebuild, ReplacesTheClientAndClearsTheFailure) {
  WebClients clients = build_web_clients(config::Config{});
  clients.web_fetch->store(web::WebFetchClientSlot{std::nullopt, "earlier failure"});
  config::Config config;
  config.daemon.emplace();
  config.daemon->web = config::WebConfig{"http://127.0.0.1:3128", std::nullopt, false};
  rebuild_web_clients(clients, config);
  const auto after = clients.web_fetch->load();
  ASSERT_TRUE(after->client);
  EXPECT_FALSE(after->construction_failure);
  EXPECT_EQ(after->client->config().proxy.http_proxy, "http://127.0.0.1:3128");
  EXPECT_FALSE(after->client->config().follow_redirects);
}

}  // namespace
}  // namespace ow::daemon::state
