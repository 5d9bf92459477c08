// Test helper: the daemon's routes served in process the way the daemon serves them. A real
// AppState with its production sync authority (or a stand-in), its dispatch actor running,
// and the real router behind the bearer layer on a loopback httpd server; the shutdown signal
// ends the server's graceful wait, as the daemon's does. Clients reach it on `port()` with
// `token()`, e.g. through SseDriver (sse_driver_testing.hpp, which a test includes when it
// uses it: its schema writers cost every other test 40 MiB).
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

// Runs `command` through the shell and returns its standard output (curl's, for most tests).
std::string shell(const std::string& command);
bool have_curl();

// Its bodies are in route_harness_testing.cpp: defined here, they cost every test that
// includes this header their coroutines and the state's construction.
class RouteHarness {
 public:
  static constexpr std::string_view kSessionId = "0k3a9z-amber";

  RouteHarness();
  explicit RouteHarness(RouteHarnessOptions options);
  RouteHarness(const RouteHarness&) = delete;
  RouteHarness& operator=(const RouteHarness&) = delete;
  ~RouteHarness();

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
  void emit(std::vector<core::DaemonEvent> events);
  void emit(core::DaemonEvent event);

  core::SyncRecordV1 commit(core::SyncRecordKindV1 record);
  std::string cursor();

  void signal_shutdown();
  // Whether the server has drained and returned by then.
  bool served_within(std::chrono::milliseconds limit);

  std::uint64_t subscribers() const;
  // The counter settles a moment after a client goes: the server notices, then drops the stream.
  bool subscribers_become(std::uint64_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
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

// A route's answer to one request: its status and body.
struct PostReply {
  int status = 0;
  std::string body;
};
// POSTs `body` as JSON to `path` with the harness's token (the body goes through a file in the
// harness's directory).
PostReply post_json(const RouteHarness& harness, const std::string& path, const std::string& body);

// A model entry named `name` ("vendor/<name>" at the provider) on `provider`.
config::ModelConfig chat_model_entry(const std::string& name, const std::string& provider);
// Models "a" on provider "pa" and "b" on "pb", both Chat Completions; "a" is active.
RouteHarnessOptions two_chat_models();

// What `command` prints on standard output, run through the shell (a curl call against the
// harness, usually).
std::string shell_output(const std::string& command);

}  // namespace ow::daemon::routes::testing
