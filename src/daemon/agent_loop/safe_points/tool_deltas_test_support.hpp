// The tool delta tests' fixture and delta builders, shared by the tests of applying deltas
// and those of the main session's pushd and goal. Test code only.
#pragma once

#include "daemon/agent_loop/safe_points/tool_deltas.hpp"

#include <chrono>
#include <fstream>
#include <thread>

#include "daemon/agent_loop/safe_points/parent_state_sink.hpp"
#include "daemon/agent_loop/safe_points/safe_point_services.hpp"
#include "daemon/agent_loop/safe_points/testing/safe_points_testing.hpp"
#include "daemon/history/testing.hpp"
#include "daemon/services/todo_storage.hpp"
#include "daemon/state/app_state.hpp"
#include "rt/timeout.hpp"

namespace ow::daemon::agent_loop::safe_points::tool_deltas_test {
namespace {

using history::testing::FaultyFileSystem;
using history::testing::FsFault;
using history::testing::FsOp;
using testing::HasSubstr;
using EnvMap = std::map<std::string, std::string>;
using D = core::StateDelta;

inline core::StateDelta env_update(EnvMap vars) { return D{D::EnvUpdate{std::move(vars)}}; }
inline core::StateDelta conversation_update(std::string text) {
  return D{D::ConversationUpdate{*core::ConversationUpdateText::make(text)}};
}
inline core::StateDelta flag(std::string path) { return D{D::FlagImportant{std::move(path), core::FlagMode::included}}; }
inline core::StateDelta todo_create(std::uint64_t id) { return D{D::TodoCreate{id, "todo " + std::to_string(id), "", {}}}; }
inline core::StateDelta todo_deleted(std::uint64_t id) { return D{D::TodoDeleted{id}}; }
inline core::StateDelta touched(std::string path) { return D{D::FileTouched{std::move(path), core::FileObservation{true, 12, 7}}}; }
inline core::StateDelta pushd(std::string path) { return D{D::Pushd{std::move(path)}}; }

inline std::vector<std::string> domain_texts(const std::vector<core::SessionStateDomain>& domains) {
  std::vector<std::string> out;
  for (const auto& d : domains) out.push_back(d.as_str());
  return out;
}

inline std::vector<core::StateDelta> state_updates(const std::vector<core::Message>& log) {
  std::vector<core::StateDelta> out;
  for (const auto& m : log) {
    if (const auto* u = std::get_if<core::Message::StateUpdate>(&m.value)) out.push_back(u->delta);
  }
  return out;
}

}  // namespace

// Outside the anonymous namespace: the tests of both files are one suite, of one fixture.
class ToolDeltasTest : public testing::SafePointTest {
 protected:
  std::expected<std::vector<core::Message>, TurnError> apply(std::shared_ptr<TurnRunner> runner,
                                                             std::vector<core::StateDelta> deltas) {
    return block_on(apply_tool_deltas(std::move(runner), std::move(deltas)));
  }
  std::expected<std::vector<core::Message>, TurnError> apply(std::vector<core::StateDelta> deltas) {
    return apply(runner_, std::move(deltas));
  }
  std::expected<std::vector<core::Message>, TurnError> apply_with_faults(std::vector<core::StateDelta> deltas,
                                                                         std::vector<FsFault> faults) {
    FaultyFileSystem seam(std::move(faults));
    base::ScopedFileSystem installed(seam);
    return apply(std::move(deltas));
  }
  // A sub-agent writing its own log, with its own state, reaching the parent through `app`.
  std::shared_ptr<TurnRunner> logged_subagent(std::string handle, bool with_app) {
    auto sub = subagent_runner(handle);
    sub->emitter.subagent_log_path = tmp_ / (handle + ".jsonl");
    sub->session.session_state = std::make_shared<SessionStateSlot>();
    sub->session.shell_env = std::make_shared<ShellEnvSlot>();
    if (with_app) {
      sub->session.app = app_;
    } else {
      sub->session.parent_state_sink = std::make_shared<ParentStateSink>(parent_state_sink_of(app_));
      sub->session.parent_event_sender.emplace(app_->event_sender());
    }
    return sub;
  }
  // The detached publication lands some time after the call returned.
  template <class K>
  void wait_for_records(std::size_t n) {
    for (int i = 0; i < 10000 && authority_->count<K>() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

}  // namespace ow::daemon::agent_loop::safe_points::tool_deltas_test
