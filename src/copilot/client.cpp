#include "copilot/client.hpp"

#include "base/errno_text.hpp"
#include "base/log/log.hpp"
#include "jsonrpc/framing.hpp"
#include "proc/child.hpp"
#include "rt/mutex.hpp"
#include "rt/oneshot.hpp"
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

using Reply = std::expected<std::string, CopilotError>;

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

struct CopilotClient::Connection {
  explicit Connection(proc::Child c) : child(std::move(c)) {}
  proc::Child child;
  rt::Mutex<std::optional<proc::PipeWriter>> writer;
  std::mutex pending_mutex;
  std::map<std::int64_t, rt::oneshot::Sender<Reply>> pending;
  std::int64_t next_id = 1;
  bool ended = false;
  std::atomic<bool> transport_closed{false};
  std::shared_ptr<std::atomic<bool>> stopping;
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

// Requests the CLI sends us are answered "method not found" until a handler exists for them.
std::string method_not_found(const json::value& id, std::string_view method) {
  json::object reply{{"jsonrpc", "2.0"}, {"id", id}};
  reply["error"] = json::object{{"code", -32601}, {"message", "method not found: " + std::string(method)}};
  return json::serialize(reply);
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
        if (id) {
          auto answering = send_frame(connection, method_not_found(*id, method->as_string()));
          co_await std::move(answering);
        }
        continue;  // notifications (session events) have no reader yet
      }
      if (!id || !id->is_int64()) continue;
      if (const json::value* result = object->if_contains("result")) {
        deliver(*connection, id->as_int64(), json::serialize(*result));
      } else {
        std::string text = "request failed";
        if (const json::value* failure = object->if_contains("error"); failure && failure->is_object()) {
          if (const json::value* m = failure->as_object().if_contains("message"); m && m->is_string()) text = m->as_string();
        }
        deliver(*connection, id->as_int64(), std::unexpected(CopilotError::sdk(text)));
      }
    }
  }
  std::map<std::int64_t, rt::oneshot::Sender<Reply>> orphans;
  {
    std::lock_guard lock(connection->pending_mutex);
    connection->ended = true;
    orphans.swap(connection->pending);
  }
  if (!connection->stopping->load()) connection->transport_closed.store(true);
  for (auto& [id, sender] : orphans) (void)sender.send(std::unexpected(CopilotError{CopilotError::TransportClosed{}}));
}

rt::Task<Reply> call(std::shared_ptr<Connection> connection, std::string method, std::string params_json) {
  auto channel = rt::oneshot::channel<Reply>();
  auto sender = std::move(channel.first);
  auto receiver = std::move(channel.second);
  std::int64_t id = 0;
  {
    std::lock_guard lock(connection->pending_mutex);
    if (connection->ended) co_return std::unexpected(CopilotError{CopilotError::TransportClosed{}});
    id = connection->next_id++;
    connection->pending.emplace(id, std::move(sender));
  }
  boost::system::error_code error;
  json::value params = json::parse(params_json, error);
  if (error) params = json::object();
  json::object message{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
  auto sending = send_frame(connection, json::serialize(message));
  auto sent = co_await std::move(sending);
  if (!sent) {
    deliver(*connection, id, std::unexpected(CopilotError{CopilotError::TransportClosed{}}));
  }
  auto receiving = receiver.recv();
  auto reply = co_await std::move(receiving);
  if (!reply) co_return std::unexpected(CopilotError{CopilotError::TransportClosed{}});
  co_return std::move(*reply);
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
    : runtime_(std::move(runtime)), config_(std::move(config)) {}

CopilotClient::~CopilotClient() {
  if (auto connection = this->connection(); connection && !stopping_->exchange(true)) kill_group(*connection);
}

std::shared_ptr<CopilotClient::Connection> CopilotClient::connection() const {
  std::lock_guard lock(mutex_);
  return connection_;
}

bool CopilotClient::transport_closed() const {
  auto connection = this->connection();
  return connection && connection->transport_closed.load() && !stopping_->load();
}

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
    auto host_home = resolve_host_copilot_home();
    if (!host_home) co_return std::unexpected(std::move(host_home.error()));
    home = *host_home;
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
  connection->stopping = stopping_;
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
    failure = std::holds_alternative<CopilotError::TransportClosed>(answer.error().kind) ? "handshake failed: connection closed"
                                                                                      : "handshake failed: startup negotiation failed";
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
    co_return std::unexpected(CopilotError::client_start(*failure));
  }
  OW_LOG_INFO(kClientLogTarget, "GitHub Copilot CLI started", {"cli", resolved->executable.string()},
              {"pid", std::to_string(connection->child.id())});
  std::lock_guard lock(mutex_);
  connection_ = std::move(connection);
  co_return std::expected<void, CopilotError>();
}

rt::Task<std::expected<std::string, CopilotError>> CopilotClient::request(std::string method, std::string params_json) {
  auto connection = this->connection();
  if (!connection) co_return std::unexpected(CopilotError::sdk("the Copilot CLI is not started"));
  auto calling = call(std::move(connection), std::move(method), std::move(params_json));
  auto reply = co_await std::move(calling);
  co_return reply;
}

void CopilotClient::force_stop() {
  if (stopping_->exchange(true)) return;
  if (auto connection = this->connection()) kill_group(*connection);
}

rt::Task<std::expected<void, std::string>> CopilotClient::shutdown(std::chrono::milliseconds grace) {
  auto connection = this->connection();
  if (stopping_->exchange(true) || !connection) co_return std::expected<void, std::string>();
  std::vector<std::string> failures;
  auto asking = rt::timeout(std::chrono::duration_cast<rt::Duration>(grace), call(connection, std::string("shutdown"), std::string("{}")));
  auto asked = co_await std::move(asking);
  if (!asked) {
    failures.push_back("the CLI did not answer the stop request");
  } else if (!*asked) {
    failures.push_back(asked->error().display());
  }
  {
    auto locking = connection->writer.lock();
    auto guard = co_await std::move(locking);
    guard->reset();  // closing its input tells the CLI we are gone
  }
  auto waiting = rt::timeout(std::chrono::duration_cast<rt::Duration>(grace), connection->child.wait());
  auto waited = co_await std::move(waiting);
  if (!waited) {
    failures.push_back("the CLI did not exit and was killed");
    kill_group(*connection);
    auto reaping = connection->child.wait();
    co_await std::move(reaping);
  } else {
    kill_group(*connection);  // stragglers of its process group
  }
  if (failures.empty()) co_return std::expected<void, std::string>();
  std::string joined;
  for (const std::string& text : failures) joined += (joined.empty() ? "" : "; ") + text;
  co_return std::unexpected(joined);
}

}  // namespace ow::copilot
