#include "mcp/oauth/storage.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/test_temp_dir.hpp"
#include "core/ids/directories.hpp"
#include "mcp/oauth/test_support.hpp"

namespace ow::mcp::oauth {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using testing::oauth_server;
using testing::run;
using testing::slurp;
using testing::spit;

class OAuthStorage : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("OSTRAWIND_DATA_PATH", data_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("OSTRAWIND_DATA_PATH"); }
  fs::path server_path(std::string_view key) const { return data_.path() / "auth" / "mcp" / std::string(key); }
  base::TempDir data_;
};

TEST(AuthKeyName, Validation) {
  const std::string letters = "auth key name must contain only ASCII letters, digits, '_', or '-'";
  const std::string underscores = "auth key name must not start with '_' or contain '__'";
  const std::pair<std::string, std::string> cases[] = {
      {"", "auth key name must not be empty"},
      {"_lead", underscores},
      {"two__in_a_row", underscores},
      {"has space", letters},
      {"caf\xc3\xa9", letters},
      {"dot.ted", letters},
      {"a/b", letters},
      {"Server_1-x", ""},
      {"-starts-and-ends-", ""},
      {"trail_", ""},
  };
  for (const auto& [key, error] : cases) {
    auto valid = validate_auth_key_name(key);
    if (error.empty()) {
      EXPECT_TRUE(valid) << key;
    } else {
      ASSERT_FALSE(valid) << key;
      EXPECT_EQ(valid.error().display(), "MCP OAuth " + error) << key;
    }
  }
}

TEST(RemoteOAuthConfig, TransportAndAuthChecks) {
  config::McpServerConfig stdio;
  stdio.transport.v = config::McpStdioTransport{.command = "x"};
  EXPECT_EQ(remote_oauth_config("s", stdio).error().display(), "MCP OAuth is only available for HTTP transports");
  config::McpServerConfig header = oauth_server("https://h/mcp");
  std::get<config::McpHttpTransport>(header.transport.v).auth.v = config::McpRemoteAuthConfig::AuthorizationHeader{"Bearer x"};
  EXPECT_EQ(remote_oauth_config("we\"ird", header).error().display(), "MCP server \"we\\\"ird\" is not configured for OAuth");
  EXPECT_TRUE(is_oauth_http(oauth_server("https://h/mcp")));
  EXPECT_FALSE(is_oauth_http(header));
  EXPECT_EQ(effective_auth_key_name("name", oauth_server("https://h", "shared")), "shared");
  EXPECT_EQ(effective_auth_key_name("name", oauth_server("https://h")), "name");
}

TEST_F(OAuthStorage, ResolveWithoutOverrideIsAlwaysThePrimaryPath) {
  auto before = resolve_mcp_file("srv", kCredentialsFile);
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, server_path("srv") / "credentials.json");
  spit(*before, "{}");
  EXPECT_EQ(*resolve_mcp_file("srv", kCredentialsFile), *before);
  EXPECT_EQ(resolve_mcp_file("bad key", kCredentialsFile).error().kind, McpOAuthError::Kind::message);
}

TEST_F(OAuthStorage, ResolveWithOverrideFallsBackForReading) {
  // The override cannot be cleared, so it is set in a child process.
  base::TempDir override_dir;
  spit(server_path("old") / "credentials.json", "{}");
  const pid_t pid = ::fork();
  if (pid == 0) {
    core::set_auth_dir_override(override_dir.path());
    const fs::path primary = override_dir.path() / "mcp";
    bool ok = *resolve_mcp_file("old", kCredentialsFile) == server_path("old") / "credentials.json" &&
              *resolve_mcp_file("new", kCredentialsFile) == primary / "new" / "credentials.json" &&
              *server_dir("old") == primary / "old";
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(OAuthStorage, ClientFileReadingIsStrict) {
  const fs::path path = server_path("srv") / "client.json";
  struct Case {
    std::string text;
    std::string error;   // empty: reads
  };
  const Case cases[] = {
      {R"({"client_id":"c","client_secret":null,"scopes":["a"],"redirect_uri":"http://127.0.0.1/cb"})", ""},
      {R"({"client_id":"c","scopes":[],"redirect_uri":"u"})", ""},
      {R"({"client_id":"c","scopes":[],"redirect_uri":"u","extra":1})", "unknown field `extra`"},
      {R"({"client_id":"c","redirect_uri":"u"})", "missing field `scopes`"},
      {R"({"client_id":"c","client_id":"d","scopes":[],"redirect_uri":"u"})", "duplicate field `client_id`"},
  };
  for (const auto& c : cases) {
    spit(path, c.text);
    auto read = run(read_client_config_optional("srv"));
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.text;
      ASSERT_TRUE(read->has_value());
      EXPECT_EQ((*read)->client_id, "c");
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error().kind, McpOAuthError::Kind::io);
      EXPECT_THAT(read.error().display(), HasSubstr(c.error));
    }
  }
}

TEST_F(OAuthStorage, WritesArePrivateAndPretty) {
  ASSERT_TRUE(run(write_client_config("srv", StoredClientConfig{"c", std::nullopt, {"a", "b"}, "http://127.0.0.1/cb"})));
  const fs::path path = server_path("srv") / "client.json";
  EXPECT_EQ(slurp(path),
            "{\n  \"client_id\": \"c\",\n  \"client_secret\": null,\n  \"scopes\": [\n    \"a\",\n    \"b\"\n  ],\n"
            "  \"redirect_uri\": \"http://127.0.0.1/cb\"\n}");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
}

TEST_F(OAuthStorage, SymbolicLinkCredentialsAreRefused) {
  auto config = oauth_server("https://h/mcp");
  EXPECT_EQ(run(stored_credentials_available("srv", config)), false);
  const fs::path target = data_.path() / "elsewhere.json";
  spit(target, R"({"client_id":"c","token_response":null,"granted_scopes":[],"token_received_at":null})");
  fs::create_directories(server_path("srv"));
  fs::create_symlink(target, server_path("srv") / "credentials.json");
  auto available = run(stored_credentials_available("srv", config));
  ASSERT_FALSE(available);
  EXPECT_THAT(available.error().display(), HasSubstr("MCP OAuth I/O error: Too many levels of symbolic links"));
  fs::remove(server_path("srv") / "credentials.json");
  fs::copy_file(target, server_path("srv") / "credentials.json");
  EXPECT_EQ(run(stored_credentials_available("srv", config)), true);   // a null token response still counts
}

TEST_F(OAuthStorage, DeletingFromAbsentStatesCreatesAnEmptyObject) {
  FileStateStore store(server_path("srv") / "states.json");
  ASSERT_TRUE(run(store.remove("nope")));
  EXPECT_EQ(slurp(server_path("srv") / "states.json"), "{}");
  struct stat st{};
  ASSERT_EQ(::stat((server_path("srv") / "states.json.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(OAuthStorage, ConcurrentProcessesKeepEachOthersStates) {
  const fs::path path = server_path("srv") / "states.json";
  constexpr int kProcesses = 2;
  constexpr int kEach = 25;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      FileStateStore store(path);
      for (int i = 0; i < kEach; ++i) {
        const std::string state = "s" + std::to_string(p) + "-" + std::to_string(i);
        if (!store.save_blocking(state, AuthorizationStateRecord{"v", state, std::nullopt, false, 1})) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto states = read_states_file(path);
  ASSERT_TRUE(states && *states);
  EXPECT_EQ((*states)->size(), static_cast<std::size_t>(kProcesses * kEach));
}

TEST_F(OAuthStorage, ClearAuthorizationRemovesClientAndCredentialsOnly) {
  auto config = oauth_server("https://h/mcp", "shared");
  ASSERT_TRUE(run(clear_authorization("srv", config)));
  EXPECT_FALSE(fs::exists(server_path("shared")));
  spit(server_path("shared") / "client.json", "{}");
  spit(server_path("shared") / "credentials.json", "{}");
  spit(server_path("shared") / "states.json", "{}");
  ASSERT_TRUE(run(clear_authorization("srv", config)));
  EXPECT_FALSE(fs::exists(server_path("shared") / "client.json"));
  EXPECT_FALSE(fs::exists(server_path("shared") / "credentials.json"));
  EXPECT_TRUE(fs::exists(server_path("shared") / "states.json"));
}

TEST(OAuthLockRegistry, OneLockPerKey) {
  auto a = oauth_mutex_for("k");
  EXPECT_EQ(a, oauth_mutex_for("k"));
  EXPECT_NE(a, oauth_mutex_for("other"));
  auto held = a->try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(oauth_mutex_for("k")->try_lock());
}

}  // namespace
}  // namespace ow::mcp::oauth
