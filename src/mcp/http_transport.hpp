// MCP over streamable HTTP: every JSON-RPC message is one POST to the server's URL, answered by
// a JSON body, a server-sent-event stream carrying the answer (and maybe server messages first),
// or 202 for a notification. The session id the server hands out with the initialize answer
// rides every later request; closing sends DELETE with it. Redirects are never followed: the
// configured headers are secrets and must not reach another host.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/mcp_server.hpp"
#include "httpc/client.hpp"
#include "mcp/rpc_session.hpp"
#include "rt/mpsc.hpp"
#include "rt/task.hpp"

namespace ow::mcp {

struct ConnectError;

// How long closing waits for the server to take the DELETE.
inline constexpr std::chrono::seconds kHttpCloseBound{5};
inline constexpr std::string_view kSessionHeader = "X-Ostrawind-Session";

// One server's endpoint: fixed at build time except for the MCP session it learns.
struct HttpEndpoint {
  std::string server_name;
  std::string url;
  // Sent with every request; the values are secrets and never logged.
  std::vector<httpc::Header> headers;
  bool reinit_on_expired_session = false;
  httpc::Client client;

  std::mutex mutex;
  std::optional<std::string> session_id;   // guarded by mutex
  std::string protocol_version;            // guarded by mutex; empty before initialize
};

// "Ostrawind v{version}", computed once.
const std::string& ostrawind_user_agent();
// The engine is OpenSSL-backed and initialises its TLS library itself: nothing to install.
// Kept as the one place HTTP callers make sure TLS is ready.
void install_tls_crypto_provider();

// The headers of every request, names in lower case, or the text of the first invalid one.
rt::Task<std::expected<std::vector<httpc::Header>, std::string>> build_http_headers(
    const std::string& server, const config::McpServerConfig& config, const std::optional<std::string>& session_id);

// The endpoint over a client with its own pool of at most one idle connection per host.
rt::Task<std::expected<std::shared_ptr<HttpEndpoint>, ConnectError>> build_http_transport(
    const std::string& server, const config::McpServerConfig& config, const std::optional<std::string>& session_id);

// Internal to the session: posts each outgoing message until the session ends, then sends the
// DELETE. A "notifications/cancelled" also abandons the named request's exchange.
rt::Task<void> run_http_messages(std::shared_ptr<detail::SessionCore> core, std::shared_ptr<HttpEndpoint> endpoint,
                                 rt::mpsc::Receiver<std::string> messages);
// Records the negotiated version, sent as MCP-Protocol-Version from then on.
void http_negotiated(HttpEndpoint& endpoint, const std::string& version);

}  // namespace ow::mcp
