// Test helper: the daemon's routes served in process with the scripted provider (a text answer
// at once; "please hang" never answers), a v1 session on disk with its session.json, the
// execute facet allowing two fixture skills (one fails to render), a hook dispatcher the test scripts, and the events
// the route and its turns send. Test code only; without GoogleTest, whose fixture is in
// prompt_route_testing.hpp.
#pragma once

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "base/record/api.hpp"
#include "base/test_temp_dir.hpp"
#include "daemon/dispatch/dispatch_actor.hpp"
#include "daemon/routes/prompt_submission.hpp"
#include "daemon/routes/testing/route_harness_testing.hpp"
#include "daemon/state/app_state.hpp"
#include "rt/notify.hpp"

namespace ow::daemon::routes::testing {

inline constexpr std::string_view kPromptConfig =
    "providers:\n"
    "  scripted:\n"
    "    kind: {type: custom_open_ai_compatible}\n"
    "    protocol: test\n"
    "    url: \"http://127.0.0.1:9\"\n"
    "    auth: {type: no_auth}\n"
    "    test: {rules: [{matcher: {substring: \"please hang\"}, response: hang}],\n"
    "           default: {ignore: {text: \"done\"}}}\n"
    "models:\n"
    "  tiny: {provider: scripted, provider_name: tiny-1, class: full, context_window: 100000}\n";

// Answers each hook event with the results the test set for it, counting the dispatches; a
// dispatch may be held until the test lets it go.
class ScriptedHookDispatcher final : public hooks::HookDispatcher {
 public:
  ScriptedHookDispatcher();
  ~ScriptedHookDispatcher() override;

  std::vector<hooks::HookEntry> entries() const override;
  void dispatch_fire_and_forget(std::string_view, boost::json::value, hooks::DispatchEnv) override;
  rt::Task<std::vector<hooks::TypedHookRun>> dispatch(std::string event, boost::json::value input,
                                                    hooks::DispatchEnv env) override;

  void answer(const std::string& event, std::vector<hooks::TypedHookRun> r);
  int count(const std::string& event);

  rt::Locked<std::map<std::string, int>> dispatches;
  rt::Locked<std::map<std::string, std::vector<hooks::TypedHookRun>>> results;
  rt::Locked<std::vector<boost::json::value>> inputs;
  rt::Locked<std::vector<hooks::DispatchEnv>> envs;
  std::atomic<bool> hold{false};
  std::atomic<bool> held{false};
  rt::Notify release;
};

hooks::TypedHookRun hook(std::string name, boost::json::object output);
hooks::TypedHookRun failed_hook(std::string name);

template <class T, class V>
struct alternative_of;
template <class T, class... Ts>
struct alternative_of<T, std::variant<Ts...>> : std::disjunction<std::is_same<T, Ts>...> {};

struct ScriptedConfig {
  explicit ScriptedConfig(bool vision);
  ~ScriptedConfig();
  RouteHarnessOptions options() const;

  base::TempDir dir;
  config::EffectiveConfig config;
  state::ProviderMap providers;
};

struct Answer {
  int status = 0;
  std::string body;
  boost::json::object json() const;
};

// What a prompt-route test holds and does, apart from GoogleTest (so that its bodies build into
// the test-support library): a session on disk, its state behind the served routes, the hook
// dispatcher and a subscription to the broadcast events.
class PromptRouteSession {
 public:
  explicit PromptRouteSession(bool vision);
  PromptRouteSession(const PromptRouteSession&) = delete;
  PromptRouteSession& operator=(const PromptRouteSession&) = delete;
  ~PromptRouteSession();

  std::filesystem::path project() const;
  std::filesystem::path session_dir() const;
  std::filesystem::path log_path() const;
  std::string log_text() const;
  std::vector<std::string> log_lines() const;

  static core::PromptRequest text(std::string content);
  // Through the route as the handler runs it, the body already read.
  Answer post(core::PromptRequest request, PromptRouteServices services = PromptRouteServices::production());
  bool slot_busy() const;
  // The turn task gives the slot back at its end.
  bool slot_freed_within(std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  // Every event broadcast since the last call, once the dispatch actor sent what it holds.
  std::vector<core::DaemonEvent> events();
  template <class E>
  static std::vector<E> only(const std::vector<core::DaemonEvent>& all) {
    using V = decltype(core::DaemonEvent{}.v);
    std::vector<E> out;
    for (const core::DaemonEvent& e : all) {
      if constexpr (alternative_of<E, V>::value) {
        if (const auto* x = std::get_if<E>(&e.v)) out.push_back(*x);
      } else {
        if (const auto* boxed = std::get_if<rl::Box<E>>(&e.v)) out.push_back(**boxed);
      }
    }
    return out;
  }

  ScriptedConfig config_;
  RouteHarness harness_;
  std::shared_ptr<state::AppState> app_;
  std::shared_ptr<ScriptedHookDispatcher> hooks_;
  std::optional<dispatch::EnvelopeReceiver> events_;
};

}  // namespace ow::daemon::routes::testing
