#include "mcp/rpc_session.hpp"

#include "mcp/http_transport.hpp"

#include <signal.h>

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/log/log.hpp"
#include "base/try.hpp"
#include "rt/mpsc.hpp"
#include "rt/oneshot.hpp"
#include "rt/rt.hpp"
#include "rt/timeout.hpp"

namespace ow::mcp {

namespace json = boost::json;

namespace {
constexpr std::string_view kRpcTarget = "ostrawind_mcp::rpc";
constexpr std::size_t kReadChunk = 64 * 1024;
using Answer = std::expected<json::value, RpcError>;
}  // namespace

namespace detail {

struct SessionCore {
  std::string server_name;
  std::mutex mutex;
  std::map<std::int64_t, rt::oneshot::Sender<Answer>> pending;
  bool closed = false;
  std::atomic<std::int64_t> next_id{1};
  std::optional<rt::mpsc::UnboundedSender<std::string>> outgoing;

  // False once the session has ended; the line is dropped then.
  bool send_line(std::string line) {
    std::lock_guard lock(mutex);
    if (closed || !outgoing) return false;
    return outgoing->send(std::move(line)).has_value();
  }

  // Every waiting request fails with Transport closed; later ones fail at once.
  void close_all() {
    std::map<std::int64_t, rt::oneshot::Sender<Answer>> failed;
    {
      std::lock_guard lock(mutex);
      closed = true;
      outgoing.reset();
      failed.swap(pending);
    }
    for (auto& [id, sender] : failed) (void)sender.send(std::unexpected(RpcError::closed_error()));
  }

  void answer(std::int64_t id, Answer answer) {
    std::optional<rt::oneshot::Sender<Answer>> sender;
    {
      std::lock_guard lock(mutex);
      auto it = pending.find(id);
      if (it == pending.end()) return;   // withdrawn or unknown
      sender.emplace(std::move(it->second));
      pending.erase(it);
    }
    (void)sender->send(std::move(answer));
  }
};

}  // namespace detail

namespace {

std::string compact(const json::value& value) { return json::serialize(value); }

std::optional<std::int64_t> integer_id(const json::value& id) {
  if (id.is_int64()) return id.as_int64();
  if (id.is_uint64() && id.as_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(id.as_uint64());
  return std::nullopt;
}

void handle_server_line(detail::SessionCore& core, std::string_view line) {
  if (line.empty()) return;
  json::error_code ec;
  json::value message = json::parse(line, ec);
  if (ec || !message.is_object()) {
    OW_LOG_DEBUG(kRpcTarget, "MCP message is not a JSON object; ignored", {"server", core.server_name});
    return;
  }
  json::object& object = message.as_object();
  if (const json::value* method = object.if_contains("method")) {
    const json::value* id = object.if_contains("id");
    if (!id) return;   // a notification: nothing to do
    json::object reply{{"jsonrpc", "2.0"}, {"id", *id}};
    if (method->is_string() && method->as_string() == "ping") {
      reply["result"] = json::object{};
    } else {
      reply["error"] = json::object{{"code", -32601}, {"message", "Method not found"}};
    }
    (void)core.send_line(compact(reply));
    return;
  }
  const json::value* id_value = object.if_contains("id");
  if (!id_value) return;
  const auto id = integer_id(*id_value);
  if (!id) return;
  if (const json::value* error = object.if_contains("error")) {
    std::string text;
    std::optional<std::int64_t> error_code;
    if (error->is_object()) {
      const json::object& e = error->as_object();
      const json::value* code = e.if_contains("code");
      const json::value* msg = e.if_contains("message");
      text = msg && msg->is_string() ? std::string(msg->as_string()) : compact(*error);
      if (code && code->is_int64()) error_code = code->as_int64();
      if (code && (code->is_int64() || code->is_uint64())) text = std::to_string(code->to_number<std::int64_t>()) + ": " + text;
    } else {
      text = compact(*error);
    }
    core.answer(*id, std::unexpected(RpcError{RpcError::Kind::server_error, "Mcp error: " + text, error_code}));
    return;
  }
  if (json::value* result = object.if_contains("result")) {
    core.answer(*id, std::move(*result));
    return;
  }
  core.answer(*id, std::unexpected(RpcError{RpcError::Kind::unexpected_response, "Unexpected response type"}));
}

}  // namespace

namespace detail {
void deliver_server_message(SessionCore& core, std::string_view message) { handle_server_line(core, message); }
void fail_request(SessionCore& core, std::int64_t id, RpcError error) { core.answer(id, std::unexpected(std::move(error))); }
void close_session(SessionCore& core) { core.close_all(); }
}  // namespace detail

namespace {

// Lines of the child's standard output until it ends or a line grows past the bound.
rt::Task<void> read_messages(std::shared_ptr<detail::SessionCore> core, std::shared_ptr<proc::PipeReader> reader) {
  std::string buffer;
  std::vector<char> chunk(kReadChunk);
  while (true) {
    const std::span<char> into(chunk.data(), chunk.size());
    auto got = co_await reader->read_some(into);
    if (!got || *got == 0) break;
    std::size_t start = buffer.size();
    buffer.append(chunk.data(), *got);
    std::size_t consumed = 0;
    for (auto nl = buffer.find('\n', start); nl != std::string::npos; nl = buffer.find('\n', consumed)) {
      std::string_view line(buffer.data() + consumed, nl - consumed);
      if (line.ends_with('\r')) line.remove_suffix(1);
      handle_server_line(*core, line);
      consumed = nl + 1;
    }
    buffer.erase(0, consumed);
    if (buffer.size() > kMaxMessageBytes) {
      OW_LOG_WARN(kRpcTarget, "MCP message exceeds 67108864 bytes", {"server", core->server_name});
      break;
    }
  }
  core->close_all();
}

rt::Task<void> write_messages(std::shared_ptr<detail::SessionCore> core, std::shared_ptr<proc::PipeWriter> writer,
                              rt::mpsc::Receiver<std::string> lines) {
  while (true) {
    auto line = co_await lines.recv();
    if (!line) break;
    line->push_back('\n');
    auto written = co_await writer->write_all(*line);
    if (!written) {
      core->close_all();
      break;
    }
  }
  writer->close();
}

// Withdraws a request whose caller stopped waiting before its answer came.
struct PendingRequest {
  std::shared_ptr<detail::SessionCore> core;
  std::int64_t id = 0;
  bool settled = false;
  ~PendingRequest() {
    if (settled) return;
    bool was_pending = false;
    {
      std::lock_guard lock(core->mutex);
      was_pending = core->pending.erase(id) > 0;
    }
    if (!was_pending) return;
    json::object note{{"jsonrpc", "2.0"},
                      {"method", "notifications/cancelled"},
                      {"params", json::object{{"requestId", id}, {"reason", "request dropped by the client"}}}};
    (void)core->send_line(compact(note));
  }
};

}  // namespace

rt::Task<Answer> Peer::request(std::string method, json::value params) const {
  if (std::shared_ptr<PeerBackend> backend = backend_) {
    rt::Task<Answer> answering = backend->request(std::move(method), std::move(params));
    co_return co_await std::move(answering);
  }
  std::shared_ptr<detail::SessionCore> core = core_;
  if (!core) co_return std::unexpected(RpcError::closed_error());
  const std::int64_t id = core->next_id.fetch_add(1);
  auto [sender, receiver] = rt::oneshot::channel<Answer>();
  json::object message{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) message["params"] = std::move(params);
  {
    std::lock_guard lock(core->mutex);
    if (core->closed || !core->outgoing) co_return std::unexpected(RpcError::closed_error());
    core->pending.emplace(id, std::move(sender));
    if (!core->outgoing->send(compact(message))) {
      core->pending.erase(id);
      co_return std::unexpected(RpcError{RpcError::Kind::send, "Transport send error: the writer has stopped"});
    }
  }
  PendingRequest guard{core, id};
  auto answer = co_await receiver.recv();
  guard.settled = true;
  if (!answer) co_return std::unexpected(RpcError::closed_error());
  co_return std::move(*answer);
}

namespace detail {
struct SessionTasks {
  std::chrono::milliseconds writer_grace{2000};
  std::optional<proc::Child> child;
  std::optional<rt::JoinHandle<void>> reader;
  std::optional<rt::JoinHandle<void>> writer;
  bool closed = false;
  ~SessionTasks() {
    if (reader) reader->abort();
    if (writer) writer->abort();
    if (child && !closed) (void)child->signal(SIGKILL);
  }
};
}  // namespace detail

ChildTransport::ChildTransport(proc::Child child, std::string server_name)
    : child_(std::move(child)), server_name_(std::move(server_name)) {
  pid_ = child_->id();
}
// A moved-from transport owns no child any more.
ChildTransport::ChildTransport(ChildTransport&& other) noexcept
    : child_(std::exchange(other.child_, std::nullopt)), server_name_(std::move(other.server_name_)), pid_(other.pid_) {}
ChildTransport& ChildTransport::operator=(ChildTransport&& other) noexcept {
  if (this != &other) {
    if (child_) (void)child_->signal(SIGKILL);
    child_ = std::exchange(other.child_, std::nullopt);
    server_name_ = std::move(other.server_name_);
    pid_ = other.pid_;
  }
  return *this;
}
ChildTransport::~ChildTransport() {
  if (child_) (void)child_->signal(SIGKILL);
}

ClientSession::ClientSession(ClientSession&&) noexcept = default;
ClientSession& ClientSession::operator=(ClientSession&&) noexcept = default;

ClientSession::~ClientSession() {
  if (!core_) return;
  core_->close_all();
  tasks_.reset();   // kills the child, stops the tasks
}

std::string_view client_version() { return OW_VERSION; }

json::object initialize_params() {
  return json::object{{"protocolVersion", kOfferedProtocolVersion},
                      {"capabilities", json::object{}},
                      {"clientInfo", json::object{{"name", "ostrawind"}, {"version", client_version()}}}};
}

rt::Task<std::expected<ClientSession, std::string>> ClientSession::start(ChildTransport transport,
                                                                         std::chrono::milliseconds deadline) {
  auto core = std::make_shared<detail::SessionCore>();
  core->server_name = transport.server_name_;
  auto tasks = std::make_shared<detail::SessionTasks>();
  tasks->child = std::move(transport.child_);
  transport.child_.reset();
  auto in = tasks->child->take_stdin();
  auto out = tasks->child->take_stdout();
  if (!in || !out) co_return std::unexpected(std::string("the child's standard streams are not pipes"));
  auto [line_tx, line_rx] = rt::mpsc::unbounded_channel<std::string>();
  core->outgoing.emplace(std::move(line_tx));
  tasks->reader = rt::spawn(read_messages(core, std::make_shared<proc::PipeReader>(std::move(*out))), "mcp-read");
  tasks->writer =
      rt::spawn(write_messages(core, std::make_shared<proc::PipeWriter>(std::move(*in)), std::move(line_rx)), "mcp-write");
  ClientSession session;
  session.core_ = core;
  session.tasks_ = std::move(tasks);
  OW_CO_TRY(std::ignore, co_await session.handshake(deadline));
  co_return std::move(session);
}

rt::Task<std::expected<ClientSession, std::string>> ClientSession::start(std::shared_ptr<HttpEndpoint> endpoint,
                                                                         std::chrono::milliseconds deadline) {
  auto core = std::make_shared<detail::SessionCore>();
  core->server_name = endpoint->server_name;
  auto tasks = std::make_shared<detail::SessionTasks>();
  // The writer's close sends DELETE bounded by its own 5 s.
  tasks->writer_grace = kHttpCloseBound + std::chrono::seconds(1);
  auto [line_tx, line_rx] = rt::mpsc::unbounded_channel<std::string>();
  core->outgoing.emplace(std::move(line_tx));
  tasks->writer = rt::spawn(run_http_messages(core, endpoint, std::move(line_rx)), "mcp-http");
  ClientSession session;
  session.core_ = core;
  session.tasks_ = std::move(tasks);
  session.http_ = endpoint;
  OW_CO_TRY(std::ignore, co_await session.handshake(deadline));
  co_return std::move(session);
}

rt::Task<std::expected<void, std::string>> ClientSession::handshake(std::chrono::milliseconds deadline) {
  std::shared_ptr<detail::SessionCore> core = core_;
  Peer peer(core);
  std::string method = "initialize";
  rt::Task<Answer> initialize = peer.request(std::move(method), initialize_params());
  auto answered = co_await rt::timeout(deadline, std::move(initialize));
  if (!answered) {
    co_return std::unexpected("initialize timed out after " +
                              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(deadline).count()) + "s");
  }
  if (!*answered) co_return std::unexpected(answered->error().message);
  const json::value& result = **answered;
  const json::value* version = result.is_object() ? result.as_object().if_contains("protocolVersion") : nullptr;
  if (!version || !version->is_string())
    co_return std::unexpected(std::string("the initialize result has no protocolVersion"));
  const std::string chosen(version->as_string());
  if (chosen != kOfferedProtocolVersion && chosen != "2025-03-26" && chosen != "2024-11-05")
    co_return std::unexpected("unsupported protocol version " + chosen);
  if (http_) http_negotiated(*http_, chosen);
  json::object initialized{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
  if (!core->send_line(compact(initialized))) co_return std::unexpected(std::string("Transport closed"));
  protocol_version_ = chosen;
  co_return std::expected<void, std::string>{};
}

rt::Task<bool> ClientSession::close() {
  std::shared_ptr<detail::SessionCore> core = core_;
  if (!core) co_return true;
  core->close_all();   // the writer drains, then closes the child's input
  std::shared_ptr<detail::SessionTasks> tasks = std::exchange(tasks_, nullptr);
  if (!tasks) co_return true;
  bool ok = true;
  if (tasks->writer) {
    auto writer_done = tasks->writer->on_join();
    auto grace = rt::on_sleep(tasks->writer_grace);
    auto joined = co_await rt::select_biased(std::move(writer_done), std::move(grace));
    if (joined.index() == 1) {
      tasks->writer->abort();
      ok = false;
    }
    tasks->writer.reset();
  }
  if (tasks->child) {
    // A server that does not leave on end of input is killed.
    const rt::Instant until = rt::current_clock().now() + std::chrono::seconds(2);
    while (true) {
      auto status = tasks->child->try_wait();
      if (!status || *status) break;
      if (rt::current_clock().now() >= until) {
        (void)tasks->child->signal(SIGKILL);
        (void)co_await tasks->child->wait();
        break;
      }
      co_await rt::sleep(std::chrono::milliseconds(10));
    }
    tasks->closed = true;
  }
  if (tasks->reader) {
    tasks->reader->abort();
    (void)co_await tasks->reader->join();
    tasks->reader.reset();
  }
  co_return ok;
}

}  // namespace ow::mcp
