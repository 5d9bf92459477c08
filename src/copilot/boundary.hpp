// The handler of the Copilot CLI's outbound HTTP traffic: every request the CLI makes comes here,
// is forwarded with the host's own HTTP client (no redirects, hop-by-hop headers dropped) and its
// answer streamed back. Model requests are let through at most once per inference attempt of a
// session; every other one gets a fixed 400 refusal, so the CLI cannot retry behind the host's back.
#pragma once

#include "copilot/error.hpp"
#include "rt/notify.hpp"
#include "rt/task.hpp"

#include <atomic>
#include <cstdint>
#include <variant>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ow::copilot {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Fired by the CLI when it gives a request up; whoever forwards the request watches it.
class CancelSignal {
 public:
  void fire();
  bool fired() const { return fired_.load(); }
  // Arm-before-check: take the wait, then look at fired().
  rt::Notify::Notified notified() { return notify_.notified(); }

 private:
  std::atomic<bool> fired_{false};
  rt::Notify notify_;
};

struct BoundaryRequest {
  std::string method;
  std::string url;  // absolute, or a bare path
  HeaderList headers;
  std::string body;
};

struct BoundaryContext {
  std::optional<std::string> session_id;
  std::optional<std::string> agent_invocation_id;
  std::shared_ptr<CancelSignal> cancel = std::make_shared<CancelSignal>();
};

// The body of an answer, read chunk by chunk; nothing at its end, an error text when it failed.
class BoundaryBody {
 public:
  virtual ~BoundaryBody() = default;
  virtual rt::Task<std::expected<std::optional<std::string>, std::string>> next() = 0;
};

struct BoundaryResponse {
  int status = 0;
  std::string reason;  // the standard phrase of the status, empty when it has none
  HeaderList headers;
  std::unique_ptr<BoundaryBody> body;
};

enum class TraceState { pending, forwarded, refused_redispatch, refused_non_loopback, cancelled };

struct RequestTrace {
  std::string method;
  std::string path;
  TraceState state = TraceState::pending;
  std::uint16_t status = 0;  // forwarded
  friend bool operator==(const RequestTrace&, const RequestTrace&) = default;
};

// What the boundary saw of one inference attempt's model requests.
struct AttemptRecord {
  std::vector<RequestTrace> traces;
  std::optional<std::string> agent_invocation_id;
  std::optional<UpstreamFailure> failure;
  std::uint32_t forwarded = 0;
  std::uint32_t refused = 0;
  std::uint32_t refused_websockets = 0;
  std::uint32_t cancelled_by_runtime = 0;
  friend bool operator==(const AttemptRecord&, const AttemptRecord&) = default;
};

inline constexpr std::string_view kModelPathSuffixes[] = {"/chat/completions", "/responses", "/v1/messages",
                                                          "/messages",         "/agents",    "/completions"};
// The answer to every model request beyond an attempt's first, exactly these 159 bytes.
inline constexpr std::string_view kRedispatchRefusalBody =
    R"({"error":{"message":"Ostrawind forwards one model request per attempt and refused this redispatch","type":"invalid_request_error","code":"redispatch_refused"}})";
inline constexpr std::string_view kCancelledByRuntime = "Request cancelled by runtime";
inline constexpr std::string_view kNonLoopbackRefusal =
    "Ostrawind's Copilot request boundary refuses non-loopback destinations";
inline constexpr std::string_view kWebSocketRefusal =
    "Ostrawind's Copilot request boundary does not forward the WebSocket model transport";

// localhost (any case), 127.0.0.0/8 or ::1; false for every other host and for text that does not parse.
bool is_loopback_url(std::string_view url);
// The path of a URL; for a bare path, the text before the first "?" or "#".
std::string url_path(std::string_view url);
// A POST (any case) whose path ends with one of kModelPathSuffixes.
bool is_model_request(std::string_view method, std::string_view url);
// Removes the hop-by-hop headers (every value) and every "sec-websocket*" header; names in any case.
void strip_hop_by_hop_headers(HeaderList& headers);

class CopilotRequestBoundary {
 public:
  struct Inner;

  // Fails with ClientStart "HTTP client: {error}" when the HTTP client cannot be built.
  static std::expected<std::shared_ptr<CopilotRequestBoundary>, CopilotError> create(bool loopback_only);
  // The process-wide boundary (loopback rule off, system proxies), built once; a construction
  // failure is kept and returned on every call.
  static std::expected<std::shared_ptr<CopilotRequestBoundary>, CopilotError> process_global();

  explicit CopilotRequestBoundary(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  // One request of the CLI: the answer's head and body, or the error text the CLI is handed. Of
  // the model requests, only the first of an open attempt of the request's session is forwarded;
  // every other one gets the 400 redispatch refusal.
  rt::Task<std::expected<BoundaryResponse, std::string>> send_request(BoundaryRequest request, BoundaryContext context);
  // The CLI's WebSocket model transport is never forwarded: always the refusal text.
  std::string open_websocket(const BoundaryContext& context);
  // Opens a fresh attempt for the session, discarding one still open.
  void begin_attempt(const std::string& session_id);
  // The session's record (empty without an open attempt); closes the attempt.
  AttemptRecord take_attempt(const std::string& session_id);

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace ow::copilot
