#include "mcp/server_handle.hpp"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

#include "base/log/log.hpp"
#include "rt/clock.hpp"

namespace ow::mcp {

namespace {
constexpr std::string_view kHandleTarget = "ostrawind_mcp::handle";
}

std::string ServerStatus::display() const {
  struct Visitor {
    std::string operator()(const Connected&) const { return "connected"; }
    std::string operator()(const Disconnected& d) const { return "disconnected: " + d.reason; }
    std::string operator()(const Reconnecting& r) const {
      return "reconnecting (attempt " + std::to_string(r.attempt) + ", next retry in " + std::to_string(r.next_retry_ms) +
             "ms)";
    }
    std::string operator()(const Disabled& d) const { return "disabled (" + d.reason + ")"; }
  };
  return std::visit(Visitor{}, v);
}

TransportKind transport_kind(const config::McpServerConfig& config) {
  return config.transport.v.index() == 0 ? TransportKind::stdio : TransportKind::http;
}

std::string ConnectError::display() const {
  switch (kind) {
    case Kind::spawn: return "failed to spawn child process: " + text;
    case Kind::transport: return "transport error: " + text;
    case Kind::handshake: return "handshake failed: " + text;
  }
  return text;
}

std::uint64_t process_clock_ms() {
  // Read through the runtime's clock, so that idle times follow a test runtime's manual clock;
  // that one counts from its own fixed start instead of the process's base.
  rt::Clock& clock = rt::current_clock();
  static const rt::Instant base = rt::system_clock()->now();
  const rt::Instant now = clock.now();
  const auto elapsed = &clock == rt::system_clock().get() ? now - base : now.time_since_epoch();
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// ---- ProcessGroupGuard ----

ProcessGroupGuard ProcessGroupGuard::armed_for(std::int64_t pid, proc::GroupRecord record) {
  ProcessGroupGuard guard;
  guard.armed_ = true;
  guard.record_ = std::move(record);
  if (pid > 0 && pid <= std::numeric_limits<std::int32_t>::max()) guard.pgid_ = static_cast<pid_t>(pid);
  return guard;
}

ProcessGroupGuard::ProcessGroupGuard(ProcessGroupGuard&& other) noexcept
    : pgid_(std::exchange(other.pgid_, std::nullopt)),
      armed_(std::exchange(other.armed_, false)),
      record_(std::move(other.record_)) {}

ProcessGroupGuard& ProcessGroupGuard::operator=(ProcessGroupGuard&& other) noexcept {
  if (this != &other) {
    ProcessGroupGuard dropped(std::move(*this));
    pgid_ = std::exchange(other.pgid_, std::nullopt);
    armed_ = std::exchange(other.armed_, false);
    record_ = std::move(other.record_);
  }
  return *this;
}

ProcessGroupGuard::~ProcessGroupGuard() {
  if (!armed_ || !pgid_) return;
  if (::kill(-*pgid_, SIGKILL) != 0) {
    const int err = errno;
    OW_LOG_WARN(kHandleTarget, "MCP process-group kill failed", {"err", std::string(std::strerror(err))},
                {"pgid", static_cast<std::int64_t>(*pgid_)});
  }
}

// ---- RunningTransport ----

rt::Task<void> RunningTransport::shutdown(RunningTransport transport) {
  if (!transport.session_) {
    if (transport.close_) co_await transport.close_();
    co_return;
  }
  const bool closed = co_await transport.session_->close();
  if (!closed && !transport.guard_.pgid()) {
    OW_LOG_WARN(kHandleTarget, "MCP service close failed", {"err", std::string("the session's tasks did not finish")});
    co_return;
  }
  if (!closed) {
    OW_LOG_WARN(kHandleTarget, "MCP stdio service close failed; process-group guard remains armed",
                {"err", std::string("the session's tasks did not finish")});
    co_return;   // the armed guard kills the group as it goes
  }
  // The child has exited; members it left in its group go too. A group already gone is fine.
  if (auto pgid = transport.guard_.pgid(); pgid && ::kill(-*pgid, SIGKILL) != 0 && errno != ESRCH) {
    const int err = errno;
    OW_LOG_WARN(kHandleTarget, "MCP process-group kill failed", {"err", std::string(std::strerror(err))},
                {"pgid", static_cast<std::int64_t>(*pgid)});
  }
  transport.guard_.disarm();
}

// ---- McpServerHandle ----

McpServerHandle::McpServerHandle(std::string name, config::McpServerConfig config, std::filesystem::path session_dir,
                                 std::optional<std::string> session_id, ServerStatus initial)
    : name_(std::move(name)),
      config_(std::move(config)),
      session_dir_(std::move(session_dir)),
      session_id_(std::move(session_id)),
      status_(std::move(initial)),
      settings_(HandleSettings{config_.default_timeout_seconds, config_.block_list}),
      catalog_(std::vector<core::ToolDefinition>{}),
      last_activity_(process_clock_ms()) {}

std::uint64_t McpServerHandle::data_plane_timeout_secs() const {
  const auto configured = default_timeout_seconds();
  if (!configured) return 300;
  return std::max<std::uint64_t>(*configured, 10);
}

void McpServerHandle::cancel_supervisor() {
  generation_.fetch_add(1);
  cancel_signal_.notify_waiters();
}

void McpServerHandle::record_activity() {
  last_activity_.store(process_clock_ms());
  activity_signal_.notify_one();
}

void McpServerHandle::begin_tool_call() {
  in_flight_.fetch_add(1);
  record_activity();
}

void McpServerHandle::end_tool_call() {
  std::uint32_t current = in_flight_.load();
  while (current > 0 && !in_flight_.compare_exchange_weak(current, current - 1)) {
  }
  record_activity();
}

rt::Task<ServerStatus> McpServerHandle::status() const {
  auto guard = co_await status_.lock();
  co_return *guard;
}

rt::Task<std::optional<std::vector<core::ToolDefinition>>> McpServerHandle::connected_tool_catalog() const {
  auto guard = co_await status_.lock();
  if (!guard->connected()) co_return std::nullopt;
  co_return *catalog_.load();
}

rt::Task<void> McpServerHandle::signal_transport_failed(std::uint64_t observed_generation, std::string reason) {
  {
    auto guard = co_await status_.lock();
    const std::uint64_t current = generation_.load();
    if (current != observed_generation) {
      OW_LOG_DEBUG(kHandleTarget, "MCP signal_transport_failed skipped (generation mismatch)", {"server", name_},
                   {"observed_generation", observed_generation}, {"current_generation", current});
      co_return;
    }
    if (guard->v.index() == 1) co_return;
    OW_LOG_DEBUG(kHandleTarget, "MCP handle transitioning to Disconnected", {"server", name_}, {"reason", reason});
    *guard = ServerStatus{ServerStatus::Disconnected{std::move(reason)}};
    catalog_.store(std::vector<core::ToolDefinition>{});
  }
  transport_failed_signal_.notify_one();
}

rt::Task<TakeTransport> McpServerHandle::take_transport_if_current(std::uint64_t generation) {
  auto guard = co_await transport_.lock();
  if (generation_.load() != generation) co_return TakeTransport{TakeTransport::Kind::stale, std::nullopt};
  if (!*guard) co_return TakeTransport{TakeTransport::Kind::empty, std::nullopt};
  TakeTransport taken{TakeTransport::Kind::taken, std::move(*guard)};
  guard->reset();
  co_return taken;
}

rt::Task<DisconnectOutcome> McpServerHandle::mark_disconnected_if_current(std::uint64_t generation, std::string reason) {
  auto guard = co_await status_.lock();
  if (generation_.load() != generation) co_return DisconnectOutcome::stale;
  if (guard->v.index() == 1) co_return DisconnectOutcome::already_disconnected;
  *guard = ServerStatus{ServerStatus::Disconnected{std::move(reason)}};
  catalog_.store(std::vector<core::ToolDefinition>{});
  co_return DisconnectOutcome::applied;
}

rt::Task<DisableOutcome> McpServerHandle::mark_disabled_if_current(std::uint64_t generation, std::string reason) {
  auto guard = co_await status_.lock();
  if (generation_.load() != generation) co_return DisableOutcome::stale;
  if (guard->v.index() == 3) co_return DisableOutcome::already_disabled;
  *guard = ServerStatus{ServerStatus::Disabled{std::move(reason)}};
  catalog_.store(std::vector<core::ToolDefinition>{});
  co_return DisableOutcome::applied;
}

rt::Task<bool> McpServerHandle::mark_disconnected_if_connected(std::uint64_t generation, std::string reason) {
  auto guard = co_await status_.lock();
  if (generation_.load() != generation || !guard->connected()) co_return false;
  *guard = ServerStatus{ServerStatus::Disconnected{std::move(reason)}};
  catalog_.store(std::vector<core::ToolDefinition>{});
  co_return true;
}

rt::Task<bool> McpServerHandle::mark_reconnecting_if_current(std::uint64_t generation, std::uint32_t attempt,
                                                             std::uint64_t next_retry_ms) {
  auto guard = co_await status_.lock();
  if (generation_.load() != generation) co_return false;
  *guard = ServerStatus{ServerStatus::Reconnecting{attempt, next_retry_ms}};
  co_return true;
}

rt::Task<DisconnectOutcome> McpServerHandle::shutdown() {
  rt::Task<DisconnectOutcome> closing = shutdown_for_disconnect("shutdown");
  co_return co_await std::move(closing);
}

rt::Task<DisconnectOutcome> shut_down_holding(std::shared_ptr<McpServerHandle> handle) {
  rt::Task<DisconnectOutcome> closing = handle->shutdown();
  co_return co_await std::move(closing);
}

rt::Task<DisconnectOutcome> McpServerHandle::shutdown_for_disconnect(std::string reason) {
  const std::uint64_t g = bump_generation();
  TakeTransport taken = co_await take_transport_if_current(g);
  if (taken.kind == TakeTransport::Kind::stale) co_return DisconnectOutcome::stale;
  if (taken.transport) co_await RunningTransport::shutdown(std::move(*taken.transport));
  const DisconnectOutcome outcome = co_await mark_disconnected_if_current(g, std::move(reason));
  co_return outcome;
}

rt::Task<std::pair<std::optional<Peer>, std::uint64_t>> McpServerHandle::peer_and_generation() const {
  auto guard = co_await transport_.lock();
  const std::uint64_t generation = generation_.load();
  if (!*guard) co_return std::pair<std::optional<Peer>, std::uint64_t>{std::nullopt, generation};
  co_return std::pair<std::optional<Peer>, std::uint64_t>{(*guard)->peer_clone(), generation};
}

rt::Task<std::optional<RunningTransport>> McpServerHandle::commit_if_current(std::uint64_t generation,
                                                                             RunningTransport transport,
                                                                             std::vector<core::ToolDefinition> catalog) {
  auto slot = co_await transport_.lock();
  if (generation_.load() != generation) co_return std::optional<RunningTransport>(std::move(transport));
  *slot = std::move(transport);   // a transport found there is dropped without a close
  auto status = co_await status_.lock();
  if (generation_.load() != generation) {
    std::optional<RunningTransport> back = std::move(*slot);
    slot->reset();
    co_return back;
  }
  catalog_.store(catalog);
  *status = ServerStatus{ServerStatus::Connected{std::move(catalog)}};
  co_return std::nullopt;
}

rt::Task<McpServerHandle::ReconnectCommit> McpServerHandle::commit_reconnect_if_current(
    std::uint64_t generation, RunningTransport transport, std::vector<core::ToolDefinition> catalog) {
  ReconnectCommit commit;
  {
    auto slot = co_await transport_.lock();
    if (generation_.load() != generation) {
      commit.handed_back.emplace(std::move(transport));
      co_return commit;
    }
    *slot = std::move(transport);   // the old connection ends as it is dropped
  }
  auto status = co_await status_.lock();
  if (generation_.load() != generation) co_return commit;
  catalog_.store(catalog);
  *status = ServerStatus{ServerStatus::Connected{std::move(catalog)}};
  commit.status_committed = true;
  co_return commit;
}

std::shared_ptr<McpServerHandle> placeholder_disconnected_with_session(std::string name, config::McpServerConfig config,
                                                                       std::filesystem::path session_dir,
                                                                       std::optional<std::string> session_id) {
  return std::make_shared<McpServerHandle>(std::move(name), std::move(config), std::move(session_dir),
                                           std::move(session_id),
                                           ServerStatus{ServerStatus::Disconnected{"startup-pending"}});
}

std::shared_ptr<McpServerHandle> placeholder_disabled_with_session(std::string name, config::McpServerConfig config,
                                                                   std::filesystem::path session_dir,
                                                                   std::optional<std::string> session_id) {
  return std::make_shared<McpServerHandle>(
      std::move(name), std::move(config), std::move(session_dir), std::move(session_id),
      ServerStatus{ServerStatus::Disabled{"server starts disabled (default_enabled: false)"}});
}

std::shared_ptr<McpServerHandle> placeholder_disconnected(std::string name, config::McpServerConfig config,
                                                          std::filesystem::path session_dir) {
  return placeholder_disconnected_with_session(std::move(name), std::move(config), std::move(session_dir), std::nullopt);
}

}  // namespace ow::mcp
