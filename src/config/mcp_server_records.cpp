#include "base/record/define.hpp"
#include "config/mcp_server.hpp"
#include "config/record_options.hpp"

namespace ow::config {

namespace {

using RP = StdioRestartPolicy;
using Auth = McpRemoteAuthConfig;
using Reg = McpOAuthRegistrationConfig;
using Redirect = McpOAuthRedirectConfig;
using Stdio = McpServerTransport::Stdio;
using Http = McpServerTransport::Http;

constexpr std::string_view kRedacted = "<redacted>";

bool restart_policy_is_none(const void* v) { return std::holds_alternative<RP::None>(static_cast<const RP*>(v)->v); }
bool auth_is_none(const void* v) { return std::holds_alternative<Auth::None>(static_cast<const Auth*>(v)->v); }

rl::FieldMeta skipped_when(rl::FieldMeta f, bool (*predicate)(const void*)) {
  f.presence = rl::Presence::skip_if;
  f.skip = predicate;
  return f;
}

// The resolved configuration's form: secrets replaced, empty lists and maps left out.
struct RedactedStdio {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::vector<std::string>> pass_env;
  bool log_stderr = true;
  bool log_stdout = false;
  StdioRestartPolicy restart_policy;
};
struct RedactedHttp {
  std::string url;
  McpRemoteAuthConfig auth;
  std::map<std::string, std::string> headers;
  bool reinit_on_expired_session = false;
};
struct RedactedTransport {
  std::variant<RedactedStdio, RedactedHttp> v;
};
OW_RL_DECLARE(RedactedTransport);
struct RedactedServer {
  RedactedTransport transport;
  std::vector<std::string> block_list;
  std::optional<std::uint64_t> default_timeout_seconds;
  std::optional<std::string> auth_key_name;
  bool default_enabled = true;
};
OW_RL_DECLARE(RedactedServer);

McpRemoteAuthConfig redacted_auth(McpRemoteAuthConfig auth) {
  if (auto* header = std::get_if<Auth::AuthorizationHeader>(&auth.v)) header->value = kRedacted;
  if (auto* oauth = std::get_if<Auth::OAuth>(&auth.v))
    if (auto* pre = std::get_if<Reg::PreRegistered>(&oauth->registration.v); pre && pre->client_secret)
      pre->client_secret = std::string(kRedacted);
  return auth;
}

RedactedServer redacted(const McpServerConfig& s) {
  RedactedServer r{{}, s.block_list, s.default_timeout_seconds, s.auth_key_name, s.default_enabled};
  if (const auto* stdio = std::get_if<Stdio>(&s.transport.v)) {
    RedactedStdio out{stdio->command, stdio->args, {}, stdio->pass_env, stdio->log_stderr, stdio->log_stdout,
                      stdio->restart_policy};
    out.env = redacted_header_values(stdio->env);
    r.transport.v = std::move(out);
  } else {
    const auto& http = std::get<Http>(s.transport.v);
    r.transport.v = RedactedHttp{http.url, redacted_auth(http.auth), redacted_header_values(http.headers),
                                 http.reinit_on_expired_session};
  }
  return r;
}

OW_RL_DEFINE(RedactedTransport,
  tagged_union<&RedactedTransport::v>("RedactedMcpServerTransport", tag("transport"),
    alt<0>("stdio", "Stdio",
      field<&RedactedStdio::command>("command"),
      field<&RedactedStdio::args>("args", skip_if_empty),
      field<&RedactedStdio::env>("env", skip_if_empty),
      field<&RedactedStdio::pass_env>("pass_env"),
      field<&RedactedStdio::log_stderr>("log_stderr", default_on_read),
      field<&RedactedStdio::log_stdout>("log_stdout", default_on_read),
      skipped_when(field<&RedactedStdio::restart_policy>("restart_policy"), &restart_policy_is_none)),
    alt<1>("http", "Http",
      field<&RedactedHttp::url>("url"),
      skipped_when(field<&RedactedHttp::auth>("auth"), &auth_is_none),
      field<&RedactedHttp::headers>("headers", skip_if_empty),
      field<&RedactedHttp::reinit_on_expired_session>("reinit_on_expired_session", default_on_read))))

OW_RL_DEFINE(RedactedServer,
  record<RedactedServer>("RedactedMcpServerConfig",
    field<&RedactedServer::transport>("transport", flatten),
    field<&RedactedServer::block_list>("block_list", skip_if_empty),
    field<&RedactedServer::default_timeout_seconds>("default_timeout_seconds"),
    field<&RedactedServer::auth_key_name>("auth_key_name"),
    field_omitted_at_default<&RedactedServer::default_enabled>("default_enabled")))

class RedactedServersOps final : public rl::TypeOps {
 public:
  rl::Shape shape() const override { return rl::Shape::map; }
  void write(const void* v, rl::Serializer& s) const override {
    const auto& servers = *static_cast<const std::map<std::string, McpServerConfig>*>(v);
    std::map<std::string, RedactedServer> out;
    for (const auto& [name, server] : servers) out.emplace(name, redacted(server));
    rl::ops_of<std::map<std::string, RedactedServer>>().write(&out, s);
  }
  void read(void*, rl::JsonNode n, rl::ReadCtx&) const override {
    rl::fail("resolved MCP servers are written redacted and cannot be read back", n);
  }
  bool is_empty(const void* v) const override {
    return static_cast<const std::map<std::string, McpServerConfig>*>(v)->empty();
  }
  boost::json::value schema(rl::SchemaGen& g) const override {
    return rl::ops_of<std::map<std::string, RedactedServer>>().schema(g);
  }
};

}  // namespace

const rl::TypeOps& redacted_mcp_servers_ops() {
  static const RedactedServersOps ops;
  return ops;
}

OW_RL_DEFINE(StdioRestartPolicy,
  tagged_union<&RP::v>("StdioRestartPolicy", tag("mode"),
    doc("Restart behaviour after the server's child process exits."),
    alt<0>("none", "None", unit, doc("Keep the server stopped after it exits. The default.")),
    alt<1>("bounded", "Bounded", doc("Restart a limited number of times with increasing delays."),
      field<&RP::Bounded::max_attempts>("max_attempts", doc("Restart attempts; valid counts are 1 through 7.")))))

OW_RL_DEFINE(McpOAuthRegistrationConfig,
  tagged_union<&Reg::v>("McpOAuthRegistrationConfig",
    doc("How the OAuth client is registered with the server."),
    alt<0>("auto", "Auto", unit, doc("The server drives dynamic client registration. The default.")),
    alt<1>("client-metadata-url", "ClientMetadataUrl",
      doc("An https URL with a non-root path serving the client metadata document."),
      field<&Reg::ClientMetadataUrl::url>("url", doc("The client metadata document URL."))),
    alt<2>("pre-registered", "PreRegistered", doc("A client identifier already issued by the server."),
      field<&Reg::PreRegistered::client_id>("client_id", doc("The issued client identifier.")),
      field<&Reg::PreRegistered::client_secret>("client_secret", doc("The secret paired with the client identifier.")))))

OW_RL_DEFINE(McpOAuthRedirectConfig,
  tagged_union<&Redirect::v>("McpOAuthRedirectConfig",
    doc("Where the authorization server returns after consent."),
    alt<0>("ephemeral-loopback", "EphemeralLoopback", unit,
      doc("A temporary loopback redirect URI per authorization. The default.")),
    alt<1>("fixed", "Fixed", doc("A fixed redirect URI: https, or http on a loopback host."),
      field<&Redirect::Fixed::uri>("uri", doc("The redirect URI.")))))

OW_RL_DEFINE(McpRemoteAuthConfig,
  tagged_union<&Auth::v>("McpRemoteAuthConfig",
    doc("How requests to a remote MCP server are authenticated."),
    alt<0>("none", "None", unit, doc("No authentication. The default.")),
    alt<1>("authorization-header", "AuthorizationHeader", doc("A fixed Authorization header value, scheme included."),
      field<&Auth::AuthorizationHeader::value>("value", doc("The header value; a secret."))),
    alt<2>("oauth", "OAuth", doc("An OAuth client flow."),
      field<&Auth::OAuth::scopes>("scopes", skip_if_empty,
        doc("Requested scopes; empty requests every scope the server advertises.")),
      field<&Auth::OAuth::registration>("registration", default_on_read),
      field<&Auth::OAuth::redirect>("redirect", default_on_read))))

OW_RL_DEFINE(McpServerTransport,
  tagged_union<&McpServerTransport::v>("McpServerTransport", tag("transport"),
    alt<0>("stdio", "Stdio", doc("A local child process speaking MCP over its standard streams."),
      field<&Stdio::command>("command", doc("Executable launched as the local MCP server.")),
      field<&Stdio::args>("args", default_on_read, doc("Command-line arguments passed to `command`.")),
      field<&Stdio::env>("env", default_on_read, doc("Environment variables set on the child.")),
      field<&Stdio::pass_env>("pass_env",
        doc("Variables copied from the daemon's environment; absent copies HOME, PATH, LANG and TMPDIR.")),
      field<&Stdio::log_stderr>("log_stderr", default_on_read, doc("Write the server's standard error to a log file.")),
      field<&Stdio::log_stdout>("log_stdout", default_on_read, doc("Write the server's standard output to a log file.")),
      skipped_when(field<&Stdio::restart_policy>("restart_policy", doc("Restart behaviour after the child exits.")),
                   &restart_policy_is_none)),
    alt<1>("http", "Http", doc("A remote streamable-HTTP MCP server."),
      field<&Http::url>("url", doc("Endpoint URL of the remote MCP server.")),
      skipped_when(field<&Http::auth>("auth", doc("How requests to the server are authenticated.")), &auth_is_none),
      field<&Http::headers>("headers", default_on_read, doc("Extra HTTP headers; values are secrets.")),
      field<&Http::reinit_on_expired_session>("reinit_on_expired_session", default_on_read,
        doc("Reinitialize the HTTP session automatically when the server reports it expired.")))))

using MS = McpServerConfig;
OW_RL_DEFINE(McpServerConfig,
  record<MS>("McpServerConfig",
    doc("One MCP server; the transport's keys sit beside the entry's own keys."),
    field<&MS::transport>("transport", flatten),
    field<&MS::block_list>("block_list", default_on_read,
      doc("Synthesized tool names (mcp__<server>__<tool>) hidden from the model; `*` is the only wildcard.")),
    field<&MS::default_timeout_seconds>("default_timeout_seconds",
      doc("Maximum seconds a single tool call to this server may run.")),
    field<&MS::auth_key_name>("auth_key_name", doc("Directory name under auth/mcp/ for this server's OAuth credentials.")),
    field_omitted_at_default<&MS::default_enabled>("default_enabled",
      doc("Whether the daemon connects to the server at start-up."))))

}  // namespace ow::config
