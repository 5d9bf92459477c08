#include "copilot/client.hpp"

#include "base/base64.hpp"
#include "base/errno_text.hpp"
#include "base/log/log.hpp"
#include "base/try.hpp"
#include "jsonrpc/framing.hpp"
#include "proc/child.hpp"
#include "rt/mutex.hpp"
#include "rt/oneshot.hpp"
#include "rt/time.hpp"
#include "rt/timeout.hpp"

#include <boost/json.hpp>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>

extern char** environ;

namespace ow::copilot {
namespace fs = std::filesystem;
namespace json = boost::json;
namespace {

constexpr std::string_view kClientLogTarget = "ostrawind_copilot::client";
constexpr std::int64_t kProtocolVersion = 1;

using Reply = std::expected<std::string, SdkError>;

std::string errno_label(int error_number) {
  switch (error_number) {
    case ENOENT: return "not found";
    case EPERM:
    case EACCES: return "permission denied";
    case ECONNREFUSED: return "connection refused";
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE: return "connection closed";
    case ENOTCONN: return "not connected";
    case EADDRINUSE: return "address in use";
    case EADDRNOTAVAIL: return "address unavailable";
    case EEXIST: return "already exists";
    case EAGAIN: return "operation would block";
    case EINVAL: return "invalid input";
    case ETIMEDOUT: return "operation timed out";
    case EINTR: return "operation interrupted";
    case ENOSYS:
    case EOPNOTSUPP: return "operation unsupported";
    case ENOMEM: return "out of memory";
    default: return base::errno_text(error_number);
  }
}

}  // namespace

// What the client shares with the sessions it opens and with its own background stop; it
// outlives the client.
struct CopilotClient::Shared {
  std::atomic<bool> stopping{false};
  std::atomic<bool> transport_closed{false};
  rt::watch::Sender<bool> transport_tx;
  rt::watch::Receiver<bool> transport_rx;
  rt::watch::Sender<StopOutcome> stop_tx;
  rt::watch::Receiver<StopOutcome> stop_rx;
  std::mutex pending_mutex;
  std::vector<PendingTeardown> pending;
  std::mutex failures_mutex;
  TeardownFailures failures;

  Shared(std::pair<rt::watch::Sender<bool>, rt::watch::Receiver<bool>> transport,
         std::pair<rt::watch::Sender<StopOutcome>, rt::watch::Receiver<StopOutcome>> stop)
      : transport_tx(std::move(transport.first)),
        transport_rx(std::move(transport.second)),
        stop_tx(std::move(stop.first)),
        stop_rx(std::move(stop.second)) {}

  void publish(std::expected<void, std::string> outcome) { stop_tx.send_replace(StopOutcome(std::move(outcome))); }
  std::vector<TeardownWatch> take_pending() {
    std::vector<PendingTeardown> taken;
    {
      std::lock_guard lock(pending_mutex);
      taken.swap(pending);
    }
    std::vector<TeardownWatch> out;
    for (PendingTeardown& entry : taken) out.push_back(std::move(entry.report));
    return out;
  }
  std::vector<std::string> take_failures() {
    std::lock_guard lock(failures_mutex);
    return failures.take();
  }
};

struct CopilotClient::Connection {
  explicit Connection(proc::Child c) : child(std::move(c)) {}
  proc::Child child;
  rt::Mutex<std::optional<proc::PipeWriter>> writer;
  std::mutex pending_mutex;
  std::map<std::int64_t, rt::oneshot::Sender<Reply>> pending;
  std::int64_t next_id = 1;
  bool ended = false;
  bool live = false;  // the client's connection, not a start attempt's
  std::shared_ptr<CopilotClient::Shared> shared;
  std::shared_ptr<CopilotRequestBoundary> boundary;
  // The CLI's HTTP requests still being answered, by the CLI's request id.
  std::mutex http_mutex;
  std::map<std::string, std::shared_ptr<CancelSignal>> http_requests;
  // The event channels of the open sessions, by session id.
  std::mutex events_mutex;
  std::map<std::string, rt::mpsc::UnboundedSender<std::string>> session_events;
  // Where the CLI's tool calls and permission requests of each open session go (same mutex).
  std::map<std::string, HostHandlers> host_handlers;
};

namespace {

using Connection = CopilotClient::Connection;

rt::Task<std::expected<void, std::string>> send_frame(std::shared_ptr<Connection> connection, std::string body) {
  auto locking = connection->writer.lock();
  auto guard = co_await std::move(locking);
  if (!*guard) co_return std::unexpected(std::string("the CLI's input is closed"));
  std::string framed = jsonrpc::frame_message(body);
  auto writing = (**guard).write_all(framed);
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(base::os_error_text(written.error()));
  co_return std::expected<void, std::string>();
}

// The connection watch turns once per client: the flag first, so whoever sees the watch also
// sees the flag.
void mark_transport_closed(CopilotClient::Shared& shared) {
  if (!shared.transport_closed.exchange(true)) shared.transport_tx.send_replace(true);
}

void deliver(Connection& connection, std::int64_t id, Reply reply) {
  std::optional<rt::oneshot::Sender<Reply>> sender;
  {
    std::lock_guard lock(connection.pending_mutex);
    auto found = connection.pending.find(id);
    if (found == connection.pending.end()) return;
    sender.emplace(std::move(found->second));
    connection.pending.erase(found);
  }
  (void)sender->send(std::move(reply));
}

std::string error_reply(const json::value& id, int code, std::string_view message) {
  json::object reply{{"jsonrpc", "2.0"}, {"id", id}};
  reply["error"] = json::object{{"code", code}, {"message", message}};
  return json::serialize(reply);
}

std::string notification(std::string_view method, json::object params) {
  return json::serialize(json::object{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
}

std::string text_member(const json::object& object, std::string_view name) {
  const json::value* value = object.if_contains(name);
  return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

std::optional<std::string> optional_text_member(const json::object& object, std::string_view name) {
  const json::value* value = object.if_contains(name);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string(value->as_string());
}

HeaderList headers_of(const json::object& params) {
  HeaderList headers;
  const json::value* value = params.if_contains("headers");
  if (!value || !value->is_object()) return headers;
  for (const auto& [name, entry] : value->as_object()) {
    if (entry.is_string()) {
      headers.emplace_back(std::string(name), std::string(entry.as_string()));
    } else if (entry.is_array()) {
      for (const json::value& item : entry.as_array())
        if (item.is_string()) headers.emplace_back(std::string(name), std::string(item.as_string()));
    }
  }
  return headers;
}

json::object headers_json(const HeaderList& headers) {
  json::object out;
  for (const auto& [name, value] : headers) {
    json::value& slot = out[name];
    if (slot.is_null()) {
      slot = value;
    } else if (slot.is_string()) {
      json::array both{slot, json::value(value)};
      slot = std::move(both);
    } else {
      slot.as_array().emplace_back(value);
    }
  }
  return out;
}

// One HTTP request of the CLI ("llmInference.httpRequestStart"): the reply carries the head, then
// "llmInference.httpResponseChunk" notifications carry the body (base64) and its end or failure.
rt::Task<void> serve_http_request(std::shared_ptr<Connection> connection, json::value id, json::object params) {
  const std::string request_id = text_member(params, "requestId");
  BoundaryRequest request{text_member(params, "method"), text_member(params, "url"), headers_of(params), {}};
  if (auto body = optional_text_member(params, "body"); body && !body->empty()) {
    auto decoded = base::base64_decode(*body);
    if (!decoded) {
      auto answering = send_frame(connection, error_reply(id, -32602, "the request body is not valid base64"));
      co_await std::move(answering);
      co_return;
    }
    request.body.assign(decoded->begin(), decoded->end());
  }
  BoundaryContext context;
  context.session_id = optional_text_member(params, "sessionId");
  context.agent_invocation_id = optional_text_member(params, "agentInvocationId");
  {
    std::lock_guard lock(connection->http_mutex);
    connection->http_requests[request_id] = context.cancel;
  }
  auto sending = connection->boundary->send_request(std::move(request), context);
  auto answer = co_await std::move(sending);
  if (!answer) {
    auto answering = send_frame(connection, error_reply(id, -32000, answer.error()));
    co_await std::move(answering);
  } else {
    json::object head{{"status", answer->status}, {"headers", headers_json(answer->headers)}};
    if (!answer->reason.empty()) head["reason"] = answer->reason;
    auto heading = send_frame(connection, json::serialize(json::object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(head)}}));
    auto headed = co_await std::move(heading);
    while (headed) {
      auto reading = answer->body->next();
      auto chunk = co_await std::move(reading);
      json::object part{{"requestId", request_id}};
      if (!chunk) {
        part["error"] = chunk.error();
      } else if (!*chunk) {
        part["end"] = true;
      } else {
        part["data"] = base::base64_encode(std::string_view(**chunk));
      }
      const bool last = !chunk || !*chunk;
      auto passing = send_frame(connection, notification("llmInference.httpResponseChunk", std::move(part)));
      auto passed = co_await std::move(passing);
      if (last || !passed) break;
    }
  }
  std::lock_guard lock(connection->http_mutex);
  // A later request that reused the id keeps its own entry.
  if (auto found = connection->http_requests.find(request_id); found != connection->http_requests.end() && found->second == context.cancel)
    connection->http_requests.erase(found);
}

void cancel_http_request(Connection& connection, const json::object& params) {
  std::shared_ptr<CancelSignal> cancel;
  {
    std::lock_guard lock(connection.http_mutex);
    auto found = connection.http_requests.find(text_member(params, "requestId"));
    if (found == connection.http_requests.end()) return;
    cancel = found->second;
  }
  cancel->fire();
}

void route_session_event(Connection& connection, const json::object& params) {
  const json::value* event = params.if_contains("event");
  if (!event || !event->is_object()) return;
  std::lock_guard lock(connection.events_mutex);
  auto found = connection.session_events.find(text_member(params, "sessionId"));
  if (found != connection.session_events.end()) (void)found->second.send(json::serialize(*event));
}

HostHandlers host_handlers_of(Connection& connection, const json::object& params) {
  std::lock_guard lock(connection.events_mutex);
  auto found = connection.host_handlers.find(text_member(params, "sessionId"));
  return found == connection.host_handlers.end() ? HostHandlers{} : found->second;
}

// A call of a host tool: parked on the session's bridge until the host answers it or cancels it.
rt::Task<void> serve_tool_call(std::shared_ptr<Connection> connection, json::value id, json::object params) {
  std::shared_ptr<ToolBridge> bridge = host_handlers_of(*connection, params).bridge.lock();
  std::string reply;
  if (!bridge) {
    reply = error_reply(id, -32000, "no open session " + text_member(params, "sessionId") + " takes tool calls");
  } else {
    const json::value* arguments = params.if_contains("arguments");
    auto calling = bridge->call({text_member(params, "toolCallId"), text_member(params, "toolName"),
                                 arguments ? *arguments : json::value(json::object())});
    bridge.reset();  // a parked call does not keep its session's bridge alive
    auto answered = co_await std::move(calling);
    reply = answered ? json::serialize(json::object{{"jsonrpc", "2.0"}, {"id", id}, {"result", json::object{{"result", std::move(*answered)}}}})
                     : error_reply(id, -32000, answered.error());
  }
  auto answering = send_frame(connection, std::move(reply));
  co_await std::move(answering);
}

// A permission request: approved only for a host tool the session declared.
std::string permission_reply(Connection& connection, const json::value& id, const json::object& params) {
  std::shared_ptr<PermissionGate> gate = host_handlers_of(connection, params).permissions.lock();
  const json::value* request = params.if_contains("permissionRequest");
  const PermissionAnswer answer = gate ? gate->handle(text_member(params, "sessionId"), text_member(params, "requestId"),
                                                      request ? *request : json::value())
                                       : PermissionAnswer::reject;
  const std::string_view kind = answer == PermissionAnswer::approve_once ? "approve-once" : "reject";
  return json::serialize(json::object{{"jsonrpc", "2.0"}, {"id", id}, {"result", json::object{{"kind", kind}}}});
}

// A request or notification from the CLI.
rt::Task<void> handle_incoming(std::shared_ptr<Connection> connection, json::object message, std::string method) {
  const json::value* id = message.if_contains("id");
  const json::value* params_value = message.if_contains("params");
  json::object params = params_value && params_value->is_object() ? params_value->as_object() : json::object();
  if (method == "session.event") {
    route_session_event(*connection, params);
    co_return;
  }
  if (method == "llmInference.httpRequestCancel") {
    cancel_http_request(*connection, params);
    co_return;
  }
  if (!id) co_return;
  if (method == "llmInference.httpRequestStart") {
    auto serving = rt::spawn(serve_http_request(connection, *id, std::move(params)), "copilot-cli-http");
    (void)serving;  // detached: it answers the CLI by itself
    co_return;
  }
  if (method == "tool.call") {
    auto serving = rt::spawn(serve_tool_call(connection, *id, std::move(params)), "copilot-cli-tool-call");
    (void)serving;  // detached: it answers the CLI once the host has
    co_return;
  }
  std::string reply = method == "permission.request"        ? permission_reply(*connection, *id, params)
                      : method == "llmInference.websocketOpen" ? error_reply(*id, -32000, connection->boundary->open_websocket({}))
                                                              : error_reply(*id, -32601, "method not found: " + std::string(method));
  auto answering = send_frame(connection, std::move(reply));
  co_await std::move(answering);
}

rt::Task<void> read_loop(std::shared_ptr<Connection> connection, proc::PipeReader reader) {
  jsonrpc::FrameDecoder decoder;
  std::string buffer(64 * 1024, '\0');
  bool open = true;
  while (open) {
    auto reading = reader.read_some(std::span<char>(buffer.data(), buffer.size()));
    auto got = co_await std::move(reading);
    if (!got || *got == 0) break;
    decoder.feed(std::string_view(buffer.data(), *got));
    while (true) {
      auto next = decoder.next();
      if (!next) {
        open = false;  // broken framing: nothing after it can be trusted
        break;
      }
      if (!*next) break;
      boost::system::error_code error;
      json::value message = json::parse(**next, error);
      const json::object* object = error ? nullptr : message.if_object();
      if (!object) {
        OW_LOG_WARN(kClientLogTarget, "Copilot CLI sent a message that is not a JSON object");
        continue;
      }
      const json::value* id = object->if_contains("id");
      const json::value* method = object->if_contains("method");
      if (method && method->is_string()) {
        auto handling = handle_incoming(connection, *object, std::string(method->as_string()));
        co_await std::move(handling);
        continue;
      }
      if (!id || !id->is_int64()) continue;
      if (const json::value* result = object->if_contains("result")) {
        deliver(*connection, id->as_int64(), json::serialize(*result));
      } else {
        std::string text = "request failed";
        if (const json::value* failure = object->if_contains("error"); failure && failure->is_object()) {
          if (const json::value* m = failure->as_object().if_contains("message"); m && m->is_string()) text = m->as_string();
        }
        deliver(*connection, id->as_int64(), std::unexpected(SdkError{SdkError::Kind::request_failed, text}));
      }
    }
  }
  std::map<std::int64_t, rt::oneshot::Sender<Reply>> orphans;
  bool live = false;
  {
    std::lock_guard lock(connection->pending_mutex);
    connection->ended = true;
    live = connection->live;
    orphans.swap(connection->pending);
  }
  {
    std::lock_guard lock(connection->http_mutex);
    for (auto& [id, cancel] : connection->http_requests) cancel->fire();
  }
  {
    std::lock_guard lock(connection->events_mutex);
    connection->session_events.clear();  // the pumps see their streams end
  }
  if (live) mark_transport_closed(*connection->shared);
  for (auto& [id, sender] : orphans)
    (void)sender.send(std::unexpected(SdkError{SdkError::Kind::request_cancelled, "the Copilot CLI connection closed"}));
}

rt::Task<Reply> call(std::shared_ptr<Connection> connection, std::string method, std::string params_json) {
  auto channel = rt::oneshot::channel<Reply>();
  auto sender = std::move(channel.first);
  auto receiver = std::move(channel.second);
  std::int64_t id = 0;
  {
    std::lock_guard lock(connection->pending_mutex);
    if (connection->ended) co_return std::unexpected(SdkError{SdkError::Kind::transport_io, "the Copilot CLI connection is closed"});
    id = connection->next_id++;
    connection->pending.emplace(id, std::move(sender));
  }
  boost::system::error_code error;
  (void)json::parse(params_json, error);
  // The parameters go out as written: a re-serialised number would lose its form ("1.0").
  std::string message = json::serialize(json::object{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}});
  message.pop_back();
  message += ",\"params\":" + (error ? std::string("{}") : params_json) + "}";
  auto sending = send_frame(connection, std::move(message));
  auto sent = co_await std::move(sending);
  if (!sent) deliver(*connection, id, std::unexpected(SdkError{SdkError::Kind::transport_io, "writing to the Copilot CLI failed: " + sent.error()}));
  auto receiving = receiver.recv();
  auto reply = co_await std::move(receiving);
  if (!reply) co_return std::unexpected(SdkError{SdkError::Kind::request_cancelled, "the Copilot CLI connection closed"});
  co_return std::move(*reply);
}

rt::Task<Reply> closed_reply() {
  co_return std::unexpected(SdkError{SdkError::Kind::transport_io, "the Copilot CLI connection is closed"});
}

std::vector<std::string> child_environment(const fs::path& home, const std::vector<std::string>& extra) {
  std::vector<std::string> environment;
  for (char** entry = environ; entry && *entry; ++entry) {
    if (std::string_view(*entry).starts_with("COPILOT_HOME=")) continue;
    environment.emplace_back(*entry);
  }
  environment.push_back("COPILOT_HOME=" + home.string());
  environment.insert(environment.end(), extra.begin(), extra.end());
  return environment;
}

std::string working_directory() {
  std::error_code error;
  fs::path cwd = fs::current_path(error);
  if (!error && fs::is_directory(cwd, error)) return cwd.string();
  return fs::temp_directory_path(error).string();
}

void kill_group(Connection& connection) { (void)connection.child.signal_group(SIGKILL); }

// Polls rather than awaiting Child::wait under a time-out: a wait given up that way cannot be
// taken up again on the same child.
rt::Task<bool> wait_for_exit(std::shared_ptr<Connection> connection, rt::Duration limit) {
  const auto deadline = rt::current_clock().now() + limit;
  while (true) {
    auto polled = connection->child.try_wait();
    if (!polled || polled->has_value()) co_return true;
    if (rt::current_clock().now() >= deadline) co_return false;
    auto napping = rt::sleep(std::chrono::milliseconds(20));
    co_await std::move(napping);
  }
}

// The protocol layer's own stop: ask the CLI to shut down, close its input, wait for it to exit
// and kill its process group when it does not. The failures come back as one text.
rt::Task<std::expected<void, std::string>> stop_cli(std::shared_ptr<Connection> connection) {
  std::vector<std::string> failures;
  const auto grace = std::chrono::duration_cast<rt::Duration>(CopilotClient::kStopGrace);
  auto asking = rt::timeout(grace, call(connection, std::string("shutdown"), std::string("{}")));
  auto asked = co_await std::move(asking);
  if (!asked) {
    failures.push_back("the CLI did not answer the stop request");
  } else if (!*asked && !connection->shared->transport_closed.load()) {
    failures.push_back(asked->error().display());
  }
  {
    auto locking = connection->writer.lock();
    auto guard = co_await std::move(locking);
    guard->reset();  // closing its input tells the CLI we are gone
  }
  auto waiting = wait_for_exit(connection, grace);
  const bool exited = co_await std::move(waiting);
  if (!exited) failures.push_back("the CLI did not exit and was killed");
  kill_group(*connection);  // the CLI itself when it lingers, else stragglers of its group
  if (!exited) {
    auto reaping = wait_for_exit(connection, grace);
    co_await std::move(reaping);
  }
  if (failures.empty()) co_return std::expected<void, std::string>();
  std::string joined;
  for (const std::string& text : failures) joined += (joined.empty() ? "" : "; ") + text;
  co_return std::unexpected(joined);
}

std::string join_texts(const std::vector<std::string>& texts) {
  std::string joined;
  for (const std::string& text : texts) joined += (joined.empty() ? "" : "; ") + text;
  return joined;
}

rt::Task<void> collect_pending(std::vector<TeardownWatch> pending, std::vector<std::string>* errors) {
  for (TeardownWatch& receiver : pending) {
    auto waiting = await_teardown(std::move(receiver));
    TeardownReport report = co_await std::move(waiting);
    if (auto message = report.ensure_clean()) errors->push_back("pending session teardown failed: " + *message);
  }
}

// Kills the CLI when the background stop of a dropped client is cut off before it finished.
class ForceStopOnCancel {
 public:
  ForceStopOnCancel(std::shared_ptr<Connection> connection, std::shared_ptr<CopilotClient::Shared> shared)
      : connection_(std::move(connection)), shared_(std::move(shared)) {}
  ForceStopOnCancel(ForceStopOnCancel&&) = default;
  ~ForceStopOnCancel() {
    if (!connection_) return;
    kill_group(*connection_);
    shared_->publish({});
  }
  void disarm() { connection_.reset(); }

 private:
  std::shared_ptr<Connection> connection_;
  std::shared_ptr<CopilotClient::Shared> shared_;
};

rt::Task<void> background_stop(std::shared_ptr<Connection> connection, std::shared_ptr<CopilotClient::Shared> shared,
                               std::vector<std::string> errors, std::vector<TeardownWatch> pending) {
  ForceStopOnCancel guard(connection, shared);
  auto collecting = collect_pending(std::move(pending), &errors);
  co_await std::move(collecting);
  for (std::string& text : shared->take_failures()) errors.push_back(std::move(text));
  auto stopping = stop_cli(connection);
  auto stopped = co_await std::move(stopping);
  if (!stopped) errors.push_back("sdk client stop failed: " + stopped.error());
  guard.disarm();
  if (errors.empty()) {
    shared->publish({});
    co_return;
  }
  const std::string joined = join_texts(errors);
  OW_LOG_WARN(kClientLogTarget, "Copilot SDK client stop failed during drop", {"error", joined});
  shared->publish(std::unexpected(joined));
}

}  // namespace

std::string spawn_failure_detail(int error_number) {
  return "spawn failed: " + errno_label(error_number) + " (os error " + std::to_string(error_number) + ")";
}

std::expected<fs::path, CopilotError> resolve_host_copilot_home() {
  if (const char* home = std::getenv("COPILOT_HOME"); home && *home) return fs::path(home);
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".copilot";
  return std::unexpected(CopilotError{CopilotError::HomeUnavailable{"neither COPILOT_HOME nor HOME is set in the environment"}});
}

CopilotClient::CopilotClient(std::shared_ptr<RuntimeManager> runtime, CopilotClientConfig config)
    : runtime_(std::move(runtime)),
      config_(std::move(config)),
      shared_(std::make_shared<Shared>(rt::watch::channel<bool>(false), rt::watch::channel<StopOutcome>(std::nullopt))) {}

CopilotClient::~CopilotClient() {
  if (shared_->stopping.exchange(true)) return;
  std::vector<TeardownWatch> pending = shared_->take_pending();
  std::vector<std::string> failed = shared_->take_failures();
  auto connection = this->connection();
  auto outcome_of = [](const std::vector<std::string>& texts) -> std::expected<void, std::string> {
    if (texts.empty()) return {};
    return std::unexpected(join_texts(texts));
  };
  if (!connection) {
    shared_->publish(outcome_of(failed));
    return;
  }
  if (rt::Runtime::current()) {
    auto stopping = rt::spawn(background_stop(connection, shared_, std::move(failed), std::move(pending)), "copilot-cli-stop");
    (void)stopping;  // detached; its guard kills the CLI if the runtime drops it unfinished
    return;
  }
  kill_group(*connection);
  shared_->publish(outcome_of(failed));
}

std::shared_ptr<CopilotClient::Connection> CopilotClient::connection() const {
  std::lock_guard lock(mutex_);
  return connection_;
}

bool CopilotClient::transport_closed() const { return shared_->transport_closed.load() && !shared_->stopping.load(); }

std::optional<int> CopilotClient::pid() const {
  auto connection = this->connection();
  if (!connection) return std::nullopt;
  return connection->child.id();
}

rt::Task<std::expected<void, CopilotError>> CopilotClient::ensure_started() {
  if (connection()) co_return std::expected<void, CopilotError>();
  auto acquiring = start_permit_.acquire();
  auto permit = co_await std::move(acquiring);
  if (connection()) co_return std::expected<void, CopilotError>();
  auto resolving = runtime_->resolve();
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(CopilotError::from_runtime(resolved.error()));
  fs::path home;
  if (config_.copilot_home) {
    home = *config_.copilot_home;
  } else {
    OW_CO_TRY(auto host_home, resolve_host_copilot_home());
    home = host_home;
  }
  std::shared_ptr<CopilotRequestBoundary> boundary = config_.boundary;
  if (!boundary) {
    OW_CO_TRY(auto global, CopilotRequestBoundary::process_global());
    boundary = global;
  }
  proc::SpawnOptions options;
  options.program = resolved->executable.string();
  options.args = {"--stdio"};
  options.environment = child_environment(home, config_.environment);
  options.working_directory = working_directory();
  options.stdin_mode = proc::Stdio::pipe;
  options.stdout_mode = proc::Stdio::pipe;
  options.stderr_mode = proc::Stdio::null;
  auto child = proc::spawn(options);
  if (!child) co_return std::unexpected(CopilotError::client_start(spawn_failure_detail(child.error().error.code)));
  auto input = child->take_stdin();
  auto output = child->take_stdout();
  auto connection = std::make_shared<Connection>(std::move(*child));
  connection->shared = shared_;
  connection->boundary = std::move(boundary);
  {
    auto locking = connection->writer.lock();
    auto guard = co_await std::move(locking);
    *guard = std::move(input);
  }
  auto reader = rt::spawn(read_loop(connection, std::move(*output)), "copilot-cli-reader");
  (void)reader;  // detached: it ends with the connection
  json::object hello{{"protocolVersion", kProtocolVersion}, {"clientName", "ostrawind"}};
  auto greeting = call(connection, std::string("initialize"), json::serialize(hello));
  auto answer = co_await std::move(greeting);
  std::optional<std::string> failure;
  if (!answer) {
    failure = answer.error().is_transport() ? "handshake failed: connection closed" : "handshake failed: startup negotiation failed";
  } else {
    boost::system::error_code error;
    json::value parsed = json::parse(*answer, error);
    const json::value* version = (!error && parsed.is_object()) ? parsed.as_object().if_contains("protocolVersion") : nullptr;
    if (!version || !version->is_int64() || version->as_int64() != kProtocolVersion) {
      failure = "handshake failed: startup negotiation failed";
    }
  }
  if (failure) {
    kill_group(*connection);
    auto reaping = connection->child.wait();
    co_await std::move(reaping);
    co_return std::unexpected(CopilotError::client_start(*failure));
  }
  OW_LOG_INFO(kClientLogTarget, "GitHub Copilot CLI started", {"cli", resolved->executable.string()},
              {"pid", std::to_string(connection->child.id())});
  bool ended = false;
  {
    std::lock_guard lock(connection->pending_mutex);
    connection->live = true;
    ended = connection->ended;
  }
  if (ended) mark_transport_closed(*shared_);
  std::lock_guard lock(mutex_);
  connection_ = std::move(connection);
  co_return std::expected<void, CopilotError>();
}

rt::Task<std::expected<std::string, SdkError>> CopilotClient::request(std::string method, std::string params_json) {
  auto connection = this->connection();
  if (!connection) co_return std::unexpected(SdkError{SdkError::Kind::transport_io, "the Copilot CLI is not started"});
  auto calling = call(std::move(connection), std::move(method), std::move(params_json));
  auto reply = co_await std::move(calling);
  co_return reply;
}

rt::Task<CopilotError> CopilotClient::setup_error(SdkError error) {
  if (shared_->stopping.load() || !error.is_transport()) co_return CopilotError::sdk(error.message);
  if (error.kind == SdkError::Kind::transport_io) co_return CopilotError{CopilotError::TransportClosed{}};
  rt::watch::Receiver<bool> watch = shared_->transport_rx;
  if (shared_->transport_closed.load() || watch.borrow()) co_return CopilotError{CopilotError::TransportClosed{}};
  auto waiting = rt::timeout_joined(std::chrono::duration_cast<rt::Duration>(std::chrono::seconds(2)), watch.changed());
  co_await std::move(waiting);
  if (watch.borrow()) co_return CopilotError{CopilotError::TransportClosed{}};
  co_return CopilotError::sdk(error.message);
}

void CopilotClient::force_stop() {
  shared_->stopping.store(true);
  if (auto connection = this->connection()) kill_group(*connection);
  shared_->publish({});
}

rt::Task<std::expected<void, CopilotError>> CopilotClient::shutdown() {
  if (shared_->stopping.exchange(true)) co_return std::expected<void, CopilotError>();
  std::vector<std::string> errors;
  auto collecting = collect_pending(shared_->take_pending(), &errors);
  co_await std::move(collecting);
  for (std::string& text : shared_->take_failures()) errors.push_back(std::move(text));
  if (auto connection = this->connection()) {
    auto stopping = stop_cli(std::move(connection));
    auto stopped = co_await std::move(stopping);
    if (!stopped) errors.push_back("sdk client stop failed: " + stopped.error());
  }
  if (errors.empty()) {
    shared_->publish({});
    co_return std::expected<void, CopilotError>();
  }
  const std::string joined = join_texts(errors);
  shared_->publish(std::unexpected(joined));
  co_return std::unexpected(CopilotError::sdk(joined));
}

std::optional<rt::mpsc::Receiver<std::string>> CopilotClient::subscribe_session_events(const std::string& session_id) {
  auto connection = this->connection();
  if (!connection) return std::nullopt;
  auto [sender, receiver] = rt::mpsc::unbounded_channel<std::string>();
  {
    std::lock_guard ended(connection->pending_mutex);
    if (connection->ended) return std::nullopt;
  }
  std::lock_guard lock(connection->events_mutex);
  connection->session_events.insert_or_assign(session_id, std::move(sender));
  return std::move(receiver);
}

void CopilotClient::unsubscribe_session_events(const std::string& session_id) {
  auto connection = this->connection();
  if (!connection) return;
  std::lock_guard lock(connection->events_mutex);
  connection->session_events.erase(session_id);
  connection->host_handlers.erase(session_id);
}

void CopilotClient::register_host_handlers(const std::string& session_id, HostHandlers handlers) {
  auto connection = this->connection();
  if (!connection) return;
  std::lock_guard lock(connection->events_mutex);
  connection->host_handlers.insert_or_assign(session_id, std::move(handlers));
}

std::shared_ptr<SessionTransport> CopilotClient::session_transport() {
  auto transport = std::make_shared<SessionTransport>();
  std::weak_ptr<Connection> weak = connection();
  transport->send = [weak](std::string method, std::string params) -> rt::Task<Reply> {
    auto connection = weak.lock();
    if (!connection) return closed_reply();
    return call(std::move(connection), std::move(method), std::move(params));
  };
  return transport;
}

std::shared_ptr<ClientTeardownLinks> CopilotClient::teardown_links() {
  auto links = std::make_shared<ClientTeardownLinks>();
  std::shared_ptr<Shared> shared = shared_;
  links->add_pending = [shared](PendingTeardown pending) {
    std::lock_guard lock(shared->pending_mutex);
    shared->pending.push_back(std::move(pending));
  };
  links->remove_pending = [shared](std::uint64_t serial) {
    std::lock_guard lock(shared->pending_mutex);
    return std::erase_if(shared->pending, [&](const PendingTeardown& entry) { return entry.session_serial == serial; }) > 0;
  };
  links->add_failure = [shared](std::string message) {
    std::lock_guard lock(shared->failures_mutex);
    shared->failures.add(std::move(message));
  };
  std::weak_ptr<Connection> weak = connection();
  links->unsubscribe = [weak](const std::string& session_id) {
    auto connection = weak.lock();
    if (!connection) return;
    std::lock_guard lock(connection->events_mutex);
    connection->session_events.erase(session_id);
    connection->host_handlers.erase(session_id);
  };
  return links;
}

std::shared_ptr<CopilotRequestBoundary> CopilotClient::boundary() const {
  auto connection = this->connection();
  return connection ? connection->boundary : nullptr;
}

void CopilotClient::add_pending_teardown(PendingTeardown pending) {
  std::lock_guard lock(shared_->pending_mutex);
  shared_->pending.push_back(std::move(pending));
}

void CopilotClient::add_teardown_failure(std::string message) {
  std::lock_guard lock(shared_->failures_mutex);
  shared_->failures.add(std::move(message));
}

std::vector<TeardownWatch> CopilotClient::take_pending_teardowns() { return shared_->take_pending(); }
std::vector<std::string> CopilotClient::take_failed_teardowns() { return shared_->take_failures(); }
rt::watch::Receiver<StopOutcome> CopilotClient::stop_outcome() const { return shared_->stop_rx; }
rt::watch::Receiver<bool> CopilotClient::transport_watch() const { return shared_->transport_rx; }

}  // namespace ow::copilot
