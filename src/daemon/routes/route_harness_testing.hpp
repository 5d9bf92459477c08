// Test helper: the daemon's routes served in process the way the daemon serves them. A real
// AppState with its production sync authority (or a stand-in), its dispatch actor running,
// and the real router behind the bearer layer on a loopback httpd server; the shutdown signal
// ends the server's graceful wait, as the daemon's does. Clients reach it on `port()` with
// `token()`, e.g. through SseDriver (sse_driver_testing.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "base/test_temp_dir.hpp"
#include "daemon/dispatch/dispatch_actor.hpp"
#include "daemon/routes/router.hpp"
#include "daemon/routes/sse_driver_testing.hpp"
#include "daemon/state/app_state.hpp"
#include "httpd/server.hpp"
#include "rt/rt.hpp"

namespace ow::daemon::routes::testing {

struct RouteHarnessOptions {
  // Variables the state reads at construction (OSTRAWIND_TEST_BROADCAST_CAPACITY); the others
  // come from the process.
  std::map<std::string, std::string> environment;
  // Empty: the production authority.
  sync::SyncAuthorityStarter start_sync_authority;
  // The names of the serving runtime's threads.
  std::string thread_name = "ow-worker";
  // The configuration, its providers and the active model; none: an empty configuration and
  // model "m1" without a provider.
  std::optional<config::EffectiveConfig> config;
  state::ProviderMap providers;
  std::string model = "m1";
};

class RouteHarness {
 public:
  static constexpr std::string_view kSessionId = "0k3a9z-amber";

  explicit RouteHarness(RouteHarnessOptions options = {})
      : runtime_({.worker_threads = 3, .thread_name = options.thread_name}) {
    schemas_ = dir_.path() / "schemas";
    std::filesystem::create_directories(schemas_);
    write_event_and_sync_schemas(schemas_);
    const std::string secret(32, '\x42');
    token_ = base::base64url_encode(std::vector<std::uint8_t>(secret.begin(), secret.end()));
    state::AppStateArgs args;
    args.context = state::SessionContext{*core::SessionId::parse(kSessionId), dir_.path(), "untitled",
                                         base::Timestamp{1'700'000'000, 0}};
    args.sessions_root = dir_.path() / "sessions";
    args.credential = std::make_shared<const std::string>(secret);
    args.selection.model = options.model;
    if (options.config) args.config = std::move(*options.config);
    args.providers = std::move(options.providers);
    state::AppStateEffects effects;
    effects.start_sync_authority = std::move(options.start_sync_authority);
    effects.environment = [env = std::move(options.environment)](const char* name) -> std::optional<std::string> {
      if (auto it = env.find(name); it != env.end()) return it->second;
      if (const char* value = std::getenv(name)) return std::string(value);
      return std::nullopt;
    };
    auto built = state::new_with_context_and_routes(std::move(args), std::move(effects));
    state_ = std::move(built.state);

    auto drain_requests = state_->events.drain_request_receiver.with(
        [](auto& slot) { return std::exchange(slot, std::nullopt); });
    actor_ = runtime_.spawn(dispatch::dispatch_actor(state_->session_id(), std::move(built.event_receiver),
                                                     state_->events.event_broadcast,
                                                     rt::watch::channel(false).first, std::move(*drain_requests),
                                                     state_->events.seq),
                            "dispatch-actor");

    auto listener = httpd::Listener::bind_loopback_ephemeral().value();
    port_ = listener.port();
    DaemonRouter router = build_router(state_);
    server_ = std::make_unique<httpd::Server>(std::move(listener), std::move(router.router), std::move(router.layer));
    serving_ = runtime_.spawn(server_->serve(wait_for_shutdown(state_->events.shutdown_sender->subscribe())), "serve");

  }
  RouteHarness(const RouteHarness&) = delete;
  RouteHarness& operator=(const RouteHarness&) = delete;

  ~RouteHarness() {
    signal_shutdown();
    if (serving_ && !served_within(std::chrono::seconds(30))) serving_->abort();
    if (serving_) (void)runtime_.block_on(join(std::move(*serving_)));
    state_->events.event_input_close.close();
    if (actor_) (void)runtime_.block_on(join(std::move(*actor_)));
  }

  const std::shared_ptr<state::AppState>& state() const { return state_; }
  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  const std::filesystem::path& schemas() const { return schemas_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  rt::Runtime& runtime() { return runtime_; }

  template <class T>
  T run(rt::Task<T> task) {
    return runtime_.block_on(std::move(task));
  }

  // Sends the events through the dispatch actor and returns once it has broadcast them.
  void emit(std::vector<core::DaemonEvent> events) { runtime_.block_on(emit_task(state_, std::move(events))); }
  void emit(core::DaemonEvent event) {
    std::vector<core::DaemonEvent> one;
    one.push_back(std::move(event));
    emit(std::move(one));
  }

  core::SyncRecordV1 commit(core::SyncRecordKindV1 record) {
    auto committed = runtime_.block_on(state_->events.sync_authority->append(std::move(record)));
    if (!committed) throw std::runtime_error("commit refused: " + committed.error().display());
    return *std::move(committed);
  }
  std::string cursor() {
    auto snapshot = runtime_.block_on(state_->events.sync_authority->snapshot());
    if (!snapshot) throw std::runtime_error("snapshot refused: " + snapshot.error().display());
    return snapshot->cursor.as_str();
  }

  void signal_shutdown() { (void)state_->events.shutdown_sender->send(true); }
  // Whether the server has drained and returned by then.
  bool served_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (serving_->is_finished()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return serving_->is_finished();
  }

  std::uint64_t subscribers() const { return state_->events.subscribers->load(); }
  // The counter settles a moment after a client goes: the server notices, then drops the stream.
  bool subscribers_become(std::uint64_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (subscribers() != n) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

 private:
  static rt::Task<void> wait_for_shutdown(rt::watch::Receiver<bool> shutdown) {
    while (!shutdown.borrow()) {
      auto changed = co_await shutdown.changed();
      if (!changed) co_return;
    }
  }
  static rt::Task<void> emit_task(std::shared_ptr<state::AppState> state, std::vector<core::DaemonEvent> events) {
    for (core::DaemonEvent& event : events) {
      auto sent = co_await state->event_sender().send(std::move(event));
      if (!sent) throw std::runtime_error("event input closed");
    }
    const auto drained = co_await dispatch::request_drain(state->events.drain_requests);
    if (!drained) throw std::runtime_error("no drain");
  }
  template <class T>
  static rt::Task<void> join(rt::JoinHandle<T> handle) {
    (void)co_await handle.join();
  }

  base::TempDir dir_;
  rt::Runtime runtime_;
  std::shared_ptr<state::AppState> state_;
  std::uint16_t port_ = 0;
  std::string token_;
  std::filesystem::path schemas_;
  std::unique_ptr<httpd::Server> server_;
  std::optional<rt::JoinHandle<std::expected<void, std::error_code>>> serving_;
  std::optional<rt::JoinHandle<void>> actor_;
};

}  // namespace ow::daemon::routes::testing
