#include "mcp/http_transport.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <map>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/ascii.hpp"
#include "base/log/log.hpp"
#include "base/try.hpp"
#include "core/tool/path_messages.hpp"
#include "httpc/sse_decoder.hpp"
#include "mcp/oauth/header.hpp"
#include "mcp/server_handle.hpp"
#include "rt/rt.hpp"

namespace ow::mcp {

namespace json = boost::json;

namespace {

constexpr std::string_view kHttpTarget = "ostrawind_mcp::http";
constexpr std::chrono::seconds kNotificationBound{30};

bool token_char(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::expected<std::string, std::string> parse_header_name(std::string_view name) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return token_char(static_cast<unsigned char>(c)); }))
    return std::unexpected(std::string("invalid HTTP header name"));
  return base::ascii_lowercase(name);
}

// Visible ASCII, space, tab and bytes past ASCII; never CR, LF, NUL or another control.
std::expected<void, std::string> parse_header_value(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return std::unexpected(std::string("failed to parse header value"));
  }
  return {};
}

// A later spelling of a name replaces the earlier entry in place.
void insert(std::vector<httpc::Header>& headers, std::string name, std::string value) {
  for (auto& [existing, old] : headers)
    if (existing == name) {
      old = std::move(value);
      return;
    }
  headers.emplace_back(std::move(name), std::move(value));
}

std::string send_error(std::string_view what) { return "Transport send error: " + std::string(what); }

std::string size_bound_text() { return send_error("response exceeds " + std::to_string(kMaxMessageBytes) + " bytes"); }

struct Outgoing {
  std::optional<std::int64_t> request_id;   // a request of ours: its answer is awaited
  std::string method;
  std::optional<std::int64_t> cancels;       // the request a notifications/cancelled withdraws
};

Outgoing classify(std::string_view line) {
  Outgoing out;
  json::error_code ec;
  json::value message = json::parse(line, ec);
  if (ec || !message.is_object()) return out;
  const json::object& object = message.as_object();
  const json::value* method = object.if_contains("method");
  if (!method || !method->is_string()) return out;
  out.method = std::string(method->as_string());
  if (const json::value* id = object.if_contains("id"); id && id->is_int64()) out.request_id = id->as_int64();
  if (out.method == "notifications/cancelled")
    if (const json::value* params = object.if_contains("params"); params && params->is_object())
      if (const json::value* target = params->as_object().if_contains("requestId"); target && target->is_int64())
        out.cancels = target->as_int64();
  return out;
}

httpc::Request message_request(HttpEndpoint& endpoint, std::string method, std::string body, bool with_session) {
  httpc::Request request;
  request.method = std::move(method);
  request.url = endpoint.url;
  request.headers = endpoint.headers;
  request.headers.emplace_back("content-type", "application/json");
  request.headers.emplace_back("accept", "application/json, text/event-stream");
  {
    std::lock_guard lock(endpoint.mutex);
    if (with_session && endpoint.session_id) request.headers.emplace_back("mcp-session-id", *endpoint.session_id);
    if (!endpoint.protocol_version.empty()) request.headers.emplace_back("mcp-protocol-version", endpoint.protocol_version);
  }
  request.body = std::move(body);
  return request;
}

std::optional<std::string> current_session(HttpEndpoint& endpoint) {
  std::lock_guard lock(endpoint.mutex);
  return endpoint.session_id;
}

// Hands each JSON-RPC message of the answer to `deliver` as it arrives: the whole JSON body, or
// the data of each event of a stream. Either is bounded by kMaxMessageBytes.
rt::Task<std::expected<void, std::string>> read_answer(httpc::Response& response,
                                                       std::function<void(std::string_view)> deliver) {
  const std::string type = base::ascii_lowercase(response.header("content-type").value_or(""));
  if (type.starts_with("text/event-stream")) {
    httpc::SseDecoder decoder;
    std::vector<httpc::SseEvent> events;
    std::size_t pending = 0;   // bytes fed since the last complete event
    while (true) {
      auto chunk = co_await response.body.next();
      if (!chunk) co_return std::unexpected(send_error(chunk.error().display()));
      events.clear();
      if (!*chunk) {
        decoder.finish(events);
      } else {
        pending += (*chunk)->size();
        decoder.feed(**chunk, events);
      }
      if (!events.empty()) pending = 0;
      for (const httpc::SseEvent& event : events) {
        if (event.data.size() > kMaxMessageBytes) co_return std::unexpected(size_bound_text());
        if (event.data.empty() || (event.event != "message" && !event.event.empty())) continue;
        deliver(event.data);
      }
      if (!*chunk) co_return std::expected<void, std::string>{};
      if (pending > kMaxMessageBytes) co_return std::unexpected(size_bound_text());
    }
  }
  auto body = co_await response.body.read_all(kMaxMessageBytes);
  if (!body) {
    if (body.error().is_body && body.error().message.starts_with("response body exceeds"))
      co_return std::unexpected(size_bound_text());
    co_return std::unexpected(send_error(body.error().display()));
  }
  if (body->find_first_not_of(" \t\r\n") == std::string::npos) co_return std::expected<void, std::string>{};
  json::error_code ec;
  json::value parsed = json::parse(*body, ec);
  if (!ec && parsed.is_array()) {
    for (const json::value& item : parsed.as_array()) deliver(json::serialize(item));
  } else {
    deliver(*body);
  }
  co_return std::expected<void, std::string>{};
}

// Checks an answer's status: empty when the body is to be read, else what went wrong.
std::optional<std::string> refused_status(const httpc::Response& response) {
  if (response.status >= 300 && response.status < 400)
    return send_error("redirect to " + std::string(response.header("location").value_or("(no location)")) + " refused");
  if (response.status < 200 || response.status >= 300) return send_error("HTTP status " + response.status_line());
  return std::nullopt;
}

// A new MCP session after the server forgot ours: initialize, its session id, initialized.
rt::Task<std::expected<void, std::string>> reinitialize(std::shared_ptr<HttpEndpoint> endpoint) {
  json::object initialize{{"jsonrpc", "2.0"}, {"id", "ostrawind-reinitialize"}, {"method", "initialize"},
                          {"params", initialize_params()}};
  httpc::Request request = message_request(*endpoint, "POST", json::serialize(initialize), false);
  auto sent = co_await endpoint->client.send(std::move(request));
  if (!sent) co_return std::unexpected(send_error(sent.error().display()));
  if (auto refused = refused_status(*sent)) co_return std::unexpected(*refused);
  const std::optional<std::string_view> session = sent->header("mcp-session-id");
  bool answered = false;
  OW_CO_TRY(std::ignore, co_await read_answer(*sent, [&](std::string_view message) {
    json::error_code ec;
    json::value parsed = json::parse(message, ec);
    if (!ec && parsed.is_object() && parsed.as_object().contains("result")) answered = true;
  }));
  if (!answered) co_return std::unexpected(std::string("the server did not answer initialize"));
  {
    std::lock_guard lock(endpoint->mutex);
    endpoint->session_id = session ? std::optional<std::string>(std::string(*session)) : std::nullopt;
  }
  json::object initialized{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
  httpc::Request note = message_request(*endpoint, "POST", json::serialize(initialized), true);
  note.timeout = kNotificationBound;
  if (auto noted = co_await endpoint->client.send(std::move(note)); noted) (void)co_await noted->body.read_all(64 * 1024);
  co_return std::expected<void, std::string>{};
}

// One message's exchange. A request that ends without its answer fails, so no caller hangs.
rt::Task<void> post_message(std::shared_ptr<detail::SessionCore> core, std::shared_ptr<HttpEndpoint> endpoint,
                            std::string body, Outgoing what) {
  const bool initialize = what.method == "initialize";
  auto fail = [&](std::string text) {
    if (what.request_id) {
      detail::fail_request(*core, *what.request_id, RpcError{RpcError::Kind::send, std::move(text)});
    } else {
      OW_LOG_DEBUG(kHttpTarget, "MCP message not delivered", {"server", endpoint->server_name}, {"err", text});
    }
  };
  for (int attempt = 0;; ++attempt) {
    const std::optional<std::string> session = current_session(*endpoint);
    httpc::Request request = message_request(*endpoint, "POST", body, !initialize);
    if (!what.request_id) request.timeout = kNotificationBound;
    auto sent = co_await endpoint->client.send(std::move(request));
    if (!sent) co_return fail(send_error(sent.error().display()));
    if (sent->status == 404 && session && !initialize) {
      if (current_session(*endpoint) != session) continue;   // another exchange re-initialised already
      if (endpoint->reinit_on_expired_session && attempt == 0) {
        auto renewed = co_await reinitialize(endpoint);
        if (renewed) {
          OW_LOG_INFO(kHttpTarget, "MCP session expired; re-initialised", {"server", endpoint->server_name});
          continue;
        }
        OW_LOG_WARN(kHttpTarget, "MCP session re-initialisation failed", {"server", endpoint->server_name},
                    {"err", renewed.error()});
      }
      {
        std::lock_guard lock(endpoint->mutex);
        endpoint->session_id.reset();
      }
      detail::close_session(*core);
      co_return;
    }
    if (auto refused = refused_status(*sent)) co_return fail(*refused);
    if (initialize)
      if (auto id = sent->header("mcp-session-id")) {
        std::lock_guard lock(endpoint->mutex);
        endpoint->session_id = std::string(*id);
      }
    if (sent->status == 202 || sent->status == 204) {
      if (what.request_id) fail(send_error("the server accepted the request without answering it"));
      co_return;
    }
    auto read = co_await read_answer(*sent, [&](std::string_view message) {
      detail::deliver_server_message(*core, message);
    });
    if (!read) co_return fail(read.error());
    // Answered already unless the server left it out; failing an answered request does nothing.
    if (what.request_id) fail(send_error("the answer ended without a response to the request"));
    co_return;
  }
}

rt::Task<void> close_remote_session(std::shared_ptr<HttpEndpoint> endpoint) {
  if (!current_session(*endpoint)) co_return;
  httpc::Request request = message_request(*endpoint, "DELETE", {}, true);
  request.headers.erase(std::remove_if(request.headers.begin(), request.headers.end(),
                                       [](const httpc::Header& h) { return h.first == "content-type"; }),
                        request.headers.end());
  request.timeout = kHttpCloseBound;
  auto sent = co_await endpoint->client.send(std::move(request));
  if (!sent) {
    OW_LOG_DEBUG(kHttpTarget, "MCP session DELETE failed", {"server", endpoint->server_name}, {"err", sent.error().display()});
    co_return;
  }
  // 405: the server does not let clients end sessions; it expires them itself.
  if (sent->status >= 300)
    OW_LOG_DEBUG(kHttpTarget, "MCP session DELETE refused", {"server", endpoint->server_name},
                 {"status", static_cast<std::int64_t>(sent->status)});
}

}  // namespace

const std::string& ostrawind_user_agent() {
  static const std::string text = "Ostrawind v" + std::string(client_version());
  return text;
}

void install_tls_crypto_provider() {}

rt::Task<std::expected<std::vector<httpc::Header>, std::string>> build_http_headers(
    const std::string& server, const config::McpServerConfig& config, const std::optional<std::string>& session_id) {
  const auto* http = std::get_if<config::McpHttpTransport>(&config.transport.v);
  if (!http) co_return std::unexpected(std::string("build_http_transport called on non-http config"));
  const bool typed_auth = !std::holds_alternative<config::McpRemoteAuthConfig::None>(http->auth.v);
  std::vector<httpc::Header> headers;
  headers.reserve(http->headers.size() + 1);
  bool user_agent = false;
  for (const auto& [name, value] : http->headers) {
    if (base::ascii_iequal(name, kSessionHeader)) continue;
    if (typed_auth && base::ascii_iequal(name, "authorization")) continue;
    auto parsed = parse_header_name(name);
    if (!parsed) co_return std::unexpected("invalid header name " + core::quoted_path(name) + ": " + parsed.error());
    if (auto valid = parse_header_value(value); !valid)
      co_return std::unexpected("invalid header value for " + core::quoted_path(name) + ": " + valid.error());
    if (*parsed == "user-agent") user_agent = true;
    insert(headers, std::move(*parsed), value);
  }
  if (!user_agent) {
    if (auto valid = parse_header_value(ostrawind_user_agent()); !valid)
      co_return std::unexpected("invalid default User-Agent value: " + valid.error());
    insert(headers, "user-agent", ostrawind_user_agent());
  }
  std::optional<std::string> authorization;
  if (const auto* typed = std::get_if<config::McpRemoteAuthConfig::AuthorizationHeader>(&http->auth.v)) {
    authorization = typed->value;
  } else if (std::holds_alternative<config::McpRemoteAuthConfig::OAuth>(http->auth.v)) {
    // The stored token, refreshed first when it is about to expire; read once per connection.
    auto obtaining = oauth::oauth_authorization_value(server, config);
    OW_CO_TRY(auto value, co_await std::move(obtaining));
    authorization = std::move(value);
  }
  if (authorization) {
    if (auto valid = parse_header_value(*authorization); !valid)
      co_return std::unexpected("invalid configured Authorization header: " + valid.error());
    insert(headers, "authorization", std::move(*authorization));
  }
  if (session_id) {
    if (auto valid = parse_header_value(*session_id); !valid)
      co_return std::unexpected("invalid Ostrawind session header: " + valid.error());
    auto name = parse_header_name(kSessionHeader);
    if (!name) co_return std::unexpected("invalid Ostrawind session header name: " + name.error());
    insert(headers, std::move(*name), *session_id);
  }
  co_return headers;
}

rt::Task<std::expected<std::shared_ptr<HttpEndpoint>, ConnectError>> build_http_transport(
    const std::string& server, const config::McpServerConfig& config, const std::optional<std::string>& session_id) {
  install_tls_crypto_provider();
  const auto* http = std::get_if<config::McpHttpTransport>(&config.transport.v);
  if (!http)
    co_return std::unexpected(ConnectError{ConnectError::Kind::transport, "build_http_transport called on non-http config"});
  auto headers = co_await build_http_headers(server, config, session_id);
  if (!headers) co_return std::unexpected(ConnectError{ConnectError::Kind::transport, std::move(headers.error())});
  auto endpoint = std::make_shared<HttpEndpoint>();
  endpoint->server_name = server;
  endpoint->url = http->url;
  endpoint->headers = std::move(*headers);
  endpoint->reinit_on_expired_session = http->reinit_on_expired_session;
  httpc::ClientConfig client;
  client.follow_redirects = false;
  client.max_idle_per_host = 1;
  endpoint->client = httpc::Client(std::move(client));
  co_return endpoint;
}

void http_negotiated(HttpEndpoint& endpoint, const std::string& version) {
  std::lock_guard lock(endpoint.mutex);
  endpoint.protocol_version = version;
}

rt::Task<void> run_http_messages(std::shared_ptr<detail::SessionCore> core, std::shared_ptr<HttpEndpoint> endpoint,
                                 rt::mpsc::Receiver<std::string> messages) {
  std::map<std::int64_t, rt::JoinHandle<void>> requests;
  while (true) {
    auto line = co_await messages.recv();
    if (!line) break;
    std::erase_if(requests, [](const auto& entry) { return entry.second.is_finished(); });
    Outgoing what = classify(*line);
    if (what.cancels)
      if (auto it = requests.find(*what.cancels); it != requests.end()) {
        it->second.abort();   // abandons the answer's body
        requests.erase(it);
      }
    if (what.request_id && !what.method.empty()) {
      const std::int64_t id = *what.request_id;
      requests.insert_or_assign(id, rt::spawn(post_message(core, endpoint, std::move(*line), std::move(what)), "mcp-http-request"));
    } else {
      // Notifications and our answers to the server go out in order.
      co_await post_message(core, endpoint, std::move(*line), std::move(what));
    }
  }
  for (auto& [id, task] : requests) task.abort();
  co_await close_remote_session(endpoint);
}

}  // namespace ow::mcp
