#include "cli/configurator/mcp_servers.hpp"

#include <gtest/gtest.h>

#include "config/loader/effective/minimize.hpp"

namespace ow::cli::configurator {
namespace {

using Auth = config::McpRemoteAuthConfig;
using Registration = config::McpOAuthRegistrationConfig;
using Redirect = config::McpOAuthRedirectConfig;

config::McpServerConfig http_server(Auth auth = {}) {
  config::McpServerConfig server = default_mcp_server();
  config::McpHttpTransport http = mcp_http_template();
  http.auth = std::move(auth);
  server.transport.v = std::move(http);
  return server;
}

Auth oauth_auth(Registration registration = {Registration::Auto{}}, Redirect redirect = {Redirect::EphemeralLoopback{}}) {
  return Auth{Auth::OAuth{{}, std::move(registration), std::move(redirect)}};
}

config::AuthoredConfig layer_with(std::string name, config::McpServerConfig server) {
  config::AuthoredConfig layer;
  layer.mcp_servers.emplace(std::move(name), std::move(server));
  return layer;
}

std::vector<std::string> values_of(const std::vector<SettingsGroup>& groups, std::string_view path) {
  std::vector<std::string> out;
  for (const SettingsRow& row : flatten_settings_groups(groups))
    if (row.path == path) out.push_back(row.value);
  return out;
}

TEST(McpServers, NameRules) {
  const config::AuthoredConfig layer = layer_with("alpha", default_mcp_server());
  struct Case {
    std::string_view text;
    std::optional<std::string> current;
    std::string expected;  // the accepted name, or the refusal
  };
  const Case cases[] = {
      {"   ", std::nullopt, "MCP server name cannot be empty."},
      {"my server", std::nullopt, "MCP server name cannot contain whitespace."},
      {"a..b", std::nullopt, "MCP server name must not contain '/', '\\\\', or '..'."},
      {"a/b", std::nullopt, "MCP server name must not contain '/', '\\\\', or '..'."},
      {"_lead", std::nullopt, "MCP server name must not start with '_' or contain '__'."},
      {"a__b", std::nullopt, "MCP server name must not start with '_' or contain '__'."},
      {"a.b", std::nullopt, "MCP server name must contain only ASCII alphanumeric, '_' or '-' characters."},
      {"alpha", std::nullopt, "MCP server 'alpha' already exists."},
      {"alpha", std::string("alpha"), "alpha"},
      {"  beta-2 ", std::nullopt, "beta-2"},
  };
  for (const Case& c : cases) {
    auto checked = validate_new_mcp_server_name(layer, c.current, c.text);
    EXPECT_EQ(checked ? *checked : checked.error(), c.expected) << c.text;
  }
}

TEST(McpServers, NextNameSkipsTakenOnes) {
  config::AuthoredConfig layer;
  EXPECT_EQ(next_mcp_server_name(layer), "example");
  layer.mcp_servers.emplace("example", default_mcp_server());
  layer.mcp_servers.emplace("example-2", default_mcp_server());
  EXPECT_EQ(next_mcp_server_name(layer), "example-3");
}

TEST(McpServers, TextChecks) {
  const config::AuthoredConfig layer = layer_with("web", http_server(oauth_auth()));
  struct Case {
    std::string_view path;
    std::string_view text;
    std::optional<std::string> refusal;
  };
  const std::string redirect = "OAuth redirect URI must be HTTPS or loopback HTTP.";
  const std::string metadata = "client metadata URL must be a valid HTTPS URL with a non-root path.";
  const Case cases[] = {
      {"mcp.oauth.redirect.uri", "http://127.0.0.1:43123/any/path", std::nullopt},
      {"mcp.oauth.redirect.uri", "http://localhost/cb", std::nullopt},
      {"mcp.oauth.redirect.uri", "http://auth.example.com/cb", redirect},
      {"mcp.oauth.redirect.uri", "https://auth.example.com/cb", std::nullopt},
      {"mcp.oauth.redirect.uri", "not a url", redirect},
      {"mcp.oauth.registration.url", "https://example.com/", metadata},
      {"mcp.oauth.registration.url", "http://example.com/client", metadata},
      {"mcp.oauth.registration.url", "https://example.com/client", std::nullopt},
      {"mcp.default_timeout_seconds", "", std::nullopt},
      {"mcp.default_timeout_seconds", "0", "MCP timeout must be greater than zero."},
      {"mcp.default_timeout_seconds", "1.5", "MCP timeout must be a whole number."},
      {"mcp.default_timeout_seconds", "-3", "MCP timeout must be a whole number."},
      {"mcp.default_timeout_seconds", " 30 ", std::nullopt},
      {"mcp.http.auth.value", "  ", "Authorization value cannot be empty. Switch Authorization to none instead."},
      {"mcp.oauth.registration.client_id", "", "OAuth client ID cannot be empty."},
      {"mcp.auth_key_name", "", std::nullopt},
      {"mcp.auth_key_name", "shared.key", "auth key name must contain only ASCII alphanumeric, '_' or '-' characters."},
      {"mcp.server", "web", std::nullopt},
      {"mcp.oauth.start", "x", "MCP setting is not editable as text."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(validate_mcp_text_setting(layer, true, 0, c.path, c.text), c.refusal) << c.path << " " << c.text;
}

TEST(McpServers, KeptEditsChangeTheServer) {
  // No server yet: the first kept edit creates "example" with the defaults.
  config::AuthoredConfig empty;
  apply_mcp_text_setting(empty, false, 0, "mcp.stdio.command", "npx");
  ASSERT_TRUE(empty.mcp_servers.contains("example"));
  config::McpServerConfig expected = default_mcp_server();
  std::get<config::McpStdioTransport>(expected.transport.v).command = "npx";
  EXPECT_EQ(empty.mcp_servers.at("example"), expected);

  // An authorization value on an OAuth server turns it into an authorization header.
  config::AuthoredConfig layer = layer_with("web", http_server(oauth_auth()));
  apply_mcp_text_setting(layer, true, 0, "mcp.http.auth.value", "Bearer ${TOKEN}");
  const auto& http = std::get<config::McpHttpTransport>(layer.mcp_servers.at("web").transport.v);
  EXPECT_EQ(http.auth, (Auth{Auth::AuthorizationHeader{"Bearer ${TOKEN}"}}));

  // An empty client secret and an empty timeout remove them.
  config::AuthoredConfig pre = layer_with("web", http_server(oauth_auth(Registration{Registration::PreRegistered{"id", "s3"}})));
  pre.mcp_servers.at("web").default_timeout_seconds = 9;
  apply_mcp_text_setting(pre, true, 0, "mcp.oauth.registration.client_secret", "");
  apply_mcp_text_setting(pre, true, 0, "mcp.default_timeout_seconds", "");
  const auto& server = pre.mcp_servers.at("web");
  const auto& registration = std::get<Auth::OAuth>(std::get<config::McpHttpTransport>(server.transport.v).auth.v).registration;
  EXPECT_EQ(registration, (Registration{Registration::PreRegistered{"id", std::nullopt}}));
  EXPECT_EQ(server.default_timeout_seconds, std::nullopt);

  // Renaming keeps the configuration under the new name; to itself it changes nothing.
  apply_mcp_text_setting(pre, true, 0, "mcp.server", "web");
  apply_mcp_text_setting(pre, true, 0, "mcp.server", "docs");
  EXPECT_FALSE(pre.mcp_servers.contains("web"));
  EXPECT_TRUE(pre.mcp_servers.contains("docs"));
}

TEST(McpServers, KeyValueRows) {
  using Rows = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(*validate_key_value_rows({{"A", "1"}, {"", ""}, {" B ", " 2"}}), (Rows{{"A", "1"}, {"B", " 2"}}));
  EXPECT_EQ(validate_key_value_rows({{"", "v"}}).error(), "Key/value entries need a non-empty key.");
  EXPECT_EQ(validate_key_value_rows({{"X", "1"}, {" X", "2"}}).error(), "Duplicate key 'X'.");
}

TEST(McpServers, RowsFollowTransportAndAuthorization) {
  // The placeholder form of an empty map.
  const auto placeholder = mcp_settings_groups({}, false, 0, std::nullopt);
  EXPECT_EQ(values_of(placeholder, "mcp.server"), std::vector<std::string>{"example"});
  EXPECT_EQ(values_of(placeholder, "mcp.transport"), std::vector<std::string>{"stdio"});
  EXPECT_EQ(values_of(placeholder, "mcp.stdio.command"), std::vector<std::string>{"<unset>"});
  EXPECT_EQ(values_of(placeholder, "mcp.stdio.log_stderr"), std::vector<std::string>{"on"});

  // An Authorization header in capitals while auth is OAuth shows the warning.
  config::McpServerConfig server = http_server(oauth_auth());
  std::get<config::McpHttpTransport>(server.transport.v).headers.emplace("AUTHORIZATION", "x");
  const auto groups = mcp_settings_groups(layer_with("web", server), true, 0, std::nullopt);
  EXPECT_EQ(values_of(groups, "mcp.http.auth.conflict").size(), 1u);
  EXPECT_EQ(values_of(groups, "mcp.oauth.start"), std::vector<std::string>{"start"});
  EXPECT_EQ(values_of(groups, "mcp.http.headers"), std::vector<std::string>{"AUTHORIZATION"});
  EXPECT_TRUE(values_of(groups, "mcp.stdio.command").empty());

  // A header value is never shown; an environment reference is.
  config::McpServerConfig header = http_server(Auth{Auth::AuthorizationHeader{"Bearer sk-1"}});
  EXPECT_EQ(values_of(mcp_settings_groups(layer_with("h", header), true, 0, std::nullopt), "mcp.http.auth.value"),
            std::vector<std::string>{"<redacted>"});
  EXPECT_EQ(values_of(mcp_settings_groups(layer_with("n", http_server()), true, 0, std::nullopt), "mcp.oauth.start"),
            std::vector<std::string>{"set authorization to oauth first"});
}

TEST(McpServers, ChangeConfirmationAndCycles) {
  // An untouched new server switches to the HTTP template and back without asking.
  config::AuthoredConfig layer = layer_with("example", default_mcp_server());
  EXPECT_EQ(mcp_change_confirmation(layer, true, 0, "mcp.transport"), McpChangeConfirmation::none);
  cycle_mcp_setting(layer, true, 0, "mcp.transport");
  EXPECT_EQ(std::get<config::McpHttpTransport>(layer.mcp_servers.at("example").transport.v).url,
            "https://example.com/mcp");
  EXPECT_EQ(mcp_change_confirmation(layer, true, 0, "mcp.transport"), McpChangeConfirmation::none);

  // none → header template (no question) → edited header (asks) → oauth.
  cycle_mcp_setting(layer, true, 0, "mcp.http.auth");
  EXPECT_EQ(mcp_change_confirmation(layer, true, 0, "mcp.http.auth"), McpChangeConfirmation::none);
  EXPECT_EQ(mcp_change_confirmation(layer, true, 0, "mcp.transport"), McpChangeConfirmation::transport);
  apply_mcp_text_setting(layer, true, 0, "mcp.http.auth.value", "Bearer other");
  EXPECT_EQ(mcp_change_confirmation(layer, true, 0, "mcp.http.auth"), McpChangeConfirmation::authorization);
  cycle_mcp_setting(layer, true, 0, "mcp.http.auth");
  EXPECT_EQ(values_of(mcp_settings_groups(layer, true, 0, std::nullopt), "mcp.http.auth"), std::vector<std::string>{"oauth"});

  // Registration and redirect at their templates need no question; edited ones do.
  cycle_mcp_setting(layer, true, 0, "mcp.oauth.redirect");
  EXPECT_EQ(mcp_change_confirmation(layer, true, 0, "mcp.oauth.redirect"), McpChangeConfirmation::none);
  apply_mcp_text_setting(layer, true, 0, "mcp.oauth.redirect.uri", "https://login.example.com/cb");
  EXPECT_EQ(mcp_change_confirmation(layer, true, 0, "mcp.oauth.redirect"), McpChangeConfirmation::redirect);
  EXPECT_EQ(mcp_change_confirmation(layer, true, 0, "mcp.http.auth"), McpChangeConfirmation::authorization);
  cycle_mcp_setting(layer, true, 0, "mcp.oauth.registration");
  cycle_mcp_setting(layer, true, 0, "mcp.oauth.registration");
  EXPECT_EQ(mcp_change_confirmation(layer, true, 0, "mcp.oauth.registration"), McpChangeConfirmation::none);
  apply_mcp_text_setting(layer, true, 0, "mcp.oauth.registration.client_id", "mine");
  EXPECT_EQ(mcp_change_confirmation(layer, true, 0, "mcp.oauth.registration"), McpChangeConfirmation::registration);

  // Bounded restarts always come back with 3 attempts.
  config::AuthoredConfig stdio = layer_with("s", default_mcp_server());
  std::get<config::McpStdioTransport>(stdio.mcp_servers.at("s").transport.v).restart_policy.v =
      config::StdioRestartPolicy::Bounded{7};
  cycle_mcp_setting(stdio, true, 0, "mcp.stdio.restart_policy");
  cycle_mcp_setting(stdio, true, 0, "mcp.stdio.restart_policy");
  EXPECT_EQ(values_of(mcp_settings_groups(stdio, true, 0, std::nullopt), "mcp.stdio.restart_policy"),
            std::vector<std::string>{"bounded (3 attempts)"});
}

TEST(McpServers, OAuthLoginTargetOnlyForHttpOAuth) {
  EXPECT_FALSE(mcp_oauth_login_target(layer_with("s", default_mcp_server()), true, 0));
  EXPECT_FALSE(mcp_oauth_login_target(layer_with("h", http_server()), true, 0));
  const auto target = mcp_oauth_login_target(layer_with("o", http_server(oauth_auth())), true, 0);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->server, "o");
}

TEST(McpServers, SavedServerLoadsBackWithoutLoss) {
  config::AuthoredConfig layer;
  apply_mcp_text_setting(layer, false, 0, "mcp.default_timeout_seconds", "45");
  cycle_mcp_setting(layer, true, 0, "mcp.transport");
  cycle_mcp_setting(layer, true, 0, "mcp.http.auth");
  cycle_mcp_setting(layer, true, 0, "mcp.http.auth");
  auto yaml = config::authored_config_to_minimal_yaml(layer);
  ASSERT_TRUE(yaml) << yaml.error().display();
  EXPECT_NE(yaml->find("mcp_servers:"), std::string::npos);
  EXPECT_NE(yaml->find("https://example.com/mcp"), std::string::npos);
  EXPECT_NE(yaml->find("default_timeout_seconds: 45"), std::string::npos);
  EXPECT_TRUE(config::validate_mcp_server_config(layer.mcp_servers.at("example")).empty());
}

}  // namespace
}  // namespace ow::cli::configurator
