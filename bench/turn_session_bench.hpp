// For the turn benchmarks: a scratch directory on the real disk (OW_BENCH_DIR or the system
// temporary directory), a v1 session in it with its application state and a main-session
// runner, a subscriber that drains the event channel, and percentiles.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "percentile.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/turn_runner/main_session_runner.hpp"
#include "rt/runtime.hpp"
#include "session_history/store.hpp"

namespace ow::bench {

namespace fs = std::filesystem;
using daemon::turn_runner::TurnRunner;

struct ScratchDir {
  explicit ScratchDir(const std::string& prefix) {
    const char* root = std::getenv("OW_BENCH_DIR");
    std::string tmpl = ((root ? fs::path(root) : fs::temp_directory_path()) / (prefix + "_XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl);
    path = tmpl;
  }
  ~ScratchDir() { fs::remove_all(path); }
  fs::path path;
};

struct Session {
  Session(const fs::path& root, const core::SessionId& id) {
    const auto roots = session_history::SessionStoreRoots::from_legacy_dir(root / "sessions");
    if (!roots.create_v1_session(id, {1700000000, 0})) throw std::runtime_error("session");
    daemon::state::AppStateArgs args;
    args.context = daemon::state::SessionContext{id, root, "bench", base::Timestamp{1'700'000'000, 0}};
    args.sessions_root = root / "sessions";
    args.credential = std::make_shared<const std::string>("secret");
    args.selection.model = "m1";
    auto built = daemon::state::new_with_context_and_routes(std::move(args));
    app = std::move(built.state);
    events.emplace(std::move(built.event_receiver));
    runner = std::make_shared<TurnRunner>();
    runner->identity.prompt_id = core::PromptId::new_v7();
    runner->identity.session_id = id;
    runner->identity.sessions_root = app->sessions_dir();
    runner->session.app = app;
    daemon::turn_runner::attach_main_session_emitter(*runner, app);
  }
  std::shared_ptr<daemon::state::AppState> app;
  std::optional<rt::mpsc::Receiver<core::DaemonEvent>> events;
  std::shared_ptr<TurnRunner> runner;
};

inline rt::Task<void> drain(rt::mpsc::Receiver<core::DaemonEvent>* events, std::atomic<std::uint64_t>* seen) {
  for (;;) {
    std::optional<core::DaemonEvent> next = co_await events->recv();
    if (!next) co_return;
    seen->fetch_add(1, std::memory_order_relaxed);
  }
}


}  // namespace ow::bench
