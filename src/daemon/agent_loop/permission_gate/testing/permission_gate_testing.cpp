#include "daemon/agent_loop/permission_gate/testing/permission_gate_testing.hpp"

namespace ow::daemon::agent_loop::permission_gate::testing {

void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << content;
}

boost::json::value json(std::string_view text) { return boost::json::parse(text); }

GateTest::GateTest()
    : authority_(std::make_shared<sync::InertSyncAuthority>()),
      prompt_(core::PromptId::new_v7()),
      runtime_{{.worker_threads = 2}} {}
GateTest::~GateTest() = default;

void GateTest::SetUp() {
  project_ = fs::canonical(tmp_.path()) / "project";
  outside_ = fs::canonical(tmp_.path()) / "outside";
  home_ = fs::canonical(tmp_.path()) / "home";
  fs::create_directories(project_);
  fs::create_directories(outside_);
  fs::create_directories(home_);
  saved_home_ = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
  ::setenv("HOME", home_.c_str(), 1);
  history::set_session_capture_provider({});
  session_dir_ = history::testing::make_v1_session(tmp_ / "sessions");
  GateSetup setup;
  configure(setup);
  state::AppStateArgs args;
  args.context = state::SessionContext{history::testing::test_session_id(), project_, "untitled",
                                       base::Timestamp{1'700'000'000, 5}};
  args.sessions_root = tmp_ / "sessions";
  args.credential = std::make_shared<const std::string>("secret");
  args.selection.model = "m1";
  args.config = std::move(setup.config);
  args.providers = std::move(setup.providers);
  state::AppStateEffects effects;
  effects.start_sync_authority = [authority = authority_](const core::SessionId&, rt::mpsc::Sender<core::DaemonEvent>) {
    return authority;
  };
  effects.environment = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  auto built = state::new_with_context_and_routes(std::move(args), std::move(effects));
  app_ = std::move(built.state);
  events_.emplace(std::move(built.event_receiver));
  app_->session.session_state.with([&](core::DurableSessionState& s) { s.cwd = core::CwdStack(project_); });
  use_rules(R"({"version":2})");
  runner_ = std::make_shared<turn_runner::TurnRunner>();
  runner_->identity.prompt_id = prompt_;
  runner_->identity.session_id = app_->session_id();
  runner_->identity.sessions_root = app_->sessions_dir();
  runner_->identity.project_dir = project_;
  runner_->session.app = app_;
  runner_->session.config = app_->models.config.load();
  turn_runner::attach_main_session_emitter(*runner_, app_);
  runner_->health.classifier_breaker = app_->provider_runtime.classifier_breaker;
  auto [cancel_tx, cancel_rx] = rt::watch::channel<std::uint64_t>(0);
  cancel_.emplace(std::move(cancel_tx));
  runner_->signals.turn_cancel = std::move(cancel_rx);
  rt::watch::Receiver<bool> shutdown = app_->events.shutdown_receiver;
  shutdown.mark_unchanged();
  runner_->signals.shutdown = std::move(shutdown);
}
void GateTest::TearDown() {
  if (saved_home_) {
    ::setenv("HOME", saved_home_->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}
void GateTest::configure(GateSetup&) {}
void GateTest::use_rules(std::string_view user_rules) {
  auto seed = permissions::session_seed_permission_config(project_, tmp_ / "plans");
  auto store = permissions::PermissionStoreSnapshot::new_with_seed(permissions::testing::parse_config(user_rules), seed);
  ASSERT_TRUE(store) << store.error().display();
  auto published = store->published_state();
  ASSERT_TRUE(published);
  app_->permission_state.permission_store->set(std::move(*store));
  app_->publish_permission_state(std::move(*published));
}
void GateTest::set_monitor(core::PermissionMonitor monitor) {
  app_->permission_state.permission_monitor->store(std::move(monitor));
}
void GateTest::switch_monitor(core::PermissionMonitor monitor) {
  set_monitor(std::move(monitor));
  app_->permission_state.permission_monitor_revision->send_modify([](std::uint64_t& v) { ++v; });
}
rt::JoinHandle<PermissionGateOutcome> GateTest::start_gate(std::string tool, std::string_view input, std::string call_id) {
  PermissionGateCall call{call_id, tool, json(input)};
  std::vector<core::ContentBlock::ToolUse> uses = batch_;
  if (uses.empty()) uses.push_back(core::ContentBlock::ToolUse{call_id, tool, json(input), std::nullopt});
  return runtime_.spawn(resolve_permission_and_classifier(runner_, std::move(call), std::move(uses), &results_, &notices_));
}
PermissionGateOutcome GateTest::run_gate(std::string tool, std::string_view input, std::string call_id) {
  auto handle = start_gate(std::move(tool), input, std::move(call_id));
  return join(handle);
}
PermissionGateOutcome GateTest::join(rt::JoinHandle<PermissionGateOutcome>& handle) {
  auto joined = runtime_.block_on(handle.join());
  EXPECT_TRUE(joined);
  return joined ? std::move(*joined) : PermissionGateOutcome{PermissionGateOutcome::Handled{}};
}
std::optional<core::DaemonEvent::Interrogative> GateTest::next_question() {
  for (;;) {
    auto event = runtime_.block_on(events_->recv());
    if (!event) return std::nullopt;
    seen_.push_back(std::string(event->type_name()));
    if (const auto* q = event->get_if<core::DaemonEvent::Interrogative>()) return *q;
  }
}
std::optional<core::DaemonEvent::Interrogative> GateTest::next_question_or_end(rt::JoinHandle<PermissionGateOutcome>& gate) {
  for (;;) {
    while (auto event = events_->try_recv()) {
      seen_.push_back(std::string(event->type_name()));
      if (const auto* q = event->get_if<core::DaemonEvent::Interrogative>()) return *q;
    }
    if (gate.is_finished()) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}
void GateTest::answer(const core::InterrogativeId& id, bool grant) {
  const core::InterrogativeResponse response{core::InterrogativeResponse::PermissionAnswer{grant, std::nullopt}};
  auto taken = interrogatives::take_validated_pending_interrogative(app_->permission_state.interrogatives, id, response,
                                                                   std::nullopt);
  auto* responder = std::get_if<std::optional<interrogatives::Responder>>(&taken);
  ASSERT_TRUE(responder && *responder);
  (void)(*responder)->send(response);
}
void GateTest::close_unanswered(const core::InterrogativeId& id) {
  auto responder = interrogatives::remove_and_close_interrogative(app_->permission_state.interrogatives, id,
                                                                  interrogatives::CloseOutcome::withdrawn, std::nullopt);
  ASSERT_TRUE(responder);
}
std::vector<std::string> GateTest::drain_event_kinds() {
  std::vector<std::string> out;
  while (auto event = events_->try_recv()) out.emplace_back(event->type_name());
  return out;
}
std::vector<core::Message> GateTest::on_disk() const {
  return history::load_history_snapshot_from_path(history::log_path(session_dir_)).value();
}
std::size_t GateTest::overlay_grants() const {
  return app_->permission_state.permission_store->with([](const auto& s) { return s.overlay_grants().size(); });
}
std::string GateTest::result_text(const core::ToolResult& result) {
  const auto* text = std::get_if<std::string>(&result.content.value);
  return text ? *text : std::string();
}
std::string GateTest::only_result_text() const {
  EXPECT_EQ(results_.size(), 1u);
  return results_.empty() ? std::string() : result_text(results_.back());
}

bool is_proceed(const PermissionGateOutcome& o) {
  return std::holds_alternative<PermissionGateOutcome::Proceed>(o.v);
}
bool is_handled(const PermissionGateOutcome& o) {
  return std::holds_alternative<PermissionGateOutcome::Handled>(o.v);
}

}  // namespace ow::daemon::agent_loop::permission_gate::testing
