// The application state tests' fixture and the state they make: over a project and a sessions
// root, with a recording sync authority. Test code only.
#pragma once

#include <gtest/gtest.h>

#include "base/test_temp_dir.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/sync/recording_authority_testing.hpp"
#include "rt/rt.hpp"

namespace ow::daemon::state {
namespace {

using namespace std::chrono_literals;

using sync::testing::RecordingAuthority;

struct Made {
  std::shared_ptr<AppState> state;
  std::optional<rt::mpsc::Receiver<core::DaemonEvent>> events;
  std::shared_ptr<RecordingAuthority> authority = std::make_shared<RecordingAuthority>();
};

inline AppStateArgs args_for(const std::filesystem::path& project, const std::filesystem::path& sessions_root,
                             core::SessionId id = core::SessionId::random()) {
  AppStateArgs args;
  args.context = SessionContext{std::move(id), project, "untitled", base::Timestamp{1'700'000'000, 5}};
  args.sessions_root = sessions_root;
  args.credential = std::make_shared<const std::string>("secret");
  args.selection.model = "m1";
  return args;
}

inline Made make(AppStateArgs args, std::map<std::string, std::string> env = {}) {
  Made m;
  AppStateEffects effects;
  effects.start_sync_authority = [authority = m.authority](const core::SessionId&, rt::mpsc::Sender<core::DaemonEvent>) {
    return std::shared_ptr<sync::SyncAuthority>(authority);
  };
  effects.environment = [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  auto built = new_with_context_and_routes(std::move(args), std::move(effects));
  m.state = std::move(built.state);
  m.events.emplace(std::move(built.event_receiver));
  return m;
}

// A state over `sessions_dir` holding `capture`, as the state contracts make theirs.
inline Made make_captured(const std::filesystem::path& sessions_dir, const core::SessionId& id,
                          history::SessionCapture capture) {
  AppStateArgs args = args_for(sessions_dir.parent_path(), sessions_dir, id);
  args.selection.model = capture.model;
  Made m = make(std::move(args));
  m.state->session.active_facet.set(capture.facet);
  m.state->set_session_lineage(capture.lineage);
  if (capture.credential_inventory) m.state->safety.credential_inventory.store(capture.credential_inventory);
  return m;
}

}  // namespace

// Outside the anonymous namespace: the tests of several files are one suite, of one fixture.
class AppStateTest : public ::testing::Test {
 protected:
  base::TempDir tmp;
};

}  // namespace ow::daemon::state
