// The client side of one MCP session: JSON-RPC 2.0 over a child's standard streams, one message
// per line. Requests carry ids and wait in a pending map for their answer; a request whose
// caller goes away is withdrawn with "notifications/cancelled". A server's "ping" is answered,
// its other requests get -32601 and its notifications are ignored.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "proc/child.hpp"
#include "rt/task.hpp"

namespace ow::mcp {

// The protocol version offered; the older ones are accepted when the server answers with them.
inline constexpr std::string_view kOfferedProtocolVersion = "2025-06-18";
// The largest message the session buffers; a longer line ends the session.
inline constexpr std::size_t kMaxMessageBytes = 64u * 1024u * 1024u;

struct RpcError {
  enum class Kind { server_error, send, closed, unexpected_response, cancelled, timeout };
  Kind kind = Kind::closed;
  std::string message;   // the text a tool call shows
  std::optional<std::int64_t> code;   // the JSON-RPC error code of a server_error, when it gave one
  // The session is presumed dead.
  bool transport_fatal() const { return kind == Kind::send || kind == Kind::closed; }
  static RpcError closed_error() { return {Kind::closed, "Transport closed"}; }
};

namespace detail {
struct SessionCore;
struct SessionTasks;
// For transports other than stdio: hand one message of the server to the session, fail one
// waiting request, or end the session (every waiting request fails with Transport closed).
void deliver_server_message(SessionCore& core, std::string_view message);
void fail_request(SessionCore& core, std::int64_t id, RpcError error);
void close_session(SessionCore& core);
}

struct HttpEndpoint;

// Answers a peer's requests in-process, in place of a session over a child's streams.
class PeerBackend {
 public:
  virtual ~PeerBackend() = default;
  virtual rt::Task<std::expected<boost::json::value, RpcError>> request(std::string method,
                                                                        boost::json::value params) = 0;
};

// A cheap handle for sending requests; usable until the session ends.
class Peer {
 public:
  Peer() = default;
  explicit Peer(std::shared_ptr<detail::SessionCore> core) : core_(std::move(core)) {}
  explicit Peer(std::shared_ptr<PeerBackend> backend) : backend_(std::move(backend)) {}
  // The result member of the answer. `params` null sends no params.
  rt::Task<std::expected<boost::json::value, RpcError>> request(std::string method, boost::json::value params) const;
  bool valid() const { return core_ != nullptr || backend_ != nullptr; }

 private:
  std::shared_ptr<detail::SessionCore> core_;
  std::shared_ptr<PeerBackend> backend_;
};

// A stdio child speaking MCP: its pipes and its process handle. Dropping it before a session was
// started over it kills the child.
class ChildTransport {
 public:
  ChildTransport(proc::Child child, std::string server_name);
  ChildTransport(ChildTransport&&) noexcept;
  ChildTransport& operator=(ChildTransport&&) noexcept;
  ~ChildTransport();
  pid_t pid() const { return pid_; }

 private:
  friend class ClientSession;
  std::optional<proc::Child> child_;
  std::string server_name_;
  pid_t pid_ = 0;
};

// A running session. Dropping it without close() kills the child.
class ClientSession {
 public:
  ClientSession(ClientSession&&) noexcept;
  ClientSession& operator=(ClientSession&&) noexcept;
  ~ClientSession();

  // The initialize handshake over the transport, bounded by `deadline`. The error is the text
  // behind "handshake failed: ".
  static rt::Task<std::expected<ClientSession, std::string>> start(ChildTransport transport,
                                                                   std::chrono::milliseconds deadline);
  // The same over streamable HTTP: every message is one POST to the endpoint.
  static rt::Task<std::expected<ClientSession, std::string>> start(std::shared_ptr<HttpEndpoint> endpoint,
                                                                   std::chrono::milliseconds deadline);

  Peer peer() const { return Peer(core_); }
  const std::string& protocol_version() const { return protocol_version_; }
  // Ends the session: the child's input is closed, the child is given a moment, then killed, and
  // the background tasks are awaited. False when they could not be awaited.
  rt::Task<bool> close();

 private:
  ClientSession() = default;
  // The initialize exchange once the transport's tasks run.
  rt::Task<std::expected<void, std::string>> handshake(std::chrono::milliseconds deadline);
  std::shared_ptr<detail::SessionCore> core_;
  std::shared_ptr<detail::SessionTasks> tasks_;
  std::shared_ptr<HttpEndpoint> http_;
  std::string protocol_version_;
};

// The params of an initialize request.
boost::json::object initialize_params();

// The version text of the client, as `--version` prints it without the program name.
std::string_view client_version();

}  // namespace ow::mcp
