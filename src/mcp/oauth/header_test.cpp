// The authorization header against a real OAuth-protected MCP server on loopback
// (tests/peers/oauth_mcp_server.py).
#include "mcp/oauth/header.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <ctime>
#include <thread>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/test_temp_dir.hpp"
#include "mcp/oauth/storage.hpp"
#include "mcp/oauth/test_peer.hpp"
#include "mcp/oauth/test_support.hpp"

extern char** environ;

namespace ow::mcp::oauth {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::OAuthPeer;
using testing::oauth_server;
using testing::run;
using testing::slurp;
using testing::spit;

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

class OAuthHeader : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("OSTRAWIND_DATA_PATH", data_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("OSTRAWIND_DATA_PATH"); }
  fs::path key_dir(std::string_view key) const { return data_.path() / "auth" / "mcp" / std::string(key); }

  // The three files of a finished login.
  void write_login(std::string_view key, const std::string& resource, std::int64_t seconds_left,
                   bool with_refresh = true) {
    spit(key_dir(key) / "client.json",
         R"({"client_id":"client-1","client_secret":null,"scopes":["mcp.tools"],"redirect_uri":"http://127.0.0.1:1/callback"})");
    boost::json::object tokens{{"access_token", "tok-alice"}, {"token_type", "Bearer"}, {"expires_in", 3600}};
    if (with_refresh) tokens["refresh_token"] = "rt-alice";
    tokens["scope"] = "mcp.tools";
    boost::json::object record{{"client_id", "client-1"},
                               {"token_response", tokens},
                               {"granted_scopes", boost::json::array{"mcp.tools"}},
                               {"token_received_at", now() - (3600 - seconds_left)},
                               {"resource", resource}};
    spit(key_dir(key) / "credentials.json", boost::json::serialize(record));
    spit(key_dir(key) / "states.json", "{}");
  }

  base::TempDir data_;
};

std::vector<std::string> paths(const std::vector<boost::json::object>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(std::string(r.at("method").as_string()) + " " + std::string(r.at("path").as_string()));
  return out;
}

TEST_F(OAuthHeader, StoredTokenIsUsedAfterDiscovery) {
  OAuthPeer peer({});
  ASSERT_TRUE(peer.started());
  write_login("fixture", peer.url("/mcp"), 3600);
  const std::string before = slurp(key_dir("fixture") / "credentials.json");
  auto header = run(oauth_authorization_header("fixture", oauth_server(peer.url("/mcp"))));
  ASSERT_TRUE(header) << header.error().display();
  EXPECT_EQ(*header, "Bearer tok-alice");
  const auto requests = peer.requests();
  EXPECT_THAT(paths(requests), ::testing::ElementsAre("GET /mcp", "GET /.well-known/oauth-protected-resource/mcp",
                                                      "GET /.well-known/oauth-authorization-server"));
  for (const auto& r : requests) {
    EXPECT_EQ(r.at("mcp_protocol_version"), "2024-11-05");
    EXPECT_TRUE(r.at("authorization").is_null());   // discovery never carries the token
  }
  EXPECT_EQ(slurp(key_dir("fixture") / "credentials.json"), before);
}

TEST_F(OAuthHeader, TokenAboutToExpireIsRefreshedFirst) {
  OAuthPeer peer({});
  ASSERT_TRUE(peer.started());
  write_login("fixture", peer.url("/mcp"), 29);
  const auto received_before = boost::json::parse(slurp(key_dir("fixture") / "credentials.json")).at("token_received_at").as_int64();
  auto header = run(oauth_authorization_header("fixture", oauth_server(peer.url("/mcp"))));
  ASSERT_TRUE(header) << header.error().display();
  EXPECT_THAT(*header, ::testing::StartsWith("Bearer at-alice-"));
  const auto requests = peer.requests();
  ASSERT_EQ(paths(requests).back(), "POST /token");
  EXPECT_EQ(requests.back().at("form").at("grant_type"), "refresh_token");
  EXPECT_EQ(requests.back().at("form").at("scope"), "mcp.tools offline_access");
  const std::string saved = slurp(key_dir("fixture") / "credentials.json");
  const auto record = boost::json::parse(saved).as_object();
  EXPECT_GT(record.at("token_received_at").as_int64(), received_before);
  EXPECT_EQ(record.at("token_response").at("access_token").as_string(), header->substr(7));
  EXPECT_EQ(record.at("resource").as_string(), peer.url("/mcp"));
  EXPECT_TRUE(saved.starts_with("{\n  \"client_id\": \"client-1\",\n  \"token_response\": {"));
}

TEST_F(OAuthHeader, FailuresAndWhatTheyLeaveUntouched) {
  struct Case {
    std::string name;
    std::vector<std::string> switches;
    std::int64_t seconds_left;   // < 0: no files at all
    bool with_refresh;
    std::string error;
    bool requests_expected;
  };
  const std::string required = "MCP OAuth auth error: OAuth authorization required";
  const Case cases[] = {
      {"refresh refused", {"--refuse-refresh"}, 10, true, required, true},
      {"expired without refresh token", {}, 0, false, required, true},
      {"no files", {}, -1, true, required, false},
      {"wrong resource", {"--wrong-resource"}, 3600, true, "MCP OAuth auth error: No authorization support detected", true},
      {"wrong issuer", {"--wrong-issuer"}, 3600, true, "MCP OAuth auth error: No authorization support detected", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OAuthPeer peer(c.switches);
    ASSERT_TRUE(peer.started());
    fs::remove_all(key_dir("fixture"));
    if (c.seconds_left >= 0) write_login("fixture", peer.url("/mcp"), c.seconds_left, c.with_refresh);
    const std::string before = slurp(key_dir("fixture") / "credentials.json");
    auto value = run(oauth_authorization_value("fixture", oauth_server(peer.url("/mcp"))));
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error(), "OAuth authorization unavailable: " + c.error);
    EXPECT_EQ(slurp(key_dir("fixture") / "credentials.json"), before);
    EXPECT_EQ(!peer.requests().empty(), c.requests_expected);
  }
}

TEST_F(OAuthHeader, RefusedBeforeAnyRequest) {
  OAuthPeer peer({});
  ASSERT_TRUE(peer.started());
  write_login("shared", peer.url("/mcp"), 3600);
  // Another server naming the same key: the user's token must not go to it.
  auto other = run(oauth_authorization_header("other", oauth_server(peer.url("/other-mcp"), "shared")));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().display(),
            "MCP OAuth credentials were issued for " + peer.url("/mcp") + ", not " + peer.url("/other-mcp") + "; log in again");
  // A record written before the resource was kept.
  auto record = boost::json::parse(slurp(key_dir("shared") / "credentials.json")).as_object();
  record.erase("resource");
  spit(key_dir("shared") / "credentials.json", boost::json::serialize(record));
  auto legacy = run(oauth_authorization_header("srv", oauth_server(peer.url("/mcp"), "shared")));
  ASSERT_FALSE(legacy);
  EXPECT_THAT(legacy.error().display(), HasSubstr("were issued for <none>, not "));
  // Clear text to a remote host.
  auto clear = run(oauth_authorization_header("remote", oauth_server("http://mcp.example.com/mcp", "shared")));
  ASSERT_FALSE(clear);
  EXPECT_EQ(clear.error().display(), "MCP OAuth requires https for non-loopback servers");
  // client.json without credentials: an authorization that never finished.
  fs::remove(key_dir("shared") / "credentials.json");
  auto pending = run(oauth_authorization_header("srv", oauth_server(peer.url("/mcp"), "shared")));
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().display(), "MCP OAuth auth error: No authorization support detected");
  EXPECT_TRUE(peer.requests().empty());
}

TEST(TokenSecondsLeft, ElapsedAndRemainingClampAtZero) {
  struct Case {
    std::optional<std::int64_t> expires_in, received_at;
    std::int64_t now;
    std::optional<std::int64_t> left;
  };
  const Case cases[] = {
      {3600, 1000, 1000 + 3570, 30},   // used as it is
      {3600, 1000, 1000 + 3571, 29},   // refreshed first
      {3600, 1000, 1000 + 9999, 0},
      {3600, 5000, 1000, 3600},        // received "in the future"
      {std::nullopt, 1000, 99999, std::nullopt},
      {3600, std::nullopt, 99999, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(token_seconds_left(c.expires_in, c.received_at, c.now), c.left);
  EXPECT_GT(*token_seconds_left(3600, 1000, 1000 + 3570), kRefreshMarginSeconds);
  EXPECT_LE(*token_seconds_left(3600, 1000, 1000 + 3571), kRefreshMarginSeconds);
}

}  // namespace
}  // namespace ow::mcp::oauth
