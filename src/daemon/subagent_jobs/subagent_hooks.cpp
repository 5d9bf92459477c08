#include "daemon/subagent_jobs/subagent_hooks.hpp"

#include <boost/json/object.hpp>

#include <map>
#include <mutex>
#include <utility>

#include "base/record/api.hpp"
#include "daemon/agent_loop/assistant_response/hook_verdicts.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::subagent {

namespace {

struct LiveEntry {
  std::shared_ptr<rt::Locked<core::DurableSessionState>> state;
  std::string model;
};

// One map for the whole process; each lock is held for one insert or removal only.
struct LiveSubagents {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, LiveEntry> live;
};

LiveSubagents& live_subagents() {
  static LiveSubagents* live = new LiveSubagents();
  return *live;
}

std::string current_dir(const rt::Locked<core::DurableSessionState>& state) {
  return state.with([](const core::DurableSessionState& s) { return s.cwd.current().string(); });
}

using agent_loop::hook_verdicts::subagent_dispatch_env;

class SessionStopHooks final : public session_finalizer::HookDispatcher {
 public:
  explicit SessionStopHooks(std::weak_ptr<state::AppState> app) : app_(std::move(app)) {}

  void dispatch_fire_and_forget(session_finalizer::SubagentHookContext, session_finalizer::SubagentStopInput input) override {
    const std::shared_ptr<state::AppState> app = app_.lock();
    if (!app) return;
    const std::shared_ptr<hooks::HookDispatcher> dispatcher = app->services.hook_dispatcher.get();
    if (!dispatcher) return;
    boost::json::object body{{"handle", input.handle},
                             {"job_id", input.job_id},
                             {"subagent_type", input.subagent_type},
                             {"result_kind", rl::to_value(input.result_kind)}};
    if (input.message) body["message"] = *input.message;
    if (input.result_summary) body["result_summary"] = *input.result_summary;
    hooks::DispatchEnv env = subagent_stop_dispatch_env(*app, input.handle, std::nullopt);
    dispatcher->dispatch_fire_and_forget("subagent_stop", std::move(body), std::move(env));
  }

 private:
  std::weak_ptr<state::AppState> app_;
};

}  // namespace

void dispatch_subagent_start_hook(const state::AppState& app, const SubagentStartHook& start) {
  const std::string session(app.session_id().as_str());
  {
    LiveSubagents& live = live_subagents();
    std::lock_guard lock(live.mutex);
    live.live.insert_or_assign({session, start.handle}, LiveEntry{start.session_state, start.model});
  }
  const std::shared_ptr<hooks::HookDispatcher> dispatcher = app.services.hook_dispatcher.get();
  if (!dispatcher) return;
  boost::json::object input{{"handle", start.handle}, {"subagent_type", start.subagent_type}, {"model", start.model}};
  if (start.parent_prompt_id) input["parent_prompt_id"] = *start.parent_prompt_id;
  const std::string cwd = start.session_state ? current_dir(*start.session_state) : std::string();
  dispatcher->dispatch_fire_and_forget("subagent_start", std::move(input), subagent_dispatch_env(app, cwd, start.model));
}

hooks::DispatchEnv subagent_stop_dispatch_env(const state::AppState& app, const std::optional<std::string>& handle,
                                              std::optional<std::string> model_name) {
  std::optional<LiveEntry> entry;
  if (handle) {
    LiveSubagents& live = live_subagents();
    std::lock_guard lock(live.mutex);
    auto it = live.live.find({std::string(app.session_id().as_str()), *handle});
    if (it != live.live.end()) {
      entry = std::move(it->second);
      live.live.erase(it);
    }
  }
  std::string cwd = entry && entry->state ? current_dir(*entry->state)
                                          : app.session.session_state.with([](const core::DurableSessionState& s) {
                                              return s.cwd.current().string();
                                            });
  if (!model_name && entry && !entry->model.empty()) model_name = entry->model;
  return subagent_dispatch_env(app, std::move(cwd), std::move(model_name));
}

std::shared_ptr<session_finalizer::HookDispatcher> session_subagent_stop_hooks(std::weak_ptr<state::AppState> app) {
  return std::make_shared<SessionStopHooks>(std::move(app));
}

}  // namespace ow::daemon::subagent
