#include "mcp/connect.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "base/errno_text.hpp"
#include "base/log/log.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "mcp/http_transport.hpp"
#include "rt/blocking.hpp"
#include "rt/timeout.hpp"

namespace ow::mcp {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr std::string_view kConnectTarget = "ostrawind_mcp::connect";
constexpr std::size_t kStderrPiece = 64 * 1024;

using base::errno_text;

// Appends whole lines; a line longer than a piece is written as several pieces.
class StderrLog {
 public:
  StderrLog(int fd, std::string server) : fd_(fd), server_(std::move(server)) {}
  ~StderrLog() {
    if (fd_ >= 0) ::close(fd_);
  }
  void write_line(std::string_view raw) {
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    std::string line = base::utf8_lossy(raw);
    line.push_back('\n');
    if (fd_ < 0) return;
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        OW_LOG_WARN(kConnectTarget, "MCP stderr capture: write error", {"server", server_}, {"err", errno_text(errno)});
        return;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string server_;
};

// Runs on a blocking-pool thread until end of file: the child never blocks on a full pipe.
void capture_stderr(proc::PipeReader pipe, fs::path path, std::string server) {
  const int log_fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (log_fd < 0)
    OW_LOG_WARN(kConnectTarget, "MCP stderr capture: failed to open log file; draining stderr to discard",
                {"server", server}, {"err", errno_text(errno)});
  StderrLog log(log_fd, server);
  const int fd = pipe.native_handle();
  std::string pending;
  char chunk[16 * 1024];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 1000);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      OW_LOG_WARN(kConnectTarget, "MCP stderr capture: read error", {"server", server}, {"err", errno_text(errno)});
      break;
    }
    if (n == 0) break;
    pending.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
      log.write_line(std::string_view(pending).substr(start, nl - start));
      start = nl + 1;
    }
    pending.erase(0, start);
    while (pending.size() >= kStderrPiece) {
      // Never split a character between two pieces.
      std::size_t cut = base::floor_char_boundary(pending, kStderrPiece);
      if (cut == 0) cut = kStderrPiece;
      log.write_line(std::string_view(pending).substr(0, cut));
      pending.erase(0, cut);
    }
  }
  if (!pending.empty()) log.write_line(pending);
}

json::value string_array(const std::vector<std::string>& items) {
  json::array out;
  for (const std::string& item : items) out.emplace_back(item);
  return out;
}

core::ToolDefinition tool_definition_of(const json::object& tool) {
  core::ToolDefinition definition;
  if (const json::value* name = tool.if_contains("name"); name && name->is_string()) definition.name = name->as_string();
  if (const json::value* d = tool.if_contains("description"); d && d->is_string()) definition.description = d->as_string();
  if (const json::value* schema = tool.if_contains("inputSchema")) definition.input_schema = *schema;
  return definition;
}

rt::Task<std::expected<std::vector<core::ToolDefinition>, std::string>> list_all_tools(Peer peer) {
  std::vector<core::ToolDefinition> tools;
  std::optional<std::string> cursor;
  while (true) {
    json::value params = json::object{};
    if (cursor) params.as_object()["cursor"] = *cursor;
    std::string method = "tools/list";
    auto page = co_await peer.request(std::move(method), std::move(params));
    if (!page) co_return std::unexpected(page.error().message);
    if (!page->is_object()) co_return std::unexpected(std::string("Unexpected response type"));
    const json::object& result = page->as_object();
    if (const json::value* listed = result.if_contains("tools"); listed && listed->is_array())
      for (const json::value& tool : listed->as_array())
        if (tool.is_object()) tools.push_back(tool_definition_of(tool.as_object()));
    const json::value* next = result.if_contains("nextCursor");
    if (!next || !next->is_string()) break;
    cursor = std::string(next->as_string());
  }
  co_return tools;
}

rt::Task<std::expected<std::uint32_t, std::string>> first_resource_page(Peer peer) {
  std::string method = "resources/list";
  json::value params = json::object{};
  auto page = co_await peer.request(std::move(method), std::move(params));
  if (!page) co_return std::unexpected(page.error().message);
  const json::value* listed = page->is_object() ? page->as_object().if_contains("resources") : nullptr;
  if (!listed || !listed->is_array()) co_return std::uint32_t{0};
  const std::size_t n = listed->as_array().size();
  co_return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

class StoreLaunchGate final : public LaunchGate {
 public:
  explicit StoreLaunchGate(launch_approvals::LaunchApprovalStore store) : store_(std::move(store)) {}
  bool approved(std::string_view server, std::string_view digest) const override {
    return store_.check(launch_approvals::kMcpServerKind, server, digest).approved();
  }

 private:
  launch_approvals::LaunchApprovalStore store_;
};

}  // namespace

std::vector<std::string> resolve_pass_env(const std::optional<std::vector<std::string>>& configured) {
  if (configured) return *configured;
  return {"HOME", "PATH", "LANG", "TMPDIR"};
}

std::vector<std::pair<std::string, std::string>> collect_passthrough_env(const std::vector<std::string>& names) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const std::string& name : names)
    if (const char* value = std::getenv(name.c_str())) pairs.emplace_back(name, value);
  return pairs;
}

std::vector<std::string> stdio_child_environment(const config::McpStdioTransport& stdio) {
  std::map<std::string, std::string> merged;
  std::vector<std::string> order;
  auto set = [&](const std::string& name, const std::string& value) {
    if (merged.insert_or_assign(name, value).second) order.push_back(name);
  };
  for (const auto& [name, value] : collect_passthrough_env(resolve_pass_env(stdio.pass_env))) set(name, value);
  for (const auto& [name, value] : stdio.env) set(name, value);
  std::vector<std::string> entries;
  for (const std::string& name : order) entries.push_back(name + "=" + merged[name]);
  return entries;
}

fs::path stderr_log_path(const fs::path& session_dir, std::string_view server) {
  return session_dir / ("__mcp_" + std::string(server) + ".log");
}

std::string stdio_launch_digest(const config::McpStdioTransport& stdio) {
  json::object env;
  for (const auto& [name, value] : stdio.env) env[name] = value;
  json::object launch{{"command", stdio.command},
                      {"args", string_array(stdio.args)},
                      {"env", std::move(env)},
                      {"pass_env", stdio.pass_env ? string_array(*stdio.pass_env) : json::value(nullptr)}};
  return launch_approvals::launch_digest(json::serialize(launch));
}

std::shared_ptr<const LaunchGate> store_launch_gate(launch_approvals::LaunchApprovalStore store) {
  return std::make_shared<StoreLaunchGate>(std::move(store));
}

std::expected<ChildStart, ConnectError> build_stdio_transport(const std::string& server,
                                                              const config::McpServerConfig& config,
                                                              const fs::path& session_dir) {
  const auto* stdio = std::get_if<config::McpStdioTransport>(&config.transport.v);
  if (!stdio) return std::unexpected(ConnectError{ConnectError::Kind::transport, "build_stdio_transport called on non-stdio config"});
  if (stdio->log_stdout)
    OW_LOG_WARN(kConnectTarget, "MCP log_stdout is not supported by the stdio transport; the setting has no effect",
                {"server", server});
  proc::SpawnOptions options;
  options.program = stdio->command;
  options.args = stdio->args;
  options.environment = stdio_child_environment(*stdio);
  options.stdin_mode = proc::Stdio::pipe;
  options.stdout_mode = proc::Stdio::pipe;
  options.stderr_mode = stdio->log_stderr ? proc::Stdio::pipe : proc::Stdio::inherit;
  options.own_process_group = true;
  auto spawned = proc::spawn(options);
  if (!spawned) return std::unexpected(ConnectError{ConnectError::Kind::spawn, spawned.error().error.display()});
  const pid_t pid = spawned->id();
  if (stdio->log_stderr) {
    if (auto pipe = spawned->take_stderr()) {
      (void)rt::spawn_blocking(
          [pipe = std::move(*pipe), path = stderr_log_path(session_dir, server), server]() mutable {
            capture_stderr(std::move(pipe), std::move(path), std::move(server));
          },
          "mcp-stderr");
    }
  }
  return ChildStart{ChildTransport(std::move(*spawned), server), pid};
}

rt::Task<std::expected<RunningTransport, ConnectError>> connect_server(std::shared_ptr<McpServerHandle> handle,
                                                                      std::shared_ptr<const LaunchGate> gate) {
  const config::McpServerConfig& config = handle->config();
  const auto* stdio = std::get_if<config::McpStdioTransport>(&config.transport.v);
  if (!stdio) {
    OW_CO_TRY(auto endpoint, co_await build_http_transport(handle->server_name(), config, handle->session_id()));
    auto session = co_await ClientSession::start(std::move(endpoint), kInitializeTimeout);
    if (!session) co_return std::unexpected(ConnectError{ConnectError::Kind::handshake, std::move(session.error())});
    co_return RunningTransport(std::move(*session), ProcessGroupGuard{});
  }
  if (config.project_defined && (!gate || !gate->approved(handle->server_name(), stdio_launch_digest(*stdio))))
    co_return std::unexpected(ConnectError{ConnectError::Kind::spawn, std::string(kNotApprovedText)});
  OW_CO_TRY(auto started, build_stdio_transport(handle->server_name(), config, handle->session_dir()));
  const pid_t pid = started.pid;
  // Recorded from the start, so that what the child leaves behind is found even when the daemon
  // is killed before it can close the group.
  proc::GroupRecord record;
  if (!handle->session_dir().empty()) {
    auto written = proc::GroupRecord::write(proc::group_records_dir(handle->session_dir()), pid);
    if (written)
      record = std::move(*written);
    else
      OW_LOG_WARN(kConnectTarget, "MCP server process group not recorded", {"server", handle->server_name()},
                  {"err", written.error()});
  }
  auto session = co_await ClientSession::start(std::move(started.transport), kInitializeTimeout);
  if (!session) co_return std::unexpected(ConnectError{ConnectError::Kind::handshake, std::move(session.error())});
  co_return RunningTransport(std::move(*session), ProcessGroupGuard::armed_for(pid, std::move(record)));
}

rt::Task<std::expected<std::vector<core::ToolDefinition>, std::string>> fetch_tool_catalog(Peer peer) {
  rt::Task<std::expected<std::vector<core::ToolDefinition>, std::string>> listing = list_all_tools(std::move(peer));
  auto listed = co_await rt::timeout(kCatalogTimeout, std::move(listing));
  if (!listed) co_return std::unexpected("catalog fetch timed out after " + std::to_string(kCatalogTimeout.count()) + "s");
  co_return std::move(*listed);
}

rt::Task<std::expected<std::uint32_t, std::string>> fetch_resource_count(Peer peer) {
  rt::Task<std::expected<std::uint32_t, std::string>> counting = first_resource_page(std::move(peer));
  auto counted = co_await rt::timeout(kResourceCountTimeout, std::move(counting));
  if (!counted) {
    OW_LOG_WARN(kConnectTarget, "MCP resource count fetch timed out; treating as 0",
                {"timeout_secs", static_cast<std::uint64_t>(kResourceCountTimeout.count())});
    co_return std::unexpected("resource count fetch timed out after " + std::to_string(kResourceCountTimeout.count()) + "s");
  }
  co_return std::move(*counted);
}

rt::Task<ManualReconnectOutcome> manual_reconnect(std::shared_ptr<McpServerHandle> handle,
                                                  std::shared_ptr<McpLifecycleObserver> observer,
                                                  std::shared_ptr<const LaunchGate> gate) {
  using Kind = ManualReconnectOutcome::Kind;
  const ManualReconnectOutcome superseded{Kind::superseded, {}};
  const std::uint64_t g = handle->bump_generation();
  handle->manual_action_signal().notify_waiters();
  handle->cancel_signal().notify_waiters();
  const TransportKind kind = handle->kind();
  const std::string name = handle->server_name();

  TakeTransport taken = co_await handle->take_transport_if_current(g);
  if (taken.kind == TakeTransport::Kind::stale) co_return superseded;
  if (taken.transport) co_await RunningTransport::shutdown(std::move(*taken.transport));
  if (handle->current_generation() != g) co_return superseded;
  if (taken.kind == TakeTransport::Kind::taken && observer) {
    std::string why = "manual reconnect";
    co_await observer->on_disconnected(name, kind, std::move(why));
  }

  if (handle->current_generation() != g) co_return superseded;
  auto connected = co_await connect_server(handle, gate);
  if (!connected) {
    std::string reason = "reconnect failed: " + connected.error().display();
    const DisconnectOutcome marked = co_await handle->mark_disconnected_if_current(g, reason);
    if (marked == DisconnectOutcome::stale || handle->current_generation() != g) co_return superseded;
    if (observer) co_await observer->on_disconnected(name, kind, reason);
    co_return ManualReconnectOutcome{Kind::failed, std::move(reason)};
  }
  Peer peer = connected->peer_clone();
  auto catalog = co_await fetch_tool_catalog(peer);
  if (!catalog) {
    std::string reason = "catalog fetch failed: " + catalog.error();
    const DisconnectOutcome marked = co_await handle->mark_disconnected_if_current(g, reason);
    co_await RunningTransport::shutdown(std::move(*connected));
    if (marked == DisconnectOutcome::stale || handle->current_generation() != g) co_return superseded;
    if (observer) co_await observer->on_disconnected(name, kind, reason);
    co_return ManualReconnectOutcome{Kind::failed, std::move(reason)};
  }
  auto counted = co_await fetch_resource_count(peer);
  const std::uint32_t resources = counted ? *counted : 0;
  const auto tools = static_cast<std::uint32_t>(std::min<std::size_t>(catalog->size(), std::numeric_limits<std::uint32_t>::max()));
  if (handle->current_generation() != g) {
    co_await RunningTransport::shutdown(std::move(*connected));
    co_return superseded;
  }
  auto handed_back = co_await handle->commit_if_current(g, std::move(*connected), std::move(*catalog));
  if (handed_back) {
    co_await RunningTransport::shutdown(std::move(*handed_back));
    co_return superseded;
  }
  if (handle->current_generation() == g && observer) co_await observer->on_connected(name, kind, tools, resources);
  co_return ManualReconnectOutcome{Kind::connected, {}};
}

rt::Task<DisableOutcome> disable_server(std::shared_ptr<McpServerHandle> handle, std::string reason) {
  const std::uint64_t g = handle->bump_generation();
  handle->manual_action_signal().notify_waiters();
  handle->cancel_signal().notify_waiters();
  TakeTransport taken = co_await handle->take_transport_if_current(g);
  if (taken.kind == TakeTransport::Kind::stale) co_return DisableOutcome::stale;
  if (taken.transport) co_await RunningTransport::shutdown(std::move(*taken.transport));
  const DisableOutcome outcome = co_await handle->mark_disabled_if_current(g, std::move(reason));
  co_return outcome;
}

}  // namespace ow::mcp
