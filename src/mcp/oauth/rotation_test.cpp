// The stored token's lifetime on a manual clock, and the unconditional refresh against a real
// OAuth-protected MCP server on loopback (tests/peers/oauth_mcp_server.py).
#include "mcp/oauth/rotation.hpp"

#include <ctime>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/test_temp_dir.hpp"
#include "mcp/oauth/storage.hpp"
#include "mcp/oauth/test_peer.hpp"
#include "mcp/oauth/test_support.hpp"
#include "rt/rt.hpp"

namespace ow::mcp::oauth::rotation_tests {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using ::testing::HasSubstr;
using testing::OAuthPeer;
using testing::oauth_server;
using testing::run;
using testing::slurp;
using testing::spit;

TEST(RemainingLifetime, ElapsedAndRemainingFloorAtZero) {
  struct Case {
    std::optional<std::uint64_t> expires_in;
    std::optional<std::int64_t> received_at;
    std::int64_t now;
    std::optional<std::uint64_t> left;
  };
  const Case cases[] = {
      {301, 1000, 1001, 300},                  // at the threshold: not rotated
      {301, 1000, 1002, 299},                  // below it
      {300, 5000, 1000, 300},                  // received "in the future": nothing elapsed
      {300, 1000, 99999, 0},                   // long gone
      {300, 1000, -5, 300},                    // a clock before the epoch
      {std::nullopt, 1000, 1000, std::nullopt},
      {300, std::nullopt, 1000, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(remaining_lifetime_secs(c.expires_in, c.received_at, c.now), c.left) << c.now;
}

class StoredTokenTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("OSTRAWIND_DATA_PATH", data_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("OSTRAWIND_DATA_PATH"); }
  fs::path key_dir(std::string_view key) const { return data_.path() / "auth" / "mcp" / std::string(key); }

  // The files of a finished login, the token received `age` seconds before `now`.
  void write_login(std::string_view key, const std::string& resource, std::int64_t expires_in, std::int64_t now,
                   std::int64_t age, bool with_refresh = true) {
    spit(key_dir(key) / "client.json",
         R"({"client_id":"client-1","client_secret":null,"scopes":["mcp.tools"],"redirect_uri":"http://127.0.0.1:1/callback"})");
    json::object tokens{{"access_token", "tok-alice"}, {"token_type", "Bearer"}, {"expires_in", expires_in}};
    if (with_refresh) tokens["refresh_token"] = "rt-alice";
    tokens["scope"] = "mcp.tools";
    json::object record{{"client_id", "client-1"},
                        {"token_response", tokens},
                        {"granted_scopes", json::array{"mcp.tools"}},
                        {"token_received_at", now - age},
                        {"resource", resource}};
    spit(key_dir(key) / "credentials.json", json::serialize(record));
    spit(key_dir(key) / "states.json", "{}");
  }

  base::TempDir data_;
};

TEST_F(StoredTokenTest, LifetimeReadsTheKeysFileByTheRuntimeClock) {
  rt::TestRuntime runtime;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(runtime.clock().utc_now().time_since_epoch()).count();
  // Two servers share one key and so one file.
  write_login("shared", "http://127.0.0.1:9/mcp", 3600, now, 3301);
  auto left = runtime.block_on(token_remaining_lifetime("a", oauth_server("http://127.0.0.1:9/mcp", "shared")));
  ASSERT_TRUE(left) << left.error().display();
  EXPECT_EQ(*left, std::optional<std::uint64_t>(299));
  runtime.clock().advance(std::chrono::seconds(100));
  left = runtime.block_on(token_remaining_lifetime("b", oauth_server("http://127.0.0.1:9/mcp", "shared")));
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, std::optional<std::uint64_t>(199));

  // No file: unknown. An unreadable one: an error. A record whose token lifetime is not a
  // number: unknown.
  left = runtime.block_on(token_remaining_lifetime("none", oauth_server("http://127.0.0.1:9/mcp")));
  ASSERT_TRUE(left);
  EXPECT_FALSE(left->has_value());
  spit(key_dir("broken") / "credentials.json", "{not json");
  left = runtime.block_on(token_remaining_lifetime("broken", oauth_server("http://127.0.0.1:9/mcp")));
  ASSERT_FALSE(left);
  EXPECT_THAT(left.error().display(), ::testing::StartsWith("MCP OAuth I/O error: "));
  auto record = json::parse(slurp(key_dir("shared") / "credentials.json")).as_object();
  record["token_response"].as_object()["expires_in"] = "3600";
  spit(key_dir("odd") / "credentials.json", json::serialize(record));
  left = runtime.block_on(token_remaining_lifetime("odd", oauth_server("http://127.0.0.1:9/mcp")));
  ASSERT_TRUE(left);
  EXPECT_FALSE(left->has_value());
}

std::int64_t wall_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::vector<std::string> request_lines(const std::vector<json::object>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(std::string(r.at("method").as_string()) + " " + std::string(r.at("path").as_string()));
  return out;
}

TEST_F(StoredTokenTest, RefreshReplacesTheStoredTokenWhateverItHasLeft) {
  OAuthPeer peer({});
  ASSERT_TRUE(peer.started());
  write_login("fixture", peer.url("/mcp"), 3600, wall_now(), 0);   // a fresh token: refreshed all the same
  const auto before = json::parse(slurp(key_dir("fixture") / "credentials.json")).as_object();
  auto refreshed = run(refresh_stored_credentials("fixture", oauth_server(peer.url("/mcp"))));
  ASSERT_TRUE(refreshed) << refreshed.error().display();
  const auto lines = request_lines(peer.requests());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "POST /token");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "POST /token"), 1);
  EXPECT_EQ(peer.requests().back().at("form").at("grant_type"), "refresh_token");
  const auto after = json::parse(slurp(key_dir("fixture") / "credentials.json")).as_object();
  EXPECT_THAT(std::string(after.at("token_response").at("access_token").as_string()), ::testing::StartsWith("at-alice-"));
  EXPECT_GE(after.at("token_received_at").as_int64(), before.at("token_received_at").as_int64());
  EXPECT_EQ(after.at("resource"), json::value(peer.url("/mcp")));
  // A second refresh starts from what the first stored.
  ASSERT_TRUE(run(refresh_stored_credentials("fixture", oauth_server(peer.url("/mcp")))));
  const auto again = json::parse(slurp(key_dir("fixture") / "credentials.json")).as_object();
  EXPECT_NE(again.at("token_response").at("access_token"), after.at("token_response").at("access_token"));
}

TEST_F(StoredTokenTest, RefreshFailuresLeaveTheFileAsItWas) {
  struct Case {
    std::string name;
    std::vector<std::string> switches;
    std::string files;   // "login", "no refresh token", "client only", "none", "other server"
    std::string error;   // the whole text, or its start when `dump` is set
    bool dump;
    bool token_request;
    bool any_request;
  };
  const Case cases[] = {
      {"never authorized", {}, "none", "MCP OAuth I/O error: MCP OAuth client config not found; start authorization first",
       false, false, false},
      {"authorization never finished", {}, "client only", "MCP OAuth auth error: OAuth authorization required", false, false,
       true},
      {"no refresh token", {}, "no refresh token",
       "MCP OAuth auth error: OAuth token refresh failed: No refresh token available", false, false, true},
      {"refused", {"--refuse-refresh"}, "login",
       "MCP OAuth auth error: OAuth token refresh failed: Server returned error response: invalid_grant: refresh token "
       "revoked\n\n--- OAuth server response (400 from POST ",
       true, true, true},
      {"issued for another server", {}, "other server", "", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OAuthPeer peer(c.switches);
    ASSERT_TRUE(peer.started());
    fs::remove_all(key_dir("fixture"));
    if (c.files != "none") {
      write_login("fixture", c.files == "other server" ? peer.url("/elsewhere") : peer.url("/mcp"), 3600, wall_now(), 3400,
                  c.files != "no refresh token");
      if (c.files == "client only") fs::remove(key_dir("fixture") / "credentials.json");
    }
    const std::string before = fs::exists(key_dir("fixture") / "credentials.json")
                                   ? slurp(key_dir("fixture") / "credentials.json") : std::string();
    auto refreshed = run(refresh_stored_credentials("fixture", oauth_server(peer.url("/mcp"))));
    ASSERT_FALSE(refreshed);
    const std::string text = refreshed.error().display();
    if (c.files == "other server") {
      EXPECT_EQ(text, "MCP OAuth credentials were issued for " + peer.url("/elsewhere") + ", not " + peer.url("/mcp") +
                          "; log in again");
    } else if (c.dump) {
      EXPECT_EQ(refreshed.error().kind, McpOAuthError::Kind::auth_with_response);
      EXPECT_THAT(text, ::testing::StartsWith(c.error));
      EXPECT_THAT(text, HasSubstr("\"error_description\": \"refresh token revoked\""));
    } else {
      EXPECT_EQ(text, c.error);
      EXPECT_FALSE(refreshed.error().dump.has_value());
    }
    const std::string after = fs::exists(key_dir("fixture") / "credentials.json")
                                  ? slurp(key_dir("fixture") / "credentials.json") : std::string();
    EXPECT_EQ(after, before);
    const auto lines = request_lines(peer.requests());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "POST /token"), c.token_request ? 1 : 0);
    EXPECT_EQ(!lines.empty(), c.any_request);
  }
  // Servers the refresh does not apply to.
  config::McpServerConfig stdio;
  stdio.transport.v = config::McpStdioTransport{.command = "true"};
  EXPECT_EQ(run(refresh_stored_credentials("s", stdio)).error().display(), "MCP OAuth is only available for HTTP transports");
  config::McpServerConfig plain;
  plain.transport.v = config::McpHttpTransport{.url = "http://127.0.0.1:9/mcp"};
  EXPECT_EQ(run(refresh_stored_credentials("plain", plain)).error().display(),
            "MCP server \"plain\" is not configured for OAuth");
}

// The refresh holds the key's lock: while another holder has it, nothing is sent.
TEST_F(StoredTokenTest, RefreshWaitsForTheKeysLock) {
  OAuthPeer peer({});
  ASSERT_TRUE(peer.started());
  write_login("fixture", peer.url("/mcp"), 3600, wall_now(), 3400);
  rt::Runtime runtime({.worker_threads = 2, .thread_name = "ow-test"});
  const bool ok = runtime.block_on([&]() -> rt::Task<bool> {
    auto lock = oauth_mutex_for("fixture");
    auto locking = lock->lock();
    auto guard = std::optional(co_await std::move(locking));
    auto refreshing = rt::spawn(refresh_stored_credentials("other", oauth_server(peer.url("/mcp"), "fixture")));
    co_await rt::sleep(std::chrono::milliseconds(300));
    EXPECT_TRUE(peer.requests().empty());
    guard.reset();
    auto done = co_await refreshing.join();
    co_return done && *done;
  }());
  EXPECT_TRUE(ok);
  EXPECT_EQ(request_lines(peer.requests()).back(), "POST /token");
}

}  // namespace
}  // namespace ow::mcp::oauth::rotation_tests
