// Test helper: a session started as exec starts one before its first turn, up to the
// application state. Test code only; the start-up context and its phases stay in
// exec_startup_testing.cpp, so that a test file pays none of their headers.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "config/effective_config.hpp"
#include "core/event/daemon_event.hpp"
#include "rt/mpsc.hpp"
#include "rt/task.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::serve {
struct StartupContext;
}

namespace ow::daemon::serve::testing {

class ExecStartup {
 public:
  // An isolated session under `sessions_dir` for the project at `project_root`.
  ExecStartup(config::EffectiveConfig config, const std::filesystem::path& sessions_dir,
              const std::filesystem::path& project_root);
  ExecStartup(const ExecStartup&) = delete;
  ExecStartup& operator=(const ExecStartup&) = delete;
  ~ExecStartup();

  // The provider and model construction, the session storage gate, the permission rules and
  // the application state, in that order; the first failure ends it, with the error's text.
  rt::Task<std::expected<void, std::string>> run();

  // After run().
  std::shared_ptr<state::AppState> app_state() const;
  rt::mpsc::Receiver<core::DaemonEvent>& events();

 private:
  std::unique_ptr<StartupContext> ctx_;
};

}  // namespace ow::daemon::serve::testing
