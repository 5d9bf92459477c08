#include "daemon/routes/testing/prompt_session_testing.hpp"

#include <stdexcept>
#include <system_error>
#include <utility>

#include "config/loader/effective/load.hpp"
#include "daemon/history/paths.hpp"
#include "daemon/process_files/session_metadata.hpp"
#include "daemon/process_files/session_store.hpp"
#include "daemon/provider_setup/provider_setup.hpp"
#include "daemon/services/skill_registry.hpp"
#include "session_history/testing.hpp"

namespace ow::daemon::routes::testing {

ScriptedHookDispatcher::ScriptedHookDispatcher() = default;
ScriptedHookDispatcher::~ScriptedHookDispatcher() = default;

std::vector<hooks::HookEntry> ScriptedHookDispatcher::entries() const { return {}; }

void ScriptedHookDispatcher::dispatch_fire_and_forget(std::string_view, boost::json::value, hooks::DispatchEnv) {}

rt::Task<std::vector<hooks::TypedHookRun>> ScriptedHookDispatcher::dispatch(std::string event, boost::json::value input,
                                                                          hooks::DispatchEnv env) {
  dispatches.with([&](std::map<std::string, int>& all) { ++all[event]; });
  inputs.with([&](std::vector<boost::json::value>& all) { all.push_back(input); });
  envs.with([&](std::vector<hooks::DispatchEnv>& all) { all.push_back(env); });
  if (hold.load()) {
    held.store(true);
    co_await release.wait();
  }
  co_return results.with([&](std::map<std::string, std::vector<hooks::TypedHookRun>>& all) { return all[event]; });
}

void ScriptedHookDispatcher::answer(const std::string& event, std::vector<hooks::TypedHookRun> r) {
  for (hooks::TypedHookRun& one : r) one.event = event;
  results.with([&](auto& all) { all[event] = std::move(r); });
}

int ScriptedHookDispatcher::count(const std::string& event) {
  return dispatches.with([&](std::map<std::string, int>& all) { return all[event]; });
}

hooks::TypedHookRun hook(std::string name, boost::json::object output) {
  return hooks::TypedHookRun{std::move(name), false, boost::json::value(std::move(output))};
}

hooks::TypedHookRun failed_hook(std::string name) { return hooks::TypedHookRun{std::move(name), true, std::nullopt}; }

ScriptedConfig::ScriptedConfig(bool vision) {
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

ScriptedConfig::~ScriptedConfig() = default;

RouteHarnessOptions ScriptedConfig::options() const {
  RouteHarnessOptions o;
  o.config = config;
  o.providers = providers;
  o.model = "tiny";
  return o;
}

boost::json::object Answer::json() const { return boost::json::parse(body).as_object(); }

namespace {

rt::Task<void> drain(std::shared_ptr<state::AppState> app) {
  (void)co_await dispatch::request_drain(app->events.drain_requests);
}

}  // namespace

PromptRouteSession::PromptRouteSession(bool vision)
    : config_(vision), harness_(config_.options()), hooks_(std::make_shared<ScriptedHookDispatcher>()) {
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

PromptRouteSession::~PromptRouteSession() = default;

std::filesystem::path PromptRouteSession::project() const { return app_->identity.session_context.project_dir; }

std::filesystem::path PromptRouteSession::session_dir() const {
  return history::session_dir(app_->identity.sessions_root, app_->session_id());
}

std::filesystem::path PromptRouteSession::log_path() const { return history::log_path(session_dir()); }

std::string PromptRouteSession::log_text() const {
  std::error_code ec;
  if (!std::filesystem::exists(log_path(), ec)) return {};
  return session_history::testing::slurp(log_path());
}

std::vector<std::string> PromptRouteSession::log_lines() const {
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

core::PromptRequest PromptRouteSession::text(std::string content) {
  core::PromptRequest r;
  r.content = std::move(content);
  return r;
}

Answer PromptRouteSession::post(core::PromptRequest request, PromptRouteServices services) {
  httpd::Response response = harness_.run(submit_prompt(app_, std::move(request), std::move(services)));
  return Answer{response.status, response.body};
}

bool PromptRouteSession::slot_busy() const { return app_->session.turn_slot.get(); }

bool PromptRouteSession::slot_freed_within(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const bool idle = !slot_busy() && !app_->lifecycle.turn_task.with([](auto& t) { return t.has_value(); });
    if (idle) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

std::vector<core::DaemonEvent> PromptRouteSession::events() {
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

}  // namespace ow::daemon::routes::testing
