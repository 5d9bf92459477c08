// A real application state over a v1 session on disk, for the AGENTS.md context and ledger
// tests: the real history transaction and session state, an inert sync authority. Test code only.
#pragma once

#include <gtest/gtest.h>

#include "base/test_temp_dir.hpp"
#include "daemon/history/load.hpp"
#include "daemon/history/paths.hpp"
#include "daemon/history/testing.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/sync/inert_sync_authority.hpp"
#include "rt/runtime.hpp"

namespace ow::daemon::agents_context::testing {

class AppStateFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    history::set_session_capture_provider({});
    dir_ = history::testing::make_v1_session(tmp_ / "sessions");
    project_ = std::filesystem::canonical(tmp_.path()) / "project";
    std::filesystem::create_directories(project_);
    state::AppStateArgs args;
    args.context = state::SessionContext{history::testing::test_session_id(), project_, "untitled",
                                         base::Timestamp{1'700'000'000, 5}};
    args.sessions_root = tmp_ / "sessions";
    args.credential = std::make_shared<const std::string>("secret");
    args.selection.model = "m1";
    state::AppStateEffects effects;
    effects.start_sync_authority = [](const core::SessionId&, rt::mpsc::Sender<core::DaemonEvent>) {
      return std::make_shared<sync::InertSyncAuthority>();
    };
    effects.environment = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    auto built = state::new_with_context_and_routes(std::move(args), std::move(effects));
    app_ = std::move(built.state);
    events_.emplace(std::move(built.event_receiver));
  }

  template <class T>
  T block_on(rt::Task<T> task) {
    return runtime_.block_on(std::move(task));
  }
  std::vector<core::Message> on_disk() const {
    return history::load_history_snapshot_from_path(history::log_path(dir_)).value();
  }

  base::TempDir tmp_;
  std::filesystem::path dir_;
  std::filesystem::path project_;
  std::shared_ptr<state::AppState> app_;
  std::optional<rt::mpsc::Receiver<core::DaemonEvent>> events_;
  rt::Runtime runtime_{{.worker_threads = 2}};
};

}  // namespace ow::daemon::agents_context::testing
