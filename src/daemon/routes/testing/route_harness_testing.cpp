#include "daemon/routes/testing/route_harness_testing.hpp"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "daemon/routes/sse_driver_testing.hpp"
#include "daemon/routes/turn_slot_follow_ups.hpp"

namespace ow::daemon::routes::testing {

namespace {

rt::Task<void> wait_for_shutdown(rt::watch::Receiver<bool> shutdown) {
  while (!shutdown.borrow()) {
    auto changed = co_await shutdown.changed();
    if (!changed) co_return;
  }
}

rt::Task<void> emit_task(std::shared_ptr<state::AppState> state, std::vector<core::DaemonEvent> events) {
  for (core::DaemonEvent& event : events) {
    auto sent = co_await state->event_sender().send(std::move(event));
    if (!sent) throw std::runtime_error("event input closed");
  }
  const auto drained = co_await dispatch::request_drain(state->events.drain_requests);
  if (!drained) throw std::runtime_error("no drain");
}

template <class T>
rt::Task<void> join(rt::JoinHandle<T> handle) {
  (void)co_await handle.join();
}

}  // namespace

std::string shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

bool have_curl() { return shell("curl --version >/dev/null 2>&1 && echo yes") == "yes\n"; }

RouteHarness::RouteHarness() : RouteHarness(RouteHarnessOptions{}) {}

RouteHarness::RouteHarness(RouteHarnessOptions options)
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
  // As the daemon's wiring does: a released slot starts the queued reload, input or goal control.
  install_turn_slot_follow_ups(*state_);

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

RouteHarness::~RouteHarness() {
  signal_shutdown();
  if (serving_ && !served_within(std::chrono::seconds(30))) serving_->abort();
  if (serving_) (void)runtime_.block_on(join(std::move(*serving_)));
  state_->events.event_input_close.close();
  if (actor_) (void)runtime_.block_on(join(std::move(*actor_)));
}

void RouteHarness::emit(std::vector<core::DaemonEvent> events) {
  runtime_.block_on(emit_task(state_, std::move(events)));
}

void RouteHarness::emit(core::DaemonEvent event) {
  std::vector<core::DaemonEvent> one;
  one.push_back(std::move(event));
  emit(std::move(one));
}

core::SyncRecordV1 RouteHarness::commit(core::SyncRecordKindV1 record) {
  auto committed = runtime_.block_on(state_->events.sync_authority->append(std::move(record)));
  if (!committed) throw std::runtime_error("commit refused: " + committed.error().display());
  return *std::move(committed);
}

std::string RouteHarness::cursor() {
  auto snapshot = runtime_.block_on(state_->events.sync_authority->snapshot());
  if (!snapshot) throw std::runtime_error("snapshot refused: " + snapshot.error().display());
  return snapshot->cursor.as_str();
}

void RouteHarness::signal_shutdown() { (void)state_->events.shutdown_sender->send(true); }

bool RouteHarness::served_within(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (serving_->is_finished()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return serving_->is_finished();
}

std::uint64_t RouteHarness::subscribers() const { return state_->events.subscribers->load(); }

bool RouteHarness::subscribers_become(std::uint64_t n, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (subscribers() != n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::string shell_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

PostReply post_json(const RouteHarness& harness, const std::string& path, const std::string& body) {
  static std::atomic<std::uint64_t> bodies{0};
  const std::filesystem::path file = harness.dir() / ("post-body-" + std::to_string(++bodies) + ".json");
  std::ofstream(file, std::ios::binary) << body;
  const std::string out = shell("curl -s --http1.1 -X POST -H 'Content-Type: application/json' -H 'Authorization: Bearer " +
                                harness.token() + "' --data-binary @'" + file.string() +
                                "' -w '\\n%{http_code}' http://127.0.0.1:" + std::to_string(harness.port()) + path);
  const auto nl = out.rfind('\n');
  if (nl == std::string::npos) return {};
  return {std::stoi(out.substr(nl + 1)), out.substr(0, nl)};
}

config::ModelConfig chat_model_entry(const std::string& name, const std::string& provider) {
  config::ModelConfig model;
  model.name = name;
  model.provider = provider;
  model.provider_name = "vendor/" + name;
  return model;
}

RouteHarnessOptions two_chat_models() {
  RouteHarnessOptions o;
  config::EffectiveConfig effective;
  for (const char* name : {"pa", "pb"}) {
    config::ProviderConfig provider;
    provider.name = name;
    provider.api_type = config::ApiType::OpenAiChatCompletions;
    effective.config.providers.push_back(provider);
  }
  effective.config.models.insert_or_assign("a", chat_model_entry("a", "pa"));
  effective.config.models.insert_or_assign("b", chat_model_entry("b", "pb"));
  o.config = std::move(effective);
  o.model = "a";
  return o;
}

}  // namespace ow::daemon::routes::testing
