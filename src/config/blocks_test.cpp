// The smaller blocks of the document: MCP server entries (reading, entry validation, change
// classes, the redacted form), the telemetry endpoint rule, plugin trust findings, the
// integrations checks and the agent, exec, session and notification blocks.
#include <gtest/gtest.h>

#include "base/record/api.hpp"
#include "base/record/yaml_writer.hpp"
#include "config/effective_config.hpp"
#include "config/global_blocks.hpp"
#include "config/integrations.hpp"
#include "config/mcp_server.hpp"
#include "config/session_blocks.hpp"
#include "config/test_support.hpp"

namespace ow::config {
namespace {

// A block read from YAML, written back, and read again to the same value (from JSON and from
// the YAML the authored writer makes).
template <class T>
void expect_round_trip(const std::string& yaml, const std::string& written) {
  auto read = read_yaml<T>(yaml);
  ASSERT_TRUE(read) << yaml << ": " << read.error();
  EXPECT_EQ(rl::to_json(*read), written) << yaml;
  EXPECT_EQ(rl::from_json<T>(rl::to_json(*read)), *read) << yaml;
  EXPECT_EQ(read_yaml<T>(rl::to_yaml(*read)), *read) << rl::to_yaml(*read);
}

TEST(McpServerEntry, ReadsWithDefaultsAndWritesThePlainForm) {
  auto stdio = read_yaml<McpServerConfig>("{transport: stdio, command: srv, colour: red}");
  ASSERT_TRUE(stdio) << stdio.error();
  const auto& t = std::get<McpStdioTransport>(stdio->transport.v);
  EXPECT_TRUE(t.args.empty() && t.env.empty() && !t.pass_env && t.log_stderr && !t.log_stdout);
  EXPECT_EQ(t.restart_policy.max_attempts(), std::nullopt);
  EXPECT_TRUE(stdio->block_list.empty() && stdio->default_enabled);
  expect_round_trip<McpServerConfig>(
      "{transport: stdio, command: srv}",
      R"({"transport":"stdio","command":"srv","args":[],"env":{},"log_stderr":true,"log_stdout":false,"block_list":[]})");
  expect_round_trip<McpServerConfig>(
      "{transport: stdio, command: srv, pass_env: [], restart_policy: {mode: bounded, max_attempts: 3}, default_enabled: false}",
      R"({"transport":"stdio","command":"srv","args":[],"env":{},"pass_env":[],"log_stderr":true,"log_stdout":false,)"
      R"("restart_policy":{"mode":"bounded","max_attempts":3},"block_list":[],"default_enabled":false})");
  expect_round_trip<McpServerConfig>(
      "{transport: http, url: 'https://mcp.example.test', auth: {type: oauth}}",
      R"({"transport":"http","url":"https://mcp.example.test","auth":{"type":"oauth","registration":{"type":"auto"},)"
      R"("redirect":{"type":"ephemeral-loopback"}},"headers":{},"reinit_on_expired_session":false,"block_list":[]})");

  EXPECT_EQ(read_yaml<McpServerConfig>("{command: srv}").error(), "missing field `transport`");
  EXPECT_EQ(read_yaml<McpServerConfig>("{transport: sse, url: x}").error(),
            "unknown variant `sse`, expected `stdio` or `http`");
  EXPECT_EQ(read_yaml<McpServerConfig>("{transport: stdio, command: s, restart_policy: {mode: bounded, max_attempts: 300}}")
                .error(),
            "invalid value: integer `300`, expected u8");
}

TEST(McpServerEntry, Validation) {
  struct Row {
    std::string yaml;
    std::vector<std::string> issues;   // "field: message"
  };
  const std::vector<Row> rows = {
      {"{transport: stdio, command: s, restart_policy: {mode: bounded, max_attempts: 0}}",
       {"restart_policy.bounded.max_attempts: restart attempts must be between 1 and 7"}},
      {"{transport: stdio, command: s, restart_policy: {mode: bounded, max_attempts: 7}}", {}},
      {"{transport: http, url: u, auth: {type: authorization-header, value: '  '}}",
       {"auth.value: Authorization header value must not be empty"}},
      {"{transport: http, url: u, auth: {type: authorization-header, value: \"  \\n\"}}",
       {"auth.value: Authorization header value must not be empty",
        "auth.value: Authorization header value must not contain newlines"}},
      {"{transport: http, url: u, auth: {type: oauth, scopes: [read, ' ', '']}}",
       {"auth.scopes: OAuth scopes must not be empty", "auth.scopes: OAuth scopes must not be empty"}},
      {"{transport: http, url: u, auth: {type: oauth, registration: {type: client-metadata-url, url: 'https://a.test/'}}}",
       {"auth.registration.url: client metadata URL must be an https:// URL with a non-root path"}},
      {"{transport: http, url: u, auth: {type: oauth, registration: {type: client-metadata-url, url: 'http://a.test/m'}}}",
       {"auth.registration.url: client metadata URL must be an https:// URL with a non-root path"}},
      {"{transport: http, url: u, auth: {type: oauth, registration: {type: client-metadata-url, url: 'https://a.test/m'}}}", {}},
      {"{transport: http, url: u, auth: {type: oauth, registration: {type: pre-registered, client_id: ' ', client_secret: ''}}}",
       {"auth.registration.client_id: OAuth client_id must not be empty",
        "auth.registration.client_secret: OAuth client_secret must not be empty when present"}},
      {"{transport: http, url: u, auth: {type: oauth, redirect: {type: fixed, uri: 'http://[::1]:9/cb'}}}", {}},
      {"{transport: http, url: u, auth: {type: oauth, redirect: {type: fixed, uri: 'http://localhost/cb'}}}", {}},
      {"{transport: http, url: u, auth: {type: oauth, redirect: {type: fixed, uri: 'http://example.test/cb'}}}",
       {"auth.redirect.uri: OAuth redirect URI must be an https:// URL or loopback http:// URL"}},
      {"{transport: http, url: u, auth: {type: oauth, redirect: {type: fixed, uri: 'not a url'}}}",
       {"auth.redirect.uri: OAuth redirect URI must be an https:// URL or loopback http:// URL"}},
  };
  for (const Row& row : rows) {
    auto server = read_yaml<McpServerConfig>(row.yaml);
    ASSERT_TRUE(server) << row.yaml << ": " << server.error();
    std::vector<std::string> got;
    for (const auto& issue : validate_mcp_server_config(*server)) got.push_back(issue.field + ": " + issue.message);
    EXPECT_EQ(got, row.issues) << row.yaml;
  }
}

TEST(McpServerEntry, ChangeClasses) {
  const auto base = *read_yaml<McpServerConfig>("{transport: stdio, command: s, env: {A: b}}");
  EXPECT_EQ(classify_mcp_config_change(base, base), McpConfigChange::Unchanged);
  auto blocked = base;
  blocked.block_list = {"mcp__s__x"};
  EXPECT_EQ(classify_mcp_config_change(base, blocked), McpConfigChange::UpdateInPlace);
  auto quiet = base;
  std::get<McpStdioTransport>(quiet.transport.v).log_stderr = false;
  EXPECT_EQ(classify_mcp_config_change(base, quiet), McpConfigChange::Replace);
}

TEST(McpServerEntry, ResolvedFormRedactsEverySecret) {
  Config c;
  c.mcp_servers.emplace("remote", *read_yaml<McpServerConfig>(
                                      "{transport: http, url: 'https://m.test', headers: {X-Key: hdr-secret}, auth: {type: "
                                      "oauth, registration: {type: pre-registered, client_id: id, client_secret: cs-secret}}}"));
  c.mcp_servers.emplace("bare", *read_yaml<McpServerConfig>("{transport: http, url: 'https://b.test'}"));
  c.mcp_servers.emplace("local", *read_yaml<McpServerConfig>("{transport: stdio, command: s, env: {TOKEN: env-secret}}"));
  c.mcp_servers.emplace("header", *read_yaml<McpServerConfig>(
                                      "{transport: http, url: 'https://h.test', auth: {type: authorization-header, value: "
                                      "'Bearer auth-secret'}}"));
  const std::string dump = rl::to_json(c);
  for (std::string_view secret : {"hdr-secret", "cs-secret", "env-secret", "auth-secret"})
    EXPECT_EQ(dump.find(secret), std::string::npos) << secret;
  EXPECT_NE(dump.find(R"("bare":{"transport":"http","url":"https://b.test","reinit_on_expired_session":false})"),
            std::string::npos)
      << dump;
  EXPECT_NE(dump.find(R"("local":{"transport":"stdio","command":"s","env":{"TOKEN":"<redacted>"},"log_stderr":true,)"
                      R"("log_stdout":false})"),
            std::string::npos)
      << dump;
  EXPECT_NE(dump.find(R"("headers":{"X-Key":"<redacted>"})"), std::string::npos) << dump;
}

TEST(TelemetryEndpoint, CheckAndDisplay) {
  struct Row {
    std::string endpoint;
    TelemetryProtocol protocol;
    std::string expected;   // the normalized endpoint, or the error's display
  };
  using P = TelemetryProtocol;
  const std::string path_v1 = "http://localhost:4318/v1/traces";
  const std::vector<Row> rows = {
      {" http://localhost:4318/// ", P::http_protobuf, "http://localhost:4318"},
      {path_v1, P::http_protobuf,
       "telemetry endpoint is invalid: endpoint should be the collector origin only; Ostrawind appends /v1/traces "
       "automatically (endpoint: http://localhost:4318<redacted-path>)"},
      {path_v1 + "/", P::grpc,
       "telemetry endpoint is invalid: gRPC endpoint must not contain a path (found '/v1/traces'); provide only the "
       "origin (for example http://localhost:4317) (endpoint: http://localhost:4318<redacted-path>)"},
      {"HTTP://localhost:4318", P::http_protobuf,
       "telemetry endpoint is invalid: endpoint scheme must be http or https, got 'HTTP' (endpoint: HTTP://localhost:4318)"},
      {"localhost:4318", P::http_protobuf,
       "telemetry endpoint is invalid: endpoint must include a scheme (http:// or https://) (endpoint: <redacted>)"},
      {"  ", P::grpc, "telemetry endpoint is invalid: endpoint is empty (endpoint: <empty>)"},
      {"http://[::1]:4317", P::grpc, "http://[::1]:4317"},
      {"http://[]:4317", P::grpc, "telemetry endpoint is invalid: endpoint IPv6 bracket content is empty (endpoint: http://[]:4317)"},
      {"http://[::1]:", P::grpc,
       "telemetry endpoint is invalid: endpoint IPv6 authority must be followed by no suffix or a numeric port (endpoint: "
       "http://[::1]:)"},
      {"http://[::1", P::grpc, "telemetry endpoint is invalid: endpoint IPv6 authority has unbalanced brackets (endpoint: http://[::1)"},
      {"http://host:0", P::grpc, "http://host:0"},
      {"http://host:99999999999", P::grpc,
       "telemetry endpoint is invalid: endpoint port must be between 0 and 65535 (endpoint: http://host:99999999999)"},
      {"http://host:43a", P::grpc, "telemetry endpoint is invalid: endpoint port must be numeric (endpoint: http://host:43a)"},
      {"http://user@host:4318", P::grpc,
       "telemetry endpoint is invalid: endpoint must not contain userinfo (user:pass@host) (endpoint: http://host:4318)"},
      {"http://host:4318?x=1", P::grpc,
       "telemetry endpoint is invalid: endpoint must not contain query parameters or fragments (endpoint: "
       "http://host:4318<redacted-path>)"},
  };
  for (const Row& row : rows) {
    auto r = validate_telemetry_endpoint(row.endpoint, row.protocol);
    EXPECT_EQ(r ? *r : r.error().display(), row.expected) << row.endpoint;
  }
  auto block = read_yaml<TelemetryConfig>("{protocol: grpc, endpoint: 'http://c:4317', headers: {}}");
  ASSERT_TRUE(block);
  EXPECT_EQ(effective_telemetry_config(*block)->service_name, "ostrawind");
  EXPECT_EQ(rl::to_json(*block), R"({"protocol":"grpc","endpoint":"http://c:4317"})");
}

TEST(PluginTrust, Findings) {
  EXPECT_EQ(read_yaml<PluginTrustConfig>("{extra: 1}").error(),
            "unknown field `extra`, expected `allow_unsigned_local` or `trusted_publishers`");
  EXPECT_EQ(rl::to_json(*read_yaml<PluginTrustConfig>("{}")), "{}");
  auto entry = [](std::string issuer, std::string identity) {
    return PluginPublisherTrustV1{*core::PluginNameV1::make("notes"), std::move(issuer), std::move(identity)};
  };
  PluginTrustConfig c;
  c.trusted_publishers = {entry("http://id.test", "a@b"),       entry("https://u@id.test", "a@b"),
                          entry("https://id.test/#x", "a@b"),   entry("https://id.test?q=1", std::string(1024, 'x')),
                          entry("https://id.test", ""),         entry("https://id.test", "tab\there"),
                          entry("https://id.test", "c1\xc2\x85"), entry("https://ID.test/", "a@b"),
                          entry("https://id.test", "a@b"),      entry("https://id.test", "A@b")};
  std::vector<std::string> got;
  for (const auto& [path, message] : c.diagnostics()) got.push_back(path + ": " + message.substr(0, 21));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "plugin_trust.trusted_publishers[0].issuer: issuer must be an abs",
                     "plugin_trust.trusted_publishers[1].issuer: issuer must be an abs",
                     "plugin_trust.trusted_publishers[2].issuer: issuer must be an abs",
                     "plugin_trust.trusted_publishers[4].identity: identity must be a no",
                     "plugin_trust.trusted_publishers[5].identity: identity must be a no",
                     "plugin_trust.trusted_publishers[6].identity: identity must be a no",
                     "plugin_trust.trusted_publishers[8]: duplicate trusted pub",
                 }));
  c.trusted_publishers.assign(1025, entry("https://id.test", "a"));
  ASSERT_EQ(c.diagnostics().size(), 1u);
  EXPECT_EQ(c.diagnostics()[0].second, "exceeds the 1024-entry limit (1025 entries)");
}

TEST(Integrations, ReadingAndChecks) {
  expect_round_trip<IntegrationsConfig>("{}", "{}");
  expect_round_trip<IntegrationsConfig>("{search: {strategy: round_robin}}", R"({"search":{}})");
  expect_round_trip<IntegrationsConfig>("{search: {strategy: random, providers: {exa: {key: k}}}}",
                                        R"({"search":{"strategy":"random","providers":{"exa":{"enabled":false,"key":"k"}}}})");
  EXPECT_EQ(read_yaml<IntegrationsConfig>("{search: {providers: {exa: {enabled: true}}}}").error(), "missing field `key`");
  EXPECT_EQ(read_yaml<IntegrationsConfig>("{decisions: []}").error(), "integrations.decisions must be a mapping");
  EXPECT_EQ(read_yaml<IntegrationsConfig>("{decisions: {active: 3}}").error(), "integrations.decisions.active must be a string");
  EXPECT_EQ(read_yaml<IntegrationsConfig>("{decisions: {backends: {a: {key: k}}}}").error(),
            "decision backend requires a `type` (v1 supports `typesafe` and `systemone`)");

  struct Row {
    std::string yaml;
    std::vector<std::string> expected;   // diagnostic displays
  };
  const std::vector<Row> rows = {
      {"{search: {providers: {brave: {enabled: true, key: '   '}, you: {key: ''}}}}",
       {"integrations.search.providers.brave.key: enabled search provider must configure an API key"}},
      {"{decisions: {backends: {s1: {type: systemone, key: k, model: m}}, active: other}}",
       {"integrations.decisions.active: active decision backend \"other\" is not configured under "
        "integrations.decisions.backends",
        "warning: integrations.decisions.backends.s1.base_url: decision backend \"s1\" has no `base_url`; the `systemone` "
        "family requires it — set `base_url` to the host origin before `/v1` (the endpoint appends `/v1/systemone`), for "
        "example `https://systemone.example.com`; it cannot be activated until the base URL is set"}},
      {"{decisions: {backends: {t: {type: Typesafe}, u: {type: openai}}}}",
       {"integrations.decisions.active: decision backends are configured but integrations.decisions.active does not "
        "name one; exactly one backend must be active (there is no rotation or failover between decision backends)"}},
      {"{decisions: {colour: red, active: t, backends: {t: {type: typesafe, base_url: '', enabled: true}}}}",
       {"integrations.decisions.colour: unknown key \"colour\" under integrations.decisions; expected `active` or "
        "`backends`",
        "integrations.decisions.backends.t.enabled: decision backend \"t\" has no `enabled` key; backends under "
        "integrations.decisions.backends are always eligible and the single `active` key on integrations.decisions "
        "selects the one that serves decision_agent",
        "integrations.decisions.backends.t.base_url: decision backend \"t\" has a `base_url`, but `typesafe` backends use "
        "a pinned endpoint; `base_url` only applies to `systemone` backends",
        "integrations.decisions.backends.t.key: decision backend \"t\" has an empty `key`; set it to an environment "
        "reference such as ${TYPESAFE_API_KEY}"}},
  };
  for (const Row& row : rows) {
    auto block = read_yaml<IntegrationsConfig>(row.yaml);
    ASSERT_TRUE(block) << row.yaml << ": " << block.error();
    std::vector<ConfigDiagnostic> out;
    validate_integrations_config(*block, out);
    std::vector<std::string> got;
    for (const auto& d : out) got.push_back(d.display());
    EXPECT_EQ(got, row.expected) << row.yaml;
  }
}

TEST(Integrations, SystemoneBaseUrl) {
  const std::string hint = " — set `base_url` to the origin before `/v1`; the endpoint appends `/v1/systemone`";
  struct Row {
    std::string url;
    std::string reason;   // empty: accepted
  };
  for (const Row& row : std::vector<Row>{
           {" https://h.test/ ", ""},
           {"https://h.test/api", ""},
           {"https://h.test/V1", ""},
           {"https://h.test/api/v1/", "its path must not already end in a `/v1` segment (the endpoint appends "
                                      "`/v1/systemone`, so that would double the segment)"},
           {"ftp://h.test", "it must use http:// or https://"},
           {"https://me@h.test", "it must not embed credentials"},
           {"https://h.test/?", "it must not include a query string"},
           {"https://h.test/#", "it must not include a fragment"},
           {"no url", "it must be a valid URL"}}) {
    auto r = validate_systemone_base_url(row.url);
    EXPECT_EQ(r ? std::string() : r.error(), row.reason.empty() ? "" : row.reason + hint) << row.url;
  }
}

TEST(SessionBlocks, ReadAndWrite) {
  EXPECT_EQ(read_yaml<AgentBehavior>("{}").error(), "missing field `shell`");
  EXPECT_EQ(read_yaml<AgentBehavior>("{shell: {command: zsh}}").error(), "unknown variant `zsh`, expected `bash` or `powershell`");
  expect_round_trip<AgentBehavior>("{shell: {command: powershell}}", R"({"shell":{"command":"powershell"}})");
  expect_round_trip<ExecConfig>("{}", "{}");
  expect_round_trip<NotificationsConfig>("{}", R"({"trigger_turn":false,"trigger_types":[],"auto_drain_notifications":true})");
  expect_round_trip<SessionConfig>("{default_exec_facet: plan}", R"({"default_exec_facet":"plan"})");
  EXPECT_FALSE(read_yaml<ExecConfig>("{max_turn_wall_secs: -1}"));
  std::vector<ConfigDiagnostic> out;
  validate_exec_config(*read_yaml<ExecConfig>("{provider_stream_idle_timeout_secs: 86400}"), out);
  EXPECT_TRUE(out.empty());
  validate_exec_config(*read_yaml<ExecConfig>("{provider_stream_idle_timeout_secs: 86401}"), out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].display(), "exec.provider_stream_idle_timeout_secs: provider_stream timeout must be <= 86400 seconds");
}

}  // namespace
}  // namespace ow::config
