// A fixture for the turn runner's services: a real application state over a v1 session on
// disk (the real history transaction, the real event channel and its receiver), a recording
// sync authority, and main-session and sub-agent runners wired to them. Test code only; the
// bodies are in testing/turn_runner_impl_testing.cpp, compiled once for every test that uses them.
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
  RecordingAuthority();
  ~RecordingAuthority() override;

  rt::Task<std::expected<core::SyncRecordV1, sync::SyncAuthorityError>> append(core::SyncRecordKindV1 record) override;
  rt::Task<std::expected<core::SessionSyncSnapshotV1, sync::SyncAuthorityError>> snapshot() override;
  core::SyncEpochId epoch() const override;
  void stop();
  std::vector<core::SyncRecordKindV1> records() const;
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
  TurnRunnerImplTest();
  ~TurnRunnerImplTest() override;

  void SetUp() override;

  // The authority the state starts with; the recording one unless a fixture needs another.
  virtual std::shared_ptr<sync::SyncAuthority> state_authority();

  std::shared_ptr<turn_runner::TurnRunner> main_runner() const;
  // A sub-agent kept in memory, sending on the session's channel under its handle.
  std::shared_ptr<turn_runner::TurnRunner> subagent_runner(std::string handle) const;

  // The main runner on a model-group route over two candidates (m0 on p0, m1 on p1) whose
  // cooldowns and waits run on `clock`; the cooldown record it reads.
  std::shared_ptr<provider_health::ProviderCooldowns> route_over_two_candidates(std::shared_ptr<rt::Clock> clock);

  // The configuration and providers from which build_main_session_turn_runner builds the
  // session's own runner (the model m1 on the provider p1), as a drain or a reminder needs.
  void serve_main_session_model();

  std::vector<core::Message> memory() const;
  std::vector<core::Message> on_disk() const;
  std::optional<core::DaemonEvent> next_event();
  template <class T>
  T block_on(rt::Task<T> task) {
    return runtime_.block_on(std::move(task));
  }

  base::TempDir tmp_;
  std::filesystem::path dir_;
  std::shared_ptr<RecordingAuthority> authority_;
  std::shared_ptr<state::AppState> app_;
  std::optional<rt::mpsc::Receiver<core::DaemonEvent>> events_;
  core::PromptId prompt_;
  std::shared_ptr<turn_runner::TurnRunner> runner_;
  rt::Runtime runtime_;
};

}  // namespace ow::daemon::agent_loop::turn_runner_impl::testing
