// A fixture for the turn runner's services: a real application state over a v1 session on
// disk (the real history transaction, the real event channel and its receiver), a recording
// sync authority, and main-session and sub-agent runners wired to them. Test code only.
#pragma once

#include <gtest/gtest.h>

#include "base/test_temp_dir.hpp"
#include "daemon/history/load.hpp"
#include "daemon/history/paths.hpp"
#include "daemon/history/testing.hpp"
#include "daemon/model_routing/routing_test_support.hpp"
#include "daemon/provider_health/provider_cooldowns.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/sync/inert_sync_authority.hpp"
#include "daemon/turn_runner/main_session_runner.hpp"
#include "rt/runtime.hpp"

namespace ow::daemon::agent_loop::turn_runner_impl::testing {

// The stand-in authority, remembering what it committed.
class RecordingAuthority final : public sync::SyncAuthority {
 public:
  rt::Task<std::expected<core::SyncRecordV1, sync::SyncAuthorityError>> append(core::SyncRecordKindV1 record) override {
    core::SyncRecordKindV1 copy = record;
    auto committed = co_await inner_.append(std::move(copy));
    if (committed) records_.with([&](auto& all) { all.push_back(std::move(record)); });
    co_return committed;
  }
  rt::Task<std::expected<core::SessionSyncSnapshotV1, sync::SyncAuthorityError>> snapshot() override {
    return inner_.snapshot();
  }
  core::SyncEpochId epoch() const override { return inner_.epoch(); }
  void stop() { inner_.stop(); }
  std::vector<core::SyncRecordKindV1> records() const { return records_.get(); }
  template <class K>
  std::size_t count() const {
    std::size_t n = 0;
    for (const auto& r : records()) n += std::holds_alternative<K>(r.v) ? 1 : 0;
    return n;
  }

 private:
  sync::InertSyncAuthority inner_;
  rt::Locked<std::vector<core::SyncRecordKindV1>> records_;
};

class TurnRunnerImplTest : public ::testing::Test {
 protected:
  void SetUp() override {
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

  // The authority the state starts with; the recording one unless a fixture needs another.
  virtual std::shared_ptr<sync::SyncAuthority> state_authority() { return authority_; }

  std::shared_ptr<turn_runner::TurnRunner> main_runner() const {
    auto runner = std::make_shared<turn_runner::TurnRunner>();
    runner->identity.prompt_id = prompt_;
    runner->identity.session_id = app_->session_id();
    runner->identity.sessions_root = app_->sessions_dir();
    runner->session.app = app_;
    turn_runner::attach_main_session_emitter(*runner, app_);
    return runner;
  }
  // A sub-agent kept in memory, sending on the session's channel under its handle.
  std::shared_ptr<turn_runner::TurnRunner> subagent_runner(std::string handle) const {
    auto runner = std::make_shared<turn_runner::TurnRunner>();
    runner->identity.prompt_id = prompt_;
    runner->identity.subagent_handle = handle;
    runner->identity.session_id = app_->session_id();
    runner->emitter.event_sender.emplace(app_->event_sender().rebind_scope(handle));
    return runner;
  }

  // The main runner on a model-group route over two candidates (m0 on p0, m1 on p1) whose
  // cooldowns and waits run on `clock`; the cooldown record it reads.
  std::shared_ptr<provider_health::ProviderCooldowns> route_over_two_candidates(std::shared_ptr<rt::Clock> clock) {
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

  std::vector<core::Message> memory() const { return app_->session.session_history.messages->get(); }
  std::vector<core::Message> on_disk() const {
    return history::load_history_snapshot_from_path(history::log_path(dir_)).value();
  }
  std::optional<core::DaemonEvent> next_event() {
    auto got = events_->try_recv();
    if (!got) return std::nullopt;
    return std::move(*got);
  }
  template <class T>
  T block_on(rt::Task<T> task) {
    return runtime_.block_on(std::move(task));
  }

  base::TempDir tmp_;
  std::filesystem::path dir_;
  std::shared_ptr<RecordingAuthority> authority_ = std::make_shared<RecordingAuthority>();
  std::shared_ptr<state::AppState> app_;
  std::optional<rt::mpsc::Receiver<core::DaemonEvent>> events_;
  core::PromptId prompt_ = core::PromptId::new_v7();
  std::shared_ptr<turn_runner::TurnRunner> runner_;
  rt::Runtime runtime_{{.worker_threads = 2}};
};

}  // namespace ow::daemon::agent_loop::turn_runner_impl::testing
