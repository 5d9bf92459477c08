// Test helper: the daemon's routes served in process with the scripted provider (a text answer
// at once; "please hang" never answers), a v1 session on disk with its session.json, the
// execute facet allowing two fixture skills (one fails to render), a hook dispatcher the test scripts, and the events
// the route and its turns send. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "base/record/api.hpp"
#include "base/test_temp_dir.hpp"
#include "config/loader/effective/load.hpp"
#include "daemon/dispatch/dispatch_actor.hpp"
#include "daemon/history/paths.hpp"
#include "daemon/process_files/session_metadata.hpp"
#include "daemon/process_files/session_store.hpp"
#include "daemon/provider_setup/provider_setup.hpp"
#include "daemon/routes/prompt_submission.hpp"
#include "daemon/routes/route_harness_testing.hpp"
#include "daemon/services/skill_registry.hpp"
#include "daemon/state/app_state.hpp"
#include "rt/notify.hpp"
#include "session_history/testing.hpp"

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
  std::vector<hooks::HookEntry> entries() const override { return {}; }
  void dispatch_fire_and_forget(std::string_view, boost::json::value, hooks::DispatchEnv) override {}
  rt::Task<std::vector<hooks::HookResult>> dispatch(std::string event, boost::json::value input,
                                                    hooks::DispatchEnv env) override {
    dispatches.with([&](std::map<std::string, int>& all) { ++all[event]; });
    inputs.with([&](std::vector<boost::json::value>& all) { all.push_back(input); });
    envs.with([&](std::vector<hooks::DispatchEnv>& all) { all.push_back(env); });
    if (hold.load()) {
      held.store(true);
      co_await release.wait();
    }
    co_return results.with([&](std::map<std::string, std::vector<hooks::HookResult>>& all) { return all[event]; });
  }
  rt::Task<hooks::HookVerdict> verdict(std::string, boost::json::value, hooks::DispatchEnv) override {
    co_return hooks::HookVerdict::allow;
  }

  void answer(const std::string& event, std::vector<hooks::HookResult> r) {
    results.with([&](auto& all) { all[event] = std::move(r); });
  }
  int count(const std::string& event) {
    return dispatches.with([&](std::map<std::string, int>& all) { return all[event]; });
  }

  rt::Locked<std::map<std::string, int>> dispatches;
  rt::Locked<std::map<std::string, std::vector<hooks::HookResult>>> results;
  rt::Locked<std::vector<boost::json::value>> inputs;
  rt::Locked<std::vector<hooks::DispatchEnv>> envs;
  std::atomic<bool> hold{false};
  std::atomic<bool> held{false};
  rt::Notify release;
};

inline hooks::HookResult hook(std::string name, boost::json::object output) {
  return hooks::HookResult{std::move(name), false, boost::json::value(std::move(output))};
}
inline hooks::HookResult failed_hook(std::string name) { return hooks::HookResult{std::move(name), true, std::nullopt}; }

template <class T, class V>
struct alternative_of;
template <class T, class... Ts>
struct alternative_of<T, std::variant<Ts...>> : std::disjunction<std::is_same<T, Ts>...> {};

struct ScriptedConfig {
  explicit ScriptedConfig(bool vision) {
    std::filesystem::create_directories(dir.path() / "global");
    std::filesystem::create_directories(dir.path() / "project");
    session_history::testing::spit(dir.path() / "project" / "config.yaml", kPromptConfig);
    auto loaded = config::load_effective_from_explicit_files(dir.path() / "global", dir.path() / "project");
    if (!loaded) throw std::runtime_error("config: " + loaded.error().display());
    config = std::move(*loaded);
    // The configuration refuses vision for the scripted provider; the model is given it here so
    // that pasted images can be minted.
    config.config.models["tiny"].supports_vision = vision;
    auto providers_built = provider_setup::build_provider_map(config);
    if (!providers_built) throw std::runtime_error("providers: " + providers_built.error());
    providers = std::move(*providers_built);
  }
  RouteHarnessOptions options() const {
    RouteHarnessOptions o;
    o.config = config;
    o.providers = providers;
    o.model = "tiny";
    return o;
  }
  base::TempDir dir;
  config::EffectiveConfig config;
  state::ProviderMap providers;
};

struct Answer {
  int status = 0;
  std::string body;
  boost::json::object json() const { return boost::json::parse(body).as_object(); }
};

class PromptRouteFixture : public ::testing::Test {
 protected:
  explicit PromptRouteFixture(bool vision = true) : config_(vision), harness_(config_.options()) {
    app_ = harness_.state();
    const base::Timestamp now = base::now_utc();
    session_store::SessionStorage storage(app_->identity.sessions_root);
    if (!storage.create_new_session(app_->session_id(), now)) throw std::runtime_error("session store");
    storage.release_ownership();
    session_metadata::SessionMetadata metadata;
    metadata.session_id = app_->session_id();
    metadata.project_path = project();
    metadata.created_at = now;
    metadata.last_activity_at = now;
    if (!session_metadata::write_session_metadata(app_->identity.sessions_root, app_->session_id(), metadata))
      throw std::runtime_error("session.json");
    services::FacetDefinition execute;
    execute.name = "execute";
    execute.skills_allow = {"fixture", "broken"};
    app_->services.facet_registry.store(std::shared_ptr<const services::FacetRegistry>(
        std::make_shared<services::InMemoryFacetRegistry>(std::vector<services::FacetDefinition>{execute})));
    services::SkillDefinition skill;
    skill.name = "fixture";
    skill.description = "A fixture skill.";
    skill.raw_body_template = "Follow the fixture.";
    // A skill whose template names an undefined variable: it fails to render.
    services::SkillDefinition broken;
    broken.name = "broken";
    broken.description = "A skill that fails to render.";
    broken.raw_body_template = "{{ nope }}";
    app_->services.skill_registry.store(std::shared_ptr<const services::SkillRegistry>(
        std::make_shared<services::InMemorySkillRegistry>(std::vector<services::SkillDefinition>{skill, broken})));
    app_->services.hook_dispatcher.set(hooks_);
    events_ = app_->events.event_broadcast.subscribe();
  }

  std::filesystem::path project() const { return app_->identity.session_context.project_dir; }
  std::filesystem::path session_dir() const { return history::session_dir(app_->identity.sessions_root, app_->session_id()); }
  std::filesystem::path log_path() const { return history::log_path(session_dir()); }
  std::string log_text() const {
    std::error_code ec;
    if (!std::filesystem::exists(log_path(), ec)) return {};
    return session_history::testing::slurp(log_path());
  }
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::string text = log_text();
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t nl = text.find('\n', start);
      lines.push_back(text.substr(start, nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    return lines;
  }

  static core::PromptRequest text(std::string content) {
    core::PromptRequest r;
    r.content = std::move(content);
    return r;
  }
  // Through the route as the handler runs it, the body already read.
  Answer post(core::PromptRequest request, PromptRouteServices services = PromptRouteServices::production()) {
    httpd::Response response = harness_.run(submit_prompt(app_, std::move(request), std::move(services)));
    return Answer{response.status, response.body};
  }
  bool slot_busy() const { return app_->session.turn_slot.get(); }
  // The turn task gives the slot back at its end.
  bool slot_freed_within(std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const bool idle = !slot_busy() && !app_->lifecycle.turn_task.with([](auto& t) { return t.has_value(); });
      if (idle) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  // Every event broadcast since the last call, once the dispatch actor sent what it holds.
  std::vector<core::DaemonEvent> events() {
    harness_.run(drain(app_));
    std::vector<core::DaemonEvent> out;
    for (;;) {
      auto next = events_->try_recv();
      if (!next) {
        if (next.error().kind != rt::broadcast::TryRecvError::Kind::lagged) break;
        continue;   // lagged: keep what is left
      }
      out.push_back((*next)->envelope.event);
    }
    return out;
  }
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
  std::shared_ptr<ScriptedHookDispatcher> hooks_ = std::make_shared<ScriptedHookDispatcher>();
  std::optional<dispatch::EnvelopeReceiver> events_;

 private:
  static rt::Task<void> drain(std::shared_ptr<state::AppState> app) {
    (void)co_await dispatch::request_drain(app->events.drain_requests);
  }
};

}  // namespace ow::daemon::routes::testing
