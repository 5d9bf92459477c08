#include "daemon/agent_loop/turn_runner_impl/turn_runner_impl_testing.hpp"

namespace ow::daemon::agent_loop::turn_runner_impl::testing {

RecordingAuthority::RecordingAuthority() = default;
RecordingAuthority::~RecordingAuthority() = default;

rt::Task<std::expected<core::SyncRecordV1, sync::SyncAuthorityError>> RecordingAuthority::append(
    core::SyncRecordKindV1 record) {
  core::SyncRecordKindV1 copy = record;
  auto committed = co_await inner_.append(std::move(copy));
  if (committed) records_.with([&](auto& all) { all.push_back(std::move(record)); });
  co_return committed;
}

rt::Task<std::expected<core::SessionSyncSnapshotV1, sync::SyncAuthorityError>> RecordingAuthority::snapshot() {
  return inner_.snapshot();
}

core::SyncEpochId RecordingAuthority::epoch() const { return inner_.epoch(); }

void RecordingAuthority::stop() { inner_.stop(); }

std::vector<core::SyncRecordKindV1> RecordingAuthority::records() const { return records_.get(); }

TurnRunnerImplTest::TurnRunnerImplTest()
    : authority_(std::make_shared<RecordingAuthority>()),
      prompt_(core::PromptId::new_v7()),
      runtime_({.worker_threads = 2}) {}

TurnRunnerImplTest::~TurnRunnerImplTest() = default;

void TurnRunnerImplTest::SetUp() {
  history::set_session_capture_provider({});
  dir_ = history::testing::make_v1_session(tmp_ / "sessions");
  state::AppStateArgs args;
  args.context = state::SessionContext{history::testing::test_session_id(), tmp_.path(), "untitled",
                                       base::Timestamp{1'700'000'000, 5}};
  args.sessions_root = tmp_ / "sessions";
  args.credential = std::make_shared<const std::string>("secret");
  args.selection.model = "m1";
  state::AppStateEffects effects;
  effects.start_sync_authority = [authority = state_authority()](const core::SessionId&,
                                                                 rt::mpsc::Sender<core::DaemonEvent>) {
    return authority;
  };
  effects.environment = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  auto built = state::new_with_context_and_routes(std::move(args), std::move(effects));
  app_ = std::move(built.state);
  events_.emplace(std::move(built.event_receiver));
  runner_ = main_runner();
}

std::shared_ptr<sync::SyncAuthority> TurnRunnerImplTest::state_authority() { return authority_; }

std::shared_ptr<turn_runner::TurnRunner> TurnRunnerImplTest::main_runner() const {
  auto runner = std::make_shared<turn_runner::TurnRunner>();
  runner->identity.prompt_id = prompt_;
  runner->identity.session_id = app_->session_id();
  runner->identity.sessions_root = app_->sessions_dir();
  runner->session.app = app_;
  turn_runner::attach_main_session_emitter(*runner, app_);
  return runner;
}

std::shared_ptr<turn_runner::TurnRunner> TurnRunnerImplTest::subagent_runner(std::string handle) const {
  auto runner = std::make_shared<turn_runner::TurnRunner>();
  runner->identity.prompt_id = prompt_;
  runner->identity.subagent_handle = handle;
  runner->identity.session_id = app_->session_id();
  runner->emitter.event_sender.emplace(app_->event_sender().rebind_scope(handle));
  return runner;
}

std::shared_ptr<provider_health::ProviderCooldowns> TurnRunnerImplTest::route_over_two_candidates(
    std::shared_ptr<rt::Clock> clock) {
  config::EffectiveConfig effective;
  effective.config = model_routing::testing::models_config(2);
  app_->models.config.exchange(std::make_shared<const config::EffectiveConfig>(std::move(effective)));
  auto cooldowns = std::make_shared<provider_health::ProviderCooldowns>(clock);
  runner_->health.provider_cooldowns = cooldowns;
  runner_->health.active_cooldown = app_->provider_runtime.active_cooldown;
  runner_->entry.clock = std::move(clock);
  runner_->session.model_route = model_routing::make_route_slot(
      *model_routing::RouteStateV1::fresh(model_routing::testing::group_target("g"), {"m0", "m1"}, 1));
  return cooldowns;
}

void TurnRunnerImplTest::serve_main_session_model() {
  config::EffectiveConfig effective;
  effective.config = model_routing::testing::models_config(2);
  app_->models.config.exchange(std::make_shared<const config::EffectiveConfig>(std::move(effective)));
  state::ProviderMap providers;
  providers["p1"] = nullptr;
  app_->models.providers.exchange(std::make_shared<const state::ProviderMap>(std::move(providers)));
}

std::vector<core::Message> TurnRunnerImplTest::memory() const {
  return app_->session.session_history.messages->get().messages();
}

std::vector<core::Message> TurnRunnerImplTest::on_disk() const {
  return history::load_history_snapshot_from_path(history::log_path(dir_)).value();
}

std::optional<core::DaemonEvent> TurnRunnerImplTest::next_event() {
  auto got = events_->try_recv();
  if (!got) return std::nullopt;
  return std::move(*got);
}

}  // namespace ow::daemon::agent_loop::turn_runner_impl::testing
