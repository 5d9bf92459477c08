#include "daemon/hooks/hook_dispatcher.hpp"

#include <algorithm>

namespace ow::daemon::hooks {
namespace {

class EmptyDispatcher final : public HookDispatcher {
 public:
  std::vector<HookEntry> entries() const override { return {}; }
  void dispatch_fire_and_forget(std::string_view, boost::json::value, DispatchEnv) override {}
  rt::Task<std::vector<HookResult>> dispatch(std::string, boost::json::value, DispatchEnv) override {
    co_return std::vector<HookResult>{};
  }
  rt::Task<HookVerdict> verdict(std::string, boost::json::value, DispatchEnv) override { co_return HookVerdict::allow; }
};

}  // namespace

EventRegistry EventRegistry::with_builtins() {
  EventRegistry r;
  r.names_ = {"facet_switch",    "interrogative_has_closed", "interrogative_wants_open", "notification",
              "post_clear",      "post_compaction",          "post_model_turn",          "post_tool_use",
              "post_tool_use_failure", "pre_compaction",     "pre_model_turn",           "pre_tool_use",
              "pre_user_prompt", "session_start",            "stop",                     "subagent_start",
              "subagent_stop"};
  return r;
}

bool EventRegistry::contains(std::string_view name) const {
  return std::ranges::find(names_, name) != names_.end();
}

std::shared_ptr<HookDispatcher> HookDispatcher::empty() { return std::make_shared<EmptyDispatcher>(); }

}  // namespace ow::daemon::hooks
