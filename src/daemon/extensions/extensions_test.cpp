// The MCP publication, its swap order and the observer on an in-process application state, with
// real stdio servers (tests/peers/fake_mcp.py) behind the handles.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "daemon/extensions/observer.hpp"
#include "daemon/extensions/placeholders.hpp"
#include "daemon/extensions/publication.hpp"
#include "base/log/log.hpp"
#include "daemon/facet_registry/registry.hpp"
#include "daemon/permissions/effective_policy.hpp"
#include "daemon/state/app_state_test_support.hpp"
#include "rt/rt.hpp"

namespace ow::daemon::extension_publication {
namespace {

namespace fs = std::filesystem;
using system_reminders::McpLifecycleReminderOutcome;
using system_reminders::McpLifecycleTransition;

core::ToolMap tool_map(std::initializer_list<const char*> names) {
  core::ToolMap out;
  for (const char* name : names) out.emplace(name, nullptr);
  return out;
}

TEST(ClassifyToolNameChange, ByKeySets) {
  struct Row {
    core::ToolMap before, after;
    ToolNameChange expected;
  };
  const Row rows[] = {
      {{}, {}, ToolNameChange::AddedOnly},
      {tool_map({"a"}), tool_map({"a"}), ToolNameChange::AddedOnly},
      {tool_map({"a"}), tool_map({"a", "b"}), ToolNameChange::AddedOnly},
      {tool_map({"a", "b"}), tool_map({"a"}), ToolNameChange::RemovedOnly},
      {tool_map({"a"}), {}, ToolNameChange::RemovedOnly},
      {tool_map({"a", "b"}), tool_map({"a", "c"}), ToolNameChange::Mixed},
      {tool_map({"a"}), tool_map({"b"}), ToolNameChange::Mixed},
  };
  for (const Row& row : rows) EXPECT_EQ(classify_tool_name_change(row.before, row.after), row.expected);
}

config::McpServerConfig fake_server(std::vector<std::string> flags = {}) {
  config::McpServerConfig config;
  std::vector<std::string> args{OW_SOURCE_DIR "/tests/peers/fake_mcp.py"};
  args.insert(args.end(), flags.begin(), flags.end());
  config.transport.v = config::McpStdioTransport{.command = "python3", .args = std::move(args)};
  return config;
}

class PublicationTest : public state::AppStateTest {
 protected:
  void SetUp() override {
    made_ = state::make(state::args_for(tmp.path() / "project", tmp.path() / "sessions"));
    fs::create_directories(tmp.path() / "project");
    state()->services.facet_registry.store(std::shared_ptr<const services::FacetRegistry>(
        std::make_shared<const facet_registry::FacetRegistry>()));
  }
  void TearDown() override {
    set_swap_probe(nullptr);
    set_retire_for_testing(nullptr);
    runtime_.block_on([](std::shared_ptr<state::AppState> s) -> rt::Task<void> {
      for (const auto& [name, handle] : *s->services.mcp_handles.load()) (void)co_await handle->shutdown();
    }(state()));
  }

  std::shared_ptr<state::AppState> state() const { return made_.state; }
  void configure(std::map<std::string, config::McpServerConfig> servers) {
    config::EffectiveConfig next = *state()->models.config.load();
    next.config.mcp_servers = std::move(servers);
    state()->models.config.store(std::move(next));
  }
  std::optional<tool_registry::CatalogReachabilityViolation> publish() {
    return runtime_.block_on(publish_mcp_change(state()));
  }
  std::shared_ptr<mcp::McpServerHandle> handle(const std::string& name) const {
    const auto handles = state()->services.mcp_handles.load();
    const auto it = handles->find(name);
    return it == handles->end() ? nullptr : it->second;
  }
  bool registered(const std::string& tool) const { return state()->services.tool_registry.load()->contains(tool); }
  mcp::ServerStatus status(const std::shared_ptr<mcp::McpServerHandle>& h) { return runtime_.block_on(h->status()); }
  // The connect tasks are detached: wait for what they publish.
  bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  }
  void connect(const std::shared_ptr<mcp::McpServerHandle>& h) {
    const auto outcome = runtime_.block_on(mcp::manual_reconnect(h, nullptr, nullptr));
    ASSERT_EQ(outcome.kind, mcp::ManualReconnectOutcome::Kind::connected) << outcome.reason;
  }
  std::vector<core::DaemonEvent> drain_events() {
    std::vector<core::DaemonEvent> out;
    while (auto event = made_.events->try_recv()) out.push_back(std::move(*event));
    return out;
  }

  rt::Runtime runtime_;
  state::Made made_;
};

TEST_F(PublicationTest, ChangeListRows) {
  // Added: a placeholder at once, connected after the swaps, its tools published by its task.
  configure({{"a", fake_server()}});
  EXPECT_FALSE(publish());
  const auto a = handle("a");
  ASSERT_TRUE(a);
  ASSERT_TRUE(eventually([&] { return registered("mcp__a__say"); })) << status(a).display();
  const auto* facets = dynamic_cast<const facet_registry::FacetRegistry*>(state()->services.facet_registry.load().get());
  ASSERT_TRUE(facets);
  EXPECT_TRUE(facets->mcp_tool_names().contains("mcp__a__say"));

  // Only the block list changed: the live handle takes it and stays connected.
  config::McpServerConfig blocked = fake_server();
  blocked.block_list = {"mcp__a__say"};
  configure({{"a", blocked}});
  EXPECT_FALSE(publish());
  EXPECT_EQ(handle("a"), a);
  EXPECT_EQ(a->block_list(), std::vector<std::string>{"mcp__a__say"});
  EXPECT_TRUE(status(a).connected());
  EXPECT_FALSE(registered("mcp__a__say"));

  // Only default_enabled changed: in place too, the connection kept.
  blocked.default_enabled = false;
  configure({{"a", blocked}});
  EXPECT_FALSE(publish());
  EXPECT_EQ(handle("a"), a);
  EXPECT_TRUE(status(a).connected());

  // A transport change: the old handle is shut down, a new one connects.
  configure({{"a", fake_server({"--marker", (tmp.path() / "replaced").string()})}});
  EXPECT_FALSE(publish());
  const auto replaced = handle("a");
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced, a);
  EXPECT_FALSE(status(a).connected());
  EXPECT_TRUE(eventually([&] { return registered("mcp__a__say"); }));
  EXPECT_TRUE(fs::exists(tmp.path() / "replaced"));

  // A new server that starts disabled: a disabled placeholder, never started.
  config::McpServerConfig off = fake_server({"--marker", (tmp.path() / "off-started").string()});
  off.default_enabled = false;
  configure({{"a", fake_server({"--marker", (tmp.path() / "replaced").string()})}, {"off", off}});
  EXPECT_FALSE(publish());
  ASSERT_TRUE(handle("off"));
  EXPECT_TRUE(std::holds_alternative<mcp::ServerStatus::Disabled>(status(handle("off")).v));
  EXPECT_FALSE(fs::exists(tmp.path() / "off-started"));

  // Removed: out of the map and shut down; its tools leave the registry and the facets.
  configure({{"off", off}});
  EXPECT_FALSE(publish());
  EXPECT_FALSE(handle("a"));
  EXPECT_FALSE(status(replaced).connected());
  EXPECT_FALSE(registered("mcp__a__say"));
  facets = dynamic_cast<const facet_registry::FacetRegistry*>(state()->services.facet_registry.load().get());
  EXPECT_FALSE(facets->mcp_tool_names().contains("mcp__a__say"));
}

TEST_F(PublicationTest, AnAddedServerKeepsTheHandleAnotherPublicationConnected) {
  configure({{"a", fake_server()}});
  // Another publication connected a handle of that name while this one waited for the lock.
  auto connected = mcp::placeholder_disconnected("a", fake_server(), tmp.path());
  connect(connected);
  auto lock = std::make_shared<std::optional<rt::MutexGuard<std::monostate>>>();
  lock->emplace(runtime_.block_on(state()->session.extension_publication_lock.lock()));
  auto publishing = runtime_.spawn(publish_mcp_change(state()));
  state()->services.mcp_handles.store(state::McpHandleMap{{"a", connected}});
  lock->reset();
  EXPECT_FALSE(runtime_.block_on(publishing.join()).value());
  EXPECT_EQ(handle("a"), connected);
  EXPECT_TRUE(registered("mcp__a__say"));
}

TEST_F(PublicationTest, EveryStateAReaderLoadsDuringAMixedPublicationIsConsistent) {
  configure({{"a", fake_server()}});
  EXPECT_FALSE(publish());
  ASSERT_TRUE(eventually([&] { return registered("mcp__a__say"); }));
  // b connected meanwhile but not published yet; a leaves the configuration.
  auto b = mcp::placeholder_disconnected("b", fake_server(), tmp.path());
  connect(b);
  state::McpHandleMap handles = *state()->services.mcp_handles.load();
  handles.emplace("b", b);
  state()->services.mcp_handles.store(std::move(handles));
  configure({{"b", fake_server()}});

  // A state a reader could see: the facets loaded while the tool registry held still (the same
  // registry before and after), so that the pair was live together.
  auto consistent = [&](std::string* why) {
    const auto tools = state()->services.tool_registry.load();
    const auto facets = state()->services.facet_registry.load();
    if (state()->services.tool_registry.load() != tools) return true;
    for (const std::string& name : dynamic_cast<const facet_registry::FacetRegistry&>(*facets).mcp_tool_names())
      if (!tools->contains(name)) {
        if (why) *why = name;
        return false;
      }
    return true;
  };
  std::vector<std::string> slots;
  std::vector<std::string> broken;
  set_swap_probe([&](std::string_view slot) {
    slots.emplace_back(slot);
    std::string why;
    if (!consistent(&why)) broken.push_back(std::string(slot) + ": " + why);
  });
  std::atomic<bool> stop = false;
  std::atomic<int> bad_loads = 0;
  std::thread reader([&] {
    while (!stop) bad_loads += consistent(nullptr) ? 0 : 1;
  });
  EXPECT_FALSE(publish());
  stop = true;
  reader.join();
  EXPECT_EQ(slots, (std::vector<std::string>{"interim_facet_registry", "mcp_handles", "tool_registry", "facet_registry"}));
  EXPECT_TRUE(broken.empty()) << broken.front();
  EXPECT_EQ(bad_loads, 0);
  EXPECT_TRUE(registered("mcp__b__say"));
  EXPECT_FALSE(registered("mcp__a__say"));
}

TEST_F(PublicationTest, AShrunkCatalogGivesOneWarningOneEventAndOneReminder) {
  const fs::path names = tmp.path() / "tools.txt";
  std::ofstream(names) << "say\nzeta\nalpha\n";
  configure({{"s", fake_server({"--tools-file", names.string()})}});
  EXPECT_FALSE(publish());
  ASSERT_TRUE(eventually([&] { return registered("mcp__s__zeta"); }));
  EXPECT_FALSE(publish());   // the baseline holds all three names
  drain_events();

  std::ofstream(names, std::ios::trunc) << "say\n";
  connect(handle("s"));
  base::log::Capture logs;
  EXPECT_FALSE(publish());
  const auto warned = logs.lines_with_message("MCP server catalog shrank while connected");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("\"removed_count\":2"), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find("alpha,zeta"), std::string::npos) << warned[0];
  std::vector<core::DaemonEvent::McpServerCatalogShrank> shrunk;
  for (const core::DaemonEvent& event : drain_events())
    if (const auto* s = std::get_if<core::DaemonEvent::McpServerCatalogShrank>(&event.v)) shrunk.push_back(*s);
  ASSERT_EQ(shrunk.size(), 1u);
  EXPECT_EQ(shrunk[0].server_name, "s");
  EXPECT_EQ(shrunk[0].removed_tool_names, (std::vector<std::string>{"alpha", "zeta"}));
  EXPECT_FALSE(registered("mcp__s__zeta"));
}

TEST_F(PublicationTest, ARefusedPublicationLeavesAllThreeSlotsAsTheyWere) {
  // A deferred-loading model, a facet that lists a connected server's tool and `tool_search`,
  // and a rule denying `tool_search`.
  auto b = mcp::placeholder_disconnected("b", fake_server(), tmp.path());
  connect(b);
  state()->services.mcp_handles.store(state::McpHandleMap{{"b", b}});
  config::EffectiveConfig effective = *state()->models.config.load();
  effective.config.mcp_servers = {{"b", fake_server()}};
  effective.config.models["m1"].name = "m1";
  effective.config.models["m1"].tool_loading = core::ToolLoading::NativeDeferred;
  state()->models.config.store(std::move(effective));
  services::FacetDefinition facet;
  facet.name = "deferring";
  facet.tools = {"mcp__b__say", "tool_search"};
  facet.effective_tools = facet.tools;
  state()->services.facet_registry.store(std::shared_ptr<const services::FacetRegistry>(
      std::make_shared<const facet_registry::FacetRegistry>(facet_registry::FacetRegistry().with_facet(facet))));
  state()->session.active_facet.set("deferring");
  config::PermissionFileConfigV2 rules;
  rules.deny.push_back(config::PermissionRule::name_only("tool_search"));
  auto policy = permissions::compile_effective_permission_policy(rules);
  ASSERT_TRUE(policy) << policy.error();
  if (!state()->permission_state.slots.policy)
    state()->permission_state.slots.policy = std::make_shared<rt::Snapshot<permissions::EffectivePermissionPolicy>>(*policy);
  else
    state()->permission_state.slots.policy->store(std::move(*policy));

  const auto handles = state()->services.mcp_handles.load();
  const auto tools = state()->services.tool_registry.load();
  const auto facets = state()->services.facet_registry.load();
  base::log::Capture logs;
  const auto refused = publish();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, tool_registry::CatalogReachabilityViolation::Kind::denied);
  EXPECT_EQ(state()->services.mcp_handles.load(), handles);
  EXPECT_EQ(state()->services.tool_registry.load(), tools);
  EXPECT_EQ(state()->services.facet_registry.load(), facets);
  const auto lines = logs.lines_with_message(
      "OW-1586: refusing MCP tool publication that would strand the deferred catalog; prior registries stay live");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"reason\":\"PermissionDenied\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"deferred_catalog_count\":1"), std::string::npos) << lines[0];
  EXPECT_TRUE(status(b).connected());
}

TEST_F(PublicationTest, AWedgedShutdownTakesTheBoundAndThePublicationCommits) {
  configure({{"a", fake_server()}});
  EXPECT_FALSE(publish());
  ASSERT_TRUE(eventually([&] { return registered("mcp__a__say"); }));
  set_retire_for_testing([](std::shared_ptr<mcp::McpServerHandle>) -> rt::Task<void> {
    co_await rt::sleep(std::chrono::hours(1));
  });
  base::log::Capture logs;
  configure({});
  EXPECT_FALSE(publish());
  const auto lines = logs.lines_with_message(
      "MCP drain shutdown exceeded its bound; committing the publication while the wedged transport tears down "
      "detached");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"server\":\"a\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"bound_secs\":5"), std::string::npos) << lines[0];
  EXPECT_FALSE(handle("a"));
  EXPECT_FALSE(registered("mcp__a__say"));
}

TEST_F(PublicationTest, AStdioServerThatMayNotRestartIsDisabledWhenItsFirstConnectionFails) {
  config::McpServerConfig gone;
  gone.transport.v = config::McpStdioTransport{.command = "/nonexistent/mcp-server"};
  auto h = mcp_placeholder_for_session("gone", gone, tmp.path() / "sessions", state()->session_id(),
                                       state()->models.config.load()->config);
  configure({{"gone", gone}});
  state()->services.mcp_handles.store(state::McpHandleMap{{"gone", h}});
  const ConnectTaskOutcome outcome = runtime_.block_on(connect_placeholder(state(), h));
  EXPECT_FALSE(outcome.connected);
  EXPECT_TRUE(outcome.disabled);
  const mcp::ServerStatus now = status(h);
  ASSERT_TRUE(std::holds_alternative<mcp::ServerStatus::Disabled>(now.v)) << now.display();
  EXPECT_EQ(std::get<mcp::ServerStatus::Disabled>(now.v).reason, kStdioNoRestartReason);
}

TEST_F(PublicationTest, PlaceholdersCarryTheSessionHeaderOnlyWhenConfigured) {
  config::EffectiveConfig effective = *state()->models.config.load();
  for (const bool send : {true, false}) {
    if (!effective.config.daemon) effective.config.daemon.emplace();
    effective.config.daemon->send_session_header = send;
    auto h = mcp_placeholder_for_session("x", fake_server(), tmp.path(), state()->session_id(), effective.config);
    EXPECT_EQ(h->session_id().has_value(), send);
  }
}

TEST(ShutdownBridge, TurnsTrueOnceOnTheFirstChangeOrWhenTheSenderGoes) {
  rt::Runtime runtime;
  for (const bool drop : {false, true}) {
    auto [tx, rx] = rt::watch::channel<bool>(false);
    auto sender = std::make_optional(std::move(tx));
    std::shared_ptr<const std::atomic<bool>> flag =
        runtime.block_on([](const rt::watch::Sender<bool>* s) -> rt::Task<std::shared_ptr<const std::atomic<bool>>> {
          co_return spawn_shutdown_bool_bridge(*s);
        }(&*sender));
    EXPECT_FALSE(flag->load());
    if (drop) {
      sender.reset();
    } else {
      (void)sender->send(true);
    }
    for (int i = 0; i < 3000 && !flag->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(flag->load()) << (drop ? "sender dropped" : "value sent");
  }
}

// ---- The observer ----

class ObserverTest : public PublicationTest {
 protected:
  void SetUp() override {
    PublicationTest::SetUp();
    configure({{"s", fake_server()}});
    EXPECT_FALSE(publish());
    ASSERT_TRUE(eventually([&] { return registered("mcp__s__say"); }));
    observer_ = std::make_shared<DaemonMcpObserver>(state());
    observer_->set_clock(clock_);
    observer_->set_append_reminder([this](std::shared_ptr<state::AppState>, std::string server,
                                          std::vector<std::string> tools,
                                          McpLifecycleTransition kind) -> rt::Task<McpLifecycleReminderOutcome> {
      appended_.push_back({server, tools, kind});
      const McpLifecycleReminderOutcome outcome = outcomes_.empty() ? McpLifecycleReminderOutcome::appended : outcomes_.front();
      if (!outcomes_.empty()) outcomes_.erase(outcomes_.begin());
      co_return outcome;
    });
  }
  void disconnect() { runtime_.block_on(observer_->on_disconnected("s", mcp::TransportKind::stdio, "gone")); }
  void disable() { runtime_.block_on(observer_->on_disabled("s", mcp::TransportKind::stdio, "off")); }
  void refresh() { runtime_.block_on(observer_->on_catalog_refreshed("s", mcp::TransportKind::stdio)); }
  std::size_t reconnected() const {
    return static_cast<std::size_t>(std::ranges::count_if(
        appended_, [](const Appended& a) { return a.kind == McpLifecycleTransition::reconnected; }));
  }

  struct Appended {
    std::string server;
    std::vector<std::string> tools;
    McpLifecycleTransition kind;
  };
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  std::shared_ptr<DaemonMcpObserver> observer_;
  std::vector<Appended> appended_;
  std::vector<McpLifecycleReminderOutcome> outcomes_;
};

TEST_F(ObserverTest, ADisconnectThenARefreshGivesOneReconnectedReminder) {
  disconnect();
  clock_->advance(std::chrono::seconds(5));   // the reconnect itself
  refresh();
  ASSERT_EQ(reconnected(), 1u);
  EXPECT_EQ(appended_[0].tools, std::vector<std::string>{"mcp__s__say"});
  refresh();
  EXPECT_EQ(reconnected(), 1u) << "no outage since the reminder";
  // A refresh with no prior disconnect republishes and tells the model nothing.
  EXPECT_TRUE(registered("mcp__s__say"));
}

TEST_F(ObserverTest, ADisableBeforeTheRefreshGivesNoReconnectedReminder) {
  disconnect();
  disable();
  refresh();
  EXPECT_EQ(reconnected(), 0u);
  ASSERT_EQ(appended_.size(), 1u);
  EXPECT_EQ(appended_[0].kind, McpLifecycleTransition::disabled);
  EXPECT_TRUE(appended_[0].tools.empty());
}

// The supervisor disables a server that keeps failing and only then tells the observer: the
// server's tools leave the registry and its view says disabled, as after a manual disable.
TEST_F(ObserverTest, ADisableByTheSupervisorWithdrawsTheServersTools) {
  const auto s = handle("s");
  ASSERT_TRUE(s);
  ASSERT_EQ(runtime_.block_on(s->mark_disabled_if_current(s->current_generation(), "gave up")), mcp::DisableOutcome::applied);
  ASSERT_TRUE(registered("mcp__s__say")) << "nothing was published yet";
  disable();
  EXPECT_FALSE(registered("mcp__s__say"));
  EXPECT_EQ(state()->services.mcp_servers.load()->at("s")->status().state, tool_registry::McpServerState::disabled);
}

TEST_F(ObserverTest, ADroppedReminderIsAttemptedAgainAtTheNextRefresh) {
  outcomes_ = {McpLifecycleReminderOutcome::dropped};
  disconnect();
  refresh();
  EXPECT_EQ(reconnected(), 1u);
  refresh();
  EXPECT_EQ(reconnected(), 2u);
  refresh();
  EXPECT_EQ(reconnected(), 2u);
}

TEST_F(ObserverTest, ARefreshForAServerNoLongerPublishedForgetsIt) {
  state()->session.mcp_reminders.mark_mcp_reconnect_outage("gone");
  ASSERT_TRUE(state()->session.mcp_reminders.reminder_entry("gone"));
  runtime_.block_on(observer_->on_catalog_refreshed("gone", mcp::TransportKind::stdio));
  EXPECT_FALSE(state()->session.mcp_reminders.reminder_entry("gone"));
  EXPECT_EQ(reconnected(), 0u);
}

TEST(DoctorObserver, OnlyEmitsItsEvents) {
  rt::Runtime runtime;
  auto [tx, rx] = rt::mpsc::channel<core::DaemonEvent>(16);
  auto observer = doctor_mcp_observer(dispatch::ScopedEventSender(dispatch::EventSender(tx)));
  runtime.block_on([](std::shared_ptr<mcp::McpLifecycleObserver> o) -> rt::Task<void> {
    co_await o->on_connected("s", mcp::TransportKind::stdio, 2, 1);
    co_await o->on_disconnected("s", mcp::TransportKind::stdio, "gone");
    co_await o->on_reconnecting("s", mcp::TransportKind::http, 3, 500);
    co_await o->on_catalog_refreshed("s", mcp::TransportKind::stdio);
    co_await o->on_disabled("s", mcp::TransportKind::stdio, "off");
  }(observer));
  std::vector<std::size_t> kinds;
  while (auto event = rx.try_recv()) kinds.push_back(event->v.index());
  EXPECT_EQ(kinds.size(), 4u);
}

TEST(DoctorObserver, AClosedChannelGivesOneWarningPerCallback) {
  rt::Runtime runtime;
  auto [tx, rx] = rt::mpsc::channel<core::DaemonEvent>(16);
  auto observer = doctor_mcp_observer(dispatch::ScopedEventSender(dispatch::EventSender(tx)));
  { auto closing = std::move(rx); }
  base::log::Capture logs;
  runtime.block_on([](std::shared_ptr<mcp::McpLifecycleObserver> o) -> rt::Task<void> {
    co_await o->on_connected("s", mcp::TransportKind::stdio, 2, 1);
    co_await o->on_disconnected("s", mcp::TransportKind::stdio, "gone");
    co_await o->on_reconnecting("s", mcp::TransportKind::http, 3, 500);
    co_await o->on_disabled("s", mcp::TransportKind::stdio, "off");
  }(observer));
  for (const char* name : {"McpServerConnected", "McpServerDisconnected", "McpServerReconnecting", "McpServerDisabled"})
    EXPECT_EQ(logs.lines_with_message(std::string("DaemonMcpObserver: failed to emit ") + name).size(), 1u) << name;
}

}  // namespace
}  // namespace ow::daemon::extension_publication
