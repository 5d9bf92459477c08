#include "mcp/lifecycle.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <variant>

#include <boost/json/value.hpp>

#include "base/log/log.hpp"
#include "base/try.hpp"
#include "mcp/oauth/rotation.hpp"
#include "mcp/oauth/storage.hpp"
#include "rt/clock.hpp"
#include "rt/notify.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"
#include "rt/timeout.hpp"

namespace ow::mcp {

namespace json = boost::json;

namespace {

constexpr std::string_view kLifecycleTarget = "ostrawind_mcp::lifecycle";

// True when the daemon shuts down: the value set, or its sender gone.
bool shutdown_set(const rt::watch::Receiver<bool>& shutdown) { return shutdown.is_closed() || shutdown.borrow(); }

// A fresh subscription for one wait: only a change made from now on counts.
rt::watch::Receiver<bool> subscribe_now(const rt::watch::Receiver<bool>& shutdown) {
  rt::watch::Receiver<bool> fresh = shutdown;
  fresh.mark_unchanged();
  return fresh;
}

std::uint64_t elapsed_ms_since(rt::Instant start) {
  const auto elapsed = rt::current_clock().now() - start;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::string_view transport_name(TransportKind kind) { return kind == TransportKind::stdio ? "Stdio" : "Http"; }

// Every page of tools/list; the tools themselves are not kept.
rt::Task<std::expected<void, RpcError>> list_every_tool_page(Peer peer) {
  std::optional<std::string> cursor;
  while (true) {
    json::value params = json::object{};
    if (cursor) params.as_object()["cursor"] = *cursor;
    std::string method = "tools/list";
    OW_CO_TRY(auto page, co_await peer.request(std::move(method), std::move(params)));
    if (!page.is_object()) co_return std::unexpected(RpcError{RpcError::Kind::unexpected_response, "Unexpected response type"});
    const json::value* next = page.as_object().if_contains("nextCursor");
    if (!next || !next->is_string()) co_return std::expected<void, RpcError>();
    cursor = std::string(next->as_string());
  }
}

rt::Task<std::expected<std::expected<void, RpcError>, rt::Elapsed>> probe_once(Peer peer) {
  rt::Task<std::expected<void, RpcError>> listing = list_every_tool_page(std::move(peer));
  co_return co_await rt::timeout(kHealthProbeTimeout, std::move(listing));
}

rt::Task<std::expected<std::expected<json::value, RpcError>, rt::Elapsed>> ping_once(Peer peer, rt::Duration bound) {
  std::string method = "ping";
  rt::Task<std::expected<json::value, RpcError>> pinging = peer.request(std::move(method), json::value(nullptr));
  co_return co_await rt::timeout(bound, std::move(pinging));
}

enum class Step { monitor, disconnected, rotate, cadence, give_up, exit };
enum class GateCycle { alive, probe_failed, rotate };

rt::Task<GateCycle> gate_cycle_body(std::shared_ptr<McpServerHandle> handle, std::uint64_t generation,
                                    std::function<rt::Task<bool>(std::shared_ptr<McpServerHandle>)> token_check) {
  if (token_check) {
    const bool rotate = co_await token_check(handle);
    if (rotate) co_return GateCycle::rotate;
  }
  const bool alive = co_await health_probe(std::move(handle), generation);
  co_return alive ? GateCycle::alive : GateCycle::probe_failed;
}

class Supervisor {
 public:
  Supervisor(std::shared_ptr<McpServerHandle> handle, std::shared_ptr<McpLifecycleObserver> observer,
             std::uint64_t generation, SupervisorContext context)
      : handle_(std::move(handle)),
        observer_(std::move(observer)),
        generation_(generation),
        context_(std::move(context)),
        kind_(handle_->kind()),
        name_(handle_->server_name()) {
    if (!context_.token_check && kind_ == TransportKind::http && oauth::is_oauth_http(handle_->config()))
      context_.token_check = oauth_token_check;
    if (!context_.refresh) context_.refresh = refresh_credentials;
  }

  rt::Task<void> run() {
    if (!current()) {
      OW_LOG_DEBUG(kLifecycleTarget, "MCP supervisor exiting", {"server", name_}, {"reason", "superseded"});
      co_return;
    }
    const ServerStatus at_spawn = co_await handle_->status();
    OW_LOG_DEBUG(kLifecycleTarget, "MCP supervisor started", {"server", name_}, {"transport", transport_name(kind_)},
                 {"generation", generation_}, {"connected_at_spawn", at_spawn.connected()});
    if (context_.start_keepalive)
      (void)rt::spawn(keepalive_loop_with_driver(handle_, generation_, context_.shutdown, context_.keepalive),
                      "mcp-keepalive");
    Step step = Step::monitor;
    while (step != Step::exit) {
      switch (step) {
        case Step::monitor: step = co_await return_to_monitoring(); break;
        case Step::disconnected: step = co_await disconnect_handling(); break;
        case Step::rotate: step = co_await rotation_step(); break;
        case Step::cadence: step = co_await reconnect_cadence(); break;
        case Step::give_up: co_await give_up(); step = Step::exit; break;
        case Step::exit: break;
      }
    }
  }

 private:
  bool current() const { return handle_->current_generation() == generation_; }
  bool shutting_down() const { return shutdown_set(context_.shutdown); }

  void log_gate_exit(std::string_view reason) const {
    OW_LOG_DEBUG(kLifecycleTarget, "MCP supervisor exiting health gate", {"server", name_}, {"reason", reason});
  }

  rt::Task<Step> return_to_monitoring() {
    if (!current()) {
      OW_LOG_DEBUG(kLifecycleTarget, "MCP supervisor exiting", {"server", name_}, {"reason", "superseded"});
      co_return Step::exit;
    }
    rotation_pending_ = false;
    // A wake-up stored before now belongs to an older connection (a tool call that failed on
    // it): consume it, and let the status decide.
    (void)handle_->transport_failed_signal().notified().poll();
    const ServerStatus status = co_await handle_->status();
    if (!status.connected()) co_return shutting_down() ? Step::exit : Step::disconnected;
    if (kind_ == TransportKind::http) co_return co_await health_gate();
    co_return co_await status_monitor();
  }

  rt::Task<Step> health_gate() {
    OW_LOG_DEBUG(kLifecycleTarget, "MCP supervisor entering health gate", {"server", name_});
    rt::Interval interval(kHealthGateInterval, rt::MissedTickBehavior::delay);
    co_await interval.tick();   // the immediate first tick: the first probe comes a period later
    while (true) {
      rt::watch::Receiver<bool> shutdown = subscribe_now(context_.shutdown);
      rt::Notify::Notified failed = handle_->transport_failed_signal().notified();
      rt::Notify::Notified cancelled = handle_->cancel_signal().notified();
      if (!current()) {
        log_gate_exit("superseded");
        co_return Step::exit;
      }
      if (shutting_down()) {
        log_gate_exit("shutdown");
        co_return Step::exit;
      }
      auto ticked = co_await rt::select_random(failed, shutdown.on_changed(), cancelled, interval.on_tick());
      // Which signal ended the wait: 0 transport failed, 1 shutdown, 2 cancelled; none for a cycle.
      std::optional<std::size_t> signalled;
      GateCycle cycle = GateCycle::alive;
      if (ticked.index() != 3) {
        signalled = ticked.index();
      } else {
        // The rest of the cycle races the same signals; an abandoned probe is aborted.
        rt::JoinHandle<GateCycle> running =
            rt::spawn(gate_cycle_body(handle_, generation_, context_.token_check), "mcp-health-probe");
        rt::Notify::Notified failed_during = handle_->transport_failed_signal().notified();
        rt::Notify::Notified cancelled_during = handle_->cancel_signal().notified();
        auto probed = co_await rt::select_random(failed_during, shutdown.on_changed(), cancelled_during,
                                                 running.on_join());
        if (probed.index() != 3) {
          running.abort();
          signalled = probed.index();
        } else if (auto& joined = std::get<3>(probed); joined) {
          cycle = *joined;   // a probe that ended abnormally proves nothing either way: alive
        }
      }
      if (signalled) {
        if (*signalled == 0) {
          log_gate_exit("health_probe_failed");
          co_return Step::disconnected;
        }
        log_gate_exit(*signalled == 1 ? "shutdown" : "superseded");
        co_return Step::exit;
      }
      if (cycle == GateCycle::probe_failed) {
        log_gate_exit("health_probe_failed");
        co_return Step::disconnected;
      }
      if (cycle == GateCycle::rotate) {
        log_gate_exit("token_rotation");
        rotation_pending_ = true;
        co_return Step::disconnected;
      }
      const ServerStatus status = co_await handle_->status();
      if (std::holds_alternative<ServerStatus::Disconnected>(status.v)) {
        log_gate_exit("health_probe_failed");
        co_return Step::disconnected;
      }
    }
  }

  rt::Task<Step> status_monitor() {
    rt::Interval interval(kStdioStatusPollInterval, rt::MissedTickBehavior::delay);
    while (true) {
      rt::watch::Receiver<bool> shutdown = subscribe_now(context_.shutdown);
      rt::Notify::Notified failed = handle_->transport_failed_signal().notified();
      rt::Notify::Notified cancelled = handle_->cancel_signal().notified();
      if (!current() || shutting_down()) co_return Step::exit;
      auto won = co_await rt::select_random(failed, shutdown.on_changed(), cancelled, interval.on_tick());
      if (won.index() == 0) co_return Step::disconnected;
      if (won.index() != 3) co_return Step::exit;
      const ServerStatus status = co_await handle_->status();
      if (std::holds_alternative<ServerStatus::Disconnected>(status.v)) {
        log_gate_exit("state-disconnected");
        co_return Step::disconnected;
      }
    }
  }

  rt::Task<Step> disconnect_handling() {
    if (!current()) co_return Step::exit;
    if (rotation_pending_) co_return Step::rotate;
    if (!current() || shutting_down()) co_return Step::exit;
    OW_LOG_DEBUG(kLifecycleTarget, "MCP supervisor: handle disconnected, entering reconnect cadence", {"server", name_});
    if (observer_) {
      std::string why = "transport failure";
      co_await observer_->on_disconnected(name_, kind_, std::move(why));
    }
    if (!current()) co_return Step::exit;
    if (kind_ == TransportKind::stdio) {
      const auto& stdio = std::get<config::McpStdioTransport>(handle_->config().transport.v);
      const std::optional<std::uint8_t> allowed = stdio.restart_policy.max_attempts();
      if (!allowed || *allowed == 0) {
        give_up_reason_ = std::string(kSingleShotReason);
        failed_cadence_ = false;
        co_return Step::give_up;
      }
      max_attempts_ = *allowed;
    } else {
      max_attempts_ = kHttpMaxReconnectAttempts;
    }
    co_return Step::cadence;
  }

  // Refreshes the stored token before the transport is rotated; a failed refresh keeps the
  // transport and monitors on. Shutdown, a cancel or a manual action abandon the refresh.
  rt::Task<Step> rotation_step() {
    if (!current()) co_return Step::exit;
    rt::watch::Receiver<bool> shutdown = subscribe_now(context_.shutdown);
    rt::Notify::Notified cancelled = handle_->cancel_signal().notified();
    rt::Notify::Notified manual = handle_->manual_action_signal().notified();
    rt::JoinHandle<std::expected<void, oauth::McpOAuthError>> refreshing =
        rt::spawn(context_.refresh(handle_), "mcp-token-refresh");
    auto won = co_await rt::select_random(refreshing.on_join(), shutdown.on_changed(), cancelled, manual);
    if (won.index() != 0) {
      refreshing.abort();   // its result, should it still arrive, goes nowhere
      co_return Step::exit;
    }
    auto& joined = std::get<0>(won);
    std::optional<std::string> failure;
    if (!joined) failure = "MCP OAuth task join error: task failed to complete";
    else if (!*joined) failure = joined->error().display();
    if (failure) {
      OW_LOG_WARN(kLifecycleTarget, "Proactive OAuth token refresh failed; resuming health monitoring.",
                  {"server", name_}, {"e", *failure});
      co_return Step::monitor;
    }
    OW_LOG_INFO(kLifecycleTarget, "Proactive OAuth token refresh succeeded; rotating transport.", {"server", name_});
    if (!current() || shutting_down()) co_return Step::exit;
    co_return Step::cadence;
  }

  static rt::Task<std::expected<void, oauth::McpOAuthError>> refresh_credentials(std::shared_ptr<McpServerHandle> handle) {
    auto refreshing = oauth::refresh_stored_credentials(handle->server_name(), handle->config());
    co_return co_await std::move(refreshing);
  }

  // After a failed attempt: give up at the limit, else move the back-off on.
  Step after_failed_attempt(std::uint32_t attempt, std::size_t& backoff_index) {
    if (attempt >= max_attempts_) {
      give_up_reason_ = "exhausted " + std::to_string(max_attempts_) + " reconnect attempts";
      failed_cadence_ = true;
      return Step::give_up;
    }
    backoff_index = std::min<std::size_t>(backoff_index + 1, kReconnectBackoffMs.size() - 1);
    return Step::cadence;
  }

  rt::Task<Step> reconnect_cadence() {
    if (max_attempts_ == 0) max_attempts_ = kHttpMaxReconnectAttempts;   // a rotation skips disconnect handling
    const rt::Instant started = rt::current_clock().now();
    std::uint32_t attempt = 0;
    std::size_t backoff_index = 0;
    bool rotation_first = rotation_pending_;
    while (true) {
      if (attempt < std::numeric_limits<std::uint32_t>::max()) ++attempt;
      const std::uint64_t delay = rotation_first ? 0 : reconnect_delay_ms(backoff_index);
      OW_LOG_DEBUG(kLifecycleTarget, "MCP reconnect attempt", {"server", name_}, {"attempt", attempt},
                   {"next_retry_ms", delay});
      if (!rotation_pending_ && observer_) co_await observer_->on_reconnecting(name_, kind_, attempt, delay);
      if (!current()) co_return Step::exit;
      const bool marked = co_await handle_->mark_reconnecting_if_current(generation_, attempt, delay);
      if (!marked) co_return Step::exit;
      if (!rotation_first) {
        rt::watch::Receiver<bool> shutdown = subscribe_now(context_.shutdown);
        rt::Notify::Notified manual = handle_->manual_action_signal().notified();
        rt::Notify::Notified cancelled = handle_->cancel_signal().notified();
        if (!current() || shutting_down()) co_return Step::exit;
        auto won = co_await rt::select_random(rt::on_sleep(std::chrono::milliseconds(delay)), shutdown.on_changed(),
                                              manual, cancelled);
        if (won.index() != 0) co_return Step::exit;
      } else {
        rotation_first = false;
        if (shutting_down() || !current()) co_return Step::exit;
      }
      if (!current()) co_return Step::exit;

      if (rotation_pending_) {
        const bool drained = co_await rotation_drain();
        if (!drained) co_return Step::exit;
        TakeTransport taken = co_await handle_->take_transport_if_current(generation_);
        if (taken.kind == TakeTransport::Kind::stale) co_return Step::exit;
        if (taken.transport) co_await RunningTransport::shutdown(std::move(*taken.transport));
        if (!current()) co_return Step::exit;
      } else if (kind_ == TransportKind::stdio) {
        const bool superseded = co_await retire_transport_if_current(handle_, generation_);
        if (superseded) co_return Step::exit;
      }

      auto connected = co_await context_.connect(handle_);
      if (!connected) {
        OW_LOG_WARN(kLifecycleTarget, "MCP auto-reconnect attempt failed", {"server", name_},
                    {"err", connected.error().display()}, {"attempt", attempt});
        if (!current()) co_return Step::exit;
        if (after_failed_attempt(attempt, backoff_index) == Step::give_up) co_return Step::give_up;
        continue;
      }
      if (!current()) {
        co_await RunningTransport::shutdown(std::move(*connected));
        co_return Step::exit;
      }
      Peer peer = connected->peer_clone();
      auto catalog = co_await fetch_tool_catalog(peer);
      if (!catalog) {
        OW_LOG_WARN(kLifecycleTarget, "MCP auto-reconnect catalog fetch failed; treating as failed attempt",
                    {"server", name_}, {"err", catalog.error()}, {"attempt", attempt});
        co_await RunningTransport::shutdown(std::move(*connected));
        if (!current()) co_return Step::exit;
        if (after_failed_attempt(attempt, backoff_index) == Step::give_up) co_return Step::give_up;
        continue;
      }
      auto counted = co_await fetch_resource_count(peer);
      const std::uint32_t resources = counted ? *counted : 0;
      const auto tools =
          static_cast<std::uint32_t>(std::min<std::size_t>(catalog->size(), std::numeric_limits<std::uint32_t>::max()));
      if (!current()) {
        co_await RunningTransport::shutdown(std::move(*connected));
        co_return Step::exit;
      }
      McpServerHandle::ReconnectCommit commit =
          co_await handle_->commit_reconnect_if_current(generation_, std::move(*connected), std::move(*catalog));
      if (commit.handed_back) {
        co_await RunningTransport::shutdown(std::move(*commit.handed_back));
        co_return Step::exit;
      }
      if (!current() || !commit.status_committed) {
        OW_LOG_DEBUG(kLifecycleTarget, "MCP stale supervisor skipped shared transport cleanup", {"server", name_},
                     {"generation", generation_});
        co_return Step::exit;
      }
      if (!rotation_pending_ && observer_) {
        co_await observer_->on_connected(name_, kind_, tools, resources);
        co_await observer_->on_catalog_refreshed(name_, kind_);
      } else if (observer_) {
        co_await observer_->on_catalog_refreshed(name_, kind_);
      }
      OW_LOG_DEBUG(kLifecycleTarget, "MCP reconnect succeeded", {"server", name_}, {"attempt", attempt},
                   {"elapsed_ms", elapsed_ms_since(started)});
      co_return Step::monitor;
    }
  }

  // Lets tool calls on the old transport finish, up to the cap; false when the supervisor must exit.
  rt::Task<bool> rotation_drain() {
    const std::uint64_t cap_secs = rotation_drain_cap_secs(*handle_);
    const rt::Duration cap = std::chrono::seconds(cap_secs);
    const rt::Instant started = rt::current_clock().now();
    while (true) {
      rt::watch::Receiver<bool> shutdown = subscribe_now(context_.shutdown);
      rt::Notify::Notified activity = handle_->activity_signal().notified();
      rt::Notify::Notified cancelled = handle_->cancel_signal().notified();
      rt::Notify::Notified manual = handle_->manual_action_signal().notified();
      if (!current() || shutting_down()) co_return false;
      if (handle_->in_flight_tool_calls() == 0) {
        OW_LOG_DEBUG(kLifecycleTarget, "MCP rotation tool-call drain complete", {"server", name_});
        co_return true;
      }
      const rt::Duration elapsed = rt::current_clock().now() - started;
      if (elapsed >= cap) {
        OW_LOG_WARN(kLifecycleTarget, "MCP rotation tool-call drain timed out; proceeding with teardown",
                    {"server", name_}, {"cap_secs", cap_secs});
        co_return true;
      }
      const rt::Duration pause = std::min<rt::Duration>(cap - elapsed, kRotationDrainPoll);
      auto won = co_await rt::select_random(activity, shutdown.on_changed(), cancelled, manual, rt::on_sleep(pause));
      if (won.index() != 0 && won.index() != 4) co_return false;
    }
  }

  rt::Task<void> give_up() {
    const bool superseded = co_await retire_transport_if_current(handle_, generation_);
    if (superseded) co_return;
    const DisableOutcome outcome = co_await handle_->mark_disabled_if_current(generation_, give_up_reason_);
    if (outcome != DisableOutcome::applied) co_return;
    if (failed_cadence_)
      OW_LOG_WARN(kLifecycleTarget, "MCP supervisor exiting", {"server", name_}, {"reason", give_up_reason_});
    if (observer_) co_await observer_->on_disabled(name_, kind_, give_up_reason_);
  }

  std::shared_ptr<McpServerHandle> handle_;
  std::shared_ptr<McpLifecycleObserver> observer_;
  std::uint64_t generation_;
  SupervisorContext context_;
  TransportKind kind_;
  std::string name_;
  bool rotation_pending_ = false;
  bool failed_cadence_ = false;
  std::uint32_t max_attempts_ = 0;
  std::string give_up_reason_;
};

// The keepalive's pause while it may not ping: false when it must exit.
rt::Task<bool> short_wait(McpServerHandle& handle, const rt::watch::Receiver<bool>& shutdown_rx, rt::Duration pause) {
  rt::watch::Receiver<bool> shutdown = subscribe_now(shutdown_rx);
  rt::Notify::Notified activity = handle.activity_signal().notified();
  rt::Notify::Notified cancelled = handle.cancel_signal().notified();
  if (shutdown_set(shutdown)) co_return false;
  auto won = co_await rt::select_random(rt::on_sleep(pause), activity, shutdown.on_changed(), cancelled);
  co_return won.index() < 2;
}

}  // namespace

rt::Task<bool> oauth_token_check(std::shared_ptr<McpServerHandle> handle) {
  const std::string name = handle->server_name();
  auto checking = oauth::token_remaining_lifetime(name, handle->config());
  auto lifetime = co_await std::move(checking);
  if (!lifetime) {
    OW_LOG_DEBUG(kLifecycleTarget, "MCP OAuth token lifetime check failed; skipping proactive rotation",
                 {"server", name}, {"e", lifetime.error().display()});
    co_return false;
  }
  if (!*lifetime) {
    OW_LOG_DEBUG(kLifecycleTarget, "MCP OAuth token lifetime unknown; skipping proactive rotation", {"server", name});
    co_return false;
  }
  const std::uint64_t remaining = **lifetime;
  if (remaining < oauth::kTokenRotationThresholdSecs) {
    OW_LOG_INFO(kLifecycleTarget, "OAuth token nearing expiry; will rotate.", {"server", name},
                {"remaining_secs", remaining});
    co_return true;
  }
  OW_LOG_DEBUG(kLifecycleTarget, "MCP OAuth token lifetime check", {"server", name}, {"remaining_secs", remaining});
  co_return false;
}

std::uint64_t reconnect_delay_ms(std::size_t index) {
  return index < kReconnectBackoffMs.size() ? kReconnectBackoffMs[index] : kReconnectBackoffCapMs;
}

std::uint64_t rotation_drain_cap_secs(std::uint64_t data_plane_timeout_secs) {
  constexpr std::uint64_t kDay = 86400;
  if (data_plane_timeout_secs >= kDay - 5) return kDay;
  return data_plane_timeout_secs + 5;
}

std::uint64_t rotation_drain_cap_secs(const McpServerHandle& handle) {
  return rotation_drain_cap_secs(handle.data_plane_timeout_secs());
}

Connector gated_connector(std::shared_ptr<const LaunchGate> gate) {
  return [gate = std::move(gate)](std::shared_ptr<McpServerHandle> handle) {
    return connect_server(std::move(handle), gate);
  };
}

rt::Task<void> auto_reconnect_loop(std::shared_ptr<McpServerHandle> handle,
                                   std::shared_ptr<McpLifecycleObserver> observer, std::uint64_t generation,
                                   SupervisorContext context) {
  Supervisor supervisor(std::move(handle), std::move(observer), generation, std::move(context));
  co_await supervisor.run();
}

rt::Task<bool> mark_disconnected_if_connected(std::shared_ptr<McpServerHandle> handle, std::uint64_t generation,
                                              std::string reason) {
  co_return co_await handle->mark_disconnected_if_connected(generation, std::move(reason));
}

rt::Task<bool> health_probe(std::shared_ptr<McpServerHandle> handle, std::uint64_t generation) {
  const std::string name = handle->server_name();
  OW_LOG_DEBUG(kLifecycleTarget, "MCP health probe started", {"server", name});
  const rt::Instant started = rt::current_clock().now();
  auto [peer, observed] = co_await handle->peer_and_generation();
  (void)observed;
  if (!peer) co_return true;
  auto outcome = co_await probe_once(*peer);
  if (outcome && !*outcome && outcome->error().transport_fatal()) outcome = co_await probe_once(*peer);
  std::string reason;
  if (!outcome) {
    OW_LOG_WARN(kLifecycleTarget, "MCP health check timed out", {"server", name},
                {"timeout_secs", static_cast<std::uint64_t>(kHealthProbeTimeout.count())});
    reason = "health check timed out after " + std::to_string(kHealthProbeTimeout.count()) + "s";
  } else if (*outcome) {
    OW_LOG_DEBUG(kLifecycleTarget, "MCP health probe succeeded", {"server", name}, {"elapsed_ms", elapsed_ms_since(started)});
    co_return true;
  } else if (!outcome->error().transport_fatal()) {
    OW_LOG_DEBUG(kLifecycleTarget, "MCP health check returned non-transport error; treating as alive", {"server", name},
                 {"e", outcome->error().message}, {"elapsed_ms", elapsed_ms_since(started)});
    co_return true;
  } else {
    OW_LOG_WARN(kLifecycleTarget, "MCP health check failed; attempting disconnect transition", {"server", name},
                {"e", outcome->error().message}, {"elapsed_ms", elapsed_ms_since(started)});
    reason = "health check failed: " + outcome->error().message;
  }
  const bool applied = co_await handle->mark_disconnected_if_connected(generation, std::move(reason));
  co_return !applied;
}

rt::Task<bool> retire_transport_if_current(std::shared_ptr<McpServerHandle> handle, std::uint64_t generation) {
  TakeTransport taken = co_await handle->take_transport_if_current(generation);
  if (taken.kind == TakeTransport::Kind::stale) co_return true;
  if (taken.transport) {
    // An abandoned close drops the transport, and with it the still-armed process-group guard.
    rt::Task<void> closing = RunningTransport::shutdown(std::move(*taken.transport));
    auto closed = co_await rt::timeout(kRetireTimeout, std::move(closing));
    if (!closed)
      OW_LOG_WARN(kLifecycleTarget, "MCP transport retirement timed out; process-group guard SIGKILL takes over",
                  {"bound_secs", static_cast<std::uint64_t>(kRetireTimeout.count())});
  }
  co_return handle->current_generation() != generation;
}

rt::Task<void> ping_via_handle(std::shared_ptr<McpServerHandle> handle, std::uint64_t generation, KeepaliveDriver driver) {
  const std::string name = handle->server_name();
  auto [peer, observed] = co_await handle->peer_and_generation();
  (void)observed;
  if (!peer) co_return;
  if (handle->in_flight_tool_calls() > 0) co_return;
  auto outcome = co_await ping_once(*peer, driver.ping_timeout);
  if (outcome && !*outcome && outcome->error().transport_fatal()) outcome = co_await ping_once(*peer, driver.ping_timeout);
  const auto timeout_secs = static_cast<std::uint64_t>(driver.ping_timeout.count());
  std::string reason;
  if (!outcome) {
    if (handle->in_flight_tool_calls() > 0) {
      OW_LOG_DEBUG(kLifecycleTarget, "MCP keepalive ping timed out; tool call in flight, treating as alive",
                   {"server", name}, {"timeout_secs", timeout_secs});
      co_return;
    }
    OW_LOG_WARN(kLifecycleTarget, "MCP keepalive ping timed out", {"server", name}, {"timeout_secs", timeout_secs});
    reason = "keepalive ping timed out after " + std::to_string(timeout_secs) + "s";
  } else if (*outcome) {
    OW_LOG_DEBUG(kLifecycleTarget, "MCP keepalive ping succeeded", {"server", name});
    handle->record_activity();
    co_return;
  } else if (!outcome->error().transport_fatal()) {
    OW_LOG_DEBUG(kLifecycleTarget, "MCP keepalive ping returned non-transport error; treating as alive",
                 {"server", name}, {"e", outcome->error().message});
    handle->record_activity();
    co_return;
  } else {
    OW_LOG_WARN(kLifecycleTarget, "MCP keepalive ping failed with transport error", {"server", name},
                {"e", outcome->error().message}, {"timeout_secs", timeout_secs});
    reason = "keepalive ping failed: " + outcome->error().message;
  }
  const bool applied = co_await handle->mark_disconnected_if_connected(generation, std::move(reason));
  if (applied) handle->transport_failed_signal().notify_one();
}

rt::Task<void> keepalive_loop_with_driver(std::shared_ptr<McpServerHandle> handle, std::uint64_t generation,
                                          rt::watch::Receiver<bool> shutdown, KeepaliveDriver driver) {
  const std::string name = handle->server_name();
  const rt::Duration recheck = driver.recheck;
  bool connected = false;
  while (true) {
    if (handle->current_generation() != generation) {
      OW_LOG_DEBUG(kLifecycleTarget, "MCP keepalive exiting: superseded", {"server", name});
      co_return;
    }
    if (shutdown_set(shutdown)) {
      OW_LOG_DEBUG(kLifecycleTarget, "MCP keepalive exiting: shutdown", {"server", name});
      co_return;
    }
    const ServerStatus status = co_await handle->status();
    if (std::holds_alternative<ServerStatus::Disabled>(status.v)) {
      OW_LOG_DEBUG(kLifecycleTarget, "MCP keepalive exiting: disabled", {"server", name});
      co_return;
    }
    if (!status.connected()) {
      connected = false;
      if (!co_await short_wait(*handle, shutdown, recheck)) co_return;
      continue;
    }
    if (!connected) {
      handle->record_activity();   // a new connection's idle time starts now
      connected = true;
    }
    const std::uint64_t now = driver.now_ms();
    const std::uint64_t last = handle->last_activity_ms();
    const std::uint64_t idle = now > last ? now - last : 0;
    if (idle < driver.idle_interval_ms) {
      rt::watch::Receiver<bool> fresh = subscribe_now(shutdown);
      rt::Notify::Notified activity = handle->activity_signal().notified();
      rt::Notify::Notified cancelled = handle->cancel_signal().notified();
      if (shutdown_set(fresh)) co_return;
      const auto remaining = std::chrono::milliseconds(driver.idle_interval_ms - idle);
      auto won = co_await rt::select_random(rt::on_sleep(remaining), activity, fresh.on_changed(), cancelled);
      if (won.index() >= 2) co_return;
      continue;
    }
    if (handle->in_flight_tool_calls() > 0) {
      if (!co_await short_wait(*handle, shutdown, recheck)) co_return;
      continue;
    }
    co_await ping_via_handle(handle, generation, driver);
  }
}

}  // namespace ow::mcp
